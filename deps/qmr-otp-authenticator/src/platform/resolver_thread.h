#pragma once

namespace Norvane {
namespace Quessel {
namespace otp_platform {

// Called by a thread that looked a name up with the system's resolver, just before it ends: frees
// what the resolver keeps for the thread (its resolver state, with a share of the name-server
// configuration), which the resolver would otherwise free as the thread ends, under a lock of its
// own that the caller cannot hold a fork off.
void resolver_thread_ends();

}  // namespace otp_platform
}  // namespace Quessel
}  // namespace Norvane
