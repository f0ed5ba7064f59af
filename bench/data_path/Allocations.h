#pragma once

#include <atomic>
#include <cstdint>

namespace Norvane::Quessel::data_path_bench {

// Every operator new of the process (Allocations.cpp replaces it in each program that links it),
// and those of the threads that publish in the server's place, which the figures leave out.
extern std::atomic<uint64_t> g_allocations;
extern std::atomic<uint64_t> g_publisher_allocations;

// Counts the calling thread's allocations as the publisher's from now on.
void count_as_publisher();
// Whether the calling thread's allocations are counted as the publisher's.
bool counted_as_publisher();

}  // namespace Norvane::Quessel::data_path_bench
