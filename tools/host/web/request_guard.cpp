/*
 * Checks a request's headers for an unambiguous host and body length, and returns the first fault
 * as the text to answer with. The checks build on each other: the length and the chunked flag
 * found on the way decide the last one.
 */
#include "request_guard.h"

#include <strings.h>

#include <string>

namespace quorlin_tools {
namespace {

// The methods whose body cpp-httplib reads; for any other a body would be left unread.
bool bodyIsRead(const std::string& method) {
    return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE" ||
           method == "PRI";
}

// A Content-Length value: decimal digits only, at most `limit`; false otherwise.
bool parseLength(const std::string& text, size_t limit, size_t* length) {
    // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so the sum below
    // cannot overflow before it is compared with the limit.
    if (text.empty() || text.size() > 19) return false;
    unsigned long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > limit) return false;
    *length = static_cast<size_t>(value);
    return true;
}

}  // namespace

const char* requestFault(const httplib::Request& request, size_t bodyLimit) {
    size_t hosts = request.get_header_value_count("Host");
    if (hosts > 1) return "more than one Host header\n";
    // HTTP/1.0 requests may come without a Host header.
    if (hosts == 0 && request.version == "HTTP/1.1") return "no Host header\n";

    size_t lengths = request.get_header_value_count("Content-Length");
    size_t length = 0;
    if (lengths > 1) return "more than one Content-Length header\n";
    if (lengths == 1 &&
        !parseLength(request.get_header_value("Content-Length"), bodyLimit, &length)) {
        return "Content-Length is not a length this server takes\n";
    }
    bool chunked = false;
    if (request.has_header("Transfer-Encoding")) {
        // Only a single "chunked", in whatever case, is taken; a list such as "gzip, chunked" is
        // refused too.
        if (request.get_header_value_count("Transfer-Encoding") > 1 ||
            strcasecmp(request.get_header_value("Transfer-Encoding").c_str(), "chunked") != 0) {
            return "unknown Transfer-Encoding\n";
        }
        if (lengths > 0) return "both Content-Length and Transfer-Encoding\n";
        chunked = true;
    }
    // A Content-Length of 0 announces no body, so a GET that carries one still passes.
    if ((length > 0 || chunked) && !bodyIsRead(request.method)) {
        return "a body where none is taken\n";
    }
    return nullptr;
}

}  // namespace quorlin_tools
