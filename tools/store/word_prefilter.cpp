/*
 * Rules out messages that cannot hold the words of a grep text, without tokenizing them. The
 * constructor cuts the text into lowercase words, and mayMatch looks for each as a plain substring
 * of the name or a value. False is a firm no, while true only means that the message must still be
 * searched.
 */
#include "word_prefilter.h"

#include <algorithm>

#include "value_list.h"

namespace quorlin_tools {
namespace {

bool isAsciiAlnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

unsigned char lower(unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

bool ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool holds(std::string_view text, const std::string& word) {
    return std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
               return lower(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
           }) != text.end();
}

}  // namespace

WordPrefilter::WordPrefilter(const std::string& grep) {
    if (!ascii(grep)) return;  // the index folds more than ASCII case: no quick judgement
    std::string word;
    // The added space ends the last word: "Foo-bar" gives foo and bar.
    for (char c : grep + " ") {
        if (isAsciiAlnum(static_cast<unsigned char>(c))) {
            word += static_cast<char>(lower(static_cast<unsigned char>(c)));
        } else if (!word.empty()) {
            words_.push_back(word);
            word.clear();
        }
    }
}

bool WordPrefilter::mayMatch(std::string_view name, std::string_view valueList) const {
    if (words_.empty() || !ascii(name)) return true;
    std::string_view list = valueList, value;
    while (nextValue(&list, &value)) {
        if (!ascii(value)) return true;
    }
    if (!list.empty()) return true;  // malformed: not judged here
    for (const std::string& word : words_) {
        bool found = holds(name, word);
        // Each word starts over from the whole list, since words may lie in different values. A
        // hit inside a longer word counts too: cat is found in "concatenate".
        for (list = valueList; !found && nextValue(&list, &value);) found = holds(value, word);
        if (!found) return false;
    }
    return true;
}

}  // namespace quorlin_tools
