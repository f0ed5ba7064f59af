/*
 * Measures threads by difference: begin takes a first reading of each labelled thread's CPU clock,
 * sleep count and futex counter, and end reads them again and adds the differences to the totals
 * of the thread's label. A thread first seen after begin is not measured in that run.
 */
#include "ThreadCensus.h"

#include <unistd.h>

#include "System.h"

namespace Norvane::Quessel::data_path_bench {

void ThreadCensus::label_new(const std::string& label) {
    for (pid_t tid : list_threads()) {
        // The first label of a thread stands, so a call after each set-up step names just the new
        // threads.
        if (labels_.count(tid) == 0) {
            labels_[tid] = label;
        }
    }
}

void ThreadCensus::begin() {
    label_new("other");
    for (const auto& entry : labels_) {
        Probe& probe = probes_[entry.first];
        probe.cpu_start = thread_cpu_ns(entry.first);
        probe.sleeps_start = thread_sleeps(entry.first);
        probe.futex_fd = open_futex_counter(entry.first);
        probe.futex_start = read_counter(probe.futex_fd);
    }
}

void ThreadCensus::end() {
    last_run_.clear();
    for (auto& entry : probes_) {
        Probe& probe = entry.second;
        const uint64_t cpu = thread_cpu_ns(entry.first);
        Usage run;
        run.cpu_ns = cpu > probe.cpu_start ? cpu - probe.cpu_start : 0;
        const uint64_t sleeps = thread_sleeps(entry.first);
        run.sleeps = sleeps > probe.sleeps_start ? sleeps - probe.sleeps_start : 0;
        if (probe.futex_fd >= 0) {
            run.futex = read_counter(probe.futex_fd) - probe.futex_start;
            close(probe.futex_fd);
            run.futex_counted = true;
        }
        usage_[labels_[entry.first]].add(run);
        last_run_[labels_[entry.first]].add(run);
    }
    probes_.clear();
}

}  // namespace Norvane::Quessel::data_path_bench
