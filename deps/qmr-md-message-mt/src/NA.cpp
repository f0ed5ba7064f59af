#include "md/NA.h"

#include <cfloat>
#include <climits>
#include <cmath>

namespace MD {

namespace {

template <typename T>
struct Marker;

template <>
struct Marker<short> {
    static const short& value() {
        static const short v = SHRT_MIN;
        return v;
    }
};

template <>
struct Marker<int> {
    static const int& value() {
        static const int v = INT_MIN;
        return v;
    }
};

template <>
struct Marker<long long> {
    static const long long& value() {
        static const long long v = LLONG_MIN;
        return v;
    }
};

template <>
struct Marker<float> {
    static const float& value() {
        static const float v = -1e22f;
        return v;
    }
};

template <>
struct Marker<double> {
    static const double& value() {
        static const double v = -1e22;
        return v;
    }
};

template <>
struct Marker<std::string> {
    static const std::string& value() {
        // Made on first use, once, and never destroyed: the threads of a consumer still alive at
        // the exit may read it while the exit destroys static objects.
        static const std::string* const v = new std::string("@NA");
        return *v;
    }
};

// Integers and strings are NA only when equal to the marker; floating values within the
// type's epsilon of it (an absolute tolerance, so in practice only the marker itself).
template <typename T>
bool matches(const T& value) {
    return value == Marker<T>::value();
}

template <>
bool matches<float>(const float& value) {
    return std::fabs(value - Marker<float>::value()) <= FLT_EPSILON;
}

template <>
bool matches<double>(const double& value) {
    return std::fabs(value - Marker<double>::value()) <= DBL_EPSILON;
}

}  // namespace

template <typename T>
const T& GetNA() {
    return Marker<T>::value();
}

template <typename T>
bool IsNA(const T& value) {
    return matches(value);
}

template MD_API const short& GetNA<short>();
template MD_API const int& GetNA<int>();
template MD_API const long long& GetNA<long long>();
template MD_API const float& GetNA<float>();
template MD_API const double& GetNA<double>();
template MD_API const std::string& GetNA<std::string>();
template MD_API bool IsNA<short>(const short&);
template MD_API bool IsNA<int>(const int&);
template MD_API bool IsNA<long long>(const long long&);
template MD_API bool IsNA<float>(const float&);
template MD_API bool IsNA<double>(const double&);
template MD_API bool IsNA<std::string>(const std::string&);

}  // namespace MD
