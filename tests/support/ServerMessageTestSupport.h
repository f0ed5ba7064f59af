// Helpers shared by the tests of the binary server messages: frames written out byte by byte,
// the multipart messages built from them, and a fixture that captures the ERROR lines logged by
// the code under test.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>
#include <zmq_addon.hpp>

#include "zarn/zarn_Log.h"

namespace server_message_test_support {

using Frame = std::vector<uint8_t>;

inline std::mutex log_mutex;
inline std::vector<zarn::LogRecord> log_records;

inline void capture_sink(const zarn::LogRecord* records, size_t count) {
    std::lock_guard<std::mutex> lock(log_mutex);
    log_records.insert(log_records.end(), records, records + count);
}

inline Frame text(const std::string& s) {
    return Frame(s.begin(), s.end());
}

inline zmq::multipart_t multipart(const std::vector<Frame>& frames) {
    zmq::multipart_t mp;
    for (const Frame& f : frames)
        mp.addmem(f.data(), f.size());
    return mp;
}

inline std::vector<Frame> frames_of(const zmq::multipart_t& mp) {
    std::vector<Frame> out;
    for (size_t i = 0; i < mp.size(); ++i) {
        const auto* p = static_cast<const uint8_t*>(mp[i].data());
        out.emplace_back(p, p + mp[i].size());
    }
    return out;
}

// Every test sees the ERROR lines that the code under test logs, and nothing else.
class ErrorLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_sink_ = zarn::Logger::set_sink(&capture_sink);
        zarn::Logger::severity = zarn::ZARN_LOG_ALL;
        clear_log();
    }
    void TearDown() override { zarn::Logger::set_sink(previous_sink_); }

    static void clear_log() {
        std::lock_guard<std::mutex> lock(log_mutex);
        log_records.clear();
    }

    static std::vector<std::string> errors() {
        std::lock_guard<std::mutex> lock(log_mutex);
        std::vector<std::string> out;
        for (const auto& r : log_records) {
            if (r.level == zarn::ZARN_LOG_ERROR)
                out.push_back(r.text);
        }
        return out;
    }

private:
    zarn::Logger::Sink previous_sink_ = nullptr;
};

}  // namespace server_message_test_support
