#pragma once

#include <string>

namespace zarn {
namespace platform {

// sys_replace_file for a writer whose process id is `writer_id`, which names its temporary:
// sys_replace_file passes the process's own. Processes in other pid namespaces that share the
// folder (containers) are seen under ids that mean nothing here, or that name another process;
// this is how a test makes such a writer without a namespace of its own.
int replace_file_as(const std::string& path, const std::string& contents, unsigned mode,
                    long writer_id);

}  // namespace platform
}  // namespace zarn
