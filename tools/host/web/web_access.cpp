/*
 * Settles where the web server may listen and who may use it. parseWebAddress and readToken turn
 * start-up arguments into a numeric address and the expected token, and write that result only on
 * success. For a request, bearerToken cuts the presented token out of the header and tokenMatches
 * compares it with the expected one; isOwnHost compares the Host header with names built from the
 * listening address. The functions share no state.
 */
#include "web_access.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <cstring>
#include <fstream>

#include "host_port.h"

namespace quorlin_tools {

bool parseWebAddress(const std::string& text, WebAddress* address) {
    std::string host;
    int port = 0;
    if (!splitHostPort(text, &host, &port)) return false;
    // inet_pton takes only numeric addresses, so this one name is replaced before the check.
    if (host == "localhost") host = "127.0.0.1";
    unsigned char bytes[16];
    if (inet_pton(AF_INET, host.c_str(), bytes) != 1 &&
        inet_pton(AF_INET6, host.c_str(), bytes) != 1) {
        return false;
    }
    address->host = host;
    address->port = port;
    return true;
}

bool readToken(const std::string& argument, std::string* token, std::string* error) {
    std::string text = argument;
    // '@' is not a token character, so a token given directly cannot be mistaken for a file name.
    if (!argument.empty() && argument[0] == '@') {
        std::ifstream file(argument.substr(1));
        if (!file || !std::getline(file, text)) {
            *error = "cannot read the token from " + argument.substr(1);
            return false;
        }
        // getline removes only the newline; the '\r' of a CRLF file would fail the character check
        // below.
        if (!text.empty() && text.back() == '\r') text.pop_back();
    }
    bool valid = text.size() >= 16 && text.size() <= 256;
    for (unsigned char c : text) {
        if (!isalnum(c) && c != '.' && c != '_' && c != '~' && c != '-') valid = false;
    }
    if (!valid) {
        *error = "--web-token takes 16 to 256 characters from A-Z a-z 0-9 . _ ~ -";
        return false;
    }
    *token = text;
    return true;
}

bool isLoopback(const std::string& host) {
    unsigned char bytes[16];
    if (inet_pton(AF_INET, host.c_str(), bytes) == 1) return bytes[0] == 127;
    static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return inet_pton(AF_INET6, host.c_str(), bytes) == 1 && memcmp(bytes, kLoopback6, 16) == 0;
}

bool tokenMatches(const std::string& presented, const std::string& expected) {
    // Every byte of the expected token is looked at whatever was presented.
    unsigned difference = presented.size() == expected.size() ? 0u : 1u;
    for (size_t i = 0; i < expected.size(); ++i) {
        unsigned char have = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
        difference |= have ^ static_cast<unsigned char>(expected[i]);
    }
    // Without the second test an empty expected token would match an empty presented one.
    return difference == 0 && !expected.empty();
}

std::string bearerToken(const std::string& authorization) {
    static const char kScheme[] = "bearer";
    size_t schemeLength = sizeof(kScheme) - 1;
    if (authorization.size() <= schemeLength ||
        strncasecmp(authorization.c_str(), kScheme, schemeLength) != 0 ||
        authorization[schemeLength] != ' ') {
        return "";
    }
    // With "Bearer  abc" the search starts at index 6 and stops at 8, giving "abc"; with spaces
    // alone it finds nothing.
    size_t start = authorization.find_first_not_of(' ', schemeLength);
    return start == std::string::npos ? "" : authorization.substr(start);
}

bool isOwnHost(const std::string& hostHeader, const WebAddress& address, int port) {
    std::string suffix = ":" + std::to_string(port);
    // An IPv6 address stands in brackets in a Host header: ::1 on port 7401 is compared as
    // "[::1]:7401".
    std::string listening =
        address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
    for (const std::string& name :
         {listening, std::string("localhost"), std::string("127.0.0.1"), std::string("[::1]")}) {
        if (hostHeader == name + suffix) return true;
    }
    return false;
}

}  // namespace quorlin_tools
