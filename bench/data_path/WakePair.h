#pragma once

#include <cstdint>
#include <vector>

#include "zarn/zarn_networking.h"

namespace Norvane::Quessel::data_path_bench {

// Header times handed from one thread to the next over a wake-up pair, eight bytes each: the
// reader sleeps in poll(2) until one is written, as the library's notification queues' readers do.
class WakePair {
public:
    // `room_wait_ms`: how long hand_on waits at most for the reader to make room.
    explicit WakePair(int room_wait_ms = 5000);
    ~WakePair();
    WakePair(const WakePair&) = delete;
    WakePair& operator=(const WakePair&) = delete;

    // Writes `time` for the reader. A pair holds only a few hundred eight-byte writes (each takes
    // a kernel buffer of its own): when the reader is that far behind, as a thread the machine
    // does not schedule for a while is, the writer waits for room, as a blocking relay would, so
    // that no time is lost and none is held back longer than the reader's delay. False only when
    // the reader made no room for `room_wait_ms` or the pair failed: the time is not handed on.
    bool hand_on(uint64_t time);

    zarn::sys_socket_t read_end() const { return read_end_; }

    // Waits up to 100 ms; `times` gets what was handed on, whole times only.
    void wait_take(std::vector<uint64_t>& times);

    // Appends to `times` what was handed on, without waiting.
    void take(std::vector<uint64_t>& times);

private:
    int room_wait_ms_;
    zarn::sys_socket_t write_end_ = zarn::SYS_INVALID_SOCKET;
    zarn::sys_socket_t read_end_ = zarn::SYS_INVALID_SOCKET;
    char buffer_[512] = {};
    unsigned held_ = 0;
};

}  // namespace Norvane::Quessel::data_path_bench
