/*
 * Builds the text that the forwarder sends for one message. syslogRecord writes the header fields
 * and then the name and values as JSON, so the full name is still there when the message ID has to
 * fall back to "-"; octetCounted then puts the length in front. Nothing is kept between calls.
 */
#include "syslog_record.h"

#include <ctime>

#include "json.h"

namespace quorlin_tools {
namespace {

constexpr int kPriority = 1 * 8 + 6;  // facility user, severity informational

bool printableAscii(const std::string& text, size_t longest) {
    if (text.empty() || text.size() > longest) return false;
    for (unsigned char c : text) {
        // Space is shut out as well, since it separates the header's fields.
        if (c < 33 || c > 126) return false;
    }
    return true;
}

std::string utcTimestamp(int64_t micros) {
    time_t seconds = static_cast<time_t>(micros / 1000000);
    struct tm parts;
    gmtime_r(&seconds, &parts);
    char text[96];
    // 1500000 gives 1970-01-01T00:00:01.500000Z.
    snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", parts.tm_year + 1900,
             parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
             static_cast<int>(micros % 1000000));
    return text;
}

}  // namespace

std::string syslogMessageId(const std::string& name) {
    return printableAscii(name, 32) ? name : "-";
}

std::string syslogHostname(const std::string& name) {
    return printableAscii(name, 255) ? name : "-";
}

// `hostname` goes in as it is, so pass it through syslogHostname first, as the forwarder's
// constructor does.
std::string syslogRecord(const ReceivedMessage& message, const std::string& hostname, int pid) {
    std::string record = "<" + std::to_string(kPriority) + ">1 " +
                         utcTimestamp(message.receivedMicros) + " " + hostname + " quorlin " +
                         std::to_string(pid) + " " + syslogMessageId(message.name) + " - ";
    record += "{\"name\":" + jsonBytes(message.name.data(), message.name.size()) + ",\"values\":[";
    for (size_t i = 0; i < message.values.size(); ++i) {
        if (i > 0) record += ',';
        record += jsonBytes(message.values[i].data(), message.values[i].size());
    }
    record += "]}";
    return record;
}

std::string octetCounted(const std::string& record) {
    // The count lets a receiver find the end without a delimiter: "hello" becomes "5 hello".
    return std::to_string(record.size()) + " " + record;
}

}  // namespace quorlin_tools
