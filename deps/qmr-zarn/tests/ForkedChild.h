#pragma once

// Runs part of a test in a forked child of the test process, for the tests of what a child does
// (suites named *AfterFork).

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>

// ThreadSanitizer's runtime does not hold its allocator's locks across a fork: a child of a busy
// parent may wait for ever in that allocator. There the children of such a parent end as soon as
// they start, and a test runs what the race detector can see: the busy parent's forks, every fork
// handler among its working threads.
#if defined(__SANITIZE_THREAD__)
#define ZARN_TEST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZARN_TEST_THREAD_SANITIZER 1
#endif
#endif

namespace zarn_test {

#ifdef ZARN_TEST_THREAD_SANITIZER
constexpr bool kChildrenOfABusyParentWork = false;
#else
constexpr bool kChildrenOfABusyParentWork = true;
#endif

// How a forked child ended and what it found wrong.
struct ChildResult {
    int status = 0;
    std::string report;

    bool ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0 && report.empty(); }
    std::string describe() const {
        const std::string how = WIFSIGNALED(status)
                                    ? "ended by signal " + std::to_string(WTERMSIG(status))
                                    : "exit status " + std::to_string(WEXITSTATUS(status));
        return how + (report.empty() ? std::string() : ": " + report);
    }
};

// In a forked child: the threads it starts from now on get stacks of a size that none of the
// parent's threads has. The system would otherwise give a new thread the stack, and with it the
// thread id, of one of the parent's threads, which this thread sanitizer's runtime still counts
// as running in the child: it would stop the child ("dup thread with used id").
inline void child_threads_take_stacks_of_their_own() {
    pthread_attr_t attributes;
    size_t size = 0;
    if (pthread_getattr_default_np(&attributes) != 0) {
        return;
    }
    if (pthread_attr_getstacksize(&attributes, &size) == 0 &&
        pthread_attr_setstacksize(&attributes, size + (size_t{1} << 20)) == 0) {
        pthread_setattr_default_np(&attributes);
    }
    pthread_attr_destroy(&attributes);
}

// Forks; the child runs body, which returns what it found wrong ("" when nothing), and ends with
// _exit, running none of the parent's exit handlers. An alarm ends a child that hangs (after
// alarm_seconds). `forked` is set in the parent once fork has returned.
inline ChildResult in_forked_child(const std::function<std::string()>& body,
                                   std::atomic<bool>* forked = nullptr,
                                   unsigned alarm_seconds = 60) {
    int report[2];
    if (pipe(report) != 0) {
        return {-1, "no pipe"};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        alarm(alarm_seconds);
        child_threads_take_stacks_of_their_own();
        const std::string found = body();
        const bool written = found.empty() || write(report[1], found.data(), found.size()) ==
                                                  static_cast<ssize_t>(found.size());
        _exit(written ? 0 : 2);
    }
    if (forked != nullptr) {
        *forked = true;
    }
    close(report[1]);
    ChildResult result;
    char buffer[512];
    for (ssize_t n; pid > 0 && (n = read(report[0], buffer, sizeof buffer)) > 0;) {
        result.report.append(buffer, static_cast<size_t>(n));
    }
    close(report[0]);
    if (pid < 0 || waitpid(pid, &result.status, 0) != pid) {
        return {-1, "fork or waitpid failed"};
    }
    return result;
}

}  // namespace zarn_test
