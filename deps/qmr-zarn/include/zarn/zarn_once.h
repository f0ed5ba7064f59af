#pragma once

namespace zarn {

// The base library's one-time initialisation: the socket subsystem, the global
// lock behind the lazy initialisation of mutexes and the registration of the
// operating-system random engine with OpenSSL. 0 once it has been done; a
// failed attempt is tried again at the next call. Safe to call from any thread.
int library_init();

}  // namespace zarn
