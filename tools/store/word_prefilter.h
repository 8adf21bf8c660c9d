// A quick test of whether a message can hold the words of a --grep text, to spare the messages
// that cannot the cost of a full-text index. It never turns away a message that the index would
// find: it only judges ASCII text against ASCII words (which the index matches as whole words,
// with ASCII case folded), and lets through everything else.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorlin_tools {

class WordPrefilter {
  public:
    explicit WordPrefilter(const std::string& grep);
    // False only when a message of this name and value list (as the store keeps it, see
    // value_list.h) cannot hold every word of the text. Reads them in place.
    bool mayMatch(std::string_view name, std::string_view valueList) const;

  private:
    std::vector<std::string> words_;  // lower case; none: everything may match
};

}  // namespace quorlin_tools
