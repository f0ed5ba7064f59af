/*
 * Replaces the global operator new and delete so that each allocation made through these forms is
 * counted, with those of threads that called count_as_publisher() counted a second time on their
 * own.
 */
#include "Allocations.h"

#include <cstdlib>
#include <new>

namespace Norvane::Quessel::data_path_bench {

std::atomic<uint64_t> g_allocations{0};
std::atomic<uint64_t> g_publisher_allocations{0};

namespace {
thread_local bool t_is_publisher = false;
}  // namespace

void count_as_publisher() {
    t_is_publisher = true;
}

bool counted_as_publisher() {
    return t_is_publisher;
}

namespace {
void* counted_alloc(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // Publisher allocations are in both counters, so the other threads' share is the difference.
    if (t_is_publisher) {
        g_publisher_allocations.fetch_add(1, std::memory_order_relaxed);
    }
    // malloc(0) may return null, which would be taken for exhaustion below; new must return a
    // non-null pointer even for size 0.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}
}  // namespace

}  // namespace Norvane::Quessel::data_path_bench

using Norvane::Quessel::data_path_bench::counted_alloc;

void* operator new(std::size_t size) {
    return counted_alloc(size);
}
void* operator new[](std::size_t size) {
    return counted_alloc(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    // An exception leaving a noexcept function would end the process.
    try {
        return counted_alloc(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return counted_alloc(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
// The size isn't needed: free() finds it from the malloc'd pointer.
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
