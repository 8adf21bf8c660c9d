// What the collector's benchmark watches of a store while a host writes it: how far the index
// is behind, how old the oldest message is, and how much the files hold. Read from a read-only
// connection of its own, which never holds the host up.
#pragma once

#include <cstdint>
#include <string>

namespace quorlin_bench {

struct StoreSample {
    int64_t unindexed = 0;        // messages the index does not hold yet
    double indexLagSeconds = 0;   // how long the oldest of them has waited for the index
    double oldestAgeSeconds = 0;  // how long ago the oldest message arrived
    double dataMiB = 0;           // pages in use in the store and its index, as retention counts
    double filesMiB = 0;          // the store's files on disk, logs included
};

// False when the store or its index cannot be read (yet).
bool sampleStore(const std::string& path, StoreSample* sample);

}  // namespace quorlin_bench
