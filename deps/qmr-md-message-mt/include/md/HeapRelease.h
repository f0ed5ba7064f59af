#pragma once

// The heap's free pages, given back to the system for a library that uses this one: not
// installed.
namespace MD {

// Has the pools' trimmer thread ask the heap to give its free pages back (malloc_trim), as it
// does after a pool's large release: on that thread, never the caller's, and at most once every
// few seconds whatever asks. For a burst of short-lived records made outside the pools that has
// ended: their memory goes back to the system instead of staying with the process.
void releaseFreeHeapSoon() noexcept;

}  // namespace MD
