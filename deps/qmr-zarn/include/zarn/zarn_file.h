#pragma once

#include <string>

namespace zarn {

// Replaces the file at `path` with `contents`. The bytes go to a new file beside it, created
// with `mode` (less the process's umask) and never through a symlink, are flushed to disk, and
// the new file is then renamed over `path`: a reader sees the old file or the new one whole,
// and a symlink at `path` is itself replaced, its target untouched. Returns 0, or an error
// number of the operating system; on failure the new file is removed and `path` is as it was.
// An empty path is refused (EINVAL).
int sys_replace_file(const std::string& path, const std::string& contents, unsigned mode);

}  // namespace zarn
