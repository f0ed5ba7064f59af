#pragma once

// A fresh directory as the process's working directory while the object lives: the tests that
// read and write files relative to it (counter and session files, the endpoint override file,
// etc/) each get their own. Afterwards the previous directory is back and the fresh one is
// removed with everything in it.

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace Norvane::Quessel {

class ScopedWorkingDirectory {
public:
    // Under /tmp, named after `prefix`. Throws std::runtime_error when it cannot be made or
    // entered.
    explicit ScopedWorkingDirectory(const std::string& prefix) {
        std::string pattern = "/tmp/" + prefix + "XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) {
            throw std::runtime_error("cannot make a directory like " + pattern);
        }
        path_ = pattern;
        char previous[4096];
        if (getcwd(previous, sizeof previous) == nullptr || chdir(path_.c_str()) != 0) {
            remove();
            throw std::runtime_error("cannot enter " + path_);
        }
        previous_ = previous;
    }
    ~ScopedWorkingDirectory() {
        if (chdir(previous_.c_str()) != 0) {
            return;  // the directory stays rather than being removed from under the process
        }
        remove();
    }
    ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
    ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

    const std::string& path() const { return path_; }

private:
    void remove() const {
        const std::string command = "rm -rf '" + path_ + "'";
        if (std::system(command.c_str()) != 0) {
            // A directory left in /tmp harms no later test: each makes its own.
        }
    }

    std::string path_;
    std::string previous_;
};

}  // namespace Norvane::Quessel
