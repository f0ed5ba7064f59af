#pragma once

#include <cstdint>
#include <vector>

#include "zarn/zarn_networking.h"

namespace Norvane::Quessel::data_path_bench {

// Header times handed from one thread to the next over a wake-up pair, eight bytes each: the
// reader sleeps in poll(2) until one is written, as the library's notification queues' readers do.
class WakePair {
public:
    WakePair();
    ~WakePair();
    WakePair(const WakePair&) = delete;
    WakePair& operator=(const WakePair&) = delete;

    void hand_on(uint64_t time);

    zarn::sys_socket_t read_end() const { return read_end_; }

    // Waits up to 100 ms; `times` gets what was handed on, whole times only.
    void wait_take(std::vector<uint64_t>& times);

    // Appends to `times` what was handed on, without waiting.
    void take(std::vector<uint64_t>& times);

private:
    zarn::sys_socket_t write_end_ = zarn::SYS_INVALID_SOCKET;
    zarn::sys_socket_t read_end_ = zarn::SYS_INVALID_SOCKET;
    char buffer_[512] = {};
    unsigned held_ = 0;
};

}  // namespace Norvane::Quessel::data_path_bench
