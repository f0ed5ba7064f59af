#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace Norvane::Quessel::data_path_bench {

// Ends the benchmark with a line on the standard error stream and exit status 1. What the
// program printed before goes out first, so that the line never lands inside a row of its tables
// when the output is a pipe.
[[noreturn]] inline void fail(const char* format, ...) {
    std::fflush(stdout);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fputc('\n', stderr);
    std::exit(1);
}

}  // namespace Norvane::Quessel::data_path_bench
