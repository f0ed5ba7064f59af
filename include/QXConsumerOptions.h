#pragma once

#include <ostream>
#include <string>

#include "nvqqx_Export.h"

namespace Norvane {
namespace Quessel {

struct SocketSettings;

// How a consumer is built: the number of data workers, compression of market data, the
// high-water mark and ZeroMQ heartbeat settings of the data channels, and the mode (live, or
// replay from a replay host). Every number and flag is optional: one that was never set reads
// as unset, and its user applies its own default. Setters return the object, so that calls can
// be chained; they store any value, and the consumer's constructor refuses one outside the
// range given at its setter: it throws std::invalid_argument ("QXConsumerOptions::
// set_high_watermark(-5) is out of range: 0 (no limit) to 2147483647 messages"), before any
// thread starts.
class NVQQX_API QXConsumerOptions {
public:
    enum Mode : int { LIVE = 0, REPLAY = 1 };

    // Nothing set except the heartbeat interval (5000 ms) and time-out (15000 ms); mode LIVE,
    // no replay host.
    QXConsumerOptions();
    QXConsumerOptions(const QXConsumerOptions& other);
    QXConsumerOptions& operator=(const QXConsumerOptions& other);
    ~QXConsumerOptions();

    // Threads that decode market data (default 1): at most 128; 0 or less gives one.
    QXConsumerOptions& set_worker_count(int count);
    QXConsumerOptions& set_enable_compression(bool enable);
    // The high-water mark, in messages, bounds every queue between the server's data sockets
    // and a data callback: the data sockets' own queues, each worker's input and output, the
    // queues of the recovery and out-of-band snapshot channels, and each callback's queue.
    // Memory then stays bounded whatever the application's pace: what a full queue cannot take
    // is dropped and counted, with a WARN line when a run of drops starts ("... is full:
    // dropping messages for it") and one with the count when the queue takes messages again
    // ("... takes messages again after N were dropped"). Live data held back while a
    // subscription waits for its snapshot has a bound of its own
    // (QXConsumer::max_snapshot_queue_size). 0, or unset (the default), means no limit:
    // nothing is dropped inside the library, and memory follows the application's pace, growing
    // for as long as the data arrives faster than the application dispatches it. 0 to
    // 2147483647. Either way, when the library itself falls behind the feed (its threads cannot
    // keep up with the rate), the data waits in the connections to the server, whose publisher
    // then drops updates that the library never sees, counts or logs: see the README, "The
    // high-water mark, and a library that falls behind the feed", for what to watch. The mark
    // bounds market data only: the subscription messages the library sends up its data sockets
    // are never dropped, so whatever the mark (1 included) every subscription the server grants
    // comes through its data port.
    QXConsumerOptions& set_high_watermark(int messages);
    // ZeroMQ's heartbeats on the connections to the servers (default: every 5000 ms, a
    // connection closed after 15000 ms without traffic): interval and time-out 0 (none) to
    // 2147483647 ms; the time-to-live, the time-out the server is asked to apply, 0 (none) to
    // 6553599 ms.
    QXConsumerOptions& set_data_channel_heartbeat_interval(int ms);
    QXConsumerOptions& set_data_channel_heartbeat_timeout(int ms);
    QXConsumerOptions& set_data_channel_heartbeat_ttl(int ms);
    // The host is kept only with mode REPLAY; otherwise the stored host stays as it was.
    QXConsumerOptions& set_mode(Mode mode, std::string replay_host = std::string());

    // Each: false (out untouched) when unset, else true with the value.
    bool get_worker_count(int& count) const;
    bool get_enable_compression(bool& enable) const;
    bool get_high_watermark(int& messages) const;
    bool get_data_channel_heartbeat_interval(int& ms) const;
    bool get_data_channel_heartbeat_timeout(int& ms) const;
    bool get_data_channel_heartbeat_ttl(int& ms) const;
    // Always true.
    bool get_mode(Mode& mode) const;
    // False (out untouched) when no host is stored.
    bool get_replay_host(std::string& host) const;

    // Used inside the library: the four socket options as the channels apply them.
    SocketSettings get_socket_settings() const;

    // Six lines: worker count, compression, high watermark and the three heartbeat values, each
    // "<Not set>" when unset; a line end after each but the last.
    NVQQX_API friend std::ostream& operator<<(std::ostream& out, const QXConsumerOptions& options);

private:
    struct Impl;
    Impl* impl_;
};

}  // namespace Quessel
}  // namespace Norvane
