#include "testservers/FilePermissionsBindRoot.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace Norvane {
namespace Quessel {
namespace TestServers {

namespace {

// The calling thread's capabilities (the system call acts on the thread, not the process).
bool get_capabilities(__user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capget, &header, data) == 0;
}

bool set_capabilities(__user_cap_data_struct (&data)[2]) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(SYS_capset, &header, data) == 0;
}

// Both overrides are below 32: they live in the first word.
constexpr uint32_t kOverrides = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);

}  // namespace

FilePermissionsBindRoot::FilePermissionsBindRoot() {
    if (geteuid() != 0) {
        active_ = true;
        return;
    }
    __user_cap_data_struct data[2] = {};
    if (!get_capabilities(data)) {
        return;
    }
    previous_effective_[0] = data[0].effective;
    previous_effective_[1] = data[1].effective;
    data[0].effective &= ~kOverrides;
    dropped_ = set_capabilities(data);
    active_ = dropped_;
}

FilePermissionsBindRoot::~FilePermissionsBindRoot() {
    if (!dropped_) {
        return;
    }
    __user_cap_data_struct data[2] = {};
    if (get_capabilities(data)) {
        data[0].effective = previous_effective_[0];
        data[1].effective = previous_effective_[1];
        set_capabilities(data);
    }
}

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
