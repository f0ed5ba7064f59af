#pragma once

#include <string>

namespace Norvane {
namespace Quessel {
namespace TestServers {

// While it lives, `folder` (which must exist; what it holds is hidden meanwhile) is a small file
// system of its own, which fill() leaves without room: a write there then fails with ENOSPC, as on
// a full disk, for root too. It is mounted in a mount namespace of the calling thread's own, so
// that no other thread or process sees it, and none is left behind when the process ends early.
// Making one needs root (the right to make mount namespaces): active() says whether it is there.
class FullFileSystem {
public:
    explicit FullFileSystem(const std::string& folder);
    ~FullFileSystem();
    FullFileSystem(const FullFileSystem&) = delete;
    FullFileSystem& operator=(const FullFileSystem&) = delete;

    bool active() const { return mounted_; }
    // Takes up the room that is left: true when a write in the folder now fails for want of it.
    bool fill();

private:
    std::string folder_;
    bool mounted_ = false;
};

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
