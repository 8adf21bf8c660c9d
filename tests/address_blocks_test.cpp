// Reading the operator's addresses and blocks, strictly, and testing peers against them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "connections/address_blocks.h"

using quorlin::AddressBlock;
using quorlin::blocksAdmit;
using quorlin::parseAddressBlocks;
using quorlin::parseIPv4Address;

namespace {

constexpr uint32_t address(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return a << 24 | b << 16 | c << 8 | d;
}

// The first call, with no buffer, only counts the blocks; the second fills a vector of that size
// and must give the same count. A rejected list comes back as an empty vector, which callers have
// to tell from a good one.
std::vector<AddressBlock> parse(const char* text) {
    int32_t count = parseAddressBlocks(text, nullptr, 0);
    if (count < 0) return {};
    std::vector<AddressBlock> blocks(static_cast<size_t>(count));
    EXPECT_EQ(parseAddressBlocks(text, blocks.data(), count), count);
    return blocks;
}

}  // namespace

TEST(AddressBlocks, ReadsAddressesAndBlocks) {
    struct Case {
        const char* text;
        std::vector<AddressBlock> blocks;  // first, mask
    };
    // A prefix of n sets the top n bits of the mask: /22 leaves 10 low bits clear, giving
    // 0xFFFFFC00, and /0 gives 0. An address without a prefix counts as /32. Order is kept, and a
    // repeated address stays as two blocks.
    const Case cases[] = {
        {"127.0.0.1", {{address(127, 0, 0, 1), 0xFFFFFFFF}}},
        {"0.0.0.0", {{0, 0xFFFFFFFF}}},
        {"255.255.255.255/32", {{0xFFFFFFFF, 0xFFFFFFFF}}},
        {"0.0.0.0/0", {{0, 0}}},
        {"10.0.0.0/8", {{address(10, 0, 0, 0), 0xFF000000}}},
        {"192.168.4.0/22", {{address(192, 168, 4, 0), 0xFFFFFC00}}},
        {"128.0.0.0/1", {{0x80000000, 0x80000000}}},
        {"127.0.0.1,10.0.0.0/8",
         {{address(127, 0, 0, 1), 0xFFFFFFFF}, {address(10, 0, 0, 0), 0xFF000000}}},
        {"1.2.3.4,1.2.3.4", {{address(1, 2, 3, 4), 0xFFFFFFFF}, {address(1, 2, 3, 4), 0xFFFFFFFF}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<AddressBlock> blocks = parse(c.text);
        // The sizes must agree before the loop indexes both vectors. This also catches a good list
        // that parse returned empty.
        ASSERT_EQ(blocks.size(), c.blocks.size());
        for (size_t i = 0; i < blocks.size(); ++i) {
            EXPECT_EQ(blocks[i].first, c.blocks[i].first);
            EXPECT_EQ(blocks[i].mask, c.blocks[i].mask);
        }
    }
}

TEST(AddressBlocks, RejectsEveryMalformedList) {
    // By row: nothing; a part past 255; too few or many parts; leading zeros; a bad prefix; signs,
    // other bases and letters; bits past the prefix; stray commas; spaces; other separators,
    // names and IPv6; one bad item in a good list.
    const std::vector<std::vector<const char*>> malformed = {
        {"", ","},
        {"300.1.1.1", "256.0.0.0", "1.2.3.1000"},
        {"1.2.3", "1.2.3.4.5", "1..2.3", "1.2.3.", ".1.2.3"},
        {"01.2.3.4", "1.2.3.00", "10.0.0.0/08"},
        {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0/8/8"},
        {"10.0.0.0/-1", "+1.2.3.4", "1.2.3.-4", "0x1.2.3.4", "a.b.c.d", "1.2.3.4a"},
        {"10.1.2.3/8", "0.0.0.1/0"},
        {"1.2.3.4,", ",1.2.3.4", "1.2.3.4,,5.6.7.8"},
        {" 1.2.3.4", "1.2.3.4 ", "1.2.3.4, 5.6.7.8", "1.2.3.4 ,5.6.7.8", "1.2. 3.4", "10.0.0.0/ 8",
         "1.2.3.4\t"},
        {"1.2.3.4;5.6.7.8", "localhost", "::1"},
        {"127.0.0.1,10.0.0.0/33"}};
    for (const auto& row : malformed) {
        for (const char* text : row) {
            SCOPED_TRACE(std::string("\"") + text + "\"");
            AddressBlock block{};
            // There is room for one block only, yet a bad item later in the list must still give
            // -1. In the last row the first item is good and the second has prefix 33, so the
            // whole list is refused rather than cut to one block.
            EXPECT_EQ(parseAddressBlocks(text, &block, 1), -1);
        }
    }
}

TEST(AddressBlocks, ReadsOneAddressExactly) {
    struct Case {
        const char* text;
        bool valid;
        uint32_t value;
    };
    const Case cases[] = {
        {"127.0.0.1", true, address(127, 0, 0, 1)},
        {"0.0.0.0", true, 0},
        {"255.255.255.255", true, 0xFFFFFFFF},
        {"127.0.0.1/32", false, 0},  // one address, never a block
        {"127.0.0.1,127.0.0.2", false, 0},
        {"127.0.0.01", false, 0},
        {"127.0.0.1 ", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t value = 0x12345678;
        EXPECT_EQ(parseIPv4Address(c.text, strlen(c.text), &value), c.valid);
        // On failure only the result is checked; what the parser leaves in value is not fixed by
        // this test.
        if (c.valid) {
            EXPECT_EQ(value, c.value);
        }
    }
}

TEST(AddressBlocks, AdmitsExactlyTheAddressesOfEachBlock) {
    struct Case {
        const char* list;
        uint32_t peer;
        bool admitted;
    };
    const Case cases[] = {
        {"0.0.0.0/0", 0, true},
        {"0.0.0.0/0", 0xFFFFFFFF, true},
        {"127.0.0.1", address(127, 0, 0, 1), true},
        {"127.0.0.1", address(127, 0, 0, 2), false},
        {"127.0.0.1", address(127, 0, 0, 0), false},
        {"127.0.0.1/32", address(127, 0, 0, 1), true},
        {"127.0.0.1/32", address(127, 0, 1, 1), false},
        {"10.0.0.0/8", address(10, 0, 0, 0), true},
        {"10.0.0.0/8", address(10, 255, 255, 255), true},
        {"10.0.0.0/8", address(9, 255, 255, 255), false},
        {"10.0.0.0/8", address(11, 0, 0, 0), false},
        {"10.0.0.0/31", address(10, 0, 0, 1), true},
        {"10.0.0.0/31", address(10, 0, 0, 2), false},
        {"128.0.0.0/1", address(127, 255, 255, 255), false},
        {"128.0.0.0/1", address(128, 0, 0, 0), true},
        {"127.0.0.1,10.0.0.0/8", address(10, 1, 2, 3), true},
        {"127.0.0.1,10.0.0.0/8", address(127, 0, 0, 1), true},
        {"127.0.0.1,10.0.0.0/8", address(192, 168, 0, 1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " " + std::to_string(c.peer));
        std::vector<AddressBlock> blocks = parse(c.list);
        // Without this, a list that failed to parse would leave no blocks, and the rows that
        // expect a refusal could pass for the wrong reason.
        ASSERT_FALSE(blocks.empty());
        EXPECT_EQ(blocksAdmit(blocks.data(), static_cast<int32_t>(blocks.size()), c.peer),
                  c.admitted);
    }
}
