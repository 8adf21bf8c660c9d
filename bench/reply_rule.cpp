// One reply rule for the library's handler, the floor server and the load generator.
#include "reply_rule.h"

namespace quorlin_bench {

// Per value: its length (4 bytes, big-endian), its first and its last byte ('-' when empty).
int32_t composeReply(int count, const char* const* values, const int32_t* lengths, char* reply) {
    int32_t used = 0;
    reply[used++] = static_cast<char>(count > 0 ? count : 0);
    for (int i = 0; i < count && i < kValuesInReply; ++i) {
        auto length = static_cast<uint32_t>(lengths[i]);
        for (int shift = 24; shift >= 0; shift -= 8) {
            reply[used++] = static_cast<char>((length >> shift) & 0xFF);
        }
        reply[used++] = length > 0 ? values[i][0] : '-';
        reply[used++] = length > 0 ? values[i][length - 1] : '-';
    }
    return used;
}

std::string composeReply(const std::vector<std::string>& values) {
    std::vector<const char*> data;
    std::vector<int32_t> lengths;
    for (const std::string& value : values) {
        data.push_back(value.data());
        lengths.push_back(static_cast<int32_t>(value.size()));
    }
    char reply[512];
    int32_t length =
        composeReply(static_cast<int>(values.size()), data.data(), lengths.data(), reply);
    return std::string(reply, static_cast<size_t>(length));
}

}  // namespace quorlin_bench
