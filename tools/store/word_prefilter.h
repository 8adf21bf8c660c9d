// A quick test of whether a message can hold the words of a --grep text, to spare the messages
// that cannot the cost of a full-text index. It never turns away a message that the index would
// find: it only judges ASCII text against ASCII words (which the index matches as whole words,
// with ASCII case folded), and lets through everything else.
#pragma once

#include <string>
#include <vector>

#include "message_sink.h"

namespace quorlin_tools {

class WordPrefilter {
  public:
    explicit WordPrefilter(const std::string& grep);
    // False only when the message cannot hold every word of the text.
    bool mayMatch(const ReceivedMessage& message) const;

  private:
    std::vector<std::string> words_;  // lower case; none: everything may match
};

}  // namespace quorlin_tools
