// Telling the service manager that quorlin-host is ready: once its servers listen and its store
// is open (systemd's Type=notify). Without systemd's library at build time, or when the host was
// not started by systemd, it does nothing.
#pragma once

namespace quorlin_tools {

void notifyReady();
void notifyStopping();

}  // namespace quorlin_tools
