#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstddef>

namespace Norvane {
namespace Quessel {
namespace TestServers {

// While it lives, no file of this process can grow beyond the given size (a write past it
// fails with EFBIG instead of raising SIGXFSZ). Unlike permission bits, the limit binds root
// too, so tests use it to make a file unwritable.
class FileSizeLimit {
public:
    explicit FileSizeLimit(size_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    // Whether the limit and the signal disposition were set.
    bool active() const { return active_; }

private:
    rlimit previous_limit_{};
    struct sigaction previous_action_ {};
    bool active_;
};

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
