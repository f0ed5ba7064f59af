#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace Norvane {
namespace Quessel {
namespace TestServers {

// A name server that never answers (there is none to reach here): while it lives, every
// host-name lookup of the process's clients waits (a numeric address is never looked up); when
// it goes, the waiting lookups end with "host not found" and the system's lookup is back.
class SilentResolver {
public:
    SilentResolver();
    ~SilentResolver();
    SilentResolver(const SilentResolver&) = delete;
    SilentResolver& operator=(const SilentResolver&) = delete;

    // Lets the lookups go, those waiting and those to come, each with "host not found"; the
    // lookup stays in place, and lookups() goes on counting.
    void release();
    // Lookups started so far.
    size_t lookups() const;
    // Lookups that have not ended yet.
    size_t waiting() const;
    // Starts lookups of names of its own until every lookup slot of the process's calls
    // (HostResolver::Slots::CALLS) is taken (each waits until release() or the object goes); false
    // when they were not all waiting within 20 s.
    bool take_every_lookup_slot();

private:
    struct State;
    struct SlowLookup;
    std::vector<std::unique_ptr<SlowLookup>> slow_;
    // Shared with the lookups, which may still be on their way out when the object goes.
    std::shared_ptr<State> state_;
};

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
