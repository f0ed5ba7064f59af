#pragma once

#include <string>

#include "md/MD_Export.h"

namespace MD {

// Where file_search looks: the name of an environment variable whose value, when set,
// is the directory list, and the ':'-separated list used when it is not set.
class MD_API FileSearchParameter {
public:
    // The constant form, from which parameter objects are built.
    struct literal_t {
        const char* env_var;
        const char* default_path;
    };

    FileSearchParameter(const literal_t& literal);
    FileSearchParameter(const std::string& env_var);
    FileSearchParameter(const char* env_var);
    FileSearchParameter(const FileSearchParameter& other);
    FileSearchParameter(FileSearchParameter&& other) noexcept;
    FileSearchParameter& operator=(const FileSearchParameter& other);
    FileSearchParameter& operator=(FileSearchParameter&& other) noexcept;
    ~FileSearchParameter();

    // Replaces the default list.
    FileSearchParameter& default_path(const std::string& path);

    const std::string& env_var() const { return m_envVar; }
    const std::string& default_path() const { return m_defaultPath; }

private:
    std::string m_envVar;
    std::string m_defaultPath;
};

}  // namespace MD
