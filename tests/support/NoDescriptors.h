#pragma once

// Runs code with no file descriptor left to open, for the tests of what fails for want of one.

#include <sys/resource.h>

#include <functional>

// The sanitizer runtimes open files of their own (the module map for a dynamic type check) and
// report a failure when no descriptor is left: tests that take the descriptors away run in the
// ordinary build only.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NVQQX_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define NVQQX_TEST_SANITIZED 1
#endif

namespace Norvane::Quessel::test_support {

// Runs body with the process's limit of open descriptors at 0, and puts the limit back
// afterwards, also when body throws. False when the limit could not be changed or put back.
inline bool without_descriptors(const std::function<void()>& body) {
    rlimit saved{};
    if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) {
        return false;
    }
    rlimit none = saved;
    none.rlim_cur = 0;
    if (::setrlimit(RLIMIT_NOFILE, &none) != 0) {
        return false;
    }
    try {
        body();
    } catch (...) {
        ::setrlimit(RLIMIT_NOFILE, &saved);
        throw;
    }
    return ::setrlimit(RLIMIT_NOFILE, &saved) == 0;
}

}  // namespace Norvane::Quessel::test_support
