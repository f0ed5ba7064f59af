#pragma once

namespace Norvane {
namespace Quessel {
namespace otp_platform {

// Called by a thread that looked a name up with the system's resolver, just before it ends: frees
// what the resolver keeps for the thread (its resolver state, with a share of the name-server
// configuration), which the resolver would otherwise free as the thread ends, under a lock of its
// own that the caller cannot hold a fork off. Only a state that the resolver set up is released:
// a lookup answered without it (an address, a getaddrinfo put in front of the system's) leaves
// nothing of the thread's to close, and no descriptor of the process is touched.
void resolver_thread_ends();

}  // namespace otp_platform
}  // namespace Quessel
}  // namespace Norvane
