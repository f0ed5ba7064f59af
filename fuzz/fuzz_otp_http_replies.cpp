// Feeds arbitrary bytes, as the whole HTTP reply (head and body), to the one-time-password login
// and to the feed-token fetch of the real authenticator, through a stand-in transport. Neither
// may crash; every failure has a description; the descriptions and the log lines quote the reply
// only escaped (well-formed UTF-8 without a control character, C1 controls included); a login
// that succeeds has a session id, an expiry and a renewal timer; a fetch that succeeds has a
// token; the counter file stays readable, and moves on exactly when the reply's status line says
// 200 or 401, however the rest of the reply reads.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "otp/HttpsStream.h"
#include "otp/OtpAuthenticator.h"
#include "zarn/zarn_Log.h"

using namespace Norvane::Quessel;

namespace {

// Whether text could make a terminal do anything but show characters: a control character (C0,
// DEL or C1) or bytes that are no UTF-8 (which a terminal may take for C1 controls). Decoded here
// by code point, apart from the library's own reading of UTF-8.
bool holds_control(const std::string& text) {
    static const uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};  // by length
    for (size_t at = 0; at < text.size();) {
        const auto lead = static_cast<unsigned char>(text[at]);
        size_t length = 0;
        uint32_t code = 0;
        if (lead < 0x80) {
            length = 1;
            code = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1Fu;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0Fu;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07u;
        } else {
            return true;
        }
        if (text.size() - at < length) {
            return true;
        }
        for (size_t i = 1; i < length; ++i) {
            const auto next = static_cast<unsigned char>(text[at + i]);
            if ((next & 0xC0) != 0x80) {
                return true;
            }
            code = code << 6 | (next & 0x3Fu);
        }
        if (code < kSmallest[length] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF ||
            code < 0x20 || (code >= 0x7F && code <= 0x9F)) {
            return true;
        }
        at += length;
    }
    return false;
}

// Every line logged is held to the same.
void checking_sink(const zarn::LogRecord* records, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (holds_control(records[i].text)) {
            std::abort();
        }
    }
}

// The counter and session files go to a folder of their own, in memory where there is one.
const std::string& folder() {
    static const std::string path = [] {
        struct stat info {};
        std::string pattern =
            stat("/dev/shm", &info) == 0 && S_ISDIR(info.st_mode) ? "/dev/shm" : "/tmp";
        pattern += "/fuzz_otp_http_replies_XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) {
            std::abort();
        }
        return pattern;
    }();
    // Registered after the path is made, so that it runs while the path is still there.
    static const int removed_at_exit = std::atexit([] { std::filesystem::remove_all(path); });
    (void)removed_at_exit;
    return path;
}

OtpSettings settings() {
    OtpSettings s;
    s.user = "alice";
    s.serial = "1234";
    s.key_id = "key-1";
    s.key = std::string(128, 'a');
    s.counter = "7";
    s.directory = folder();
    s.key_id_mode = true;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zarn::Logger::set_sink(&checking_sink);
    const std::string reply(reinterpret_cast<const char*>(data), size);

    OtpAuthenticator otp;
    otp.set_transport([&reply](const std::string& host, const std::string& peer,
                               const HttpsStream::Request&, HttpsStream::Response& response,
                               std::string& error, const HttpsStream::StatusSeen& status_seen) {
        const auto ec = HttpsStream::parse_response(reply, response, status_seen);
        if (ec) {
            error = "Error receiving response from " + peer + " host: " + host + ": " +
                    HttpsStream::receive_reason(ec, HttpsStream::kStepLimit);
            return false;
        }
        return true;
    });
    if (!otp.configure(settings(), true)) {
        std::abort();
    }
    otp.set_otp_server("otp.example", "otp/login", OtpAuthenticator::kTokenHeader);
    otp.set_session_server("session.example", "session/token");

    std::string error;
    const int result = otp.attempt_authentication(error);
    if (result == OtpAuthenticator::kLoggedIn) {
        if (otp.get_session_id().empty() || otp.get_expiry().empty() || otp.get_timer_id() == -1) {
            std::abort();
        }
    } else if ((result != OtpAuthenticator::kNoAnswer && result != OtpAuthenticator::kRefused) ||
               error.empty() || holds_control(error)) {
        std::abort();
    }
    // The counter file is whole whatever the answer: the one sent, or the next one exactly when
    // the answer's status line says 200 or 401, even when the rest of it cannot be read.
    unsigned seen = 0;
    HttpsStream::Response ignored;
    HttpsStream::parse_response(reply, ignored, [&seen](unsigned status) { seen = status; });
    const int64_t expected = seen == 200 || seen == 401 ? 8 : 7;
    std::string key;
    int64_t counter = 0;
    if (!otp.read_counter_file(key, counter) || counter != expected) {
        std::abort();
    }

    std::string token;
    error.clear();
    if (otp.fetch_quessel_token(token, error) ? token.empty()
                                              : error.empty() || holds_control(error)) {
        std::abort();
    }
    return 0;
}
