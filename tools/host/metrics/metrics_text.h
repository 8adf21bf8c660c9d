// The Prometheus text exposition format (version 0.0.4): samples gathered from the host and its
// sinks, written out with the samples of each metric together under one HELP and TYPE line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quorlin_tools {

// A distribution of durations over fixed upper bounds in seconds, for the commit time. Not
// synchronized: its owner updates and copies it under its own lock.
struct DurationHistogram {
    static constexpr std::array<double, 14> kBounds = {0.00005, 0.0001, 0.00025, 0.0005, 0.001,
                                                       0.0025,  0.005,  0.01,    0.025,  0.05,
                                                       0.1,     0.25,   0.5,     1.0};
    std::array<uint64_t, kBounds.size()> counts{};  // observations at or below each bound alone
    uint64_t count = 0;
    double sum = 0;
    void observe(double seconds);
};

class MetricsText {
  public:
    using Labels = std::vector<std::pair<std::string, std::string>>;  // name, value

    void counter(const std::string& name, const std::string& help, uint64_t value,
                 const Labels& labels = {});
    void gauge(const std::string& name, const std::string& help, double value,
               const Labels& labels = {});
    void histogram(const std::string& name, const std::string& help,
                   const DurationHistogram& histogram, const Labels& labels = {});

    // Every metric in the order it was first given, its samples in the order they were given.
    std::string text() const;

  private:
    struct Family {
        std::string name, help, type;
        std::vector<std::string> samples;  // whole lines
    };
    Family& family(const std::string& name, const std::string& help, const char* type);
    std::vector<Family> families_;
};

// The HELP texts of metrics that more than one sink gives, labelled by sink.
extern const char kQueuedHelp[];
extern const char kDroppedHelp[];

// The content type of the text format.
constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace quorlin_tools
