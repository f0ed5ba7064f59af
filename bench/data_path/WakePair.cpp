/*
 * Passes eight-byte times between threads as a byte stream over a socket pair. hand_on sends one
 * time, waiting for room when the pair is full; take cuts what has arrived into whole times and
 * keeps an incomplete one for its next call; wait_take polls first, then calls take.
 */
#include "WakePair.h"

#include <chrono>
#include <cstring>

#include "Fail.h"
#include "zarn/zarn_socket_errors.h"

namespace Norvane::Quessel::data_path_bench {

WakePair::WakePair(int room_wait_ms) : room_wait_ms_(room_wait_ms) {
    if (zarn::sys_tcp_pipe_open(&write_end_, &read_end_, false) != 0) {
        fail("raw relay: no wake-up pair");
    }
}

WakePair::~WakePair() {
    zarn::sys_close(write_end_);
    zarn::sys_close(read_end_);
}

bool WakePair::hand_on(uint64_t time) {
    const char* data = reinterpret_cast<const char*>(&time);
    unsigned left = sizeof time;
    // The clock is read only once the pair is full: a write that finds room costs what it did.
    bool waiting = false;
    std::chrono::steady_clock::time_point deadline;
    while (left > 0) {
        int sent = 0;
        const int rc = zarn::sys_send(write_end_, data, left, &sent);
        if (rc == 0) {
            data += sent;
            left -= static_cast<unsigned>(sent);
            continue;
        }
        if (rc != zarn::kErrWouldBlock) {
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!waiting) {
            waiting = true;
            // Set once per call, at the first full pair, so partial writes do not extend the wait.
            deadline = now + std::chrono::milliseconds(room_wait_ms_);
        }
        // Rounded up: 0.4 ms left polls for 1 ms, where rounding down would give 0 and end the
        // wait early.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        if (wait <= 0) {
            return false;
        }
        int revents = 0;
        // The result is not looked at: the next send shows whether there is room.
        zarn::sys_poll1_complete(write_end_, zarn::SYS_POLL_WRITE, &revents,
                                 static_cast<int>(wait));
    }
    return true;
}

void WakePair::wait_take(std::vector<uint64_t>& times) {
    times.clear();
    int revents = 0;
    if (zarn::sys_poll1(read_end_, zarn::SYS_POLL_READ, &revents, 100) == 0 && revents != 0) {
        take(times);
    }
}

void WakePair::take(std::vector<uint64_t>& times) {
    int received = 0;
    if (zarn::sys_recv(read_end_, buffer_ + held_, sizeof buffer_ - held_, &received) != 0) {
        return;
    }
    held_ += static_cast<unsigned>(received);
    // With 3 bytes held and 17 received, held_ is 20: two whole times go out and the last 4 bytes
    // move to the front, to be completed by the next read.
    const unsigned whole = held_ / sizeof(uint64_t);
    for (unsigned i = 0; i < whole; ++i) {
        uint64_t time = 0;
        std::memcpy(&time, buffer_ + i * sizeof time, sizeof time);
        times.push_back(time);
    }
    held_ -= whole * static_cast<unsigned>(sizeof(uint64_t));
    std::memmove(buffer_, buffer_ + whole * sizeof(uint64_t), held_);
}

}  // namespace Norvane::Quessel::data_path_bench
