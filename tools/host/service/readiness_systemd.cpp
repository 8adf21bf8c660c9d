#include <systemd/sd-daemon.h>

#include "readiness.h"

namespace quorlin_tools {

// sd_notify does nothing when NOTIFY_SOCKET is not set, that is outside a Type=notify service.
void notifyReady() {
    sd_notify(0, "READY=1");
}

void notifyStopping() {
    sd_notify(0, "STOPPING=1");
}

}  // namespace quorlin_tools
