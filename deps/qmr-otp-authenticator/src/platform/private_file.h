#pragma once

#include <string>

#include "zarn/zarn_file.h"

namespace Norvane {
namespace Quessel {
namespace otp_platform {

// Replaces the file at `path` with `contents` as zarn::sys_replace_file does, the new file
// readable and writable by the owner only. What stands there and is not a regular file of the
// process's own (another user's, one others may write, a symlink, a FIFO, a device or a folder:
// zarn::sys_check_own_file) is left as it is and its error returned.
inline int replace_private_file(const std::string& path, const std::string& contents) {
    const int refusal = zarn::sys_check_own_file(path);
    return refusal != 0 ? refusal : zarn::sys_replace_file(path, contents, 0600);
}

}  // namespace otp_platform
}  // namespace Quessel
}  // namespace Norvane
