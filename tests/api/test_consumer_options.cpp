// Consumer options: what is set and unset, the printed form, the mode and the replay host,
// copies, and the socket settings the channels receive.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "QXConsumerOptions.h"
#include "channels/SocketSettings.h"

namespace Norvane::Quessel {
namespace {

// These tests exercise QXConsumerOptions by itself, with no consumer or server running. Each one
// builds its own objects, changes them through the setters and reads them back through the
// getters, the stream operator or get_socket_settings(). The getters return whether the option is
// set and deliver the value through a reference, so the tests preload that variable to see whether
// it was written. Nothing is shared between tests, so they can run in any order.
std::string printed(const QXConsumerOptions& options) {
    std::ostringstream out;
    out << options;
    return out.str();
}

// Only the heartbeat interval and timeout start with a number. The comparison is exact, so it also
// fixes the order of the lines and the absence of a newline after the last one.
TEST(QXConsumerOptions, DefaultsPrintAndRead) {
    const QXConsumerOptions options;
    EXPECT_EQ(printed(options),
              "Worker Count: <Not set>\n"
              "Enable Compression: <Not set>\n"
              "High Watermark: <Not set>\n"
              "Data Channel Heartbeat Interval: 5000\n"
              "Data Channel Heartbeat Timeout: 15000\n"
              "Data Channel Heartbeat TTL: <Not set>");
    int value = -1;
    EXPECT_TRUE(options.get_data_channel_heartbeat_interval(value));
    EXPECT_EQ(value, 5000);
    EXPECT_TRUE(options.get_data_channel_heartbeat_timeout(value));
    EXPECT_EQ(value, 15000);
    // Put back to -1 because the variable now holds 15000; the single check after the three
    // getters then shows that none of them wrote to it.
    value = -1;
    EXPECT_FALSE(options.get_worker_count(value));
    EXPECT_FALSE(options.get_high_watermark(value));
    EXPECT_FALSE(options.get_data_channel_heartbeat_ttl(value));
    EXPECT_EQ(value, -1);
    bool compression = true;
    EXPECT_FALSE(options.get_enable_compression(compression));
    EXPECT_TRUE(compression);
    // Starts as the opposite of the expected mode, so the check passes only if the getter writes
    // LIVE. Unlike the host, the mode counts as set from the start.
    QXConsumerOptions::Mode mode = QXConsumerOptions::REPLAY;
    EXPECT_TRUE(options.get_mode(mode));
    EXPECT_EQ(mode, QXConsumerOptions::LIVE);
    std::string host = "untouched";
    EXPECT_FALSE(options.get_replay_host(host));
    EXPECT_EQ(host, "untouched");
}

// Each numeric option: its setter, its getter and the line it prints.
struct NumericOption {
    std::string name;
    // Holds a pointer to a member function; std::function passes its first argument as the object
    // to call it on.
    std::function<QXConsumerOptions&(QXConsumerOptions&, int)> set;
    std::function<bool(const QXConsumerOptions&, int&)> get;
    // Must match the printed text up to and including the space, since the value is appended
    // directly: "Worker Count: " and -3 give "Worker Count: -3".
    std::string label;
};

TEST(QXConsumerOptions, EveryNumberIsSetAndPrintedAsGiven) {
    const std::vector<NumericOption> options = {
        {"worker count", &QXConsumerOptions::set_worker_count, &QXConsumerOptions::get_worker_count,
         "Worker Count: "},
        {"high watermark", &QXConsumerOptions::set_high_watermark,
         &QXConsumerOptions::get_high_watermark, "High Watermark: "},
        {"interval", &QXConsumerOptions::set_data_channel_heartbeat_interval,
         &QXConsumerOptions::get_data_channel_heartbeat_interval,
         "Data Channel Heartbeat Interval: "},
        {"timeout", &QXConsumerOptions::set_data_channel_heartbeat_timeout,
         &QXConsumerOptions::get_data_channel_heartbeat_timeout,
         "Data Channel Heartbeat Timeout: "},
        {"ttl", &QXConsumerOptions::set_data_channel_heartbeat_ttl,
         &QXConsumerOptions::get_data_channel_heartbeat_ttl, "Data Channel Heartbeat TTL: "},
    };
    for (const NumericOption& option : options) {
        // Zero, a negative number and the largest 32-bit int must all come back unchanged, so the
        // setters may neither clamp nor reject.
        for (const int value : {0, -3, 2147483647}) {
            SCOPED_TRACE(option.name + " " + std::to_string(value));
            QXConsumerOptions o;
            QXConsumerOptions& same = option.set(o, value);
            EXPECT_EQ(&same, &o);
            // Differs from all three values tried, so a getter that returns true without writing
            // is caught.
            int read = 12345;
            EXPECT_TRUE(option.get(o, read));  // 0 is set, not the same as unset
            EXPECT_EQ(read, value);
            // For 0 the default cannot match by accident: "Interval: 0" does not occur in
            // "Interval: 5000".
            EXPECT_NE(printed(o).find(option.label + std::to_string(value)), std::string::npos);
        }
    }
}

TEST(QXConsumerOptions, ChainedSettersAndCompression) {
    QXConsumerOptions options;
    // false and 0 are deliberate settings here and must not be taken for unset.
    options.set_worker_count(4).set_enable_compression(false).set_high_watermark(0);
    bool compression = true;
    EXPECT_TRUE(options.get_enable_compression(compression));
    EXPECT_FALSE(compression);
    options.set_enable_compression(true);
    EXPECT_EQ(printed(options),
              "Worker Count: 4\n"
              "Enable Compression: true\n"
              "High Watermark: 0\n"
              "Data Channel Heartbeat Interval: 5000\n"
              "Data Channel Heartbeat Timeout: 15000\n"
              "Data Channel Heartbeat TTL: <Not set>");
}

TEST(QXConsumerOptions, ModeKeepsTheHostOnlyForReplay) {
    QXConsumerOptions options;
    std::string host;
    // On fresh options, a host given together with LIVE is dropped, so the getter still reports
    // none.
    options.set_mode(QXConsumerOptions::LIVE, "tcp://ignored:1");
    EXPECT_FALSE(options.get_replay_host(host));
    options.set_mode(QXConsumerOptions::REPLAY, "tcp://replay:5500");
    options.set_mode(QXConsumerOptions::LIVE, "tcp://other:1");  // keeps the earlier host
    QXConsumerOptions::Mode mode = QXConsumerOptions::REPLAY;
    EXPECT_TRUE(options.get_mode(mode));
    EXPECT_EQ(mode, QXConsumerOptions::LIVE);
    EXPECT_TRUE(options.get_replay_host(host));
    EXPECT_EQ(host, "tcp://replay:5500");
    EXPECT_EQ(printed(options), printed(QXConsumerOptions()));  // mode and host not printed
}

TEST(QXConsumerOptions, CopiesAreIndependent) {
    QXConsumerOptions original;
    original.set_worker_count(2).set_mode(QXConsumerOptions::REPLAY, "tcp://r:5500");
    QXConsumerOptions copy(original);
    QXConsumerOptions assigned;
    // Assigning to an already constructed object runs the assignment operator, where the line for
    // copy runs the copy constructor.
    assigned = original;
    // Changed after both copies were made: state shared with the original would show up as 9
    // workers and the changed host.
    original.set_worker_count(9).set_mode(QXConsumerOptions::REPLAY, "tcp://changed:1");
    for (const QXConsumerOptions* o : {&copy, &assigned}) {
        int workers = 0;
        std::string host;
        EXPECT_TRUE(o->get_worker_count(workers));
        EXPECT_EQ(workers, 2);
        EXPECT_TRUE(o->get_replay_host(host));
        EXPECT_EQ(host, "tcp://r:5500");
    }
    const QXConsumerOptions& alias = assigned;
    assigned = alias;  // self-assignment keeps the values
    int workers = 0;
    EXPECT_TRUE(assigned.get_worker_count(workers));
    EXPECT_EQ(workers, 2);
}

TEST(QXConsumerOptions, SocketSettingsCarryTheFourSocketOptions) {
    QXConsumerOptions options;
    // The interval and timeout are left at their defaults, which must reach the settings as set
    // values just like the two given here.
    options.set_high_watermark(0).set_data_channel_heartbeat_ttl(30000);
    const SocketSettings settings = options.get_socket_settings();
    EXPECT_TRUE(settings.high_watermark.set);
    EXPECT_EQ(settings.high_watermark.value, 0);
    EXPECT_TRUE(settings.heartbeat_interval.set);
    EXPECT_EQ(settings.heartbeat_interval.value, 5000);
    EXPECT_TRUE(settings.heartbeat_timeout.set);
    EXPECT_EQ(settings.heartbeat_timeout.value, 15000);
    EXPECT_TRUE(settings.heartbeat_ttl.set);
    EXPECT_EQ(settings.heartbeat_ttl.value, 30000);
    // An unset mark stays distinguishable from the explicit 0 above through the set flag.
    EXPECT_FALSE(QXConsumerOptions().get_socket_settings().high_watermark.set);
}

}  // namespace
}  // namespace Norvane::Quessel
