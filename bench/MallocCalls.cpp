/*
 * Stands in for the C library's allocation entry points: each function here runs count_call, then
 * hands its arguments to a __libc_ function that does the work. Both aligned forms end in
 * __libc_memalign. Counting comes before the allocation, so a request that then yields no memory
 * is counted too.
 */
#include "MallocCalls.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include "data_path/Allocations.h"

namespace Norvane::Quessel::data_path_bench {

std::atomic<uint64_t> g_malloc_calls{0};
std::atomic<uint64_t> g_publisher_malloc_calls{0};

namespace {
// Runs inside malloc itself, so nothing added here may allocate: it would re-enter malloc and
// recurse without end.
void count_call() {
    g_malloc_calls.fetch_add(1, std::memory_order_relaxed);
    if (counted_as_publisher()) {
        g_publisher_malloc_calls.fetch_add(1, std::memory_order_relaxed);
    }
}
}  // namespace

}  // namespace Norvane::Quessel::data_path_bench

// The C library's own allocator under the names it keeps for a program that defines these
// functions itself; free needs no counting and stays the C library's.
extern "C" {
void* __libc_malloc(size_t size) noexcept;
void* __libc_calloc(size_t count, size_t size) noexcept;
void* __libc_realloc(void* p, size_t size) noexcept;
void* __libc_memalign(size_t alignment, size_t size) noexcept;

void* malloc(size_t size) noexcept {
    Norvane::Quessel::data_path_bench::count_call();
    return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) noexcept {
    Norvane::Quessel::data_path_bench::count_call();
    return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) noexcept {
    Norvane::Quessel::data_path_bench::count_call();
    return __libc_realloc(p, size);
}
void* memalign(size_t alignment, size_t size) noexcept {
    Norvane::Quessel::data_path_bench::count_call();
    return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) noexcept {
    Norvane::Quessel::data_path_bench::count_call();
    return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
    // The alignment must be a power of two and at least a pointer's size: 24 & 23 is 16, so 24 is
    // refused before it is counted. Errors come back as the result, and *out is written only on
    // success.
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) {
        return EINVAL;
    }
    Norvane::Quessel::data_path_bench::count_call();
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) {
        return ENOMEM;
    }
    *out = p;
    return 0;
}
}
