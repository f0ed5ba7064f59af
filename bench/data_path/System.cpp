/*
 * Reads clocks, thread figures and machine load from Linux, for the measurements of the
 * benchmarks. Figures of a thread are looked up by its tid, as list_threads() or current_tid()
 * returns it. A figure that can't be read comes back as 0, an empty set or "unknown", so a run
 * goes on without it.
 */
#include "System.h"

#include "BenchProcess.h"

#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace Norvane::Quessel::data_path_bench {

// Wall time, comparable with the time in a message's header; steady_ns() suits stretches within
// the process.
uint64_t wall_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
}

uint64_t steady_ns() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count());
}

double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

pid_t current_tid() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

std::set<pid_t> list_threads() {
    std::set<pid_t> tids;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) {
        return tids;
    }
    while (dirent* entry = readdir(dir)) {
        // Skips "." and "..", the entries that are not thread ids.
        if (entry->d_name[0] != '.') {
            tids.insert(static_cast<pid_t>(std::atoi(entry->d_name)));
        }
    }
    closedir(dir);
    return tids;
}

uint64_t thread_cpu_ns(pid_t tid) {
    // The kernel's encoding of a thread's CPU clock: the inverted tid shifted up by 3, with 6 in
    // the low bits for a per-thread clock of scheduled time. Tid 1 gives 0xFFFFFFF6.
    const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6);
    timespec ts{};
    // Fails once the thread has ended, so totals must be read while it still runs.
    if (clock_gettime(clock, &ts) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t thread_sleeps(pid_t tid) {
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    const std::string key = "voluntary_ctxt_switches:";
    std::string line;
    while (std::getline(status, line)) {
        // Matched from the start of the line, because "nonvoluntary_ctxt_switches:" contains the
        // same text.
        if (line.compare(0, key.size(), key) == 0) {
            return std::strtoull(line.c_str() + key.size(), nullptr, 10);
        }
    }
    return 0;
}

namespace {
int futex_tracepoint_id() {
    // Looked up once; the second path is for systems that mount tracing under debugfs.
    static const int id = [] {
        for (const char* path : {"/sys/kernel/tracing/events/syscalls/sys_enter_futex/id",
                                 "/sys/kernel/debug/tracing/events/syscalls/sys_enter_futex/id"}) {
            std::ifstream in(path);
            int value = -1;
            if (in >> value) {
                return value;
            }
        }
        return -1;
    }();
    return id;
}
}  // namespace

int open_futex_counter(pid_t tid) {
    if (futex_tracepoint_id() < 0) {
        return -1;
    }
    perf_event_attr attr{};
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.size = sizeof(attr);
    attr.config = static_cast<uint64_t>(futex_tracepoint_id());
    // A period of 0 means counting only, with no samples written.
    attr.sample_period = 0;
    // Follows the one thread on whichever CPU it runs. The caller owns the descriptor; it is -1 if
    // the kernel refuses.
    return static_cast<int>(syscall(SYS_perf_event_open, &attr, tid, -1, -1, 0));
}

uint64_t read_counter(int fd) {
    uint64_t value = 0;
    // Accepts the -1 of a failed open, which reads as 0.
    if (fd < 0 || read(fd, &value, sizeof(value)) != static_cast<ssize_t>(sizeof(value))) {
        return 0;
    }
    return value;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    if (!(in >> one >> five >> fifteen)) {
        return "unknown";
    }
    return one + " " + five + " " + fifteen;
}

double resident_mb() {
    return bench::resident_mb();
}

}  // namespace Norvane::Quessel::data_path_bench
