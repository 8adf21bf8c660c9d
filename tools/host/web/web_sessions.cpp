/*
 * Keeps the browser sessions in memory and reads their ids back from a Cookie header. start()
 * queues a random id with its expiry, and valid() looks a presented id up in the same queue under
 * the same mutex.
 */
#include "web_sessions.h"

#include <sys/random.h>

#include "web_access.h"

namespace quorlin_tools {
namespace {

constexpr size_t kIdBytes = 16;
constexpr size_t kMaxSessions = 256;  // beyond this the oldest session ends

}  // namespace

std::string WebSessions::start() {
    unsigned char bytes[kIdBytes];
    if (getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) return "";
    static const char kDigits[] = "0123456789abcdef";
    std::string id;
    for (unsigned char c : bytes) {
        id += kDigits[c >> 4];
        id += kDigits[c & 0xF];
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Read under the lock, so the queue stays in order of expiry and the clearing can stop at the
    // first live session.
    auto now = Clock::now();
    while (!sessions_.empty() && sessions_.front().expires <= now) sessions_.pop_front();
    if (sessions_.size() >= kMaxSessions) sessions_.pop_front();
    sessions_.push_back({id, now + kSessionLifetime});
    return id;
}

bool WebSessions::valid(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto now = Clock::now();
    bool found = false;
    for (const Session& session : sessions_) {  // every one is compared, found or not
        // Expired sessions stay queued until a later start(), so the time is checked here too.
        found |= tokenMatches(id, session.id) && session.expires > now;
    }
    return found;
}

std::string cookieValue(const std::string& cookieHeader, const std::string& name) {
    std::string prefix = name + "=";
    size_t at = 0;
    while (at < cookieHeader.size()) {
        size_t end = cookieHeader.find(';', at);
        if (end == std::string::npos) end = cookieHeader.size();
        size_t start = cookieHeader.find_first_not_of(' ', at);
        // For name "b" in "a=1; b=2", the second part has start 5 and end 8, which leaves "2".
        if (start < end && cookieHeader.compare(start, prefix.size(), prefix) == 0) {
            return cookieHeader.substr(start + prefix.size(), end - start - prefix.size());
        }
        at = end + 1;
    }
    return "";
}

}  // namespace quorlin_tools
