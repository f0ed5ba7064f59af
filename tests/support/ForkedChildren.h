#pragma once

// Many children forked from a busy test process, a few at work at once, each under an alarm: the
// tests of what a child of a process whose threads are at work can do (suites named *AfterFork).
// A child that hangs reports the step it hung in and its stack; one that its alarm cannot reach
// is killed at its deadline.

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ForkedChild.h"

namespace Norvane::Quessel::test_support {

// False under ThreadSanitizer, whose runtime a child of a busy parent may find locked: there the
// children only exit.
constexpr bool kForkedChildrenWork = zarn_test::kChildrenOfABusyParentWork;

class ForkedChildren {
public:
    // What a child runs: its exit status (0 when all went well). It names each step with
    // child_step before it starts it, and may write what went wrong with child_report.
    using Body = std::function<int(int number)>;

    // alarm_seconds: how long a child may take from its fork to its exit, far above what one takes
    // on a loaded machine; past it and a grace the parent kills it.
    ForkedChildren(unsigned alarm_seconds, Body body)
        : alarm_seconds_(alarm_seconds), body_(std::move(body)) {}

    // Forks `count` children, at most `at_once` at work at a time, and waits for all of them.
    // Returns what went wrong, one line per child; `started` is how many were forked.
    std::vector<std::string> run(int count, int at_once, int& started) {
        std::vector<std::string> failures;
        started = 0;
        while (started < count || !running_.empty()) {
            if (started < count && running_.size() < static_cast<size_t>(at_once)) {
                if (!start(started + 1)) {
                    failures.push_back("no fork for child " + std::to_string(started + 1));
                    count = started;
                    continue;
                }
                ++started;
                continue;
            }
            finish_one(failures);
        }
        return failures;
    }

    // Children that only exit (under ThreadSanitizer) and were caught in that runtime's allocator
    // anyway: killed soon and counted, not failed. Such a child ran nothing of the library's but
    // its fork handlers, which the ordinary build's children run and are judged by.
    int stuck_in_sanitizer() const { return stuck_in_sanitizer_; }

    // In a child: true from its fork on.
    static bool in_child() { return state().in_child; }
    // In a child: names the step it starts, for the report of its alarm.
    static void child_step(const char* step) { state().step = step; }
    // In a child: what went wrong, for the parent's report.
    static void child_report(const std::string& text) { write_text(text.c_str()); }

    static std::string join(const std::vector<std::string>& failures) {
        std::string all;
        for (const auto& failure : failures) {
            all += failure + "\n";
        }
        return all;
    }

private:
    struct ChildState {
        bool in_child;
        const char* volatile step;
        int report_fd;
    };
    // Set in the child only, and constant before any thread runs: nothing a child finds half made.
    static inline ChildState child_state_{false, "starting", -1};
    static ChildState& state() { return child_state_; }

    static void write_text(const char* text) {
        const ssize_t ignored = ::write(state().report_fd, text, std::strlen(text));
        (void)ignored;
    }

    // Names the step that hangs and the stack of the thread that runs it (addresses within the
    // test program, for addr2line), with calls safe in a signal handler only.
    static void on_alarm(int) {
        write_text("hung while ");
        write_text(state().step);
        write_text("; stack:\n");
        void* frames[48];
        const int count = ::backtrace(frames, 48);
        ::backtrace_symbols_fd(frames, count, state().report_fd);
        ::_exit(3);
    }

    struct Running {
        int number;
        pid_t pid;
        int report_fd;
        std::chrono::steady_clock::time_point deadline;
    };

    // False when no child could be forked.
    bool start(int number) {
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
            return false;
        }
        std::fflush(nullptr);  // the child's exit would write what the parent has buffered again
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (!kForkedChildrenWork) {
                ::_exit(0);
            }
            state().in_child = true;
            ::close(pipe_fds[0]);
            state().report_fd = pipe_fds[1];
            zarn_test::child_threads_take_stacks_of_their_own();
            ::signal(SIGALRM, &on_alarm);
            ::alarm(alarm_seconds_);
            std::exit(body_(number));
        }
        ::close(pipe_fds[1]);
        if (pid < 0) {
            ::close(pipe_fds[0]);
            return false;
        }
        // A runtime that defers signals while a thread waits inside it keeps the alarm out: the
        // parent kills such a child past its alarm and a grace. Under ThreadSanitizer a child that
        // only exits is given a few seconds.
        const auto limit = kForkedChildrenWork ? std::chrono::seconds(alarm_seconds_ + 10)
                                               : std::chrono::seconds(5);
        running_.push_back(
            Running{number, pid, pipe_fds[0], std::chrono::steady_clock::now() + limit});
        return true;
    }

    // Waits until a child has ended, or kills it at its deadline; what went wrong goes to
    // failures.
    void finish_one(std::vector<std::string>& failures) {
        for (;;) {
            for (auto child = running_.begin(); child != running_.end(); ++child) {
                int status = 0;
                const pid_t ended = ::waitpid(child->pid, &status, WNOHANG);
                const bool late = ended == 0 && std::chrono::steady_clock::now() > child->deadline;
                if (late) {
                    ::kill(child->pid, SIGKILL);
                    ::waitpid(child->pid, &status, 0);
                }
                if (ended != 0 || late) {
                    const std::string failure = report(*child, status, late);
                    if (!failure.empty()) {
                        failures.push_back(failure);
                    }
                    running_.erase(child);
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // "" when the child ended normally, else what went wrong.
    std::string report(const Running& child, int status, bool killed) {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(child.report_fd, buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<size_t>(n));
        }
        ::close(child.report_fd);
        if (!killed && WIFEXITED(status) && WEXITSTATUS(status) == 0 && text.empty()) {
            return "";
        }
        if (killed && !kForkedChildrenWork) {
            ++stuck_in_sanitizer_;
            return "";
        }
        const std::string how = killed ? "hung past its alarm, killed"
                                : WIFSIGNALED(status)
                                    ? "ended by signal " + std::to_string(WTERMSIG(status))
                                    : "exit status " + std::to_string(WEXITSTATUS(status));
        return "child " + std::to_string(child.number) + ": " + how + ": " + text;
    }

    unsigned alarm_seconds_;
    Body body_;
    std::vector<Running> running_;
    int stuck_in_sanitizer_ = 0;
};

}  // namespace Norvane::Quessel::test_support
