// What a client checks before and around a request: frame limits, addresses, the names that
// choose between one-shot requests and channels.
#include <cstdlib>

#include "quorlin_client.h"

namespace quorlin_client {

// Runs a single request on its own connection and holds the checks and name rules that surround
// one. The connection object closes the socket on every return, and the error text is filled by
// whichever step failed: connecting, sending or reading. The other functions need no socket: they
// test a message against the frame limits, tell from a name how a connection will behave and split
// an address.
Status request(const std::string& host, int port, const std::string& name,
               const std::vector<std::string>& values, Reply* reply, int timeoutMillis,
               std::string* error) {
    Connection connection(connectTo(host, port, timeoutMillis, error));
    if (!connection.open()) return Status::kError;
    if (!sendMessage(connection.socket(), name, values)) {
        if (error != nullptr) *error = "cannot send the message";
        return Status::kError;
    }
    Status status = readReply(connection.socket(), reply, timeoutMillis);
    if (status != Status::kOk && error != nullptr) *error = statusText(status);
    return status;
}

bool fitsInFrame(const std::string& name, const std::vector<std::string>& values,
                 std::string* error) {
    std::string problem;
    if (name.size() > kMaxNameBytes) {
        problem = "the name is longer than " + std::to_string(kMaxNameBytes) + " bytes";
    } else if (values.size() > kMaxValues) {
        problem = "more than " + std::to_string(kMaxValues) + " values";
    } else {
        // Stops at the first value that is too long and counts from 1 in the message. When the
        // message fits, the error text stays untouched.
        for (size_t i = 0; i < values.size() && problem.empty(); ++i) {
            if (values[i].size() > kMaxValueBytes) {
                problem = "value " + std::to_string(i + 1) + " is longer than " +
                          std::to_string(kMaxValueBytes) + " bytes";
            }
        }
    }
    if (!problem.empty() && error != nullptr) *error = problem;
    return problem.empty();
}

std::string echoedName(const std::string& name) {
    // Without a zero byte, find gives npos and substr returns the whole name.
    return name.substr(0, name.find('\0'));
}

bool opensChannel(const std::string& name) {
    // Only the part before a zero byte counts: "app", a zero byte and "||x" open no channel.
    return echoedName(name).find("||") != std::string::npos;
}

bool keepsChannelOpen(const std::string& name) {
    // This text contains "||", so a name that keeps a channel open also opens one.
    return echoedName(name).find("||KeepAlive") != std::string::npos;
}

bool parseAddress(const std::string& text, std::string* host, int* port, std::string* error) {
    size_t colon = text.rfind(':');
    std::string portText = colon == std::string::npos ? "" : text.substr(colon + 1);
    // At most five digits keep strtol far from overflow, and the digit test shuts out the signs
    // and spaces it would accept.
    bool digits = !portText.empty() && portText.size() <= 5 &&
                  portText.find_first_not_of("0123456789") == std::string::npos;
    // 0 stands for an unusable port and fails the range check below.
    long number = digits ? strtol(portText.c_str(), nullptr, 10) : 0;
    if (colon == std::string::npos || colon == 0 || number < 1 || number > 65535) {
        if (error != nullptr) *error = "expected HOST:PORT with a port from 1 to 65535";
        return false;
    }
    // In "::1:80" the last colon is at 3 and the first at 0, so the host itself holds colons. The
    // host and port are written only after this check, so a failure leaves them as they were.
    if (text[0] == '[' || text.find(':') < colon) {
        if (error != nullptr) {
            *error = "IPv6 addresses are not supported: quorlin servers listen on IPv4 only";
        }
        return false;
    }
    *host = text.substr(0, colon);
    *port = static_cast<int>(number);
    return true;
}

}  // namespace quorlin_client
