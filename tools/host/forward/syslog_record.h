// A message as one syslog record (RFC 5424) framed for TCP by octet counting (RFC 6587):
//   LEN SP "<14>1" SP TIMESTAMP SP HOSTNAME SP "quorlin" SP PROCID SP MSGID SP "-" SP MSG
// where MSGID is the message's name when it is 1 to 32 printable ASCII characters (else "-"),
// and MSG is JSON: {"name":N,"values":[V,...]}, each a string for UTF-8 or {"base64":"..."}.
#pragma once

#include <string>

#include "message_sink.h"

namespace quorlin_tools {

// The record without its frame: facility user, severity informational, the time of arrival in
// UTC with microseconds.
std::string syslogRecord(const ReceivedMessage& message, const std::string& hostname, int pid);

// "LEN record", LEN being the record's length in bytes in decimal.
std::string octetCounted(const std::string& record);

// The name when it is a valid MSGID: 1 to 32 characters from '!' to '~'; otherwise "-".
std::string syslogMessageId(const std::string& name);

// The host's name when it is a valid HOSTNAME (1 to 255 characters from '!' to '~'), else "-".
std::string syslogHostname(const std::string& name);

}  // namespace quorlin_tools
