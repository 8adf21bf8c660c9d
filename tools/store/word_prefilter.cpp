#include "word_prefilter.h"

#include <algorithm>

namespace quorlin_tools {
namespace {

bool isAsciiAlnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

unsigned char lower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

bool ascii(const std::string& text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool holds(const std::string& text, const std::string& word) {
    return std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
               return lower(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
           }) != text.end();
}

}  // namespace

WordPrefilter::WordPrefilter(const std::string& grep) {
    if (!ascii(grep)) return;  // the index folds more than ASCII case: no quick judgement
    std::string word;
    for (char c : grep + " ") {
        if (isAsciiAlnum(static_cast<unsigned char>(c))) {
            word += static_cast<char>(lower(static_cast<unsigned char>(c)));
        } else if (!word.empty()) {
            words_.push_back(word);
            word.clear();
        }
    }
}

bool WordPrefilter::mayMatch(const ReceivedMessage& message) const {
    if (words_.empty()) return true;
    if (!ascii(message.name)) return true;
    for (const std::string& value : message.values) {
        if (!ascii(value)) return true;
    }
    for (const std::string& word : words_) {
        bool found = holds(message.name, word);
        for (size_t i = 0; !found && i < message.values.size(); ++i) {
            found = holds(message.values[i], word);
        }
        if (!found) return false;
    }
    return true;
}

}  // namespace quorlin_tools
