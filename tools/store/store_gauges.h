// What a scrape of /metrics tells about the store's files: their sizes on disk, and how far the
// index of names and words is behind the messages. Read at each scrape, on a read-only
// connection of its own (opened at the first), so that the writer never does this work.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "sqlite_handle.h"

namespace quorlin_tools {

class MetricsText;

class StoreGauges {
  public:
    explicit StoreGauges(std::string path) : path_(std::move(path)) {}
    // Safe from any thread; a gauge that cannot be read is left out.
    void write(MetricsText* out);

  private:
    std::string path_;
    std::mutex mutex_;
    Database db_;
    bool opened_ = false;
};

}  // namespace quorlin_tools
