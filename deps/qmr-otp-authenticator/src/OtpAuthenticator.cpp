#include "otp/OtpAuthenticator.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

#include "platform/private_file.h"
#include "zarn/zarn_Log.h"

namespace Norvane {
namespace Quessel {

OtpAuthenticator::OtpAuthenticator() = default;

OtpAuthenticator::~OtpAuthenticator() = default;

bool OtpAuthenticator::valid_key_id(const std::string& key_id) {
    return !key_id.empty() && key_id.find('/') == std::string::npos &&
           key_id.find("..") == std::string::npos && key_id.find('\0') == std::string::npos;
}

bool OtpAuthenticator::parse_counter(const std::string& text, int64_t& counter) {
    size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        i = 1;
    }
    if (i == text.size()) {
        return false;
    }
    // Accumulated towards the sign's side, so that the most negative value fits too.
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') {
            return false;
        }
        const int digit = c - '0';
        if (negative) {
            if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) {
                return false;
            }
            value = value * 10 - digit;
        } else {
            if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) {
                return false;
            }
            value = value * 10 + digit;
        }
    }
    counter = value;
    return true;
}

void OtpAuthenticator::configure(const OtpSettings& settings, bool force_input) {
    if (!valid_key_id(settings.key_id)) {
        // The key id becomes part of two file names: nothing outside the chosen folder may be
        // written, so a login with it must fail.
        ZARN_LOG(zarn::ZARN_LOG_ERROR,
                 "Invalid OTP key id: it must not be empty nor contain '/', '..' or NUL");
        key_id_.clear();
        counter_file_path_.clear();
        session_file_path_.clear();
        key_.clear();
        counter_ = 0;
        return;
    }
    key_id_ = settings.key_id;
    key_id_mode_ = settings.key_id_mode;

    const std::string base =
        (settings.directory.empty() ? std::string() : settings.directory + "/") + key_id_;
    counter_file_path_ = base + ".data";
    session_file_path_ = base + "-Session.data";

    if (!force_input && read_counter_file(key_, counter_)) {
        ZARN_LOG(zarn::ZARN_LOG_INFO,
                 "Found an existing counter file, use the values in the file instead. If this is "
                 "not desired, pls set the flag force_input as true");
    } else {
        if (!parse_counter(settings.counter, counter_)) {
            ZARN_LOG(zarn::ZARN_LOG_ERROR, settings.counter << " is not a valid counter value");
            counter_ = 0;
        }
        key_ = settings.key;
        if (force_input) {
            ZARN_LOG(zarn::ZARN_LOG_INFO,
                     "Flag force_input is set to true, will use the inputted counter value and "
                     "overwrite the value in current counter file if it exists");
        } else {
            ZARN_LOG(zarn::ZARN_LOG_INFO, "No existing counter file found");
        }
        if (write_counter_file(key_, counter_)) {
            ZARN_LOG(zarn::ZARN_LOG_INFO, "Created a new counter file " << counter_file_path_);
        } else {
            ZARN_LOG(zarn::ZARN_LOG_ERROR,
                     "Unable to write to counter file " << counter_file_path_);
        }
    }

    const size_t dash = settings.user.find('-');
    if (dash != std::string::npos) {
        user_ = settings.user.substr(0, dash);
        serial_ = settings.user.substr(dash + 1);
    } else {
        user_ = settings.user;
        serial_ = settings.serial;
    }
}

void OtpAuthenticator::set_otp_server(const std::string& host, const std::string& service,
                                      const std::string& token_header) {
    std::lock_guard<std::mutex> lock(mutex_);
    otp_host_ = host;
    otp_service_ = service;
    token_header_ = token_header;
}

void OtpAuthenticator::set_session_server(const std::string& host, const std::string& service) {
    std::lock_guard<std::mutex> lock(mutex_);
    session_host_ = host;
    session_service_ = service;
}

bool OtpAuthenticator::read_counter_file(std::string& key, int64_t& counter) {
    key.clear();
    std::string content;
    bool read = false;
    if (!counter_file_path_.empty()) {
        std::ifstream in(counter_file_path_, std::ios::binary);
        if (in) {
            content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            read = !in.bad();
        }
    }
    if (!read) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Unable to read OTP counter file " << counter_file_path_);
        return false;
    }
    const size_t line_feed = content.find('\n');
    if (line_feed == std::string::npos || line_feed + 1 == content.size()) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Malformed OTP counter file " << counter_file_path_);
        return false;
    }
    key = content.substr(0, line_feed);
    if (!key.empty() && key.back() == '\r') {
        key.pop_back();
    }
    const std::string counter_text = content.substr(line_feed + 1);
    if (key.empty() || counter_text.empty()) {
        return false;
    }
    // Read as the runtime reads a leading integer: white space and a sign first, stop at the
    // first other character, saturate beyond 64 bits.
    counter = static_cast<int64_t>(std::strtoll(counter_text.c_str(), nullptr, 10));
    return true;
}

bool OtpAuthenticator::write_counter_file(const std::string& key, int64_t counter) {
    if (otp_platform::replace_private_file(counter_file_path_,
                                           key + '\n' + std::to_string(counter)) != 0) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Unable to write OTP counter file " << counter_file_path_);
        return false;
    }
    return true;
}

bool OtpAuthenticator::write_session_file(const std::string& token, const std::string& session_id,
                                          const std::string& expiry) {
    if (otp_platform::replace_private_file(session_file_path_,
                                           token + '\n' + session_id + '\n' + expiry) != 0) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Unable to write to " << session_file_path_);
        return false;
    }
    return true;
}

void OtpAuthenticator::reset() {
    cookie_.clear();
    auth_token_.clear();
    session_id_.clear();
    expiry_.clear();
    cancel_timer();
}

void OtpAuthenticator::cancel_timer() {
    if (timer_id_ != -1) {
        const int result = timers_.cancel(static_cast<unsigned>(timer_id_));
        if (result != 0) {
            ZARN_LOG(zarn::ZARN_LOG_ERROR, "Remove OTP timer failed, err:" << result);
        }
    }
    timer_id_ = -1;
}

}  // namespace Quessel
}  // namespace Norvane
