// The requests that cpp-httplib would misread or hold open, refused before it reads a body: it
// takes a Content-Length it cannot parse as 0 or as a huge length, reads a body it does not
// understand until the connection closes, reads no body at all for GET (so that a body would be
// taken as the next request), and answers as if only the first of two Host headers was sent.
#pragma once

#include <httplib.h>

#include <cstddef>

namespace quorlin_tools {

// Why the request gets 400 and its connection is closed, or null when it may go on. `bodyLimit`
// is the largest body the server takes.
const char* requestFault(const httplib::Request& request, size_t bodyLimit);

}  // namespace quorlin_tools
