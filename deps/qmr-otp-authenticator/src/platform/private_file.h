#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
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

// Why users other than the process's own and root may remove or rename the files in the folder
// `directory` ("" is the working directory), as a warning says it: "others may write to it (mode
// 0777), and it has no sticky bit" ("its group may ..."), or "it belongs to another user (user id
// 1000)", whom no sticky bit stops. Empty when only the process's user and root may: a folder of
// the user's own or root's that its group and others may not write, or that has the sticky bit
// (as /tmp, mode 1777, has), which keeps them from the files of others. Empty too when it is not a
// folder that can be looked at (what check_settings refuses).
inline std::string folder_open_to_others(const std::string& directory) {
    struct stat st {};
    if (stat(directory.empty() ? "." : directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return std::string();
    }
    if (st.st_uid != geteuid() && st.st_uid != 0) {
        return "it belongs to another user (user id " + std::to_string(st.st_uid) + ")";
    }
    const bool others = (st.st_mode & S_IWOTH) != 0;
    if ((others || (st.st_mode & S_IWGRP) != 0) && (st.st_mode & S_ISVTX) == 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string(others ? "others" : "its group") + " may write to it (mode " + mode +
               "), and it has no sticky bit";
    }
    return std::string();
}

}  // namespace otp_platform
}  // namespace Quessel
}  // namespace Norvane
