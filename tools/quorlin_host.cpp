// quorlin-host: launches a log server, prints every message as one safe log line, answers each
// with a fixed reply, and shuts the server down on Ctrl-C or SIGTERM.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "forward/syslog_forwarder.h"
#include "log_line.h"
#include "message_sink.h"
#include "metrics/host_counters.h"
#include "metrics/metrics_text.h"
#include "optional_parts.h"
#include "quorlin.h"
#include "service/readiness.h"
#include "stop_signal.h"
#include "version_option.h"
#if QUORLIN_HAVE_STORE
#include "durations.h"
#include "message_store.h"
#include "store_reader.h"
#endif
#if QUORLIN_HAVE_LIVE_VIEW
#include "metrics/metrics_server.h"
#include "web/live_view.h"
#endif

namespace {

// printAndAnswer copies the reply without checking its length, so the --reply check in main
// against this limit is what keeps the copy inside the buffer.
constexpr size_t kReplyCapacity = 512;  // the handler's reply buffer

// The limits and defaults quoted here are plain text, separate from the checks in main; a change
// to one needs the same change in the other.
const char kUsage[] =
    "usage: quorlin-host [--port N] [--reply TEXT] [--json]\n"
    "         [--store FILE [--sync normal|full] [--keep DURATION] [--max-size MiB]]\n"
    "         [--web ADDRESS:PORT [--web-tls CERT,KEY] [--web-stall SECONDS]]\n"
    "         [--metrics ADDRESS:PORT]\n"
    "         [--web-token TOKEN]\n"
    "         [--forward syslog+tcp://HOST:PORT]\n"
    "\n"
    "Launches a log server on port N (1 to 65535, default 7400) and prints its address.\n"
    "Every message is printed as one line: time, thread, name and each value, with control\n"
    "characters and invalid UTF-8 escaped and long values cut. Every message is answered\n"
    "with TEXT (at most 512 bytes, default \"ok\"). Ctrl-C or SIGTERM stops the server.\n"
    "\n"
    "  --store FILE     keep every message in the SQLite file FILE (made when missing);\n"
    "                   a message is answered once it is committed there. Its index of\n"
    "                   names and words goes into FILE-index, made again when missing.\n"
    "                   quorlin-query reads them back. See docs/collector.md.\n"
    "  --sync MODE      normal (default): what was answered survives a crash of the host;\n"
    "                   full: it survives a power loss too, at a cost per commit\n"
    "  --keep DURATION  remove stored messages older than DURATION (90s, 15m, 12h, 7d, 2w)\n"
    "  --max-size MiB   remove the oldest stored messages while the data exceeds MiB\n"
    "\n"
    "  --json  print each message as one JSON object a line, with its name and values whole:\n"
    "          {\"time\":..., \"thread\":N, \"name\":..., \"values\":[...]}. A name or value that\n"
    "          is UTF-8 is a string; any other is {\"base64\":\"...\"}. The address and the\n"
    "          stop go to standard error then, so that standard output holds only JSON.\n"
    "\n"
    "  --web ADDRESS:PORT   serve the live view there (port 0: any free port): the newest\n"
    "          messages and the stream in a browser. ADDRESS is numeric or localhost.\n"
    "  --metrics ADDRESS:PORT   answer GET /metrics there in the Prometheus text format\n"
    "          (port 0: any free port), under the live view's rules; the live view answers\n"
    "          /metrics too.\n"
    "  --web-token TOKEN    the token the live view and the metrics ask for (16 to 256\n"
    "          characters from A-Z a-z 0-9 . _ ~ -, or @FILE to read it from FILE); needed\n"
    "          beyond the loopback. Open http://ADDRESS:PORT/?token=TOKEN once (the browser\n"
    "          then holds a session of 12 hours, not the token), or send\n"
    "          \"Authorization: Bearer TOKEN\" (as Prometheus does).\n"
    "  --web-tls CERT,KEY   serve the live view and --metrics over HTTPS with the\n"
    "          certificate chain CERT and its private key KEY (PEM files; KEY must not be\n"
    "          readable by others).\n"
    "  --web-stall SECONDS  disconnect a viewer whose browser takes nothing of its stream\n"
    "          for SECONDS (1 to 3600, default 3); one that falls behind but reads is told\n"
    "          how many messages it missed instead.\n"
    "  --forward syslog+tcp://HOST:PORT   send every message on to a syslog receiver as an\n"
    "          RFC 5424 record (octet-counted framing), its values as JSON in the MSG part.\n"
    "\n"
    "SIGUSR1 prints the counters of the messages, the store, the live view and the\n"
    "forwarding (with any of them or --metrics), and goes on; the stop prints them too.\n"
    "\n"
    "QUORLIN_BIND=ADDRESS in the environment listens on that IPv4 address only, and\n"
    "QUORLIN_ALLOW=LIST closes connections from peers outside LIST (addresses and blocks:\n"
    "127.0.0.1,10.0.0.0/8). A malformed value fails the launch.\n"
    "\n"
    "Exit status: 0 after a clean stop, 1 when the server cannot launch or the store cannot be\n"
    "opened, 2 for bad usage.\n"
    "quorlin-host --version prints the version.\n";

std::string gReply = "ok";  // fixed before the server starts
bool gJson = false;         // likewise
// --json moves this to standard error. Status lines are written to it under gOutput, since without
// --json they share standard output with the messages.
FILE* gStatus = stdout;     // where the address and the stop are told
// The handle, kept for the life of the process like the library's record of the server, so
// that leak checkers see the record as still in use after shutdown.
volatile intptr_t gServer = 0;  // volatile: never optimized away
std::mutex gOutput;             // one whole line at a time, and the clock's shared state
// Where each message goes besides the output, fixed before the server starts.
std::vector<std::unique_ptr<quorlin_tools::MessageSink>> gSinks;
// Held while gSinks grows, which happens while the live view may already answer /metrics.
std::mutex gSinksChanging;
#if QUORLIN_HAVE_STORE && QUORLIN_HAVE_LIVE_VIEW
// Older messages from the store for the live view; null unless both --store and --web are given.
std::unique_ptr<quorlin_tools::StoreHistory> gHistory;
#endif
// Updated with atomic additions and outside gOutput, so a scrape can read the counters without
// waiting for a line to be printed.
quorlin_tools::HostCounters gCounters;

// Whether the report names the messages too: when it has sinks or the metrics to agree with (a
// host that only prints the messages prints no counters).
bool gReportMessages = false;

// The counters of the messages and of every sink, on SIGUSR1 and at the stop.
void reportCounters() {
    // Held for the whole report, so no message line lands in the middle of it. The caller must not
    // hold gOutput already, because a std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> lock(gOutput);
    if (gReportMessages) quorlin_tools::reportHostCounters(gCounters, gStatus);
    for (auto& sink : gSinks) sink->report(gStatus);
    fflush(gStatus);
}

#if QUORLIN_HAVE_LIVE_VIEW
// A scrape of /metrics: the same counters as the report, and the sinks' state.
std::string metricsPage() {
    quorlin_tools::MetricsText out;
    quorlin_tools::writeHostMetrics(gCounters, &out);
    // The live view can call this as soon as it starts, while main is still adding sinks. Growing
    // the vector may move its elements, so the loop must not run beside addSink. A scrape that
    // early simply lacks the sinks not added yet.
    std::lock_guard<std::mutex> lock(gSinksChanging);
    for (auto& sink : gSinks) sink->metrics(&out);
    return out.text();
}
#endif

// Takes ownership of the sink. Sinks are delivered to, reported and finished in the order they are
// added here. Call it only before the log server is launched, because printAndAnswer reads gSinks
// without this lock.
void addSink(std::unique_ptr<quorlin_tools::MessageSink> sink) {
    std::lock_guard<std::mutex> lock(gSinksChanging);
    gSinks.push_back(std::move(sink));
}

// The handler given to launchLogServer: it prints the message, offers it to each sink in turn and
// fills in the reply. 0 means that a reply was written, 1 that a sink declined the message. It
// relies on gReply, gJson and gSinks staying unchanged once the server runs.
int32_t printAndAnswer(LogMessage* message, char* reply, int32_t* replyLength) {
    gCounters.received.fetch_add(1);
    // Taken before waiting for gOutput, so the time handed to the sinks is not delayed by other
    // threads' printing. The printed time is read separately under the lock and can be a little
    // later.
    int64_t received = quorlin_tools::wallClockMicros();
    {
        // The lock covers reading the clock as well as writing, so lines come out in the order
        // their times were read. It ends before the sinks are called, so a slow sink does not hold
        // up the printing of other threads.
        std::lock_guard<std::mutex> lock(gOutput);
        std::string time = quorlin_tools::localTimeNow(gJson);
        int thread = quorlin_tools::threadNumber();
        std::string line = (gJson ? quorlin_tools::jsonLine(*message, time, thread)
                                  : quorlin_tools::logLine(*message, time, thread)) +
                           "\n";
        fwrite(line.data(), 1, line.size(), stdout);
        // Flushed for each message, so a pipe or file on standard output gets the line at once and
        // not when a buffer fills.
        fflush(stdout);
    }
    if (!gSinks.empty()) {
        // One copy is made for all sinks, and none at all when the host only prints.
        quorlin_tools::ReceivedMessage copy = quorlin_tools::copyMessage(*message, received);
        for (auto& sink : gSinks) {
            // The first refusal ends the loop, so sinks added later do not get the message. The
            // store is added first: what it declines reaches neither the live view nor the
            // forwarder, though the line has already been printed.
            if (!sink->deliver(copy)) {  // not acknowledged: no reply
                gCounters.declined.fetch_add(1);
                return 1;
            }
        }
    }
    // Exactly gReply.size() bytes are copied, with no terminating zero; the length is passed back
    // separately. An empty --reply gives a reply of length 0.
    memcpy(reply, gReply.data(), gReply.size());
    *replyLength = static_cast<int32_t>(gReply.size());
    return 0;
}

// Returns the exit status for bad usage, so main can report the problem and leave in one
// statement.
int usageError(const char* problem) {
    fprintf(stderr, "quorlin-host: %s (see --help)\n", problem);
    return 2;
}

// A whole number from low to high, and nothing else.
bool parseWhole(const char* text, long low, long high, int* number) {
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    // "80x" fails because parsing stops at the x, and an empty text because nothing was parsed. A
    // number too large for a long is clamped by strtol to its limit, which the range check then
    // refuses.
    if (end == text || *end != '\0' || value < low || value > high) return false;
    *number = static_cast<int>(value);
    return true;
}

// Meant only for codes that main has already recognised as errors. The default stands for the
// remaining one, an invalid port, so a new error code needs a case of its own here.
const char* launchFailure(intptr_t code) {
    switch (code) {
        case QUORLIN_ERROR_BIND:
            return "cannot bind the port (is it in use?)";
        case QUORLIN_ERROR_LISTEN:
            return "cannot listen on the port";
        case QUORLIN_ERROR_MEMORY:
            return "no memory or no thread for the server";
        default:
            return "the port is not valid";
    }
}

// The operator's access variables, which also fail a launch when malformed: named when set.
void nameAccessVariables() {
    const char* const kAccessVariables[][2] = {
        {"QUORLIN_BIND", "one IPv4 address of this machine such as 127.0.0.1"},
        {"QUORLIN_ALLOW", "IPv4 addresses and blocks such as 127.0.0.1,10.0.0.0/8"}};
    for (const auto& variable : kAccessVariables) {
        const char* value = getenv(variable[0]);
        // An empty variable is passed over like an unset one. One with a value is named whether or
        // not it caused the failure, since the launch code does not tell.
        if (value == nullptr || *value == '\0') continue;
        fprintf(stderr,
                "quorlin-host: %s is set; a malformed value fails the launch too (it takes %s, "
                "with no spaces)\n",
                variable[0], variable[1]);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Answered before any option is looked at, so nothing has been opened or started when it
    // returns.
    if (quorlin_tools::printVersionIfAsked(argc, argv, "quorlin-host")) return 0;
    int port = 7400;
    std::string forward;
#if QUORLIN_HAVE_LIVE_VIEW
    std::string web;
    std::string metrics;
    std::string webToken;
    std::string webTls;
    int webStallSeconds = 0;  // 0: the view's own
#endif
#if QUORLIN_HAVE_STORE
    quorlin_tools::StoreOptions store;
#endif
    // Options are handled from left to right, and each one with a value steps i over it. The value
    // is therefore never read as an option: "--reply --json" answers with the text "--json". When
    // --port or --reply is repeated, the last one counts.
    for (int i = 1; i < argc; ++i) {
        // An option that needs a value but stands last matches no branch below, so a lone "--port"
        // is reported as an unexpected argument.
        bool hasValue = i + 1 < argc;
        // Asked before the comparisons below, because the branches of a part that is not built in
        // are compiled out and its options would end as unexpected arguments. The status is 1
        // here, not the 2 of bad usage.
        if (const char* missing = quorlin_tools::missingPart(argv[i])) {
            fprintf(stderr, "quorlin-host: %s: %s\n", argv[i], missing);
            return 1;
        }
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(kUsage, stdout);
            return 0;
        } else if (strcmp(argv[i], "--port") == 0 && hasValue) {
            if (!parseWhole(argv[++i], 1, 65535, &port))
                return usageError("--port takes 1 to 65535");
        } else if (strcmp(argv[i], "--json") == 0) {
            gJson = true;
            gStatus = stderr;
        } else if (strcmp(argv[i], "--reply") == 0 && hasValue) {
            gReply = argv[++i];
            if (gReply.size() > kReplyCapacity) {
                return usageError("--reply takes at most 512 bytes");
            }
#if QUORLIN_HAVE_LIVE_VIEW
        } else if (strcmp(argv[i], "--web") == 0 && hasValue) {
            web = argv[++i];
        } else if (strcmp(argv[i], "--metrics") == 0 && hasValue) {
            metrics = argv[++i];
        } else if (strcmp(argv[i], "--web-token") == 0 && hasValue) {
            std::string problem;
            // readToken words the problem itself, since it may be an unreadable file as well as a
            // token of the wrong form.
            if (!quorlin_tools::readToken(argv[++i], &webToken, &problem)) {
                return usageError(problem.c_str());
            }
        } else if (strcmp(argv[i], "--web-tls") == 0 && hasValue) {
            webTls = argv[++i];
        } else if (strcmp(argv[i], "--web-stall") == 0 && hasValue) {
            if (!parseWhole(argv[++i], 1, 3600, &webStallSeconds)) {
                return usageError("--web-stall takes 1 to 3600 seconds");
            }
#endif
        } else if (strcmp(argv[i], "--forward") == 0 && hasValue) {
            forward = argv[++i];
#if QUORLIN_HAVE_STORE
        } else if (strcmp(argv[i], "--store") == 0 && hasValue) {
            store.path = argv[++i];
        } else if (strcmp(argv[i], "--sync") == 0 && hasValue) {
            std::string mode = argv[++i];
            if (mode != "normal" && mode != "full")
                return usageError("--sync takes normal or full");
            store.syncFull = mode == "full";
        } else if (strcmp(argv[i], "--keep") == 0 && hasValue) {
            if (!quorlin_tools::parseDuration(argv[++i], &store.retention.keepMicros)) {
                return usageError("--keep takes a duration such as 90s, 15m, 12h, 7d or 2w");
            }
        } else if (strcmp(argv[i], "--max-size") == 0 && hasValue) {
            char* end = nullptr;
            long long mib = strtoll(argv[++i], &end, 10);
            // After the ++i above, argv[i] is the value itself, so end == argv[i] means that no
            // digits were read. The upper limit also refuses what strtoll clamps on overflow.
            if (end == argv[i] || *end != '\0' || mib < 1 || mib > (1LL << 30)) {
                return usageError("--max-size takes a number of MiB, 1 or more");
            }
            // MiB to bytes: 100 becomes 104857600. The largest value allowed, 2^30 MiB, becomes
            // 2^50 and still fits 64 bits.
            store.retention.maxBytes = mib << 20;
#endif
        } else {
            std::string problem = std::string("unexpected argument ") + argv[i];
            return usageError(problem.c_str());
        }
    }

#if QUORLIN_HAVE_STORE
    // Checked after the loop, because --store may come after the options that depend on it.
    if (store.path.empty() && (store.syncFull || store.retention.active())) {
        return usageError("--sync, --keep and --max-size go with --store");
    }
#endif

    // Keep this ahead of the sinks and servers, so the signals are prepared before any of them
    // runs.
    quorlin_tools::prepareStopSignals();
#if QUORLIN_HAVE_STORE
    if (!store.path.empty()) {
        std::string error;
        auto sink = quorlin_tools::MessageStore::open(store, &error);
        if (sink == nullptr) {
            fprintf(stderr, "quorlin-host: --store %s\n", error.c_str());
            return 1;
        }
        // The store goes in before the other sinks so that it is the first to accept or decline a
        // message.
        addSink(std::move(sink));
    }
#endif
#if QUORLIN_HAVE_STORE && QUORLIN_HAVE_LIVE_VIEW
    // The history is opened after the store, which makes the file when it is missing. Without a
    // live view nobody would ask for older messages, so it is not opened then.
    if (!store.path.empty() && !web.empty()) {
        std::string error;
        gHistory.reset(new quorlin_tools::StoreHistory());
        if (!gHistory->open(store.path, &error)) {
            fprintf(stderr, "quorlin-host: --store %s: %s\n", store.path.c_str(), error.c_str());
            return 1;
        }
    }
#endif
#if QUORLIN_HAVE_LIVE_VIEW
    // A plain pointer, used later to print the URL. gSinks owns the view, and moving the
    // unique_ptr into it does not move the view itself, so the pointer stays good.
    quorlin_tools::LiveView* liveView = nullptr;
    if (!web.empty()) {
        quorlin_tools::LiveViewOptions options;
        if (!quorlin_tools::parseWebAddress(web, &options.address)) {
            return usageError("--web takes ADDRESS:PORT with a numeric address or localhost");
        }
        options.token = webToken;
        if (!webTls.empty() && !quorlin_tools::parseTlsFiles(webTls, &options.tls)) {
            return usageError("--web-tls takes CERT,KEY: two PEM files");
        }
#if QUORLIN_HAVE_STORE
        // The view gets a plain pointer while gHistory keeps ownership, so gHistory must not be
        // reset while the view is in use.
        options.history = gHistory.get();  // older messages on scroll, when there is a store
#endif
        options.metricsPage = metricsPage;
        // Only a given --web-stall replaces the view's default; 0 cannot come from the command
        // line, as the option takes 1 or more.
        if (webStallSeconds > 0) options.stall = std::chrono::seconds(webStallSeconds);
        std::string problem;
        auto view = quorlin_tools::LiveView::start(options, &problem);
        if (!view) {
            fprintf(stderr, "quorlin-host: --web %s: %s\n", web.c_str(), problem.c_str());
            return 1;
        }
        liveView = view.get();
        addSink(std::move(view));
    } else if (!webTls.empty() && metrics.empty()) {
        // This chain is reached only without --web. The token and TLS files also serve --metrics,
        // so "--metrics ... --web-token ..." passes, while --web-stall is refused even with
        // --metrics because it concerns viewers only.
        return usageError("--web-tls needs --web or --metrics");
    } else if (!webToken.empty() && metrics.empty()) {
        return usageError("--web-token needs --web or --metrics");
    } else if (webStallSeconds > 0) {
        return usageError("--web-stall needs --web");
    }
#endif
    quorlin_tools::SyslogForwarder* forwarder = nullptr;
    if (!forward.empty()) {
        std::string problem;
        // Created here so that gSinks is complete before the first message can arrive, but run
        // only after the launch. An address it cannot use counts as bad usage.
        auto sink = quorlin_tools::SyslogForwarder::create(forward, &problem);
        if (!sink) return usageError(problem.c_str());
        forwarder = sink.get();
        addSink(std::move(sink));
    }
#if QUORLIN_HAVE_LIVE_VIEW
    // Not a sink: it takes no messages and only serves the page built from the counters and sinks.
    // main owns it, so it can go on answering while the sinks finish.
    std::unique_ptr<quorlin_tools::MetricsServer> metricsServer;
    if (!metrics.empty()) {
        quorlin_tools::MetricsServerOptions options;
        if (!quorlin_tools::parseWebAddress(metrics, &options.address)) {
            return usageError("--metrics takes ADDRESS:PORT with a numeric address or localhost");
        }
        options.token = webToken;
        if (!webTls.empty() && !quorlin_tools::parseTlsFiles(webTls, &options.tls)) {
            return usageError("--web-tls takes CERT,KEY: two PEM files");
        }
        options.page = metricsPage;
        std::string problem;
        metricsServer = quorlin_tools::MetricsServer::start(options, &problem);
        if (!metricsServer) {
            fprintf(stderr, "quorlin-host: --metrics %s: %s\n", metrics.c_str(), problem.c_str());
            return 1;
        }
    }
    // Set once every sink is known. With --metrics alone gSinks is empty, yet the report still
    // names the messages, so that it can be compared with a scrape.
    gReportMessages = !gSinks.empty() || metricsServer != nullptr;
#else
    gReportMessages = !gSinks.empty();
#endif
    // From here on printAndAnswer may run, so the reply, the output format and the sinks must all
    // be settled above this line.
    gServer = launchLogServer(port, printAndAnswer);
    intptr_t server = gServer;
    // Error codes and handles share one return value: anything from QUORLIN_ERROR_MEMORY to
    // QUORLIN_ERROR_PORT is a failure, and anything else is the handle.
    if (server >= QUORLIN_ERROR_MEMORY && server <= QUORLIN_ERROR_PORT) {
        fprintf(stderr, "quorlin-host: port %d: %s\n", port, launchFailure(server));
        nameAccessVariables();
        return 1;
    }
    // The returned text belongs to the caller, who releases it with free() once it is printed.
    char* address = getLogServerAddr(server);
    {
        // The server is already running, so messages may be printed at the same moment as these
        // lines.
        std::lock_guard<std::mutex> lock(gOutput);
        fprintf(gStatus, "listening on %s\n", address);
#if QUORLIN_HAVE_LIVE_VIEW
        // Each server is asked for its URL because with port 0 the real port is known only after
        // binding.
        if (liveView != nullptr) fprintf(gStatus, "live view on %s\n", liveView->url().c_str());
        if (metricsServer) fprintf(gStatus, "metrics on %s\n", metricsServer->url().c_str());
#endif
        fflush(gStatus);
    }
    free(address);
    if (forwarder != nullptr) forwarder->run(stderr);
    quorlin_tools::notifyReady();  // the store is open and every server listens

    // Blocks until a stop signal and returns the name printed below. reportCounters is passed
    // along for SIGUSR1, which reports and goes on waiting.
    const char* signal = quorlin_tools::waitForStopSignal(reportCounters);
    quorlin_tools::notifyStopping();
    {
        std::lock_guard<std::mutex> lock(gOutput);
        fprintf(gStatus, "%s: stopping\n", signal);
        fflush(gStatus);
    }
    // The forwarder's time to send what is queued runs beside the server's shutdown.
    if (forwarder != nullptr) forwarder->beginStop();
    // Comes before finish(), so that the source of messages is shut down before the sinks they are
    // delivered to.
    shutdownLogServer(server);
    for (auto& sink : gSinks) sink->finish();
#if QUORLIN_HAVE_LIVE_VIEW
    if (metricsServer) metricsServer->stop();  // it answered while the sinks finished
#endif
    // Called after every sink has finished, so the last report includes what they did while
    // stopping. It must also come before the lock below, as it takes gOutput itself.
    reportCounters();
    std::lock_guard<std::mutex> lock(gOutput);
    fprintf(gStatus, "stopped\n");
    fflush(gStatus);
    return 0;
}
