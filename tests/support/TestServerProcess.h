#pragma once

// The program nvqqx_testserver as an application's own tests run it: a process of its own, started
// with the options given, whose "name value" lines tell the client what it needs. The program
// using this header is given the program's path as NVQQX_TESTSERVER_PROGRAM
// (tests/CMakeLists.txt).

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace Norvane::Quessel::test_support {

// Runs the program with the given options and reads the "name value" lines it prints until
// "ready"; stops it again on destruction.
class TestServerProcess {
public:
    explicit TestServerProcess(std::vector<std::string> arguments) {
        int fds[2];
        if (pipe(fds) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        arguments.insert(arguments.begin(), NVQQX_TESTSERVER_PROGRAM);
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(&argument[0]);
        }
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fds[0];
        read_lines(out_, true);
    }
    ~TestServerProcess() {
        stop();
        close(out_);  // after the program's last line, which it writes when it stops
    }
    TestServerProcess(const TestServerProcess&) = delete;
    TestServerProcess& operator=(const TestServerProcess&) = delete;

    bool ready() const { return ready_; }
    // Stops the program and reads what it printed as it stopped (a value printed again
    // replaces the first); false when it did not end normally.
    bool stop() {
        if (pid_ <= 0) {
            return false;
        }
        kill(pid_, SIGTERM);
        read_lines(out_, false);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    std::string value(const std::string& name) const {
        const auto found = values_.find(name);
        return found == values_.end() ? std::string() : found->second;
    }

private:
    // The lines up to "ready" (until_ready), or up to the end of the output.
    void read_lines(int fd, bool until_ready) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!(until_ready && ready_) && std::chrono::steady_clock::now() < deadline) {
            pollfd item{fd, POLLIN, 0};
            if (poll(&item, 1, 100) <= 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got <= 0) {
                return;  // the program ended
            }
            pending_.append(buffer, static_cast<size_t>(got));
            for (size_t end;
                 !(until_ready && ready_) && (end = pending_.find('\n')) != std::string::npos;) {
                const std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                const size_t space = line.find(' ');
                if (line == "ready") {
                    ready_ = true;
                } else if (space != std::string::npos) {
                    values_[line.substr(0, space)] = line.substr(space + 1);
                }
            }
        }
    }

    pid_t pid_ = -1;
    int out_ = -1;
    bool ready_ = false;
    std::string pending_;  // read, not yet a whole line
    std::map<std::string, std::string> values_;
};

}  // namespace Norvane::Quessel::test_support
