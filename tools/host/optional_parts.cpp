/*
 * Looks a command-line option up in a table of what this build contains and returns the message
 * for the first entry that is not built. The store and live view macros have no default here, so
 * the build must define both.
 */
#include "optional_parts.h"

#include <cstring>

// TLS is decided only where the live view is built.
#ifndef QUORLIN_HAVE_TLS
#define QUORLIN_HAVE_TLS 0
#endif

namespace quorlin_tools {
namespace {

struct OptionalOption {
    const char* option;
    bool built;
    const char* missing;
};

const char kNoStore[] = "built without the store: install libsqlite3-dev";
const char kNoLiveView[] = "built without the live view: install libcpp-httplib-dev";
const char kNoMetrics[] = "built without the metrics listener: install libcpp-httplib-dev";
const char kNoTls[] = "built without TLS: install libssl-dev";

// Order matters for --web-tls, which is listed twice. Without the live view its first entry
// answers; with the live view but no TLS that entry is skipped and the second one answers.
const OptionalOption kOptions[] = {
    {"--store", QUORLIN_HAVE_STORE, kNoStore},
    {"--sync", QUORLIN_HAVE_STORE, kNoStore},
    {"--keep", QUORLIN_HAVE_STORE, kNoStore},
    {"--max-size", QUORLIN_HAVE_STORE, kNoStore},
    {"--web", QUORLIN_HAVE_LIVE_VIEW, kNoLiveView},
    {"--web-token", QUORLIN_HAVE_LIVE_VIEW, kNoLiveView},
    {"--web-tls", QUORLIN_HAVE_LIVE_VIEW, kNoLiveView},
    {"--web-stall", QUORLIN_HAVE_LIVE_VIEW, kNoLiveView},
    {"--web-tls", QUORLIN_HAVE_TLS, kNoTls},  // after the live view's: that one is named first
    {"--metrics", QUORLIN_HAVE_LIVE_VIEW, kNoMetrics},
};

}  // namespace

const char* missingPart(const char* option) {
    for (const auto& entry : kOptions) {
        if (!entry.built && strcmp(option, entry.option) == 0) return entry.missing;
    }
    // Reached for options that are built as well as for unknown ones.
    return nullptr;
}

}  // namespace quorlin_tools
