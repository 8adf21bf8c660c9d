// The collector's benchmark: quorlin-host storing every message (--store, with each --sync)
// against quorlin-host printing JSON to /dev/null and against the store's floor (plain SQLite
// with group commit, see store_floor.h), at 1, 8, 32 and 64 channels (threads), in alternating
// rounds of one run; then the store's bytes per message and quorlin-query over a store of a
// million messages.
//
//   quorlin-bench-collector TOOLS_DIR [--short] [--maintenance | --speed] [--out FILE]
//                       --maintenance: only the maintenance at peak and the queries after a burst
//                       --speed: only the messages/s table (about five minutes)
//   quorlin-bench-collector load PORT CHANNELS SECONDS
//                       the load alone against a host started by hand (under perf or strace)
//   quorlin-bench-collector floor FILE THREADS SECONDS
//                       the store's floor alone, on a new FILE
//
// The hosts run on one CPU set and the load generator on another, disjoint one.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "load.h"
#include "message_store.h"
#include "quorlin_client.h"
#include "store_floor.h"
#include "store_watch.h"

using namespace quorlin_bench;

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
    std::string tools;
    std::string out;
    int rounds = 5;
    double runSeconds = 2.0;
    long grepMessages = 1000000;
    int grepRuns = 5;
    double maintenanceSeconds = 60;
    bool speed = true, backup = true;  // --maintenance: neither, only maintenance and queries
    bool maintenance = true;           // --speed: only the messages/s table
};

struct CpuSets {
    cpu_set_t hosts, load;
    std::string hostText, loadText;
};

std::string range(int first, int last) {
    return first == last ? std::to_string(first)
                         : std::to_string(first) + "-" + std::to_string(last);
}

// Of the CPUs this process may run on (all of them, or those `taskset` gave it), the hosts take
// the first half and the load the rest; the first of many is left out, as the machine's own work
// lands there (on 15 CPUs: hosts on 1-6, load on 7-14; under `taskset -c 6-14`: 6-9 and 10-14).
CpuSets cpuSets() {
    cpu_set_t allowed;
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
        }
    }
    if (cpus.empty()) cpus.push_back(0);
    int n = static_cast<int>(cpus.size());
    bool whole = n == static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    int hostFirst = whole && n >= 4 ? 1 : 0;
    int hostLast = n >= 4 ? n / 2 - 1 : 0;
    int loadFirst = n >= 4 ? n / 2 : (n >= 2 ? 1 : 0);
    CpuSets sets;
    CPU_ZERO(&sets.hosts);
    CPU_ZERO(&sets.load);
    for (int c = hostFirst; c <= hostLast; ++c) CPU_SET(cpus[c], &sets.hosts);
    for (int c = loadFirst; c < n; ++c) CPU_SET(cpus[c], &sets.load);
    auto text = [&](int first, int last) {
        std::string joined;
        for (int c = first; c <= last; ++c) {
            int run = c;
            while (run < last && cpus[run + 1] == cpus[run] + 1) ++run;
            if (!joined.empty()) joined += ",";
            joined += range(cpus[c], cpus[run]);
            c = run;
        }
        return joined;
    };
    sets.hostText = text(hostFirst, hostLast);
    sets.loadText = text(loadFirst, n - 1);
    return sets;
}

struct Host {
    pid_t pid = -1;
    int port = 0;
};

// Starts quorlin-host with `options` on the host CPUs, its output to /dev/null and its standard
// error (with --json: the address, the stop and the store's report) to `status`; waits until it
// answers a message (at most 10 s a try, five ports).
Host startHost(const Settings& s, const CpuSets& sets, const std::vector<std::string>& options,
               const std::string& status) {
    std::string program = s.tools + "/quorlin-host";
    for (int attempt = 0; attempt < 5; ++attempt) {
        int port = quorlin_client::unusedLoopbackPort();
        pid_t pid = fork();
        if (pid == 0) {
            sched_setaffinity(0, sizeof(sets.hosts), &sets.hosts);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            int report = open(status.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (report >= 0) dup2(report, 2);
            std::vector<std::string> words = {program, "--port", std::to_string(port)};
            words.insert(words.end(), options.begin(), options.end());
            std::vector<char*> argv;
            for (std::string& word : words) argv.push_back(&word[0]);
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        for (int wait = 0; wait < 1000; ++wait) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) break;  // the port was taken
            quorlin_client::Reply reply;  // a whole message: a bare connection holds the server
            if (quorlin_client::request("127.0.0.1", port, "probe", {}, &reply, 200) ==
                quorlin_client::Status::kOk) {
                return Host{pid, port};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    fprintf(stderr, "quorlin-bench-collector: quorlin-host did not start\n");
    exit(1);
}

void stopHost(Host* host) {
    kill(host->pid, SIGTERM);
    waitpid(host->pid, nullptr, 0);  // the host's shutdown takes its 2 s
}

// A host whose report is not wanted (--json alone) goes at once, without its 2 s.
void killHost(Host* host) {
    kill(host->pid, SIGKILL);
    waitpid(host->pid, nullptr, 0);
}

// The measured part of a round with `channels`. One channel is a single chain of round trips,
// each held up by whatever else wakes on the host CPUs: its rounds are twice as long, so that
// more of that evens out.
double roundSeconds(const Settings& s, int channels) {
    return channels == 1 ? 2 * s.runSeconds : s.runSeconds;
}

struct Config {
    const char* label;
    std::vector<std::string> options;  // the store's file is added after --store
    bool store;
    bool floor;  // the store's floor, not a host
    std::vector<int> channels;
};

struct Figures {
    std::vector<double> throughput, p50, p99;
    double bytesPerMessage = 0;
    std::vector<double> perCommit;  // messages per commit, from the store's report
};

// Messages per commit from the report line "store FILE: N stored in M commits, ..." in `path`.
double messagesPerCommit(const std::string& path) {
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr) return 0;
    char line[1024];
    double result = 0;
    while (fgets(line, sizeof(line), file) != nullptr) {
        const char* at = strstr(line, ": ");
        unsigned long long stored = 0, commits = 0;
        if (strncmp(line, "store ", 6) == 0 && at != nullptr &&
            sscanf(at, ": %llu stored in %llu commits", &stored, &commits) == 2 && commits > 0) {
            result = double(stored) / double(commits);
        }
    }
    fclose(file);
    return result;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The largest of `values` over the smallest: how far the rounds of one figure lie apart.
double spread(const std::vector<double>& values) {
    if (values.empty()) return 0;
    auto [low, high] = std::minmax_element(values.begin(), values.end());
    return *low > 0 ? *high / *low : 0;
}

void removeStore(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm", "-index", "-index-wal", "-index-shm"}) {
        unlink((path + suffix).c_str());
    }
}

long fileSize(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : 0;
}

// The store's file and its index file.
long storeSize(const std::string& path) {
    return fileSize(path) + fileSize(path + "-index");
}

// The store at `path` with the default options; the benchmark ends when it cannot be opened.
std::unique_ptr<quorlin_tools::MessageStore> openStore(const std::string& path) {
    quorlin_tools::StoreOptions options;
    options.path = path;
    std::string error;
    auto store = quorlin_tools::MessageStore::open(options, &error);
    if (store == nullptr) {
        fprintf(stderr, "quorlin-bench-collector: %s\n", error.c_str());
        exit(1);
    }
    return store;
}

// A store of `count` messages like a service's logs, written through the store's own code by
// many threads at once, at `perSecond` messages/s (0: as fast as the writer takes them); one
// word, "zanzibar", is in 10 of them, and 10 have a name of their own. The store is left open,
// its maintenance at work, as a host's is after a burst.
std::unique_ptr<quorlin_tools::MessageStore> fillStore(const std::string& path, long count,
                                                       double perSecond) {
    auto store = openStore(path);
    static const char* const kWords[] = {"started", "stopped", "request", "served",  "cache",
                                         "miss",    "hit",     "retry",   "timeout", "user",
                                         "login",   "logout",  "upload",  "deleted", "queued"};
    constexpr int kThreads = 64;
    std::atomic<long> next{0};
    std::vector<std::thread> threads;
    auto start = Clock::now();
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (long i = next++; i < count; i = next++) {
                if (perSecond > 0) {
                    std::this_thread::sleep_until(
                        start + std::chrono::microseconds(static_cast<long>(i * 1e6 / perSecond)));
                }
                quorlin_tools::ReceivedMessage message;
                message.receivedMicros = 1700000000000000LL + i * 1000;
                message.name = i % (count / 10) == 3 ? std::string("batch.nightly")
                                                     : "svc." + std::to_string(i % 50) + ".log";
                unsigned h = static_cast<unsigned>(i) * 2654435761u;
                std::string text = std::string(kWords[h % 15]) + " " + kWords[(h >> 8) % 15] +
                                   " id=" + std::to_string(i) + " user=u" +
                                   std::to_string((h >> 16) % 5000);
                if (i % (count / 10) == 7) text += " zanzibar";
                message.values = {text, "level=info"};
                store->deliver(message);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    return store;
}

// Opens the store again until its index holds every message (at most 120 s).
void completeIndex(const std::string& path) {
    auto store = openStore(path);
    StoreSample sample;
    auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(120) &&
           !(sampleStore(path, &sample) && sample.unindexed == 0)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    store->finish();
}

// Wall time of `quorlin-query PATH ARGS > /dev/null` on the host CPUs, in milliseconds.
double timeQuery(const Settings& s, const CpuSets& sets, const std::string& path,
                 const std::vector<std::string>& arguments) {
    std::string program = s.tools + "/quorlin-query";
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        sched_setaffinity(0, sizeof(sets.hosts), &sets.hosts);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        std::vector<std::string> words = {program, path};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(&word[0]);
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "quorlin-bench-collector: quorlin-query failed\n");
        exit(1);
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct MaintenanceFigures {
    double intake = 0;                    // messages/s
    double indexLag = 0;                  // seconds the index was behind, at most
    int64_t unindexed = 0;                // messages it did not hold yet, at most
    double catchUp = 0;                   // seconds after the load until it held every message
    double oldestAge = 0;                 // seconds, at most
    double dataMiB = 0, filesMiB = 0;     // at most
    double p99Micros = 0, maxMicros = 0;  // round trips
};

// A host storing under 32 channels for `seconds` with the retention `options`, its store
// watched every 0.1 s meanwhile, and after the load until the index holds every message.
MaintenanceFigures watchMaintenance(const Settings& s, const CpuSets& sets, const std::string& file,
                                    const std::vector<std::string>& options, double seconds) {
    std::vector<std::string> words = {"--json", "--store", file};
    words.insert(words.end(), options.begin(), options.end());
    Host host = startHost(s, sets, words, file + ".status");
    LoadResult result;
    std::atomic<bool> done{false};
    std::thread loader([&] {
        Load load{true, 32, 2, 32, seconds, 1000000000L, 16, 200, "ok"};
        result = runLoad(load, host.port);
        done = true;
    });
    MaintenanceFigures f;
    StoreSample sample;
    auto keep = [&] {
        f.indexLag = std::max(f.indexLag, sample.indexLagSeconds);
        f.unindexed = std::max(f.unindexed, sample.unindexed);
        f.oldestAge = std::max(f.oldestAge, sample.oldestAgeSeconds);
        f.dataMiB = std::max(f.dataMiB, sample.dataMiB);
        f.filesMiB = std::max(f.filesMiB, sample.filesMiB);
    };
    while (!done) {
        if (sampleStore(file, &sample)) keep();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    loader.join();
    auto end = Clock::now();
    f.catchUp = -1;  // not within 60 s
    while (Clock::now() - end < std::chrono::seconds(60)) {
        if (sampleStore(file, &sample) && sample.unindexed == 0) {
            f.catchUp = std::chrono::duration<double>(Clock::now() - end).count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stopHost(&host);
    unlink((file + ".status").c_str());
    if (!result.failure.empty()) {
        fprintf(stderr, "quorlin-bench-collector: %s\n", result.failure.c_str());
        exit(1);
    }
    f.intake = result.throughput();
    f.p99Micros = result.p99Micros;
    f.maxMicros = result.maxMicros;
    return f;
}

struct BackupFigures {
    LoadResult without, beside;  // the load without a backup, and with one beside it
    double seconds = 0;          // the backup's wall time
    double copiedMiB = 0;
};

// A host on the store `path` under 8 channels for `seconds`, twice: alone, and with
// `quorlin-query --backup` started 0.2 s into the load.
BackupFigures timeBackup(const Settings& s, const CpuSets& sets, const std::string& path,
                         double seconds) {
    BackupFigures f;
    std::string copy = path + ".backup";
    for (int run = 0; run < 2; ++run) {
        Host host = startHost(s, sets, {"--json", "--store", path}, path + ".status");
        LoadResult result;
        std::thread loader([&] {
            Load load{true, 8, 2, 32, seconds, 1000000000L, 16, 200, "ok"};
            result = runLoad(load, host.port);
        });
        if (run == 1) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            auto start = Clock::now();
            std::string program = s.tools + "/quorlin-query";
            pid_t pid = fork();
            if (pid == 0) {
                sched_setaffinity(0, sizeof(sets.hosts), &sets.hosts);
                int null = open("/dev/null", O_WRONLY);
                dup2(null, 1);
                execl(program.c_str(), program.c_str(), path.c_str(), "--backup", copy.c_str(),
                      static_cast<char*>(nullptr));
                _exit(127);
            }
            int status = 0;
            waitpid(pid, &status, 0);
            f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                fprintf(stderr, "quorlin-bench-collector: the backup failed\n");
                exit(1);
            }
            f.copiedMiB = double(fileSize(copy)) / (1 << 20);
            unlink(copy.c_str());
        }
        loader.join();
        stopHost(&host);
        unlink((path + ".status").c_str());
        (run == 0 ? f.without : f.beside) = result;
    }
    return f;
}

// Messages/s of the store's floor with `threads` threads, run in a process of its own on the host
// CPUs (where the hosts run).
double runFloorOnHostCpus(const CpuSets& sets, const std::string& path, int threads,
                          double seconds) {
    int results[2];
    if (pipe(results) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(results[0]);
        sched_setaffinity(0, sizeof(sets.hosts), &sets.hosts);
        double rate = quorlin_bench::runStoreFloor(path, threads, seconds);
        ssize_t wrote = write(results[1], &rate, sizeof(rate));
        _exit(wrote == sizeof(rate) ? 0 : 1);
    }
    close(results[1]);
    double rate = -1;
    if (read(results[0], &rate, sizeof(rate)) != sizeof(rate)) rate = -1;
    close(results[0]);
    waitpid(pid, nullptr, 0);
    return rate;
}

void writeOut(const Settings& s, const std::string& md) {
    if (s.out.empty()) return;
    FILE* out = fopen(s.out.c_str(), "w");
    if (out != nullptr) {
        fputs(md.c_str(), out);
        fclose(out);
    }
}

// The header line of the figures, and with `s.speed` the messages/s table.
std::string speedTable(const Settings& s, const CpuSets& sets, double loadAverage,
                       const std::vector<Config>& configs,
                       const std::vector<std::vector<Figures>>& figures) {
    std::string md;
    char line[1024];
    snprintf(line, sizeof(line),
             "Hosts on CPUs %s, load generator on CPUs %s (load average %.1f at the start); "
             "keep-alive channels sending messages of two 32-byte values",
             sets.hostText.c_str(), sets.loadText.c_str(), loadAverage);
    md += line;
    snprintf(line, sizeof(line),
             "; medians of %d alternating rounds of %.1f s (%.1f s at 1 channel); spread: the "
             "largest round over the smallest.\n\n",
             s.rounds, roundSeconds(s, 2), roundSeconds(s, 1));
    md += s.speed ? line : ".\n";
    if (s.speed)
        md +=
            "| channels | --json | --store | floor | store/floor | store/--json | round trip "
            "--json, --store (median / p99) | messages a commit | spread --json, --store, floor "
            "|\n";
    if (s.speed) md += "|---|---|---|---|---|---|---|---|---|\n";
    for (size_t k = 0; s.speed && k < 4; ++k) {
        double json = median(figures[0][k].throughput), store = median(figures[1][k].throughput);
        double floor = median(figures[2][k].throughput);
        snprintf(line, sizeof(line),
                 "| %d | %.0f | %.0f | %.0f | %.2fx | %.2fx | %.0f / %.0f us, %.0f / %.0f us | "
                 "%.1f | %.2f, %.2f, %.2f |\n",
                 configs[0].channels[k], json, store, floor, floor > 0 ? store / floor : 0,
                 json > 0 ? store / json : 0, median(figures[0][k].p50), median(figures[0][k].p99),
                 median(figures[1][k].p50), median(figures[1][k].p99),
                 median(figures[1][k].perCommit), spread(figures[0][k].throughput),
                 spread(figures[1][k].throughput), spread(figures[2][k].throughput));
        md += line;
    }
    for (size_t k = 0; s.speed && k < configs[3].channels.size(); ++k) {
        const Figures& f = figures[3][k];
        snprintf(line, sizeof(line),
                 "\n--sync full, %d channel(s): %.0f messages/s (%.2fx of --sync normal), round "
                 "trip median %.0f us, p99 %.0f us, %.1f messages a commit.",
                 configs[3].channels[k], median(f.throughput),
                 median(f.throughput) / std::max(1.0, median(figures[1][k].throughput)),
                 median(f.p50), median(f.p99), median(f.perCommit));
        md += line;
    }
    if (s.speed) md += "\n";
    snprintf(
        line, sizeof(line),
        "\nStore size: %.0f bytes per message (--sync normal, 8 channels, the store and its index "
        "after the host stopped).\n",
        figures[1][1].bytesPerMessage);
    if (s.speed) md += line;
    return md;
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    if (argc < 2) {
        fprintf(stderr,
                "usage: quorlin-bench-collector TOOLS_DIR [--short] [--maintenance | --speed] "
                "[--out FILE]\n");
        return 2;
    }
    if (strcmp(argv[1], "load") == 0 && argc == 5) {
        Load load{true, atoi(argv[3]), 2, 32, atof(argv[4]), 100000000L, 16, 200, "ok"};
        LoadResult result = runLoad(load, atoi(argv[2]));
        printf("%.0f messages/s, round trip median %.0f us, p99 %.0f us %s\n", result.throughput(),
               result.p50Micros, result.p99Micros, result.failure.c_str());
        return result.failure.empty() ? 0 : 1;
    }
    if (strcmp(argv[1], "floor") == 0 && argc == 5) {
        double rate = quorlin_bench::runStoreFloor(argv[2], atoi(argv[3]), atof(argv[4]));
        printf("%.0f messages/s\n", rate);
        return rate > 0 ? 0 : 1;
    }
    s.tools = argv[1];
    for (int i = 2; i < argc; ++i) {
        if (strcmp(argv[i], "--short") == 0) {
            s.rounds = 1;
            s.runSeconds = 0.3;
            s.grepMessages = 20000;
            s.grepRuns = 1;
            s.maintenanceSeconds = 3;
        } else if (strcmp(argv[i], "--maintenance") == 0) {
            s.speed = false;
            s.backup = false;
        } else if (strcmp(argv[i], "--speed") == 0) {
            s.maintenance = false;
            s.backup = false;
        } else if (strcmp(argv[i], "--out") == 0 && i + 1 < argc) {
            s.out = argv[++i];
        }
    }
    signal(SIGPIPE, SIG_IGN);
    CpuSets sets = cpuSets();
    sched_setaffinity(0, sizeof(sets.load), &sets.load);
    double loadAverage[3] = {0, 0, 0};
    getloadavg(loadAverage, 3);
    printf("hosts on CPUs %s, load generator on CPUs %s; load average %.1f at the start\n",
           sets.hostText.c_str(), sets.loadText.c_str(), loadAverage[0]);
    char pattern[] = "/tmp/quorlin-bench-collector-XXXXXX";
    std::string directory = mkdtemp(pattern);

    // Kinds of run: a host (its options; the store's file is added after --store) or the floor.
    const std::vector<Config> configs = {
        {"quorlin-host --json >/dev/null", {"--json"}, false, false, {1, 8, 32, 64}},
        {"--json --store (--sync normal)", {"--json", "--store"}, true, false, {1, 8, 32, 64}},
        {"store floor (plain SQLite)", {}, true, true, {1, 8, 32, 64}},
        {"--json --store --sync full",
         {"--json", "--sync", "full", "--store"},
         true,
         false,
         {1, 8}},
    };
    std::vector<std::vector<Figures>> figures(configs.size());
    for (size_t c = 0; c < configs.size(); ++c) figures[c].resize(configs[c].channels.size());
    for (int round = 0; s.speed && round < s.rounds; ++round) {
        for (size_t k = 0; k < 4; ++k) {
            for (size_t step = 0; step < configs.size(); ++step) {
                // Every other round in the opposite order: no kind always runs after another.
                size_t c = round % 2 == 0 ? step : configs.size() - 1 - step;
                if (k >= configs[c].channels.size()) continue;
                int channels = configs[c].channels[k];
                std::string file = directory + "/store-" + std::to_string(round) + "-" +
                                   std::to_string(c) + "-" + std::to_string(k) + ".db";
                Figures& f = figures[c][k];
                if (configs[c].floor) {
                    double rate =
                        runFloorOnHostCpus(sets, file, channels, roundSeconds(s, channels));
                    if (rate <= 0) {
                        fprintf(stderr, "quorlin-bench-collector: the store floor failed\n");
                        return 1;
                    }
                    f.throughput.push_back(rate);
                    printf("round %d: %-32s %2d thread(s):  %9.0f messages/s\n", round + 1,
                           configs[c].label, channels, rate);
                    fflush(stdout);
                    removeStore(file);
                    continue;
                }
                std::vector<std::string> options = configs[c].options;
                if (configs[c].store) options.push_back(file);
                std::string status = file + ".status";
                Host host = startHost(s, sets, options, status);
                // Two values of 32 bytes: a name and a couple of fields, as logs have them.
                Load load{true,       channels, 2,   32,  roundSeconds(s, channels),
                          100000000L, 16,       200, "ok"};
                LoadResult result = runLoad(load, host.port);
                if (configs[c].store) {
                    stopHost(&host);  // for the store's report
                } else {
                    killHost(&host);
                }
                if (!result.failure.empty()) {
                    fprintf(stderr, "quorlin-bench-collector: %s: %s\n", configs[c].label,
                            result.failure.c_str());
                    return 1;
                }
                f.throughput.push_back(result.throughput());
                f.p50.push_back(result.p50Micros);
                f.p99.push_back(result.p99Micros);
                long stored = result.requests + load.warmUps * load.clients;
                if (configs[c].store) {
                    f.bytesPerMessage = double(storeSize(file)) / stored;
                    f.perCommit.push_back(messagesPerCommit(status));
                }
                unlink(status.c_str());
                printf(
                    "round %d: %-32s %2d channel(s): %9.0f messages/s, round trip median "
                    "%.0f us, p99 %.0f us\n",
                    round + 1, configs[c].label, channels, result.throughput(), result.p50Micros,
                    result.p99Micros);
                fflush(stdout);
                removeStore(file);
            }
        }
    }

    if (!s.maintenance) {  // --speed
        std::string md = speedTable(s, sets, loadAverage[0], configs, figures);
        printf("\n%s", md.c_str());
        writeOut(s, md);
        rmdir(directory.c_str());
        return 0;
    }

    struct Retention {
        const char* label;
        std::vector<std::string> options;
        MaintenanceFigures figures;
    };
    std::vector<Retention> retentions = {{"--keep 20s", {"--keep", "20s"}, {}},
                                         {"--max-size 64", {"--max-size", "64"}, {}}};
    for (Retention& r : retentions) {
        std::string file = directory + "/retention.db";
        r.figures = watchMaintenance(s, sets, file, r.options, s.maintenanceSeconds);
        const MaintenanceFigures& f = r.figures;
        printf(
            "%s, 32 channels for %.0f s: %.0f messages/s; index behind at most %.2f s (%lld "
            "messages), all of it %.2f s after; oldest message at most %.1f s old; data at most "
            "%.1f MiB, files %.1f MiB\n",
            r.label, s.maintenanceSeconds, f.intake, f.indexLag,
            static_cast<long long>(f.unindexed), f.catchUp, f.oldestAge, f.dataMiB, f.filesMiB);
        fflush(stdout);
        removeStore(file);
    }

    struct GrepCase {
        const char* label;
        std::vector<std::string> arguments;
        std::vector<double> millis;
    };
    std::vector<GrepCase> greps = {
        {"--grep zanzibar (10 messages match)", {"--grep", "zanzibar"}, {}},
        {"--grep \"cache miss\" --limit 100", {"--grep", "cache miss", "--limit", "100"}, {}},
        {"--name 'svc.7.*' --limit 100", {"--name", "svc.7.*", "--limit", "100"}, {}},
        {"--name 'batch.*' (10 messages match)", {"--name", "batch.*"}, {}},
        {"--limit 100 (the newest)", {"--limit", "100"}, {}},
    };
    // Two bursts of the same messages: as fast as the store's writer takes them from 64 threads
    // in this process, and at the most the host took from 32 channels above. Each is queried
    // right after, with the store still open and whatever the index has not taken yet; the
    // second store once more when it is fully indexed.
    struct Burst {
        double perSecond = 0;  // as asked; 0: the writer's own limit
        double seconds = 0;
        int64_t unindexed = 0;  // when it ended
        std::vector<double> millis;
    };
    double peak = 0;
    for (const Retention& r : retentions) peak = std::max(peak, r.figures.intake);
    std::vector<Burst> bursts(2);
    bursts[1].perSecond = peak;
    std::string grepFile = directory + "/grep.db";
    for (Burst& b : bursts) {
        std::string file = &b == &bursts.back() ? grepFile : directory + "/burst.db";
        auto fillStart = Clock::now();
        auto store = fillStore(file, s.grepMessages, b.perSecond);
        b.seconds = std::chrono::duration<double>(Clock::now() - fillStart).count();
        StoreSample sample;
        if (sampleStore(file, &sample)) b.unindexed = sample.unindexed;
        for (GrepCase& g : greps) b.millis.push_back(timeQuery(s, sets, file, g.arguments));
        store->finish();
        printf("burst of %ld in %.1f s: %lld not indexed at its end\n", s.grepMessages, b.seconds,
               static_cast<long long>(b.unindexed));
        fflush(stdout);
        if (file != grepFile) removeStore(file);
    }
    completeIndex(grepFile);
    for (int run = 0; run < s.grepRuns; ++run) {
        for (GrepCase& g : greps) g.millis.push_back(timeQuery(s, sets, grepFile, g.arguments));
    }

    BackupFigures backup;
    if (s.backup) backup = timeBackup(s, sets, grepFile, s.maintenanceSeconds / 10);
    if (s.backup)
        printf(
            "backup of %.0f MiB beside 8 channels: %.2f s; %.0f messages/s (without: %.0f), "
            "round trip p99 %.0f us (%.0f), longest %.0f us (%.0f)\n",
            backup.copiedMiB, backup.seconds, backup.beside.throughput(),
            backup.without.throughput(), backup.beside.p99Micros, backup.without.p99Micros,
            backup.beside.maxMicros, backup.without.maxMicros);

    std::string md = speedTable(s, sets, loadAverage[0], configs, figures);
    char line[1024];
    snprintf(line, sizeof(line),
             "\nMaintenance at the store's peak: 32 channels for %.0f s, the store watched every "
             "0.1 s.\n\n| retention | messages/s | index behind at most | index whole again "
             "after | oldest message at most | data at most | files at most | round trip p99, "
             "longest |\n|---|---|---|---|---|---|---|---|\n",
             s.maintenanceSeconds);
    md += line;
    for (const Retention& r : retentions) {
        const MaintenanceFigures& f = r.figures;
        snprintf(line, sizeof(line),
                 "| %s | %.0f | %.2f s (%lld messages) | %.2f s | %.1f s | %.1f MiB | %.1f MiB "
                 "| %.1f ms, %.1f ms |\n",
                 r.label, f.intake, f.indexLag, static_cast<long long>(f.unindexed), f.catchUp,
                 f.oldestAge, f.dataMiB, f.filesMiB, f.p99Micros / 1000, f.maxMicros / 1000);
        md += line;
    }
    snprintf(line, sizeof(line),
             "\nquorlin-query over a store of %ld messages (%.0f MiB) written through the "
             "store's writer from 64 threads, wall time of the whole command: fully indexed "
             "(median of %d runs), and once right after a burst of all of them, the store still "
             "open: at the writer's own limit (%.1f s, %lld messages not indexed at its end) and "
             "at the host's peak above (%.0f messages/s, %.1f s, %lld not indexed):\n\n"
             "| query | fully indexed | right after a burst at the writer's limit | ratio | "
             "right after a burst at the host's peak | ratio |\n|---|---|---|---|---|---|\n",
             s.grepMessages, double(storeSize(grepFile)) / (1 << 20), s.grepRuns, bursts[0].seconds,
             static_cast<long long>(bursts[0].unindexed), peak, bursts[1].seconds,
             static_cast<long long>(bursts[1].unindexed));
    md += line;
    for (size_t g = 0; g < greps.size(); ++g) {
        double indexed = median(greps[g].millis);
        double fast = bursts[0].millis[g], paced = bursts[1].millis[g];
        snprintf(line, sizeof(line), "| %s | %.1f ms | %.1f ms | %.1fx | %.1f ms | %.1fx |\n",
                 greps[g].label, indexed, fast, indexed > 0 ? fast / indexed : 0, paced,
                 indexed > 0 ? paced / indexed : 0);
        md += line;
    }
    snprintf(line, sizeof(line),
             "\nquorlin-query --backup of that store (%.0f MiB) while a host on it takes 8 "
             "channels for %.0f s: the backup takes %.2f s; beside it the host takes %.0f "
             "messages/s (%.0f without a backup), round trip p99 %.0f us (%.0f), the longest "
             "%.1f ms (%.1f ms).\n",
             backup.copiedMiB, s.maintenanceSeconds / 10, backup.seconds,
             backup.beside.throughput(), backup.without.throughput(), backup.beside.p99Micros,
             backup.without.p99Micros, backup.beside.maxMicros / 1000,
             backup.without.maxMicros / 1000);
    if (s.backup) md += line;
    printf("\n%s", md.c_str());
    writeOut(s, md);
    removeStore(grepFile);
    rmdir(directory.c_str());
    return 0;
}
