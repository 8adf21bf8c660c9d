/*
 * Collects samples as finished text lines, grouped by metric, and joins them into one page. The
 * counter, gauge and histogram calls format their values at once and append to a family found or
 * created by name; text() then only writes the families out in order. Durations are gathered
 * separately in a histogram, which becomes cumulative buckets when it is added to the page.
 * Nothing here locks, so one page is built by one thread at a time.
 */
#include "metrics_text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace quorlin_tools {
namespace {

// A label value with backslash, double quote and line feed escaped, as the format asks.
std::string escapedLabel(const std::string& value) {
    std::string out;
    for (char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string labelSet(const MetricsText::Labels& labels) {
    // No labels means no braces at all: the name is followed directly by the value.
    if (labels.empty()) return "";
    std::string out = "{";
    for (size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) out += ',';
        out += labels[i].first + "=\"" + escapedLabel(labels[i].second) + "\"";
    }
    return out + "}";
}

// Whole numbers exactly (counts beyond 2^53 included), others with enough digits to read back.
std::string number(double value) {
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    if (std::isnan(value)) return "NaN";
    char text[64];
    // Below 1e15 a double holds whole numbers exactly, and at most 16 characters are needed with
    // the sign.
    if (value == std::floor(value) && std::fabs(value) < 1e15) {
        snprintf(text, sizeof(text), "%.0f", value);
        return text;
    }
    // 0.1 already reads back at 6 digits and prints as 0.1, while a third needs 16. Seventeen
    // digits are enough for every double, so the loop ends with a faithful text.
    for (int digits = 6; digits <= 17; ++digits) {  // the shortest that reads back the same
        snprintf(text, sizeof(text), "%.*g", digits, value);
        if (strtod(text, nullptr) == value) break;
    }
    return text;
}

}  // namespace

const char kQueuedHelp[] =
    "Messages waiting in a sink's queue: for the store's next commit, or to be forwarded.";
const char kDroppedHelp[] =
    "Messages a sink let go of: the forwarder when its queue was full or a stop ran out of time, "
    "the live view for each viewer that fell behind.";

// Before C++17 a static constexpr member used by reference needs this definition to link.
constexpr std::array<double, 14> DurationHistogram::kBounds;

// Adds to the first bucket whose bound is not exceeded: 0.0003 s passes 0.00025 and lands in the
// one for 0.0005. A duration over 1 s enters no bucket and shows only in count and sum.
void DurationHistogram::observe(double seconds) {
    ++count;
    sum += seconds;
    for (size_t i = 0; i < kBounds.size(); ++i) {
        if (seconds <= kBounds[i]) {
            ++counts[i];
            return;
        }
    }
}

// The first call for a name fixes its help and type; later ones are ignored. The reference holds
// only until another family is added, as that may move the vector's elements.
MetricsText::Family& MetricsText::family(const std::string& name, const std::string& help,
                                         const char* type) {
    for (Family& family : families_) {
        if (family.name == name) return family;
    }
    families_.push_back(Family{name, help, type, {}});
    return families_.back();
}

void MetricsText::counter(const std::string& name, const std::string& help, uint64_t value,
                          const Labels& labels) {
    // The integer is printed directly, since going through a double would round counts above 2^53.
    family(name, help, "counter")
        .samples.push_back(name + labelSet(labels) + " " + std::to_string(value));
}

void MetricsText::gauge(const std::string& name, const std::string& help, double value,
                        const Labels& labels) {
    family(name, help, "gauge").samples.push_back(name + labelSet(labels) + " " + number(value));
}

void MetricsText::histogram(const std::string& name, const std::string& help,
                            const DurationHistogram& histogram, const Labels& labels) {
    Family& family = this->family(name, help, "histogram");
    uint64_t below = 0;  // the buckets are cumulative
    for (size_t i = 0; i <= DurationHistogram::kBounds.size(); ++i) {
        Labels withBound = labels;
        bool last = i == DurationHistogram::kBounds.size();
        if (!last) below += histogram.counts[i];
        // The bucket past the last bound takes the total count, which brings in the durations over
        // 1 s.
        withBound.emplace_back("le", last ? "+Inf" : number(DurationHistogram::kBounds[i]));
        family.samples.push_back(name + "_bucket" + labelSet(withBound) + " " +
                                 std::to_string(last ? histogram.count : below));
    }
    family.samples.push_back(name + "_sum" + labelSet(labels) + " " + number(histogram.sum));
    family.samples.push_back(name + "_count" + labelSet(labels) + " " +
                             std::to_string(histogram.count));
}

std::string MetricsText::text() const {
    std::string out;
    for (const Family& family : families_) {
        out += "# HELP " + family.name + " " + family.help + "\n";
        out += "# TYPE " + family.name + " " + family.type + "\n";
        for (const std::string& sample : family.samples) out += sample + "\n";
    }
    return out;
}

}  // namespace quorlin_tools
