#include "md/ReusableContainer.h"

#include "PoolTrimmer.h"

namespace MD {
namespace detail {

void deleteLater(std::vector<void*>& objects, void (*destroy)(void*), bool large) noexcept {
    PoolTrimmer* trimmer = PoolTrimmer::process();
    if (trimmer != nullptr && trimmer->handOver(objects, destroy, large))
        return;
    // Nothing else will delete them: the process exits, or no thread could be had for it. The
    // heap keeps their pages then, rather than this thread walking it.
    for (void* object : objects)
        destroy(object);
    objects.clear();
}

void enrol(PoolList& list) noexcept {
    if (PoolTrimmer* trimmer = PoolTrimmer::process())
        trimmer->enrol(list);
}

void leave(PoolList& list) noexcept {
    if (PoolTrimmer* trimmer = PoolTrimmer::process())
        trimmer->leave(list);
}

void watchLists() noexcept {
    if (PoolTrimmer* trimmer = PoolTrimmer::process())
        trimmer->watchLists();
}

void spareList(std::vector<void*>& out, size_t atLeast) noexcept {
    if (PoolTrimmer* trimmer = PoolTrimmer::process())
        trimmer->spareList(out, atLeast);
}

std::chrono::steady_clock::time_point trimClock() noexcept {
    return PoolTrimmer::now();
}

}  // namespace detail
}  // namespace MD
