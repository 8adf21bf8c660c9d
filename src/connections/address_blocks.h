// IPv4 addresses and blocks as an operator writes them ("127.0.0.1", "10.0.0.0/8"), and the test
// of a peer's address against a list of blocks. Pure text and integer work: no system calls.
//
// The text is read strictly, so that a typing mistake fails instead of letting someone in: four
// decimal parts of 0 to 255 with no leading zeros ("010" could mean octal elsewhere), a prefix
// length of 0 to 32 with no leading zeros, no spaces, no empty items, and the address of a block
// is its first address ("10.0.0.0/8", not "10.1.2.3/8").
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorlin {

// The addresses whose first `prefixBits` bits equal those of `first`; both in host byte order.
struct AddressBlock {
    uint32_t first;
    uint32_t mask;
};

// One dotted IPv4 address making up all of `text`; false when it is not exactly one.
bool parseIPv4Address(const char* text, size_t length, uint32_t* address);

// A comma-separated list of addresses (one address is a /32 block) and blocks making up all of
// the zero-terminated `text`. Returns how many items it holds, or -1 when it is malformed; the
// first `capacity` of them go to `blocks` (null with capacity 0 only counts).
int32_t parseAddressBlocks(const char* text, AddressBlock* blocks, int32_t capacity);

// Whether `address` (host byte order) lies in one of the blocks.
bool blocksAdmit(const AddressBlock* blocks, int32_t count, uint32_t address);

}  // namespace quorlin
