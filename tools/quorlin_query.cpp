// quorlin-query: prints the messages that quorlin-host --store kept, as the host prints them,
// filtered by time, name, words and peer; --follow goes on with new ones as they are stored.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "durations.h"
#include "log_line.h"
#include "message_sink.h"
#include "store_backup.h"
#include "store_reader.h"
#include "store_schema.h"
#include "version_option.h"

namespace {

using quorlin_tools::MessageFilter;
using quorlin_tools::StoredMessage;

// How often --follow looks for new messages.
constexpr auto kFollowPause = std::chrono::milliseconds(200);

const char kUsage[] =
    "usage: quorlin-query FILE [--since WHEN] [--until WHEN] [--name GLOB] [--grep TEXT]\n"
    "                     [--peer ADDR] [--limit N] [--json] [--follow]\n"
    "       quorlin-query FILE --backup COPY\n"
    "\n"
    "Prints the messages that quorlin-host --store FILE kept, oldest first, as quorlin-host\n"
    "prints them: one safe line each (time, thread, name, values), or with --json one JSON\n"
    "object a line with every name and value whole. FILE is opened read-only; a running host\n"
    "goes on storing meanwhile.\n"
    "\n"
    "  --since WHEN  received at or after WHEN: a duration back from now (90s, 15m, 12h, 7d,\n"
    "                2w), a local time (2025-06-01, \"2025-06-01 12:00\", 2025-06-01T12:00:30)\n"
    "                or @SECONDS since 1970\n"
    "  --until WHEN  received before WHEN\n"
    "  --name GLOB   the name matches GLOB (* any text, ? one character, [abc]; case matters)\n"
    "  --grep TEXT   the name or a UTF-8 value holds the words of TEXT, in that order (whole\n"
    "                words, any case)\n"
    "  --peer ADDR   sent from ADDR (only where the store knows the sender's address)\n"
    "  --limit N     only the newest N of the messages that match\n"
    "  --follow      then go on printing new messages as they are stored, until interrupted\n"
    "\n"
    "  --backup COPY  copy the store into the new file COPY as it is at one moment, while a\n"
    "                host goes on writing it; a host started on COPY makes its index again\n"
    "\n"
    "Exit status: 0 (also when nothing matches), 1 when FILE cannot be read, 2 for bad usage.\n";

int usageError(const std::string& problem) {
    fprintf(stderr, "quorlin-query: %s (see --help)\n", problem.c_str());
    return 2;
}

// Rebuilds, from the strings of a stored row, the pointer-based LogMessage that the line
// formatters take. The view borrows from row and from the two local vectors, so it must not
// outlive this call; the returned line is a string of its own.
std::string lineFor(const StoredMessage& row, bool json) {
    const quorlin_tools::ReceivedMessage& message = row.message;
    std::vector<char*> values;
    std::vector<int32_t> lengths;
    for (const std::string& value : message.values) {
        values.push_back(const_cast<char*>(value.c_str()));
        lengths.push_back(static_cast<int32_t>(value.size()));
    }
    // One entry past the counted values: a message without values still gives data() an element to
    // point at, while the count in the view stays 0.
    values.push_back(nullptr);
    lengths.push_back(0);
    LogMessage view{const_cast<char*>(message.name.c_str()),
                    static_cast<int16_t>(message.values.size()), values.data(), lengths.data()};
    std::string time = quorlin_tools::localTime(message.receivedMicros, json);
    return (json ? quorlin_tools::jsonLine(view, time, row.thread)
                 : quorlin_tools::logLine(view, time, row.thread)) +
           "\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (quorlin_tools::printVersionIfAsked(argc, argv, "quorlin-query")) return 0;
    std::string path;
    MessageFilter filter;
    bool json = false, follow = false, filtered = false;
    std::string backup;
    // Read once, so that durations on the command line count back from the same moment: --since 2h
    // --until 1h spans exactly one hour.
    int64_t now = quorlin_tools::wallClockMicros();
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        // Without a following argument the branches that need a value are skipped, so a trailing
        // --since ends as an unexpected argument.
        bool hasValue = i + 1 < argc;
        // Set even by --json and --follow, since a backup refuses them too. Values do not pass
        // here: a branch that takes one moves i past it, so --name -x uses -x as the glob.
        if (option.size() > 1 && option[0] == '-' && option != "--backup") filtered = true;
        if (option == "--help" || option == "-h") {
            fputs(kUsage, stdout);
            return 0;
        } else if (option == "--backup" && hasValue) {
            backup = argv[++i];
        } else if (option == "--json") {
            json = true;
        } else if (option == "--follow") {
            follow = true;
        } else if ((option == "--since" || option == "--until") && hasValue) {
            int64_t* at = option == "--since" ? &filter.sinceMicros : &filter.untilMicros;
            if (!quorlin_tools::parseTimePoint(argv[++i], now, at)) {
                return usageError(option + " takes a duration (15m, 7d), a time or @SECONDS");
            }
        } else if (option == "--name" && hasValue) {
            filter.nameGlob = argv[++i];
        } else if (option == "--grep" && hasValue) {
            filter.grep = argv[++i];
        } else if (option == "--peer" && hasValue) {
            filter.peer = argv[++i];
        } else if (option == "--limit" && hasValue) {
            char* end = nullptr;
            filter.limit = strtoll(argv[++i], &end, 10);
            // No digits leave end at the start, as with abc, and trailing text leaves it short of
            // the terminator, as with 10x. Negative numbers are refused because -1 stands for no
            // limit in the follow loop below.
            if (end == argv[i] || *end != '\0' || filter.limit < 0) {
                return usageError("--limit takes a number, 0 or more");
            }
        } else if (option.empty() || option[0] != '-' || option == "-") {
            if (!path.empty()) return usageError("one FILE only");
            path = option;
        } else {
            return usageError("unexpected argument " + option);
        }
    }
    if (path.empty()) return usageError("no FILE");
    if (!backup.empty()) {
        if (filtered) return usageError("--backup copies the whole store: no other option");
        std::string error;
        int64_t messages = quorlin_tools::backupStore(path, backup, &error);
        // A negative count means failure, with the reason in error; 0 is a success.
        if (messages < 0) {
            fprintf(stderr, "quorlin-query: %s: %s\n", path.c_str(), error.c_str());
            return 1;
        }
        printf("%s: %lld messages copied to %s\n", path.c_str(), static_cast<long long>(messages),
               backup.c_str());
        return 0;
    }

    quorlin_tools::Database db;
    std::string error;
    if (!quorlin_tools::openStoreForReading(&db, path, &error)) {
        fprintf(stderr, "quorlin-query: %s: %s\n", path.c_str(), error.c_str());
        return 1;
    }
    // Moves afterId to each row it prints, which is where later rounds of --follow resume. The
    // result is false on a short write.
    auto print = [&](const StoredMessage& row) {
        std::string line = lineFor(row, json);
        filter.afterId = row.id;
        return fwrite(line.data(), 1, line.size(), stdout) == line.size();
    };
    if (follow) {  // what is stored now comes first; every later message follows it
        // Fixes the end of the first round before reading starts. If the highest id is 120, a
        // message stored as 121 meanwhile is left for the next round, so it neither counts against
        // --limit nor gets lost. An empty store gives 0.
        filter.throughId = db.integer("SELECT coalesce(max(id), 0) FROM messages", 0);
    }
    for (;;) {
        if (!quorlin_tools::readMessages(&db, filter, print, &error)) {
            fprintf(stderr, "quorlin-query: %s: %s\n", path.c_str(), error.c_str());
            return 1;
        }
        // Flushing after each round lets a reader on a pipe see followed messages without waiting
        // for the buffer to fill.
        if (fflush(stdout) != 0) return 1;  // nobody reads any more
        if (!follow) return 0;
        filter.limit = -1;  // from here on, every new message
        // True only after the first round. Going on from the fixed end, not from the last printed
        // row, keeps out older messages that the limit cut: with --limit 0 nothing was printed,
        // and afterId would still stand at its start while the limit is now gone.
        if (filter.throughId != INT64_MAX) filter.afterId = filter.throughId;
        // Later rounds have no upper end, so from here on only print moves afterId forward.
        filter.throughId = INT64_MAX;
        std::this_thread::sleep_for(kFollowPause);
    }
}
