/*
 * Keeps one set of faults, built on the first call, for every caller.
 */
#include "platform/faults.h"

namespace quorlin {

PlatformFaults* injectedFaults() {
    static PlatformFaults faults;
    return &faults;
}

}  // namespace quorlin
