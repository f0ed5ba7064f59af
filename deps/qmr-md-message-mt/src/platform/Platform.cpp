#include "platform/Platform.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace MD {
namespace platform {

bool pathExists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

std::string executableFolder() {
    // readlink does not say whether it cut the name: grow until the result fits.
    std::vector<char> buffer(256);
    std::string path;
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0)
            return std::string();
        if (static_cast<size_t>(n) < buffer.size()) {
            path.assign(buffer.data(), static_cast<size_t>(n));
            break;
        }
        if (buffer.size() >= (1u << 20))
            return std::string();
        buffer.resize(buffer.size() * 2);
    }
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    // The root keeps its slash, as in "/prog" -> "/".
    return path.substr(0, slash == 0 ? 1 : slash);
}

std::string programDataFolder() {
    const char* dirs = std::getenv("XDG_CONFIG_DIRS");
    if (dirs != nullptr) {
        const std::string list(dirs);
        size_t begin = 0;
        while (begin <= list.size()) {
            size_t end = list.find(':', begin);
            if (end == std::string::npos)
                end = list.size();
            // Relative entries are not valid in this variable and are passed over.
            if (end > begin && list[begin] == '/')
                return list.substr(begin, end - begin);
            begin = end + 1;
        }
    }
    return "/etc/xdg";
}

void releaseFreeHeap() {
    ::malloc_trim(0);
}

}  // namespace platform
}  // namespace MD
