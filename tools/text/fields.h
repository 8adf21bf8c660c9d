// One line of text split into fields, the way a chain of messages is written one per line.
#pragma once

#include <string>
#include <vector>

namespace quorlin_tools {

// Fields are separated by spaces or tabs. Within a field, double quotes enclose spaces, tabs and
// the empty field (""), and a backslash writes a byte that cannot stand as itself: \\ \" \n \r
// \t, \xHH (one byte), \uHHHH (a code point in UTF-8), or a backslash before a space or a tab.
// This is the form in which quorlin-host prints names and values, so its log lines can be sent
// again. False and a one-line reason for a line that does not follow these rules.
bool splitFields(const std::string& line, std::vector<std::string>* fields, std::string* error);

}  // namespace quorlin_tools
