// quorlin-send: sends one message to a log server and prints the reply, or sends a keep-alive
// chain read from standard input over one connection.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fields.h"
#include "printable.h"
#include "quorlin_client.h"
#include "version_option.h"

namespace {

using quorlin_client::Status;

const char kUsage[] =
    "usage: quorlin-send [--timeout MS] [--raw] HOST:PORT NAME [VALUE...]\n"
    "       quorlin-send [--timeout MS] [--raw] --keepalive HOST:PORT\n"
    "\n"
    "Sends the message NAME with its values and prints the reply. A VALUE of @PATH is the\n"
    "bytes of that file, @- is all of standard input, and @@TEXT stands for @TEXT. HOST is a\n"
    "name or an IPv4 address: servers listen on IPv4 only.\n"
    "\n"
    "With --keepalive, sends the messages on standard input, one a line, over one connection,\n"
    "and prints the reply to each. A line holds a name and its values separated by spaces;\n"
    "double quotes enclose spaces, and \\\\ \\\" \\n \\r \\t \\xHH \\uHHHH write other bytes, as\n"
    "quorlin-host prints them. The first name must contain || to open a channel, and the\n"
    "connection stays open after each message whose name contains ||KeepAlive. The chain\n"
    "stops at the first message without a reply (a message the host declines gets none).\n"
    "\n"
    "  --timeout MS  time limit for connecting and for each reply (default 5000)\n"
    "  --raw         print the reply bytes exactly, with nothing added (default: each reply\n"
    "                on one line, with control characters and invalid UTF-8 escaped)\n"
    "\n"
    "Exit status: 0 when every message got a reply, 1 when the server closed the connection\n"
    "without one, 2 for bad usage, connection errors, broken replies and time-outs.\n"
    "quorlin-send --version prints the version.\n";

constexpr int kDefaultTimeoutMillis = 5000;
// One day, 86400000 ms. It fits in an int, so the cast in parseOptions loses nothing; the error
// text there repeats the number.
constexpr long kMaxTimeoutMillis = 24L * 3600 * 1000;

// Filled by parseOptions. After a successful parse without --help, arguments is empty with
// --keepalive and otherwise holds at least the name, which is what lets sendOne read arguments[0]
// unchecked.
struct Options {
    int timeoutMillis = kDefaultTimeoutMillis;
    bool raw = false;
    bool keepAlive = false;
    std::string host;
    int port = 0;
    std::vector<std::string> arguments;  // NAME and VALUEs
};

int fail(const std::string& problem, int status = 2) {
    fprintf(stderr, "quorlin-send: %s\n", problem.c_str());
    return status;
}

// Keeps a connection closed without a reply (1) apart from time-outs and the remaining failures
// (2), so that a script can tell them apart.
int exitStatus(Status status) {
    if (status == Status::kOk) return 0;
    return status == Status::kClosed ? 1 : 2;
}

std::string target(const Options& options) {
    return options.host + ":" + std::to_string(options.port) + ": ";
}

std::string describe(Status status, int timeoutMillis) {
    if (status == Status::kTimedOut) {
        return "no reply within " + std::to_string(timeoutMillis) + " ms";
    }
    return quorlin_client::statusText(status);
}

// The options and arguments, or a usage problem. Options stand before HOST:PORT; "--" ends them.
bool parseOptions(int argc, char** argv, Options* options, std::string* problem, bool* help) {
    int i = 1;
    // Stops at the first argument that does not begin with two dashes, which leaves i on
    // HOST:PORT. What comes after it is not read as an option: in HOST:PORT NAME --raw the last
    // word is a value.
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
        std::string option = argv[i];
        if (option == "--") {
            // The break skips the loop's own ++i, so the -- itself has to be stepped over here.
            ++i;
            break;
        } else if (option == "--help") {
            *help = true;
            // Success without HOST:PORT or a name, so the caller must look at help before it uses
            // options.
            return true;
        } else if (option == "--raw") {
            options->raw = true;
        } else if (option == "--keepalive") {
            options->keepAlive = true;
        } else if (option == "--timeout" && i + 1 < argc) {
            char* end = nullptr;
            long value = strtol(argv[++i], &end, 10);
            // An empty text parses as 0 and falls below 1, 10x stops at the x, and a number too
            // big for long becomes LONG_MAX, which is above the maximum.
            if (*end != '\0' || value < 1 || value > kMaxTimeoutMillis) {
                *problem = "--timeout takes a number of milliseconds from 1 to 86400000";
                return false;
            }
            options->timeoutMillis = static_cast<int>(value);
        } else {
            *problem = "unknown option " + option;
            return false;
        }
    }
    if (i == argc) {
        *problem = "expected HOST:PORT";
        return false;
    }
    std::string error;
    if (!quorlin_client::parseAddress(argv[i], &options->host, &options->port, &error)) {
        *problem = std::string(argv[i]) + ": " + error;
        return false;
    }
    options->arguments.assign(argv + i + 1, argv + argc);
    if (options->keepAlive && !options->arguments.empty()) {
        *problem = "--keepalive reads its messages from standard input, not from arguments";
        return false;
    }
    if (!options->keepAlive && options->arguments.empty()) {
        *problem = "expected a NAME after HOST:PORT";
        return false;
    }
    return true;
}

// A value argument: literal text, @PATH for a file's bytes, @- for standard input.
bool readValue(const std::string& argument, bool* stdinUsed, std::string* value,
               std::string* problem) {
    // A lone @ is too short to name a file and stays literal. In @@TEXT one @ is dropped, so
    // @@home is sent as @home.
    if (argument.size() < 2 || argument[0] != '@' || argument[1] == '@') {
        *value = argument.compare(0, 2, "@@") == 0 ? argument.substr(1) : argument;
        return true;
    }
    std::string path = argument.substr(1);
    if (path == "-") {
        // The first @- reads standard input to its end, so a second one would find nothing left.
        if (*stdinUsed) {
            *problem = "@- can stand only once";
            return false;
        }
        *stdinUsed = true;
        value->assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        return true;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        *problem = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    std::ostringstream bytes;
    // An empty file inserts nothing, which sets failbit on bytes but still gives an empty value.
    bytes << file.rdbuf();
    *value = bytes.str();
    return true;
}

void printReply(const quorlin_client::Reply& reply, bool raw) {
    if (raw) {
        fwrite(reply.payload.data(), 1, reply.payload.size(), stdout);
    } else {
        std::string line = quorlin_tools::printable(reply.payload.data(), reply.payload.size());
        line += '\n';
        fwrite(line.data(), 1, line.size(), stdout);
    }
    // In a chain each reply has to show before the next line is waited for, also when stdout is a
    // pipe.
    fflush(stdout);
}

// Prepares everything before it connects: values are read and measured first, so an unreadable
// file or an oversized message ends the run without opening a connection.
int sendOne(const Options& options) {
    std::vector<std::string> values;
    bool stdinUsed = false;
    std::string problem;
    // Starts after the name, which is sent as written: a leading @ has a meaning only in values.
    for (size_t i = 1; i < options.arguments.size(); ++i) {
        values.emplace_back();
        // The pointer to the new element is used before the next emplace_back can move the
        // elements.
        if (!readValue(options.arguments[i], &stdinUsed, &values.back(), &problem)) {
            return fail(problem);
        }
    }
    const std::string& name = options.arguments[0];
    if (!quorlin_client::fitsInFrame(name, values, &problem)) return fail(problem);

    std::string error;
    quorlin_client::Connection connection(
        quorlin_client::connectTo(options.host, options.port, options.timeoutMillis, &error));
    if (!connection.open()) return fail(target(options) + error);
    if (!quorlin_client::sendMessage(connection.socket(), name, values)) {
        return fail("cannot send the message");
    }
    quorlin_client::Reply reply;
    Status status = quorlin_client::readReply(connection.socket(), &reply, options.timeoutMillis);
    if (status != Status::kOk) {
        return fail(describe(status, options.timeoutMillis), exitStatus(status));
    }
    printReply(reply, options.raw);
    return 0;
}

// Sends the lines one after the other and waits for each reply before reading on. lastName and
// lastLine describe the latest message that got a reply; lastLine stays 0 until there is one,
// which tells a failure at the start from one later in the chain.
int sendChain(const Options& options) {
    std::unique_ptr<quorlin_client::Connection> connection;
    std::string line, problem, lastName;
    int lineNumber = 0, lastLine = 0;
    while (std::getline(std::cin, line)) {
        // Blank lines count too, so the number in an error is the one an editor shows.
        ++lineNumber;
        // Input with CRLF line ends would otherwise carry the carriage return into the last field.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> fields;
        std::string where = "line " + std::to_string(lineNumber) + ": ";
        if (!quorlin_tools::splitFields(line, &fields, &problem)) return fail(where + problem);
        if (fields.empty()) continue;
        std::vector<std::string> values(fields.begin() + 1, fields.end());
        if (!quorlin_client::fitsInFrame(fields[0], values, &problem)) {
            return fail(where + problem);
        }
        // Connect only once the first message is ready: the server waits a limited time for it.
        if (!connection) {
            connection = std::make_unique<quorlin_client::Connection>(quorlin_client::connectTo(
                options.host, options.port, options.timeoutMillis, &problem));
            if (!connection->open()) return fail(target(options) + problem);
        }
        std::string hint;
        if (lastLine > 0 && !quorlin_client::keepsChannelOpen(lastName)) {
            hint = " (the name on line " + std::to_string(lastLine) +
                   " has no ||KeepAlive, which ends the connection after its reply)";
        }
        quorlin_client::Reply reply;
        // Stays kClosed when a later message cannot be sent, so that case is reported like a
        // connection closed before the reply, with the hint and status 1. For the first message a
        // failed send is reported as such and exits with 2.
        Status status = Status::kClosed;
        if (quorlin_client::sendMessage(connection->socket(), fields[0], values)) {
            status = quorlin_client::readReply(connection->socket(), &reply, options.timeoutMillis);
        } else if (lastLine == 0) {
            return fail(where + "cannot send the message");
        }
        if (status != Status::kOk) {
            return fail(where + describe(status, options.timeoutMillis) + hint, exitStatus(status));
        }
        printReply(reply, options.raw);
        lastName = fields[0];
        lastLine = lineNumber;
    }
    // Reached when the input was empty or held only blank lines; no connection was opened then.
    if (lastLine == 0) return fail("standard input held no message");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (quorlin_tools::printVersionIfAsked(argc, argv, "quorlin-send")) return 0;
    Options options;
    std::string problem;
    bool help = false;
    if (!parseOptions(argc, argv, &options, &problem, &help)) {
        return fail(problem + " (see --help)");
    }
    if (help) {
        fputs(kUsage, stdout);
        return 0;
    }
    return options.keepAlive ? sendChain(options) : sendOne(options);
}
