#pragma once

#include <string>

#include "zarn/zarn_file.h"

namespace Norvane {
namespace Quessel {
namespace otp_platform {

// Replaces the file at `path` with `contents` as zarn::sys_replace_file does, the new file
// readable and writable by the owner only.
inline int replace_private_file(const std::string& path, const std::string& contents) {
    return zarn::sys_replace_file(path, contents, 0600);
}

}  // namespace otp_platform
}  // namespace Quessel
}  // namespace Norvane
