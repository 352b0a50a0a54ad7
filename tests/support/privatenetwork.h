// Network tests and benchmarks run in a network namespace of their own, with
// only a loopback interface: nothing they send can reach the host's network.
#pragma once

#include <string>

namespace qtest {

// Moves the calling thread (and every thread or process it starts later)
// into a new network namespace and brings its loopback interface up. Call it
// before anything starts a thread that uses the network. Throws
// std::runtime_error when that cannot be done (it needs CAP_SYS_ADMIN): the
// caller must then not touch the network at all.
void EnterPrivateNetwork();

// A TCP socket listening on `address` (a loopback address, "127.x.y.z") at a
// port the kernel chooses, which goes to `port`; SOCK_CLOEXEC, and `flags`
// (SOCK_NONBLOCK) too. Throws std::runtime_error when it cannot listen.
int ListenOn(const std::string& address, int& port, int flags = 0);

}  // namespace qtest
