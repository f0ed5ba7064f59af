/*
 * Holds the name of an environment variable and a default path as two strings. A null C string is
 * stored as an empty string, and default_path() returns the object so that calls can be chained.
 */
#include "md/FileSearchParameter.h"

#include <utility>

namespace MD {

namespace {
std::string fromLiteral(const char* text) {
    // Constructing a std::string from a null pointer is undefined, so null is caught here.
    return text != nullptr ? text : std::string();
}
}  // namespace

FileSearchParameter::FileSearchParameter(const literal_t& literal)
    : m_envVar(fromLiteral(literal.env_var)), m_defaultPath(fromLiteral(literal.default_path)) {}

FileSearchParameter::FileSearchParameter(const std::string& env_var) : m_envVar(env_var) {}

FileSearchParameter::FileSearchParameter(const char* env_var) : m_envVar(fromLiteral(env_var)) {}

FileSearchParameter::FileSearchParameter(const FileSearchParameter& other) = default;

FileSearchParameter::FileSearchParameter(FileSearchParameter&& other) noexcept
    : m_envVar(std::move(other.m_envVar)), m_defaultPath(std::move(other.m_defaultPath)) {
    // The standard leaves a moved-from string with unspecified contents; clearing makes the source
    // reliably empty.
    other.m_envVar.clear();
    other.m_defaultPath.clear();
}

FileSearchParameter& FileSearchParameter::operator=(const FileSearchParameter& other) = default;

FileSearchParameter& FileSearchParameter::operator=(FileSearchParameter&& other) noexcept {
    // Without this test a self-move would reach the clears below and wipe the object's own
    // strings.
    if (this != &other) {
        m_envVar = std::move(other.m_envVar);
        m_defaultPath = std::move(other.m_defaultPath);
        other.m_envVar.clear();
        other.m_defaultPath.clear();
    }
    return *this;
}

FileSearchParameter::~FileSearchParameter() = default;

FileSearchParameter& FileSearchParameter::default_path(const std::string& path) {
    m_defaultPath = path;
    return *this;
}

}  // namespace MD
