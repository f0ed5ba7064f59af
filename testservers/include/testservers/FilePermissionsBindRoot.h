#pragma once

#include <cstdint>

namespace Norvane {
namespace Quessel {
namespace TestServers {

// While it lives, the calling thread is held to the permission bits of files and folders even
// when it runs as root: it does without the capabilities that let root past them (reading,
// writing and searching whatever the bits say), so that a file of mode 0200 cannot be read and a
// folder of mode 0500 not written to, as for any other user. Other threads keep theirs, and the
// capabilities come back when it goes. Without root it changes nothing, as the bits bind already.
class FilePermissionsBindRoot {
public:
    FilePermissionsBindRoot();
    ~FilePermissionsBindRoot();
    FilePermissionsBindRoot(const FilePermissionsBindRoot&) = delete;
    FilePermissionsBindRoot& operator=(const FilePermissionsBindRoot&) = delete;

    // Whether the bits bind the calling thread now.
    bool active() const { return active_; }

private:
    uint32_t previous_effective_[2] = {0, 0};
    bool dropped_ = false;
    bool active_ = false;
};

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
