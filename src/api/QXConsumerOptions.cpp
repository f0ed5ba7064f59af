/*
 * Holds a consumer's settings behind a pointer that each options object owns alone. Setters record
 * a value together with the fact that it was set, and getters report that fact, so an unset option
 * stays distinct from one set to 0. The same pairs are turned into SocketSettings for the sockets
 * and into text for the log.
 */
#include "QXConsumerOptions.h"

#include <utility>

#include "channels/SocketSettings.h"

namespace Norvane {
namespace Quessel {

namespace {

// Stays an aggregate so that setters can assign {true, value}; with default member initializers
// this needs C++14 or later.
struct Optional {
    bool set = false;
    int value = 0;
};

// Leaves out untouched when the option is unset, so a caller can preload its own default and
// ignore the result.
bool read(const Optional& option, int& out) {
    if (option.set) {
        out = option.value;
    }
    return option.set;
}

void print(std::ostream& out, const Optional& option) {
    if (option.set) {
        out << option.value;
    } else {
        out << "<Not set>";
    }
}

SocketSettings::Setting setting(const Optional& option) {
    SocketSettings::Setting result;
    result.set = option.set;
    result.value = option.value;
    return result;
}

}  // namespace

struct QXConsumerOptions::Impl {
    Optional worker_count;
    bool compression_set = false;
    bool compression = false;
    Optional high_watermark;
    // These two start as set: without any setter call their getters return true, with 5000 ms and
    // 15000 ms. The TTL starts unset.
    Optional heartbeat_interval{true, 5000};
    Optional heartbeat_timeout{true, 15000};
    Optional heartbeat_ttl;
    Mode mode = LIVE;
    std::string replay_host;
};

QXConsumerOptions::QXConsumerOptions() : impl_(new Impl) {}

QXConsumerOptions::QXConsumerOptions(const QXConsumerOptions& other)
    : impl_(new Impl(*other.impl_)) {}

QXConsumerOptions& QXConsumerOptions::operator=(const QXConsumerOptions& other) {
    if (this != &other) {
        // The copy is made before the old state is deleted, so if the allocation throws, this
        // object keeps its settings.
        Impl* copy = new Impl(*other.impl_);
        delete impl_;
        impl_ = copy;
    }
    return *this;
}

QXConsumerOptions::~QXConsumerOptions() {
    delete impl_;
}

// Setters accept any int; limits are applied by OptionRanges::check, which reads the values back
// through the getters. Returning *this allows chained calls.
QXConsumerOptions& QXConsumerOptions::set_worker_count(int count) {
    impl_->worker_count = {true, count};
    return *this;
}

QXConsumerOptions& QXConsumerOptions::set_enable_compression(bool enable) {
    impl_->compression_set = true;
    impl_->compression = enable;
    return *this;
}

QXConsumerOptions& QXConsumerOptions::set_high_watermark(int messages) {
    impl_->high_watermark = {true, messages};
    return *this;
}

QXConsumerOptions& QXConsumerOptions::set_data_channel_heartbeat_interval(int ms) {
    impl_->heartbeat_interval = {true, ms};
    return *this;
}

QXConsumerOptions& QXConsumerOptions::set_data_channel_heartbeat_timeout(int ms) {
    impl_->heartbeat_timeout = {true, ms};
    return *this;
}

QXConsumerOptions& QXConsumerOptions::set_data_channel_heartbeat_ttl(int ms) {
    impl_->heartbeat_ttl = {true, ms};
    return *this;
}

QXConsumerOptions& QXConsumerOptions::set_mode(Mode mode, std::string replay_host) {
    impl_->mode = mode;
    // For other modes the host argument is ignored and an earlier one is kept: REPLAY with "a",
    // then LIVE with "b", leaves "a" stored.
    if (mode == REPLAY) {
        impl_->replay_host = std::move(replay_host);
    }
    return *this;
}

bool QXConsumerOptions::get_worker_count(int& count) const {
    return read(impl_->worker_count, count);
}

bool QXConsumerOptions::get_enable_compression(bool& enable) const {
    if (impl_->compression_set) {
        enable = impl_->compression;
    }
    return impl_->compression_set;
}

bool QXConsumerOptions::get_high_watermark(int& messages) const {
    return read(impl_->high_watermark, messages);
}

bool QXConsumerOptions::get_data_channel_heartbeat_interval(int& ms) const {
    return read(impl_->heartbeat_interval, ms);
}

bool QXConsumerOptions::get_data_channel_heartbeat_timeout(int& ms) const {
    return read(impl_->heartbeat_timeout, ms);
}

bool QXConsumerOptions::get_data_channel_heartbeat_ttl(int& ms) const {
    return read(impl_->heartbeat_ttl, ms);
}

// Returns true even if set_mode was never called, since the mode starts as LIVE.
bool QXConsumerOptions::get_mode(Mode& mode) const {
    mode = impl_->mode;
    return true;
}

// An empty host counts as unset: the result is false and host is not written. The current mode
// plays no part.
bool QXConsumerOptions::get_replay_host(std::string& host) const {
    if (impl_->replay_host.empty()) {
        return false;
    }
    host = impl_->replay_host;
    return true;
}

// Carries over only the watermark and the heartbeat options, each with its set flag, so unset ones
// remain recognisable to the receiver.
SocketSettings QXConsumerOptions::get_socket_settings() const {
    SocketSettings settings;
    settings.high_watermark = setting(impl_->high_watermark);
    settings.heartbeat_interval = setting(impl_->heartbeat_interval);
    settings.heartbeat_timeout = setting(impl_->heartbeat_timeout);
    settings.heartbeat_ttl = setting(impl_->heartbeat_ttl);
    return settings;
}

// Writes one option per line with no newline after the last, leaving the caller to end the text.
// Mode and replay host are not printed.
std::ostream& operator<<(std::ostream& out, const QXConsumerOptions& options) {
    const QXConsumerOptions::Impl& o = *options.impl_;
    out << "Worker Count: ";
    print(out, o.worker_count);
    out << std::endl << "Enable Compression: ";
    if (o.compression_set) {
        out << (o.compression ? "true" : "false");
    } else {
        out << "<Not set>";
    }
    out << std::endl << "High Watermark: ";
    print(out, o.high_watermark);
    out << std::endl << "Data Channel Heartbeat Interval: ";
    print(out, o.heartbeat_interval);
    out << std::endl << "Data Channel Heartbeat Timeout: ";
    print(out, o.heartbeat_timeout);
    out << std::endl << "Data Channel Heartbeat TTL: ";
    print(out, o.heartbeat_ttl);
    return out;
}

}  // namespace Quessel
}  // namespace Norvane
