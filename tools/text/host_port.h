// HOST:PORT as the tools take it on their command lines.
#pragma once

#include <string>

namespace quorlin_tools {

// Splits "HOST:PORT" or "[IPV6]:PORT"; the port is a decimal number from 0 to 65535. False when
// the text has no port, a port out of range, or an IPv6 address without its brackets. The host
// is not checked further (it may be empty).
bool splitHostPort(const std::string& text, std::string* host, int* port);

}  // namespace quorlin_tools
