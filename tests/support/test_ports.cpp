// The walk through the test ports (test_socket.h), the same on every platform.
#include <random>

#include "test_socket.h"

namespace quorlin_test {

int testPort(int index) {
    static const int ports = ephemeralPortsStart() - kFirstTestPort;
    static const unsigned start = [] {
        std::random_device seed;
        return seed();
    }();
    return kFirstTestPort +
           static_cast<int>((start % static_cast<unsigned>(ports) + static_cast<unsigned>(index)) %
                            static_cast<unsigned>(ports));
}

}  // namespace quorlin_test
