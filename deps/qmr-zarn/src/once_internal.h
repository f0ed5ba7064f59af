#pragma once

#include "platform/sync_posix.h"

namespace zarn {

// The lock that serialises the lazy initialisation of mutexes; null until the
// one-time initialisation has created it.
platform::RecursiveLock* once_global_lock();

}  // namespace zarn
