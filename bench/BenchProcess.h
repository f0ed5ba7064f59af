#pragma once

// What the benchmarks read of their own process and report of a failed call: one place, so that
// every program measures resident memory and threads the same way.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "Error.h"

namespace bench {

// A field of /proc/self/status ("VmRSS", "VmHWM" in kB, "Threads"), -1 when it is not there.
inline long status_field(const std::string& name) {
    std::ifstream status("/proc/self/status");
    const std::string key = name + ":";
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, key.size(), key) == 0) {
            return std::strtol(line.c_str() + key.size(), nullptr, 10);
        }
    }
    return -1;
}

// Resident memory in MB (0 when it cannot be read).
inline double resident_mb() {
    const long kb = status_field("VmRSS");
    return kb < 0 ? 0 : static_cast<double>(kb) / 1024.0;
}

// True on success; otherwise the call and its error go to the standard error stream.
inline bool check(const char* what, const Norvane::Quessel::Error& error) {
    if (error != Norvane::Quessel::Error::NoError) {
        std::fprintf(stderr, "%s: %d %s\n", what, static_cast<int>(error.code()),
                     error.description().c_str());
        return false;
    }
    return true;
}

}  // namespace bench
