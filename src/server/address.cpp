// The address text a host passes on to its clients.
#include <cstdio>

#include "constants.h"
#include "platform/platform.h"
#include "quorlin.h"

using namespace quorlin;

extern "C" QUORLIN_API char* QUORLIN_CALL getLogServerAddr(intptr_t handle) {
    int32_t port = getLogServerPort(handle);
    char hostName[kHostNameSize + 1];
    // A name that cannot be read still gives a usable text for clients on this machine.
    if (!readHostName(hostName, sizeof(hostName)))
        snprintf(hostName, sizeof(hostName), "localhost");
    char text[sizeof(hostName) + 16];
    snprintf(text, sizeof(text), "%s:%d", hostName, static_cast<int>(port));
    return duplicateText(text);
}
