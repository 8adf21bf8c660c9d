/*
 * Splits at the closing bracket or the last colon and accepts the port only if strtol() reads the
 * rest to its end; `host` may be overwritten even when the result is false, `port` is not.
 */
#include "host_port.h"

#include <cstdlib>

namespace quorlin_tools {

bool splitHostPort(const std::string& text, std::string* host, int* port) {
    std::string digits;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.find("]:");
        if (close == std::string::npos) return false;
        *host = text.substr(1, close - 1);
        digits = text.substr(close + 2);
    } else {
        size_t colon = text.rfind(':');
        if (colon == std::string::npos) return false;
        *host = text.substr(0, colon);
        digits = text.substr(colon + 1);
        if (host->find(':') != std::string::npos) return false;  // IPv6 needs its brackets
    }
    char* end = nullptr;
    long number = strtol(digits.c_str(), &end, 10);
    // Empty digits leave `end` on the terminator, so they need their own test. A number too large
    // for long comes back as LONG_MAX or LONG_MIN and fails the range.
    if (digits.empty() || *end != '\0' || number < 0 || number > 65535) return false;
    *port = static_cast<int>(number);
    return true;
}

}  // namespace quorlin_tools
