#include "WakePair.h"

#include <cstring>

#include "Fail.h"

namespace Norvane::Quessel::data_path_bench {

WakePair::WakePair() {
    if (zarn::sys_tcp_pipe_open(&write_end_, &read_end_, false) != 0) {
        fail("raw relay: no wake-up pair");
    }
}

WakePair::~WakePair() {
    zarn::sys_close(write_end_);
    zarn::sys_close(read_end_);
}

void WakePair::hand_on(uint64_t time) {
    int sent = 0;
    if (zarn::sys_send(write_end_, reinterpret_cast<const char*>(&time), sizeof time, &sent) != 0 ||
        sent != static_cast<int>(sizeof time)) {
        fail("raw relay: a time was not handed on");
    }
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
