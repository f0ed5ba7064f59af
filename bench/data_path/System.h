#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>

// What the data-path benchmarks read of the process and the machine: clocks, the process's
// threads with each one's CPU time and futex calls, the load average and resident memory.

namespace Norvane::Quessel::data_path_bench {

using Clock = std::chrono::steady_clock;

// The wall clock in ns since 1970, as the server writes it into headers.
uint64_t wall_ns();
uint64_t steady_ns();
double seconds_between(Clock::time_point a, Clock::time_point b);

pid_t current_tid();
std::set<pid_t> list_threads();
// The CPU-time clock of another thread of this process (the kernel's per-thread clock id).
uint64_t thread_cpu_ns(pid_t tid);

// How many times thread `tid` has gone to sleep of its own accord (a wait, a blocking poll or
// read): its voluntary context switches, as /proc counts them. Each is a wake-up that some
// thread (or a timer) then paid for. 0 when it cannot be read.
uint64_t thread_sleeps(pid_t tid);

// A counter of the futex system calls of thread `tid`, from the kernel's syscall tracepoint (-1
// when the kernel does not let us open one: tracefs is not mounted, or no permission).
int open_futex_counter(pid_t tid);
// The counter's value; 0 for -1.
uint64_t read_counter(int fd);

// The machine's load average (1, 5 and 15 minutes), as /proc/loadavg has it.
std::string load_average();

// Resident memory of the process in MB.
double resident_mb();

}  // namespace Norvane::Quessel::data_path_bench
