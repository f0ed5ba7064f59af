#include "testservers/FullFileSystem.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace Norvane {
namespace Quessel {
namespace TestServers {

FullFileSystem::FullFileSystem(const std::string& folder) : folder_(folder) {
    // The namespace is the calling thread's alone; nothing mounted in it is passed on to the one
    // it came from.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return;
    }
    mounted_ =
        mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") == 0;
}

FullFileSystem::~FullFileSystem() {
    if (mounted_) {
        umount2(folder_.c_str(), MNT_DETACH);
    }
}

bool FullFileSystem::fill() {
    if (!mounted_) {
        return false;
    }
    const std::string path = folder_ + "/.fill";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    const std::string block(4096, 'f');
    bool full = false;
    for (int i = 0; i < 1024 && !full; ++i) {
        const ssize_t n = write(fd, block.data(), block.size());
        full = n < 0 ? errno == ENOSPC : n < static_cast<ssize_t>(block.size());
        if (n < 0 && errno == EINTR) {
            full = false;
        }
    }
    // What a partly written block left: the last bytes go one at a time.
    while (full && write(fd, "f", 1) == 1) {
    }
    close(fd);
    return full;
}

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
