#pragma once

#include <string>

// Operating-system services of the message library, all in one place.
namespace MD {
namespace platform {

// True when a file or directory of that name exists (stat(2) succeeds).
bool pathExists(const std::string& path);

// The folder of the running executable (/proc/self/exe without its last component), with
// no trailing '/' except for the root itself; empty when it cannot be determined.
std::string executableFolder();

// The machine-wide configuration folder: the first absolute entry of $XDG_CONFIG_DIRS, or
// /etc/xdg when the variable is unset or names none.
std::string programDataFolder();

// Gives the pages that freed objects left inside the heap allocator's own lists back to the
// system (malloc_trim(0)). It walks the whole heap: for after a large release, not for every free.
void releaseFreeHeap();

}  // namespace platform
}  // namespace MD
