#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

namespace Norvane::Quessel::data_path_bench {

// Names the threads of a path by the step that made them, and sums what each used over the
// measured runs: CPU time from each thread's own clock, the times it went to sleep (each a
// wake-up paid for by whoever woke it), futex calls from a kernel tracepoint counter per thread
// (when the kernel lets us open one).
class ThreadCensus {
public:
    // Every thread that appeared since the last call gets `label`.
    void label_new(const std::string& label);
    void label(pid_t tid, const std::string& label) { labels_[tid] = label; }

    void begin();
    void end();

    struct Usage {
        uint64_t cpu_ns = 0;
        uint64_t sleeps = 0;
        uint64_t futex = 0;
        bool futex_counted = false;
        void add(const Usage& other) {
            cpu_ns += other.cpu_ns;
            sleeps += other.sleeps;
            futex += other.futex;
            futex_counted = futex_counted || other.futex_counted;
        }
    };
    // Over every measured run, and over the last one alone.
    const std::map<std::string, Usage>& usage() const { return usage_; }
    const std::map<std::string, Usage>& last_run() const { return last_run_; }

private:
    struct Probe {
        uint64_t cpu_start = 0;
        uint64_t sleeps_start = 0;
        int futex_fd = -1;
        uint64_t futex_start = 0;
    };
    std::map<pid_t, std::string> labels_;
    std::map<pid_t, Probe> probes_;
    std::map<std::string, Usage> usage_;
    std::map<std::string, Usage> last_run_;
};

}  // namespace Norvane::Quessel::data_path_bench
