// Reading the access variables from the environment.
#include "server/access_settings.h"

#include <cstring>

#include "connections/address_blocks.h"
#include "platform/platform.h"

namespace quorlin {

// Fills the settings from both variables through one shared buffer, so the bind text must be
// parsed before the second read overwrites it.
bool readAccessSettings(AccessSettings* settings) {
    settings->bindSet = false;
    settings->bindAddress = 0;
    settings->allowedCount = 0;
    char* text = settings->allowText;  // holds QUORLIN_BIND first, then QUORLIN_ALLOW
    switch (readEnvironment(kBindVariable, text, sizeof(settings->allowText))) {
        case EnvironmentValue::kUnset:
            break;
        case EnvironmentValue::kTooLong:
            return false;
        case EnvironmentValue::kSet:
            if (!parseIPv4Address(text, strlen(text), &settings->bindAddress)) return false;
            settings->bindSet = true;
            break;
    }
    // Without this, an unset QUORLIN_ALLOW could leave the bind address standing in allowText.
    text[0] = '\0';
    switch (readEnvironment(kAllowVariable, text, sizeof(settings->allowText))) {
        case EnvironmentValue::kUnset:
            return true;
        case EnvironmentValue::kTooLong:
            return false;
        case EnvironmentValue::kSet:
            break;
    }
    // With no array and capacity 0 this only counts; launchLogServer sizes its array from the
    // count and parses allowText again. A set value that yields no blocks fails, because a count
    // of 0 would admit everyone.
    settings->allowedCount = parseAddressBlocks(text, nullptr, 0);
    return settings->allowedCount > 0;
}

}  // namespace quorlin
