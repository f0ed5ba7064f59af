/*
 * Offers per-type markers and a matching test as templates that are declared without bodies, so
 * callers link to instantiations for the six listed types; another type compiles but finds no
 * definition here.
 */
#pragma once

#include <string>

#include "md/MD_Export.h"

namespace MD {

// Not-available markers that applications compare field values with.
template <typename T>
MD_API const T& GetNA();
// T is deduced from the argument, whereas GetNA needs it spelled out: IsNA(5) selects int, and a
// char selects char, which is not listed below.
template <typename T>
MD_API bool IsNA(const T& value);

extern template MD_API const short& GetNA<short>();
extern template MD_API const int& GetNA<int>();
extern template MD_API const long long& GetNA<long long>();
extern template MD_API const float& GetNA<float>();
extern template MD_API const double& GetNA<double>();
extern template MD_API const std::string& GetNA<std::string>();
extern template MD_API bool IsNA<short>(const short&);
extern template MD_API bool IsNA<int>(const int&);
extern template MD_API bool IsNA<long long>(const long long&);
extern template MD_API bool IsNA<float>(const float&);
extern template MD_API bool IsNA<double>(const double&);
extern template MD_API bool IsNA<std::string>(const std::string&);

}  // namespace MD
