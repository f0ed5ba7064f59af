#pragma once

// A fixture for the authentication tests: a private working directory (the endpoint override
// file, the counter and session files live there), the test services with their CA trusted,
// the log captured, and a fresh ConnectionInfo.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "ScopedWorkingDirectory.h"
#include "auth/ConnectionInfo.h"
#include "channels/ChannelMapping.h"
#include "testservers/AuthEnvironment.h"
#include "zarn/zarn_Log.h"

namespace Norvane::Quessel {

class AuthTest : public ::testing::Test {
protected:
    void SetUp() override {
        working_dir_ = std::make_unique<ScopedWorkingDirectory>("nvqqx_auth_");
        dir_ = working_dir_->path();
        previous_severity_ = zarn::Logger::severity.load();
        zarn::Logger::severity = zarn::ZARN_LOG_ALL;
        previous_sink_ = zarn::Logger::set_sink(&zarn_test::LogCapture::sink);
        zarn_test::LogCapture::clear();
        start_services(TestServers::AuthEnvironment::Options());
    }
    void TearDown() override {
        info_.reset();
        env_.reset();
        zarn::Logger::set_sink(previous_sink_);
        zarn::Logger::severity = previous_severity_;
        zarn::Logger::debug_mask = 0;
        working_dir_.reset();
    }

    // Replaces the services (and the ConnectionInfo): the old ones free their addresses first.
    void start_services(const TestServers::AuthEnvironment::Options& options) {
        info_.reset();
        env_.reset();
        env_.reset(new TestServers::AuthEnvironment(options));
        env_->trust_test_ca();
        info_.reset(new ConnectionInfo(std::make_shared<ChannelMapping>()));
        info_->set_step_time_limit(std::chrono::seconds(5));
    }

    OtpSettings settings() const {
        OtpSettings s;
        s.user = env_->options().account.user;
        s.serial = env_->options().account.serial;
        s.key_id = env_->options().account.key_id;
        s.key = env_->key_hex();
        s.counter = "0";
        s.directory = dir_;
        s.key_id_mode = true;
        return s;
    }
    std::string counter_file() const {
        return zarn_test::read_file(dir_ + "/" + env_->options().account.key_id + ".data");
    }
    std::string counter_file_with(int64_t counter) const {
        return env_->key_hex() + "\n" + std::to_string(counter);
    }
    // Discovery, the one-time-password login and the key exchange, stopping at the first
    // failure, as the AUTHENTICATE command runs them.
    Error authenticate_all() {
        Error error = info_->request_endpoints(env_->auth_host(), false);
        if (error != Error::NoError) {
            return error;
        }
        error = info_->authenticate_otp(settings(), true, [this](const std::string& text) {
            session_failures_.push_back(text);
        });
        if (error != Error::NoError) {
            return error;
        }
        return info_->authenticate(env_->auth_host());
    }
    // On failure, shows every line the log captured.
    static ::testing::AssertionResult logged(const std::string& text) {
        const std::vector<std::string> lines = zarn_test::LogCapture::texts();
        for (const auto& line : lines) {
            if (line.find(text) != std::string::npos) {
                return ::testing::AssertionSuccess();
            }
        }
        ::testing::AssertionResult failure = ::testing::AssertionFailure();
        failure << "no line has \"" << text << "\"; " << lines.size() << " captured:";
        for (const auto& line : lines) {
            failure << "\n  " << line;
        }
        return failure;
    }
    static void write_text(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }

    std::unique_ptr<ScopedWorkingDirectory> working_dir_;
    std::string dir_;
    uint32_t previous_severity_ = 0;
    zarn::Logger::Sink previous_sink_ = nullptr;
    std::unique_ptr<TestServers::AuthEnvironment> env_;
    std::unique_ptr<ConnectionInfo> info_;
    std::vector<std::string> session_failures_;
};

}  // namespace Norvane::Quessel
