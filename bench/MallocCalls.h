#pragma once

#include <atomic>
#include <cstdint>

// Every call of the C heap's allocation functions in the process (malloc, calloc, realloc and the
// aligned ones), libzmq's included, which operator new's count (data_path/Allocations.h) cannot
// see: MallocCalls.cpp defines those functions in the program that links it, passing each call on
// to the C library's own. The calls of the threads counted as the server's (count_as_publisher)
// are counted apart as well. Only a benchmark that measures what an application's heap sees links
// it: the others keep the C library's functions.

namespace Norvane::Quessel::data_path_bench {

extern std::atomic<uint64_t> g_malloc_calls;
extern std::atomic<uint64_t> g_publisher_malloc_calls;

// The calls so far of every thread but the server's.
inline uint64_t receiver_malloc_calls() {
    return g_malloc_calls.load(std::memory_order_relaxed) -
           g_publisher_malloc_calls.load(std::memory_order_relaxed);
}

}  // namespace Norvane::Quessel::data_path_bench
