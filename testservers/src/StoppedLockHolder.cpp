/*
 * Forks a child that takes the counter file's lock and then stops itself with SIGSTOP, so the lock
 * stays held by a process that makes no progress. The constructor sets holding_ only once the
 * child has reported the lock over a pipe and waitpid has seen it stopped; the destructor kills
 * and reaps the child.
 */
#include "testservers/StoppedLockHolder.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "otp/CounterFileLock.h"

namespace Norvane {
namespace Quessel {
namespace TestServers {

StoppedLockHolder::StoppedLockHolder(const std::string& counter_file_path) {
    int ready[2];
    if (pipe(ready) != 0) {
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        close(ready[0]);
        const CounterFileLock lock(counter_file_path, nullptr,
                                   CounterFileLock::Clock::now() + std::chrono::seconds(20));
        const char held = lock.held() ? '1' : '0';
        if (write(ready[1], &held, 1) == 1 && lock.held()) {
            raise(SIGSTOP);
        }
        _exit(0);
    }
    // While the parent kept its own write end open, a child that died early would not show up as
    // end of file.
    close(ready[1]);
    if (pid_ > 0) {
        pollfd answer{ready[0], POLLIN, 0};
        char held = '0';
        // A guard against a child that never answers; it answers at once.
        if (poll(&answer, 1, 20000) == 1 && read(ready[0], &held, 1) == 1 && held == '1') {
            int status = 0;
            holding_ = waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
        }
    }
    close(ready[0]);
}

StoppedLockHolder::~StoppedLockHolder() {
    if (pid_ > 0) {
        // SIGKILL ends a stopped process too; SIGTERM would stay pending.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
