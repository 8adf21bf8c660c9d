// Turning the host's handle back into a record.
#pragma once

#include <cstdint>

#include "server/log_server.h"

namespace quorlin {

// Null for a null handle and for the launch codes -1..-4, which a host may pass on untested.
inline LogServer* serverFromHandle(intptr_t handle) {
    if (handle >= -4 && handle <= 0) return nullptr;
    return reinterpret_cast<LogServer*>(handle);
}

}  // namespace quorlin
