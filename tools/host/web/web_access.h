// Who may use the live view: where it listens, the token it asks for, and the Host header a
// viewer must send when the view has no token.
#pragma once

#include <string>

namespace quorlin_tools {

struct WebAddress {
    std::string host;  // a numeric IPv4 or IPv6 address, as given (without brackets)
    int port = 0;      // 0: any free port
};

// Parses "ADDRESS:PORT" or "[IPV6]:PORT" with a numeric address ("localhost" means 127.0.0.1)
// and a port of 0 to 65535; false when it is not one.
bool parseWebAddress(const std::string& text, WebAddress* address);

// Whether the numeric address is on the loopback: 127.0.0.0/8 or ::1.
bool isLoopback(const std::string& host);

// Compares a presented token with the expected one in time that does not depend on where they
// differ.
bool tokenMatches(const std::string& presented, const std::string& expected);

// The token in an "Authorization: Bearer TOKEN" header value (the scheme in any case, then one
// or more spaces); empty when there is none.
std::string bearerToken(const std::string& authorization);

// Reads --web-token's argument: the token itself or, as "@FILE", the first line of FILE (which
// keeps it out of the process list). A token has 16 to 256 characters from A-Z a-z 0-9 . _ ~ -;
// false, with the reason in `error`, otherwise.
bool readToken(const std::string& argument, std::string* token, std::string* error);

// Whether a Host header names the view itself on the loopback: the address it listens on, or
// "localhost", "127.0.0.1" or "[::1]", each with its port. Refusing other names keeps web pages
// elsewhere from reaching the view through a name that resolves to the loopback.
bool isOwnHost(const std::string& hostHeader, const WebAddress& address, int port);

}  // namespace quorlin_tools
