// The benchmark: the library against the floor server, scenario by scenario, in alternating
// runs (floor, library, floor, library, ...), reported as medians and library/floor ratios.
//
//   quorlin-bench [--short] [--out DIR] [--only TEXT] [--rounds N]
//                                         run the benchmark (--short: a quick check; --only:
//                                         the scenarios whose label holds TEXT)
//   quorlin-bench serve floor|library     one server process (started by the benchmark itself)
//   quorlin-bench load PORT N             scenario N (from 0) against a server started by hand,
//                                         e.g. under strace or valgrind, to see where time goes
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "load.h"
#include "server_process.h"

using namespace quorlin_bench;

namespace {

// The large-value scenario: one value of 64 MiB a request.
constexpr int kLargeValueBytes = 64 << 20;
// A minimum for the time and, below, a maximum for the count. The default settings of 0.2 s and
// 200000 requests become 0.5 s and 16; --short, with 5 s and 300, gives 5 s and 16.
constexpr double kLargeRunSeconds = 0.5;
constexpr long kLargeRequests = 16;

// The defaults describe a full run; main overwrites them from the command line before the
// scenarios are built from them.
struct Settings {
    bool quick = false;
    std::string out;   // directory for results.md and throughput.dat; empty: none
    std::string only;  // run only the scenarios whose label holds this; empty: all
    int rounds = 9;
    double runSeconds = 0.2;
    long runRequests = 200000;
    double idleSeconds = 3.0;
};

// The label doubles as the text that --only searches, and the target is compared with the median
// of the per-round throughput ratios.
struct Scenario {
    const char* label;
    Load load;
    double target;  // least library/floor throughput ratio aimed at; 0: none
    bool plotted;   // a point of the throughput-against-channels plot
};

// The order matters: the N of `load PORT N` is an index into this list, so a scenario inserted in
// the middle renumbers those after it.
std::vector<Scenario> scenarios(const Settings& s) {
    auto load = [&](bool keepAlive, int clients, int values, int size) {
        // Variants, warm-ups and the fixed reply keep the defaults of Load.
        return Load{keepAlive, clients, values, size, s.runSeconds, s.runRequests};
    };
    // One request a few dozen milliseconds long: a longer run, fewer of them, one variant.
    Load large{true,
               1,
               1,
               kLargeValueBytes,
               std::max(s.runSeconds, kLargeRunSeconds),
               std::min(s.runRequests, kLargeRequests),
               1,
               2};
    return {
        {"one-shot, 1 client", load(false, 1, 1, 16), 0.95, false},
        {"one-shot, 8 clients", load(false, 8, 1, 16), 0.95, false},
        {"keep-alive, 1 channel", load(true, 1, 1, 16), 0.95, true},
        {"keep-alive, 2 channels", load(true, 2, 1, 16), 0, true},
        {"keep-alive, 4 channels", load(true, 4, 1, 16), 0, true},
        {"keep-alive, 8 channels", load(true, 8, 1, 16), 0.95, true},
        {"keep-alive, 16 channels", load(true, 16, 1, 16), 0, true},
        {"keep-alive, 16 x 1 KiB values", load(true, 1, 16, 1024), 0.90, false},
        {"keep-alive, one 64 MiB value", large, 0, false},
    };
}

// What one run against one server gives: requests per second, and times in microseconds.
struct Run {
    double throughput;
    double p50;
    double p99;
    double cpuMicrosPerRequest;
};

// The four vectors run in parallel: entry i of each comes from round i, because main appends to
// them together and only after both servers were measured.
struct Row {
    const Scenario* scenario;
    std::vector<Run> floor, library;
    std::vector<double> ratios, p99Ratios;  // per round, library over floor
};

struct Idle {
    double serverPercent = 0;    // CPU of one idle server, percent of one core
    double channelsPercent = 0;  // with 50 idle channels
    long baseKiB = 0;            // resident memory with no channel
    long channelsKiB = 0;        // with 200 idle channels
};

// The CPU figure is taken with the first 50 channels; 150 more are then added to the same server
// for the memory figure.
constexpr int kIdleChannelsForCpu = 50;
constexpr int kIdleChannelsForMemory = 200;
// A pause before idle readings, so that work from starting up or opening channels has time to die
// down.
constexpr double kSettleSeconds = 0.3;

// Takes a copy because it sorts. An even count gives the mean of the middle two: 1, 2, 3, 4 gives
// 2.5, and the two rounds of --short give their mean. No values give 0.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// `field` is a pointer to a member of Run, such as &Run::p50, so one function serves every column
// of the table.
template <typename Field>
double medianOf(const std::vector<Run>& runs, Field field) {
    std::vector<double> values;
    for (const Run& run : runs) values.push_back(run.*field);
    return median(values);
}

void sleepSeconds(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// One run against a server process started just for it, so that no state carries over from an
// earlier run. On failure *run is left as it was and *failure names the server concerned.
bool measure(const char* program, ServerKind kind, const Load& load, Run* run,
             std::string* failure) {
    ServerProcess server;
    if (!startServer(program, kind, &server)) {
        *failure = std::string("the ") + kindName(kind) + " server did not start";
        return false;
    }
    // The two readings enclose the whole load, warm-ups included, and both come before stopServer,
    // while there is still a process to read. The difference becomes microseconds per measured
    // request: 0.5 s over 10000 requests is 50.
    double cpuBefore = serverCpuSeconds(&server);
    LoadResult result = runLoad(load, server.port);
    double cpuAfter = serverCpuSeconds(&server);
    stopServer(&server);
    // A run without any answered request counts as a failure, which also keeps zero out of the
    // division below and out of the floor throughput that main divides by.
    if (!result.failure.empty() || result.requests == 0) {
        *failure = std::string(kindName(kind)) + ": " +
                   (result.failure.empty() ? "no request answered" : result.failure);
        return false;
    }
    *run = {result.throughput(), result.p50Micros, result.p99Micros,
            (cpuAfter - cpuBefore) * 1e6 / static_cast<double>(result.requests)};
    return true;
}

// Takes the readings from one server process in a fixed order: memory and CPU with no channel, CPU
// with 50 channels, memory with 200. Because the process stays the same, printIdle can subtract
// the first readings from the later ones to get the cost per channel.
bool measureIdle(const char* program, ServerKind kind, const Settings& s, Idle* idle,
                 std::string* failure) {
    ServerProcess server;
    if (!startServer(program, kind, &server)) {
        *failure = std::string("the ") + kindName(kind) + " server did not start";
        return false;
    }
    // CPU time used as a percentage of wall time: 0.03 s used over 3 s is 1% of one core. The
    // sleep is part of the measurement, so nothing else should be asked of the server during it.
    auto cpuPercentOver = [&](double seconds) {
        double before = serverCpuSeconds(&server);
        sleepSeconds(seconds);
        return (serverCpuSeconds(&server) - before) / seconds * 100;
    };
    std::vector<int> channels;
    sleepSeconds(kSettleSeconds);
    idle->baseKiB = serverResidentKiB(&server);
    idle->serverPercent = cpuPercentOver(s.idleSeconds);
    bool ok = openIdleChannels(server.port, kIdleChannelsForCpu, &channels, failure);
    if (ok) {
        sleepSeconds(kSettleSeconds);
        idle->channelsPercent = cpuPercentOver(s.idleSeconds);
        // Appends to the same vector, so the first 50 channels stay open and the server ends up
        // holding 200.
        ok = openIdleChannels(server.port, kIdleChannelsForMemory - kIdleChannelsForCpu, &channels,
                              failure);
    }
    if (ok) {
        sleepSeconds(kSettleSeconds);
        idle->channelsKiB = serverResidentKiB(&server);
    }
    // Reached after a failure too, since openIdleChannels leaves the sockets it managed to open in
    // the vector.
    closeAll(&channels);
    stopServer(&server);
    return ok;
}

// Describes the machine for the report: core count, processor model, load average and pinning.
std::string machine() {
    // Stays "unknown" when /proc/cpuinfo cannot be opened or has no "model name" line.
    char model[256] = "unknown";
    FILE* info = fopen("/proc/cpuinfo", "r");
    char line[512];
    while (info != nullptr && fgets(line, sizeof(line), info) != nullptr) {
        const char* colon = strchr(line, ':');
        if (strncmp(line, "model name", 10) == 0 && colon != nullptr) {
            // Skips the colon and the space after it; the line below cuts off the newline that
            // fgets keeps.
            snprintf(model, sizeof(model), "%s", colon + 2);
            model[strcspn(model, "\n")] = '\0';
            break;
        }
    }
    if (info != nullptr) fclose(info);
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    char text[512];
    snprintf(text, sizeof(text), "%ld cores (%s), load average %.1f at the start",
             sysconf(_SC_NPROCESSORS_ONLN), model, load[0]);
    std::string described = text;
    const char* serverCpus = getenv("QUORLIN_BENCH_SERVER_CPUS");
    const char* loadCpus = getenv("QUORLIN_BENCH_LOAD_CPUS");
    // The pinning is mentioned only when both variables are set. This function just reports their
    // text and pins nothing itself.
    if (serverCpus != nullptr && loadCpus != nullptr) {
        described += std::string(", servers pinned to CPUs ") + serverCpus +
                     ", load generator to CPUs " + loadCpus;
    } else {
        described += ", not pinned";
    }
    return described;
}

// Serves lower and upper limits: a throughput ratio of 0.93 against at least 0.95 is "not met", a
// p99 ratio of 1.20 against at most 1.5 is "met". A target of 0 or less gives an empty text.
const char* verdict(double value, double target, bool atLeast) {
    if (target <= 0) return "";
    return (atLeast ? value >= target : value <= target) ? "met" : "not met";
}

// Prints the same cells either as a markdown table or as aligned text. The two headings and the
// two row formats must keep the same column order.
void printTable(FILE* out, const std::vector<Row>& rows, bool markdown) {
    if (markdown) {
        fprintf(out,
                "| scenario | floor req/s | library req/s | library/floor (target) | "
                "p50 us floor / library | p99 us floor / library | p99 library/floor "
                "(target 1.5) | server CPU us/req floor / library |\n"
                "|---|---:|---:|---:|---:|---:|---:|---:|\n");
    } else {
        fprintf(out, "%-32s %10s %10s %-20s %15s %15s %-14s %15s\n", "scenario", "floor/s",
                "library/s", "ratio (target)", "p50 us f/l", "p99 us f/l", "p99 ratio",
                "cpu us/req f/l");
    }
    for (const Row& row : rows) {
        // The median of the per-round ratios, not the ratio of the medians printed beside it, so
        // the two can differ. With floor 100, 200, 300 and library 90, 220, 240 the ratios are
        // 0.9, 1.1 and 0.8, median 0.9, while the medians give 220 / 200 = 1.1.
        double ratio = median(row.ratios);
        double p99Ratio = median(row.p99Ratios);
        // Stays empty for a scenario without a target, so that its cell shows the bare ratio.
        char target[64] = "";
        if (row.scenario->target > 0) {
            snprintf(target, sizeof(target), " (%.2f %s)", row.scenario->target,
                     verdict(ratio, row.scenario->target, true));
        }
        char cells[6][64];
        snprintf(cells[0], 64, "%.0f", medianOf(row.floor, &Run::throughput));
        snprintf(cells[1], 64, "%.0f", medianOf(row.library, &Run::throughput));
        snprintf(cells[2], 64, "%.3f%s", ratio, target);
        snprintf(cells[3], 64, "%.1f / %.1f", medianOf(row.floor, &Run::p50),
                 medianOf(row.library, &Run::p50));
        snprintf(cells[4], 64, "%.1f / %.1f", medianOf(row.floor, &Run::p99),
                 medianOf(row.library, &Run::p99));
        snprintf(cells[5], 64, "%.1f / %.1f", medianOf(row.floor, &Run::cpuMicrosPerRequest),
                 medianOf(row.library, &Run::cpuMicrosPerRequest));
        char p99Cell[64];
        // The limit 1.5 is also written out in the markdown heading; change both together.
        snprintf(p99Cell, 64, "%.2f %s", p99Ratio, verdict(p99Ratio, 1.5, false));
        if (markdown) {
            // The CPU cell, cells[5], is printed last, after the p99 ratio, to match the heading.
            fprintf(out, "| %s | %s | %s | %s | %s | %s | %s | %s |\n", row.scenario->label,
                    cells[0], cells[1], cells[2], cells[3], cells[4], p99Cell, cells[5]);
        } else {
            fprintf(out, "%-32s %10s %10s %-20s %15s %15s %-14s %15s\n", row.scenario->label,
                    cells[0], cells[1], cells[2], cells[3], cells[4], p99Cell, cells[5]);
        }
    }
}

void printIdle(FILE* out, const Idle& floor, const Idle& library, const Settings& s,
               bool markdown) {
    // Both formats take exactly three strings, so the rows below are written once for either
    // output. The markdown heading is separate because it needs its own separator line.
    const char* format = markdown ? "| %s | %s | %s |\n" : "%-44s %14s %14s\n";
    if (markdown)
        fprintf(out, "| idle cost | floor | library |\n|---|---:|---:|\n");
    else
        fprintf(out, format, "idle cost", "floor", "library");
    // These buffers are reused from row to row, so each row must be printed before the next one is
    // composed.
    char a[64], b[64], what[96];
    snprintf(what, sizeof(what), "CPU, one idle server, over %.1f s", s.idleSeconds);
    snprintf(a, 64, "%.2f%% of a core", floor.serverPercent);
    snprintf(b, 64, "%.2f%% of a core", library.serverPercent);
    fprintf(out, format, what, a, b);
    snprintf(what, sizeof(what), "CPU, %d idle channels, over %.1f s", kIdleChannelsForCpu,
             s.idleSeconds);
    snprintf(a, 64, "%.2f%% of a core", floor.channelsPercent);
    snprintf(b, 64, "%.2f%% of a core", library.channelsPercent);
    fprintf(out, format, what, a, b);
    snprintf(what, sizeof(what), "CPU per idle channel");
    // The cost of the idle server itself is subtracted first: 1.50% with channels and 0.50%
    // without give 1.00 / 50 = 0.020% per channel. A difference within the noise can come out
    // negative.
    snprintf(a, 64, "%.3f%%", (floor.channelsPercent - floor.serverPercent) / kIdleChannelsForCpu);
    snprintf(b, 64, "%.3f%%",
             (library.channelsPercent - library.serverPercent) / kIdleChannelsForCpu);
    fprintf(out, format, what, a, b);
    snprintf(a, 64, "%ld KiB", floor.baseKiB);
    snprintf(b, 64, "%ld KiB", library.baseKiB);
    fprintf(out, format, "resident memory, no channel", a, b);
    snprintf(what, sizeof(what), "resident memory, %d idle channels", kIdleChannelsForMemory);
    snprintf(a, 64, "%ld KiB", floor.channelsKiB);
    snprintf(b, 64, "%ld KiB", library.channelsKiB);
    fprintf(out, format, what, a, b);
    // The same subtraction for memory: 12000 KiB with 200 channels and 4000 KiB without give 40.0
    // KiB each.
    snprintf(a, 64, "%.1f KiB",
             static_cast<double>(floor.channelsKiB - floor.baseKiB) / kIdleChannelsForMemory);
    snprintf(b, 64, "%.1f KiB",
             static_cast<double>(library.channelsKiB - library.baseKiB) / kIdleChannelsForMemory);
    fprintf(out, format, "resident memory per idle channel", a, b);
}

// Writes the tables and the plot data into the directory s.out, which must already exist. Files of
// these names from an earlier run are overwritten.
bool writeResults(const Settings& s, const std::string& about, const std::vector<Row>& rows,
                  const Idle& floor, const Idle& library) {
    FILE* md = fopen((s.out + "/results.md").c_str(), "w");
    FILE* dat = fopen((s.out + "/throughput.dat").c_str(), "w");
    // Both files must open before anything is written; if one fails, the other is closed again and
    // the caller reports the error.
    if (md == nullptr || dat == nullptr) {
        if (md != nullptr) fclose(md);
        if (dat != nullptr) fclose(dat);
        return false;
    }
    fprintf(md, "Machine: %s. %d rounds of %.1f s per scenario and server.\n\n", about.c_str(),
            s.rounds, s.runSeconds);
    printTable(md, rows, true);
    fprintf(md, "\n");
    printIdle(md, floor, library, s, true);
    fprintf(dat, "# channels floor_req_per_s library_req_per_s\n");
    for (const Row& row : rows) {
        // The plot has the number of channels on its horizontal axis, so only the scenarios that
        // differ in nothing else belong in it.
        if (!row.scenario->plotted) continue;
        fprintf(dat, "%d %.0f %.0f\n", row.scenario->load.clients,
                medianOf(row.floor, &Run::throughput), medianOf(row.library, &Run::throughput));
    }
    fclose(md);
    fclose(dat);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Handled before anything else, because in this mode the process is a server and not the
    // benchmark.
    if (argc == 3 && strcmp(argv[1], "serve") == 0) return serveMain(argv[2]);
    signal(SIGPIPE, SIG_IGN);  // a server process that has ended must not end the benchmark
    Settings s;
    if (argc == 4 && strcmp(argv[1], "load") == 0) {
        std::vector<Scenario> list = scenarios(s);
        // A negative number turns into a huge size_t and is refused by the check below, as is one
        // past the end. Text that is not a number counts as 0, the first scenario.
        size_t index = static_cast<size_t>(atoi(argv[3]));
        if (index >= list.size()) return 2;
        LoadResult result = runLoad(list[index].load, atoi(argv[2]));
        printf("%s: %ld requests in %.3f s, p50 %.1f us, p99 %.1f us%s%s\n", list[index].label,
               result.requests, result.seconds, result.p50Micros, result.p99Micros,
               result.failure.empty() ? "" : ", ", result.failure.c_str());
        return result.failure.empty() ? 0 : 1;
    }
    // Options take effect from left to right: `--short --rounds 5` runs five rounds, while
    // `--rounds 5 --short` runs two.
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--short") == 0) {
            s.quick = true;
            s.rounds = 2;
            s.runSeconds = 5;  // the count bounds a quick run
            s.runRequests = 300;
            s.idleSeconds = 0.5;
        } else if (strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
            s.out = argv[++i];
        } else if (strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            s.only = argv[++i];
        } else if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            // At least one round, also when the text is not a number and atoi gives 0; without
            // rounds the medians would have no values.
            s.rounds = std::max(1, atoi(argv[++i]));
        } else {
            // An option that lacks its value ends up here as well, because the conditions above
            // require a following argument.
            fprintf(stderr, "usage: %s [--short] [--out DIR] [--only TEXT] [--rounds N]\n",
                    argv[0]);
            return 2;
        }
    }
    const char* program = "/proc/self/exe";
    std::string self(4096, '\0');
    ssize_t length = readlink(program, &self[0], self.size() - 1);
    // readlink adds no terminator and returns the length, so the string is cut to that length.
    if (length > 0) self.resize(static_cast<size_t>(length));
    // Points into `self`, which must therefore stay unchanged while servers are still being
    // started.
    program = self.c_str();

    std::string about = machine();
    printf("%s\n", about.c_str());
    // The rows keep pointers to these scenarios, so the list must outlive them and must not grow
    // or move.
    std::vector<Scenario> list = scenarios(s);
    std::vector<Row> rows;
    std::string failure;
    for (const Scenario& scenario : list) {
        if (!s.only.empty() && strstr(scenario.label, s.only.c_str()) == nullptr) continue;
        Row row{&scenario, {}, {}, {}, {}};
        // Floor and library take turns within a round, so that slow changes in the machine's speed
        // affect both and largely cancel out in the ratio of that round.
        for (int round = 0; round < s.rounds && failure.empty(); ++round) {
            Run floor{}, library{};
            if (!measure(program, ServerKind::kFloor, scenario.load, &floor, &failure)) break;
            if (!measure(program, ServerKind::kLibrary, scenario.load, &library, &failure)) break;
            row.floor.push_back(floor);
            row.library.push_back(library);
            row.ratios.push_back(library.throughput / floor.throughput);
            row.p99Ratios.push_back(library.p99 / floor.p99);
        }
        if (!failure.empty()) {
            fprintf(stderr, "%s: %s\n", scenario.label, failure.c_str());
            return 1;
        }
        rows.push_back(row);
        // Progress and errors go to stderr, which leaves stdout with the report alone.
        fprintf(stderr, "  %-32s %.3f\n", scenario.label, median(row.ratios));
    }
    Idle floorIdle, libraryIdle;
    // Idle cost belongs to no scenario, so --only skips it. The library is measured only if the
    // floor succeeded.
    if (s.only.empty() &&
        (!measureIdle(program, ServerKind::kFloor, s, &floorIdle, &failure) ||
         !measureIdle(program, ServerKind::kLibrary, s, &libraryIdle, &failure))) {
        fprintf(stderr, "idle cost: %s\n", failure.c_str());
        return 1;
    }
    printf("\n");
    printTable(stdout, rows, false);
    // A run narrowed by --only ends here, before the result files are written, so a partial table
    // does not replace a full one.
    if (!s.only.empty()) return 0;
    printf("\n");
    printIdle(stdout, floorIdle, libraryIdle, s, false);
    if (!s.out.empty() && !writeResults(s, about, rows, floorIdle, libraryIdle)) {
        fprintf(stderr, "cannot write the results into %s\n", s.out.c_str());
        return 1;
    }
    return 0;
}
