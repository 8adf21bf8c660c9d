#include "readiness.h"

namespace quorlin_tools {

// Built without systemd's library: a Type=notify unit cannot run this build (see
// QUORLIN_SYSTEMD in tools/CMakeLists.txt).
void notifyReady() {}
void notifyStopping() {}

}  // namespace quorlin_tools
