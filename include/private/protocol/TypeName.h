#pragma once

#include <string>
#include <typeinfo>

namespace Norvane::Quessel {

// The readable (demangled) name of a type, for log lines; the raw name when demangling fails.
std::string type_name(const std::type_info& type);

}  // namespace Norvane::Quessel
