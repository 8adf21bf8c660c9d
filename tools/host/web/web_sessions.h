// The browser sessions of the web server: opening the page with the token starts one, and the
// browser then holds only the session's id in a cookie, never the token. An id is 128 random
// bits from the system; a session ends after kSessionLifetime or when the host stops.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string>

namespace quorlin_tools {

constexpr std::chrono::hours kSessionLifetime{12};
constexpr const char* kSessionCookie = "quorlin_session";

class WebSessions {
  public:
    using Clock = std::chrono::steady_clock;

    // A new session's id (32 hex digits); empty when the system gives no random bytes.
    std::string start();
    // Whether `id` is a session that has not expired; the comparison takes the same time
    // wherever an id differs.
    bool valid(const std::string& id);

  private:
    struct Session {
        std::string id;
        Clock::time_point expires;
    };
    std::mutex mutex_;
    std::deque<Session> sessions_;  // oldest first
};

// The value of cookie `name` in a Cookie header value; empty when it is not there.
std::string cookieValue(const std::string& cookieHeader, const std::string& name);

}  // namespace quorlin_tools
