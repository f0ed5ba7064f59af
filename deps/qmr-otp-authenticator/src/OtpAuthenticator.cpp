#include "otp/OtpAuthenticator.h"

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/hmac.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iomanip>
#include <limits>
#include <locale>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "json/JsonRapidJson.h"
#include "otp/CounterFileLock.h"
#include "otp/HttpsStream.h"
#include "platform/private_file.h"
#include "zarn/zarn_Log.h"
#include "zarn/zarn_file.h"
#include "zarn/zarn_text.h"

namespace Norvane {
namespace Quessel {

namespace {

// What load_counter_file calls a malformed file, before what was wrong in it.
constexpr const char* kMalformed = "malformed";
// The form of a key, as the counter file must hold it too.
constexpr const char* kKeyForm = "hexadecimal, two digits (0-9, a-f or A-F) per byte";

// What load_counter_file found.
enum class CounterFileRead {
    READ,        // a key and a counter
    UNREADABLE,  // the file could not be read (or is not there)
    MALFORMED,   // no key line with a counter line after it, a key that is not hexadecimal, a
                 // counter that does not begin with a decimal number from 0 to the largest
                 // int64_t, or text that is none of the forms an editor saves it in
};

// What an editor may leave around the key and the counter: blanks, and the CR of a CR LF.
constexpr const char* kBlanks = " \t\r\v\f";

// The counter file's text as an editor may have saved it: after a UTF-8 byte-order mark, or in
// UTF-16 of either byte order after its mark (the key and counter are ASCII, so each character
// becomes one byte). Empty when `text` holds it; else what is wrong, after "malformed".
std::string decode_counter_text(const std::string& raw, std::string& text) {
    const auto byte = [&raw](size_t at) { return static_cast<unsigned char>(raw[at]); };
    const bool utf16 = raw.size() >= 2 && ((byte(0) == 0xFF && byte(1) == 0xFE) ||
                                           (byte(0) == 0xFE && byte(1) == 0xFF));
    if (raw.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        text = raw.substr(3);
    } else if (utf16) {
        if (raw.size() % 2 != 0) {
            return ": its UTF-16 text ends in half a character";
        }
        const bool little_endian = byte(0) == 0xFF;
        text.clear();
        for (size_t at = 2; at < raw.size(); at += 2) {
            const unsigned unit =
                little_endian ? byte(at) | byte(at + 1) << 8 : byte(at) << 8 | byte(at + 1);
            if (unit == 0) {
                return ": its UTF-16 text holds NUL characters";
            }
            if (unit > 0x7F) {
                return ": its UTF-16 text holds characters beyond ASCII";
            }
            text += static_cast<char>(unit);
        }
    } else {
        text = raw;
    }
    // Read as it stands, such text would be a key and a counter with a NUL between each of their
    // characters: refused with the likely reason rather than as a key that is not hexadecimal.
    if (text.find('\0') != std::string::npos) {
        return ": it holds NUL bytes, as text in UTF-16 without a byte-order mark does";
    }
    return std::string();
}

// The next line of `text` from `at` that holds more than blanks, without the blanks around it;
// empty when there is none. `at` moves past it.
std::string next_filled_line(const std::string& text, size_t& at) {
    while (at < text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size());
        const size_t first = text.find_first_not_of(kBlanks, at);
        at = end + 1;
        if (first != std::string::npos && first < end) {
            const size_t last = text.find_last_not_of(kBlanks, end - 1);
            return text.substr(first, last + 1 - first);
        }
    }
    return std::string();
}

// The counter of a counter file's counter line (the blanks around it taken off already), in
// `counter`; or, when it holds none that a login could have written there, what is wrong with it.
// A login writes decimal digits alone, from 0 up, one more per code, and the file records the next
// one. A sign, a "0x", an exponent, a separator ("1,000", "1 000") or any other character is no
// part of such a counter: read as the digits before it (0 of "0x20", 1 of "1e3"), the line would
// send codes that the service passed long ago, each refused and counted. A number beyond 64 bits
// would saturate to the largest value.
std::string read_file_counter(const std::string& text, int64_t& counter) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const bool sign = !text.empty() && (text[0] == '+' || text[0] == '-');
    const size_t first = sign ? 1 : 0;
    size_t end = first;
    bool nonzero = false;
    while (end < text.size() && digit(text[end])) {
        nonzero = nonzero || text[end] != '0';
        ++end;
    }
    if (end == first) {
        return "its counter is not a decimal number";
    }
    if (sign && text[0] == '-' && nonzero) {
        return "its counter is negative";
    }
    if (sign) {
        return "its counter has a sign, and a counter is decimal digits alone";
    }
    if (end != text.size()) {
        return "its counter holds other characters than decimal digits (as 0x20, 1e3, 1,000 and "
               "1 000 do), and a counter is decimal digits alone";
    }
    constexpr uint64_t kLargest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    uint64_t value = 0;
    for (size_t at = 0; at < end; ++at) {
        const unsigned d = static_cast<unsigned>(text[at] - '0');
        if (value > (kLargest - d) / 10) {
            return "its counter is larger than " + std::to_string(kLargest);
        }
        value = value * 10 + d;
    }
    counter = static_cast<int64_t>(value);
    return std::string();
}

// Whether a key text is hexadecimal digits, two per byte, and nothing else (of any length).
bool hexadecimal_bytes(const std::string& key) {
    return !key.empty() && key.size() % 2 == 0 && std::all_of(key.begin(), key.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
    });
}

// What keeps a key text from making the codes, after "its key is ": empty when valid_key takes
// it.
std::string key_form_problem(const std::string& key) {
    if (OtpAuthenticator::valid_key(key)) {
        return std::string();
    }
    if (hexadecimal_bytes(key)) {
        return "longer than " + std::to_string(OtpAuthenticator::kKeyLimit) + " bytes (" +
               std::to_string(2 * OtpAuthenticator::kKeyLimit) +
               " hexadecimal digits), the most the codes use";
    }
    return std::string("not ") + kKeyForm;
}

// The two files' path without its ending: the directory, "/" when it is not empty, the key id.
std::string file_base(const OtpSettings& settings) {
    return (settings.directory.empty() ? std::string() : settings.directory + "/") +
           settings.key_id;
}

// The counter file at path, read without a word to the log: READ with the key and the counter;
// otherwise what was wrong in `problem` ("malformed" and, when more is known, ": " and what), and
// for an UNREADABLE file the error of the read in `error` (ENOENT: there is none). The key is
// cleared first, the counter written only on success. The key is the first line that holds more
// than blanks, the counter the next such line (what follows it is ignored), each without the
// blanks around it; the text may start with a UTF-8 byte-order mark, or be UTF-16 after its mark.
CounterFileRead load_counter_file(const std::string& path, std::string& key, int64_t& counter,
                                  std::string& problem, int& error) {
    key.clear();
    std::string content;
    // The file holds the key: only a file of this process's user that nobody else may write.
    error = zarn::sys_read_own_file(path, OtpAuthenticator::kCounterFileLimit, content);
    if (error != 0) {
        problem = error == ENOENT ? "missing" : zarn::sys_file_error_text(error);
        return CounterFileRead::UNREADABLE;
    }
    // A file edited by hand is read as it is meant: what an editor leaves (a byte-order mark,
    // UTF-16, blanks around the key and the counter, empty lines, CR LF) is not a reason to call
    // it malformed, which would leave it unused.
    std::string text;
    const std::string encoding = decode_counter_text(content, text);
    if (!encoding.empty()) {
        problem = std::string(kMalformed) + encoding;
        return CounterFileRead::MALFORMED;
    }
    size_t at = 0;
    key = next_filled_line(text, at);
    const std::string counter_text = next_filled_line(text, at);
    if (key.empty() || counter_text.empty()) {
        key.clear();
        problem = kMalformed;
        return CounterFileRead::MALFORMED;
    }
    // The file is the counter's only record: a key that makes no codes (or not whole), or a
    // counter line that is not decimal digits alone, negative or beyond 64 bits, is not what a
    // login wrote there, and read as it stands (the key's other characters skipped or its end
    // cut, the digits before another character as the counter, a counter beyond 64 bits as the
    // largest) it would send codes that the service passed long ago or never takes, each refused
    // and counted. Such a file is malformed; it may still stand for a counter the service has
    // counted (a hand edit gone wrong), so it is neither used nor replaced unless force_input
    // asks for that.
    int64_t value = 0;
    const std::string counter_problem = read_file_counter(counter_text, value);
    const std::string key_problem = key_form_problem(key);
    if (!key_problem.empty() || !counter_problem.empty()) {
        // What was wrong, never what the file holds: the two lines may be the wrong way round.
        problem = std::string(kMalformed) + ": " +
                  (key_problem.empty() ? "" : "its key is " + key_problem) +
                  (key_problem.empty() || counter_problem.empty() ? "" : " and ") + counter_problem;
        key.clear();
        return CounterFileRead::MALFORMED;
    }
    counter = value;
    return CounterFileRead::READ;
}

// Whether two key texts make the same codes: their hexadecimal digits, in either case, are what
// count (the others are skipped). Compared in place: the keys are not copied.
bool same_key(const std::string& a, const std::string& b) {
    const auto digit = [](const std::string& key, size_t& at) {
        while (at < key.size() && std::isxdigit(static_cast<unsigned char>(key[at])) == 0) {
            ++at;
        }
        return at < key.size() ? std::tolower(static_cast<unsigned char>(key[at++])) : -1;
    };
    size_t i = 0;
    size_t j = 0;
    for (;;) {
        const int x = digit(a, i);
        if (x != digit(b, j)) {
            return false;
        }
        if (x < 0) {
            return true;
        }
    }
}

// How the key and counter read from the counter file compare with the settings', for an error
// that names the file: never the key itself.
std::string file_origin(const std::string& key, int64_t counter, const OtpSettings& settings) {
    int64_t given = 0;
    const bool key_differs = !same_key(key, settings.key);
    const bool counter_differs =
        !OtpAuthenticator::parse_counter(settings.counter, given) || given != counter;
    if (key_differs && counter_differs) {
        return ", whose key and counter differ from those given";
    }
    if (key_differs) {
        return ", whose key differs from the key given";
    }
    if (counter_differs) {
        return ", whose counter differs from the counter given";
    }
    return ", which holds the key and counter given";
}

// Why a directory cannot hold the two files: empty when it is an existing folder ("" is the
// working directory). Nothing is created.
std::string directory_problem(const std::string& directory) {
    if (directory.empty()) {
        return std::string();
    }
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(directory, ec);
    if (status.type() == std::filesystem::file_type::not_found) {
        return "no such directory";
    }
    if (ec) {
        return ec.message();
    }
    return std::filesystem::is_directory(status) ? std::string() : "not a directory";
}

}  // namespace

OtpAuthenticator::OtpAuthenticator() = default;

OtpAuthenticator::~OtpAuthenticator() = default;

OtpAuthenticator::Call::Call(OtpAuthenticator& authenticator,
                             std::optional<Clock::time_point> deadline)
    : authenticator_(authenticator) {
    authenticator_.in_call_ = true;
    authenticator_.call_deadline_ = deadline;
    authenticator_.lock_deadline_.reset();
    authenticator_.judged_before_stop_.clear();  // of an earlier login: this one tells its own
}

OtpAuthenticator::Call::~Call() {
    authenticator_.in_call_ = false;
    authenticator_.call_deadline_.reset();
    authenticator_.lock_deadline_.reset();
}

OtpAuthenticator::Clock::time_point OtpAuthenticator::lock_wait_deadline() {
    const Clock::time_point own = Clock::now() + step_limit_ * kLockWaitSteps;
    if (!in_call_) {
        return own;
    }
    if (!lock_deadline_) {
        lock_deadline_ = call_deadline_ ? std::min(*call_deadline_, own) : own;
    }
    return *lock_deadline_;
}

bool OtpAuthenticator::valid_key_id(const std::string& key_id) {
    // Only a separator, or a whole name of "." or "..", could take a file out of its folder.
    return !key_id.empty() && key_id != "." && key_id != ".." &&
           key_id.find('/') == std::string::npos && key_id.find('\0') == std::string::npos;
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
    // Counters begin at 0 or later: a counter file holding a negative one is malformed.
    if (value < 0) {
        return false;
    }
    counter = value;
    return true;
}

bool OtpAuthenticator::valid_key(const std::string& key) {
    // A longer key would be cut to the bytes that the codes use (see generate_otp): a service that
    // keys with it whole refuses every code, so it is not taken, rather than cut without a word.
    return hexadecimal_bytes(key) && key.size() <= 2 * kKeyLimit;
}

std::string OtpAuthenticator::key_refusal(const std::string& key,
                                          const std::string& unusable_file) {
    // The service would refuse every code made with it, each one moving the counter on.
    if (valid_key(key)) {
        return std::string();
    }
    if (hexadecimal_bytes(key)) {
        return kLongKey + std::to_string(key.size() / 2) + kLongKeyEnd;
    }
    if (!key.empty()) {
        return kInvalidKey;
    }
    // Left out on purpose, most likely, to be taken from the counter file: the refusal says why
    // that did not happen.
    std::string refusal = std::string(kInvalidKey) + "; none was given";
    if (!unusable_file.empty()) {
        refusal += ", and there is no usable counter file to take it from (" + unusable_file + ")";
    }
    return refusal;
}

bool OtpAuthenticator::check_settings(const OtpSettings& settings, bool force_input,
                                      std::string& refusal) {
    if (!valid_key_id(settings.key_id)) {
        refusal = kInvalidKeyId;
        return false;
    }
    const std::string directory = directory_problem(settings.directory);
    if (!directory.empty()) {
        refusal = kInvalidDirectory + zarn::printable(settings.directory) + ": " + directory;
        return false;
    }
    std::string unusable_file;
    if (!force_input) {
        const std::string path = file_base(settings) + ".data";
        std::string key;
        int64_t counter = 0;
        std::string problem;
        int error = 0;
        if (load_counter_file(path, key, counter, problem, error) == CounterFileRead::READ) {
            return true;  // the file's key is used, not the settings'
        }
        unusable_file = zarn::printable(path) + ": " + problem;
    }
    refusal = key_refusal(settings.key, unusable_file);
    int64_t counter = 0;
    if (refusal.empty() && !parse_counter(settings.counter, counter)) {
        // Taken as 0, it would send codes from a counter nobody chose.
        const bool cut = settings.counter.size() > kShownCounterLimit;
        refusal =
            std::string(kInvalidCounter) + "\"" +
            zarn::printable(std::string_view(settings.counter).substr(0, kShownCounterLimit)) +
            (cut ? "...\"" : "\"") + kCounterForm;
    }
    return refusal.empty();
}

bool OtpAuthenticator::configure(const OtpSettings& settings, bool force_input,
                                 std::string* refusal) {
    // Nothing may log in with what was refused or stopped: the key id, the paths and the key go.
    const auto end_with = [this, refusal](const std::string& text) {
        key_id_.clear();
        counter_file_path_.clear();
        session_file_path_.clear();
        key_.clear();
        counter_ = 0;
        unrecorded_ = false;
        if (refusal != nullptr) {
            *refusal = text;
        }
        return false;
    };
    const auto refuse = [&end_with](const std::string& text) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, text);
        return end_with(text);
    };
    if (!valid_key_id(settings.key_id)) {
        // The key id becomes part of two file names: nothing outside the chosen folder may be
        // written, so a login with it must fail.
        return refuse(kInvalidKeyId);
    }
    key_id_ = settings.key_id;
    key_id_mode_ = settings.key_id_mode;

    const std::string base = file_base(settings);
    counter_file_path_ = base + ".data";
    session_file_path_ = base + "-Session.data";

    // The files are owner-only and checked before each use, but in a folder that others may write
    // (without the sticky bit, or of another user) they may remove the counter file, or rename an
    // older one of it back, between two logins: the counter would go back, and the codes from
    // there be refused as replays. Said, not refused: nobody can read the key there, and a folder
    // shared so may be what the deployment has (a volume several containers of one user write).
    const std::string open_folder = otp_platform::folder_open_to_others(settings.directory);
    if (!open_folder.empty()) {
        ZARN_LOG(zarn::ZARN_LOG_WARN,
                 "OTP counter folder "
                     << (settings.directory.empty() ? std::string("(the working directory)")
                                                    : zarn::printable(settings.directory))
                     << " is open to other users: " << open_folder
                     << ", so they may remove the counter file "
                     << zarn::printable(counter_file_path_)
                     << " or put an older copy of it back between logins, taking its counter back "
                        "to codes that the OTP service refuses; make the folder the program's "
                        "user's alone (mode 0700), or give it the sticky bit as /tmp has");
    }

    // Another consumer may be logging in with the same file: the file is read, or made, while
    // no login uses it.
    const CounterFileLock lock(counter_file_path_, &stop_, lock_wait_deadline());
    if (lock.stopped()) {
        // The application ended the authentication while another login held the file: nothing
        // more is done, least of all a write, which would go under that login's feet (a key and
        // counter forced in would take the file back to codes the service has passed). The wait's
        // line tells of the stop; nothing failed.
        return end_with(kStopped);
    }
    if (!lock.held()) {
        // Without the lock (a holder that keeps it past the wait, a lock file that cannot be
        // used) the file is read as it stands, but not written: what is to be recorded waits for
        // the first attempt, which holds the file.
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Unable to lock OTP counter file "
                                           << zarn::printable(counter_file_path_) << ": "
                                           << lock.reason());
    }
    unconfirmed_start_.reset();
    file_origin_.reset();
    unrecorded_ = false;
    std::string problem;
    bool unreadable = false;
    if (!force_input && read_counter_file(key_, counter_, &problem, true, nullptr, &unreadable)) {
        ZARN_LOG(zarn::ZARN_LOG_INFO,
                 "Found an existing counter file, use the values in the file instead. If this is "
                 "not desired, pls set the flag force_input as true");
        file_origin_ = file_origin(key_, counter_, settings);
    } else {
        const std::string key_refused = key_refusal(
            settings.key,
            force_input ? std::string() : zarn::printable(counter_file_path_) + ": " + problem);
        if (!key_refused.empty()) {
            return refuse(key_refused);
        }
        if (!parse_counter(settings.counter, counter_)) {
            ZARN_LOG(zarn::ZARN_LOG_ERROR, zarn::printable_excerpt(settings.counter)
                                               << " is not a valid counter value");
            counter_ = 0;
        }
        key_ = settings.key;
        if (force_input) {
            ZARN_LOG(zarn::ZARN_LOG_INFO,
                     "Flag force_input is set to true, will use the inputted counter value and "
                     "overwrite the value in current counter file if it exists");
        } else if (unreadable) {
            // The file may hold a counter that the service has counted (also one malformed by a
            // hand edit), and the counter given would take it back: every code from there on
            // would be refused, and counted. It stays as it is, and each login fails on it,
            // naming it and why.
            ZARN_LOG(zarn::ZARN_LOG_ERROR,
                     "Keeping OTP counter file "
                         << zarn::printable(counter_file_path_) << " as it is (" << problem
                         << "): it may hold a counter that the OTP service has counted, so it is "
                            "neither used nor replaced with the counter given; no login can run "
                            "until it can be read, or is replaced by an authentication with "
                            "force_input set");
        } else {
            // The line before it says why no file could be used.
            ZARN_LOG(zarn::ZARN_LOG_INFO, "No existing counter file found");
            // Nobody chose this counter for the service's: a refusal may mean it is behind.
            unconfirmed_start_ = counter_;
        }
        if (force_input || !unreadable) {
            if (lock.held() && write_counter_file(lock, key_, counter_)) {
                ZARN_LOG(zarn::ZARN_LOG_INFO,
                         "Created a new counter file " << zarn::printable(counter_file_path_));
            } else {
                ZARN_LOG(zarn::ZARN_LOG_ERROR,
                         "Unable to write to counter file " << zarn::printable(counter_file_path_));
                // The file holds another counter (a stale one, which force_input was to replace)
                // or none: a login must not send its code, nor report the file as missing.
                unrecorded_ = true;
                unrecorded_forced_ = force_input;
            }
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
    return true;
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

void OtpAuthenticator::set_server_origin(const std::string& origin) {
    std::lock_guard<std::mutex> lock(mutex_);
    server_origin_ = origin;
}

bool OtpAuthenticator::read_counter_file(std::string& key, int64_t& counter, std::string* problem,
                                         bool first_run, bool* lasting, bool* unreadable) {
    std::string why;
    int error = 0;
    const CounterFileRead result = load_counter_file(counter_file_path_, key, counter, why, error);
    if (unreadable != nullptr) {
        // Something stands there that is no counter file the library can read: it may still
        // stand for a counter the service has counted. Missing: no file, or no folder to hold one.
        *unreadable =
            result == CounterFileRead::MALFORMED ||
            (result == CounterFileRead::UNREADABLE && error != ENOENT && error != ENOTDIR);
    }
    if (result == CounterFileRead::READ) {
        return true;
    }
    if (lasting != nullptr) {
        // A file that holds the wrong thing stays so: nobody else writes it while a login has it.
        *lasting = result != CounterFileRead::UNREADABLE || zarn::sys_file_error_lasting(error);
    }
    if (result == CounterFileRead::MALFORMED) {
        // What was wrong in it, when more than the missing line feed, follows the path.
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Malformed OTP counter file "
                                           << zarn::printable(counter_file_path_)
                                           << why.substr(std::strlen(kMalformed)));
    } else if (result == CounterFileRead::UNREADABLE && error == ENOENT && first_run) {
        ZARN_LOG(zarn::ZARN_LOG_INFO, "Unable to read OTP counter file "
                                          << zarn::printable(counter_file_path_)
                                          << ": there is none yet, as on a first run with this key "
                                             "id, so the key and counter given are used");
    } else if (result == CounterFileRead::UNREADABLE && error == ENOENT) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR,
                 "Unable to read OTP counter file " << zarn::printable(counter_file_path_));
    } else if (result == CounterFileRead::UNREADABLE) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Unable to read OTP counter file "
                                           << zarn::printable(counter_file_path_) << ": " << why);
    }
    if (problem != nullptr) {
        *problem = why;
    }
    return false;
}

bool OtpAuthenticator::counter_file_missing() const {
    std::string key;
    int64_t counter = 0;
    std::string why;
    int error = 0;
    return load_counter_file(counter_file_path_, key, counter, why, error) ==
               CounterFileRead::UNREADABLE &&
           (error == ENOENT || error == ENOTDIR);
}

bool OtpAuthenticator::write_counter_file(const CounterFileLock& lock, const std::string& key,
                                          int64_t counter, int* failure) {
    if (!lock.holds(counter_file_path_)) {
        if (failure != nullptr) {
            *failure = ENOLCK;
        }
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Unable to write OTP counter file "
                                           << zarn::printable(counter_file_path_)
                                           << ": its lock is not held");
        return false;
    }
    if (before_counter_file_write_) {
        before_counter_file_write_();
    }
    const int error = otp_platform::replace_private_file(counter_file_path_,
                                                         key + '\n' + std::to_string(counter));
    if (failure != nullptr) {
        *failure = error;
    }
    if (error != 0) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Unable to write OTP counter file "
                                           << zarn::printable(counter_file_path_) << ": "
                                           << zarn::sys_file_error_text(error));
        return false;
    }
    return true;
}

bool OtpAuthenticator::write_session_file(const std::string& token, const std::string& session_id,
                                          const std::string& expiry) {
    const int error = otp_platform::replace_private_file(session_file_path_,
                                                         token + '\n' + session_id + '\n' + expiry);
    if (error != 0) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Unable to write to " << zarn::printable(session_file_path_)
                                                             << ": "
                                                             << zarn::sys_file_error_text(error));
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

namespace {

namespace http = boost::beast::http;

// The key bytes that HMAC uses: always 64.
constexpr size_t kHmacKeyLength = 64;
const char* const kUserAgent = "Boost.Beast/306";
const char* const kExpiryFormat = "%a, %d-%b-%Y %H:%M:%S GMT";

// The login's JSON body, written by a JSON writer: one line, every value escaped.
std::string login_body(const std::string& user, const std::string& serial, const std::string& otp,
                       bool key_id_mode, const std::string& key_id) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    const auto member = [&writer](const char* name, const std::string& value) {
        writer.Key(name);
        writer.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
    };
    writer.StartObject();
    member("username", user);
    member("serial", serial);
    member("otp", otp);
    if (key_id_mode) {
        member("keyId", key_id);
    } else {
        member("appId", "KWEP");
        member("deviceId", "00000000-0000-0000-0000-000000000000");
    }
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

// What a log line may show of a request: its start line and the names of its header fields.
// The body carries the one-time code and the values may carry tokens.
std::string request_outline(const HttpsStream::Request& request) {
    std::string text = std::string(request.method_string()) + " " + std::string(request.target()) +
                       " HTTP/1.1, header fields:";
    for (const auto& field : request) {
        text += " " + std::string(field.name_string());
    }
    return text;
}

// An answer's status as a text names it: its reason phrase and its number ("Forbidden - 403"); a
// status that has no reason phrase, by its number alone, after `unnamed` ("status 600").
std::string status_text(const HttpsStream::Response& response, const std::string& unnamed) {
    const unsigned status = response.result_int();
    if (http::int_to_status(status) == http::status::unknown) {
        return unnamed + std::to_string(status);
    }
    return std::string(http::obsolete_reason(response.result())) + " - " + std::to_string(status);
}

// The start of a service's answer as an error text quotes it (zarn::printable_excerpt), in
// quotes. Empty for an empty answer.
std::string quoted_answer(const std::string& body) {
    if (body.empty()) {
        return std::string();
    }
    return ": \"" + zarn::printable_excerpt(body) + "\"";
}

// A cookie as a log line may show it: the attribute names, without their values.
std::string cookie_outline(const std::string& cookie) {
    std::string names;
    std::istringstream in(cookie);
    for (std::string part; std::getline(in, part, ';');) {
        const size_t start = part.find_first_not_of(' ');
        if (start == std::string::npos) {
            continue;
        }
        names += (names.empty() ? "" : ", ") + part.substr(start, part.find('=') - start);
    }
    return names;
}

// The fields of an expiry text in kExpiryFormat, read in order as the standard time reader reads
// them: reading stops at the first field or separator that does not match, the fields read up
// to there are kept and the others stay zero (so "... 10:18:14 UTC" keeps its date and time).
// Names are English, full or abbreviated, in any case; a blank in the format matches any run of
// blanks.
std::tm read_expiry_fields(const std::string& text) {
    static const char* const kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                        "Thursday", "Friday", "Saturday"};
    static const char* const kMonths[] = {"January",   "February", "March",    "April",
                                          "May",       "June",     "July",     "August",
                                          "September", "October",  "November", "December"};
    std::tm tm{};
    size_t at = 0;
    const auto starts_with = [&](const std::string& word) {
        return text.size() - at >= word.size() &&
               std::equal(word.begin(), word.end(), text.begin() + at, [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) ==
                          std::tolower(static_cast<unsigned char>(b));
               });
    };
    const auto name = [&](const char* const* names, int count, int& field) {
        for (int i = 0; i < count; ++i) {
            const std::string full = names[i];
            for (const std::string& word : {full, full.substr(0, 3)}) {
                if (starts_with(word)) {
                    at += word.size();
                    field = i;
                    return true;
                }
            }
        }
        return false;
    };
    const auto number = [&](size_t max_digits, int low, int high, int& field) {
        int value = 0;
        size_t digits = 0;
        while (digits < max_digits && at + digits < text.size() &&
               std::isdigit(static_cast<unsigned char>(text[at + digits]))) {
            value = value * 10 + (text[at + digits] - '0');
            ++digits;
        }
        if (digits == 0 || value < low || value > high) {
            return false;
        }
        at += digits;
        field = value;
        return true;
    };
    const auto literal = [&](char c) {
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    };
    const auto blanks = [&]() {
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) {
            ++at;
        }
        return true;
    };
    int year = 1900;  // unread: tm_year stays 0
    // Each step runs only when every one before it matched.
    name(kDays, 7, tm.tm_wday) && literal(',') && blanks() && number(2, 1, 31, tm.tm_mday) &&
        literal('-') && name(kMonths, 12, tm.tm_mon) && literal('-') && number(4, 0, 9999, year) &&
        blanks() && number(2, 0, 23, tm.tm_hour) && literal(':') && number(2, 0, 59, tm.tm_min) &&
        literal(':') && number(2, 0, 60, tm.tm_sec);
    tm.tm_year = year - 1900;
    return tm;
}

// Seconds since 1970 of a UTC expiry text in kExpiryFormat, from the fields that could be read;
// -1 when they give no time (nothing read gives a day of 1900, before 1970).
int64_t parse_expiry(const std::string& expiry) {
    std::tm tm = read_expiry_fields(expiry);
    const std::time_t seconds = timegm(&tm);
    return seconds < 0 ? -1 : static_cast<int64_t>(seconds);
}

std::string format_expiry(int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::put_time(&tm, kExpiryFormat);
    return out.str();
}

}  // namespace

std::string OtpAuthenticator::awaited_service(std::string* judged) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (judged != nullptr) {
        *judged = awaiting_judgement_ ? judgement_ : std::string();
    }
    return awaited_;
}

void OtpAuthenticator::set_judgement(const std::string& judgement) {
    std::lock_guard<std::mutex> lock(mutex_);
    judgement_ = judgement;
}

std::string OtpAuthenticator::judgement() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return judgement_;
}

bool OtpAuthenticator::exchange(const std::string& host, const std::string& peer,
                                const HttpsStream::Request& request,
                                HttpsStream::Response& response, std::string& error, bool* lasting,
                                const HttpsStream::StatusSeen& status_seen) {
    // A service that does not answer holds the exchange for each step's limit, and a login for
    // up to five of them: a caller that stops waiting meanwhile can say which service it was.
    // Only the login's answer judges a code (it alone is told its status line).
    struct Awaiting {
        OtpAuthenticator& self;
        Awaiting(OtpAuthenticator& authenticator, std::string service, bool judging)
            : self(authenticator) {
            std::lock_guard<std::mutex> lock(self.mutex_);
            self.awaited_ = std::move(service);
            self.awaiting_judgement_ = judging;
        }
        ~Awaiting() {
            std::lock_guard<std::mutex> lock(self.mutex_);
            self.awaited_.clear();
            self.awaiting_judgement_ = false;
        }
    } const awaiting(*this, peer + " host " + HttpsStream::host_field(host) + ":443",
                     static_cast<bool>(status_seen));
    if (transport_) {
        return transport_(host, peer, request, response, error, status_seen);
    }
    // The hosts are the endpoints response's otp_auth_host and orvo_auth_host: a failure to
    // reach one says which, and where the response came from, which is where to put it right.
    const std::string origin =
        server_origin_.empty() ? std::string()
                               : "; the host is the " + peer + "_auth_host of " + server_origin_;
    return HttpsStream::exchange(host, peer, request, response, error, step_limit_, &stop_, lasting,
                                 attempt_failure_level_, origin, status_seen);
}

bool OtpAuthenticator::authenticate(std::string& error, SessionFailureCallback on_session_failure) {
    if (!on_session_failure) {
        error = "Callback must not be null";
        return false;
    }
    on_session_failure_ = std::move(on_session_failure);
    return authenticate_with_retries(error) == kLoggedIn;
}

int OtpAuthenticator::authenticate_with_retries(std::string& error) {
    int result = kNoAnswer;
    judged_before_stop_.clear();
    set_judgement(std::string());
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        if (stop_.requested()) {
            return stopped(error);
        }
        // What goes wrong in an attempt that another follows is a warning: the login may still
        // go through. The last attempt's failure is the login's.
        attempt_failure_level_ = attempt < kAttempts ? zarn::ZARN_LOG_WARN : zarn::ZARN_LOG_ERROR;
        result = attempt_authentication(error);
        attempt_failure_level_ = zarn::ZARN_LOG_ERROR;
        if (result == kLoggedIn) {
            // The service took a code: the key is right and the counter in step.
            unconfirmed_start_.reset();
            file_origin_.reset();
            return kLoggedIn;
        }
        if (stop_.requested() || last_attempt_stopped_) {
            // The attempt was cut short, the last one too: not a failure of the service.
            return stopped(error);
        }
        const bool followed = attempt < kAttempts && !last_attempt_lasting_;
        // The error quotes what the service sent escaped already: the line shows it as it is.
        ZARN_LOG(followed ? zarn::ZARN_LOG_WARN : zarn::ZARN_LOG_ERROR,
                 "Attempt #" << attempt << " to perform OTP authentication failed, err: "
                             << zarn::printable_escaped(error));
        if (last_attempt_lasting_) {
            // The next attempt would fail the same way (the time to wait for the counter file is
            // spent, a file cannot be used, the service's certificate cannot be verified, the
            // service refused the request itself): the attempt's lines above say why, and the
            // key and counter, which the summary would blame, are not it.
            return result;
        }
    }
    if (last_attempt_refused_) {
        ++refused_logins_;
    }
    if (last_attempt_refused_) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "OTP authentication failed "
                                           << kAttempts
                                           << " times, please check your credential or re-sync "
                                              "the OTP key and counter");
    } else {
        // No answer refused the key and counter (a host where nothing listens, a connection that
        // broke, a gateway that answered for the service, a code taken with an answer that lacks
        // what a login needs): what went wrong is what to put right.
        ZARN_LOG(zarn::ZARN_LOG_ERROR,
                 "OTP authentication failed "
                     << kAttempts << " times, the last with: " << zarn::printable_escaped(error));
    }
    if (last_attempt_refused_) {
        error = refusal_text();
    }
    return result;
}

int OtpAuthenticator::stopped(std::string& error) {
    // The attempt that the stop cut short may have had its code judged: the counter file moved on
    // then, which "stopped" alone would not tell, and what a failed read after such a status line
    // says is said here too.
    judged_before_stop_ = judgement();
    if (judged_before_stop_.empty()) {
        error = kStopped;
        ZARN_LOG(zarn::ZARN_LOG_INFO, kStopped);
    } else {
        error = std::string(kStopped) + "; " + judged_before_stop_;
        ZARN_LOG(zarn::ZARN_LOG_WARN, zarn::printable_escaped(error));
    }
    return kNoAnswer;
}

std::string OtpAuthenticator::refusal_text() const {
    // A wrong key and a counter out of step look the same to the service: both are named, with
    // where the login took them from, which is what to put right. The key itself is never shown.
    const std::string refused = "OTP authentication failed: the OTP service refused the code: ";
    const std::string again =
        "authenticate again with force_input set, the right key and the service's current counter";
    if (unconfirmed_start_) {
        // The file keeps the key, since it records how far the codes went: later calls without
        // force_input use it, which the application has to know.
        return refused + "the key given may be wrong, or the counter given (" +
               std::to_string(*unconfirmed_start_) +
               ") may not match the service's (behind it, or too far ahead of it). There was no "
               "usable counter file " +
               zarn::printable(counter_file_path_) +
               ", so the login began with them and the file now holds that key, which later "
               "calls without force_input use: " +
               again;
    }
    if (file_origin_) {
        return refused + "the key or the counter may be wrong. Both came from the counter file " +
               zarn::printable(counter_file_path_) + *file_origin_ +
               ", as force_input was not set: " + again;
    }
    // What to do about it, which the log line says too, belongs with the error.
    return refused +
           "the key or the counter may be wrong, please check your credential or re-sync the OTP "
           "key and counter (authenticate with force_input set and the service's current "
           "counter)";
}

int OtpAuthenticator::attempt_authentication(std::string& error) {
    last_attempt_refused_ = false;
    last_attempt_lasting_ = false;
    last_attempt_stopped_ = false;
    set_judgement(std::string());
    // The counter is read, sent and written back while no other login of this file runs, in
    // this process or another: two of them would send the same code, and the second be refused.
    std::optional<CounterFileLock> lock;
    if (!counter_file_path_.empty()) {
        lock.emplace(counter_file_path_, &stop_, lock_wait_deadline());
        if (lock->stopped()) {
            // Asked for: nothing is read, written or sent, and nothing failed (the wait's line
            // tells of the stop, and the login ends as stopped).
            last_attempt_stopped_ = true;
            error = kStopped;
            return kNoAnswer;
        }
        if (!lock->held()) {
            last_attempt_lasting_ = lock->timed_out() || lock->lasting();
            // Which file and why: a folder that is missing, a lock of another user's or one held
            // too long each want something else done.
            error = "Unable to lock OTP counter file " + zarn::printable(counter_file_path_) +
                    ": " + lock->reason();
            ZARN_LOG(zarn::ZARN_LOG_ERROR, error);
            return kNoAnswer;
        }
    }
    if (unrecorded_ && !unrecorded_forced_ && !counter_file_missing()) {
        // Another login has written the file since configure: its counter stands, and the one
        // given, which nobody chose for the service's, would take it back.
        unrecorded_ = false;
        unconfirmed_start_.reset();
    }
    if (unrecorded_ && lock) {
        // The key and counter that configure took could not be written: the code sent must be
        // that of the counter given, so it is recorded first, or nothing is sent.
        int write_error = 0;
        if (!write_counter_file(*lock, key_, counter_, &write_error)) {
            last_attempt_lasting_ = true;
            const std::string given = std::to_string(counter_);
            error = "Unable to write OTP counter file " + zarn::printable(counter_file_path_) +
                    ": " + zarn::sys_file_error_text(write_error) +
                    (unrecorded_forced_
                         ? "; the counter given (" + given +
                               ") is not recorded in it, so no code is sent: once the file can be "
                               "written, authenticate again with force_input set and the counter " +
                               given
                         : std::string("; the key and counter given are not recorded in it, so no "
                                       "code is sent: once the file can be written, authenticate "
                                       "again"));
            return kNoAnswer;
        }
        unrecorded_ = false;
        ZARN_LOG(zarn::ZARN_LOG_INFO,
                 "Created a new counter file " << zarn::printable(counter_file_path_));
    }
    std::string key;
    int64_t counter = 0;
    std::string problem;
    if (!read_counter_file(key, counter, &problem, false, &last_attempt_lasting_)) {
        error =
            "Failed to read counter file " + zarn::printable(counter_file_path_) + ": " + problem;
        return kNoAnswer;
    }
    if (counter == std::numeric_limits<int64_t>::max()) {
        // The file records the counter after each code sent: after this one's code it would hold
        // a counter that does not fit, and no later login could go on from it.
        last_attempt_lasting_ = true;
        error = "Failed to read counter file " + zarn::printable(counter_file_path_) +
                ": its counter is " + std::to_string(counter) +
                ", the largest there is, after which no counter can be recorded";
        ZARN_LOG(zarn::ZARN_LOG_ERROR, error);
        return kNoAnswer;
    }
    key_ = key;
    try {
        int64_t next = 0;
        HttpsStream::Request request{http::verb::post, "/" + otp_service_, 11};
        request.set(http::field::host, HttpsStream::host_field(otp_host_));
        request.set(http::field::content_type, "application/json");
        request.set(http::field::user_agent, kUserAgent);
        request.body() =
            login_body(user_, serial_, generate_otp(counter, next), key_id_mode_, key_id_);
        request.prepare_payload();
        // The service has judged the code once the final answer's status line says 200 (the code
        // taken) or 401 (the code refused), and may have counted it, whether or not the rest of
        // the answer can be read (a gateway's page above the cap, a head of many cookies, a
        // connection that breaks): the next counter is recorded at once, so that no attempt
        // sends that code again, to be refused as a replay.
        std::optional<unsigned> judged;
        int write_error = 0;
        const auto judge = [&](unsigned seen) {
            if (judged || (seen != 200 && seen != 401)) {
                return;
            }
            judged = seen;
            // Known before the write, which may take a while (a slow disk): a caller that stops
            // waiting meanwhile is told what was judged, and that the file is being moved on.
            set_judgement(judgement_text(seen, counter, next, std::nullopt));
            if (write_counter_file(*lock, key, next, &write_error)) {
                counter_ = next;
            }
            // What the status judged and where the counter file now stands, for whatever ends the
            // attempt from here on: a read that fails, a stop, a caller that stops waiting.
            set_judgement(judgement_text(seen, counter, next, write_error));
        };
        HttpsStream::Response response;
        const bool answered =
            exchange(otp_host_, "otp", request, response, error, &last_attempt_lasting_, judge);
        if (answered) {
            judge(response.result_int());  // in case a transport did not tell the status
        }
        if (judged && write_error != 0) {
            // The file still holds the judged code's counter, from which another attempt would
            // send that code again, to be refused: nothing more is sent until the file is
            // written.
            last_attempt_lasting_ = true;
            error = judgement();
            return kNoAnswer;
        }
        if (!answered && judged) {
            // The read's error says what could not be read; what the status said follows it. A
            // refusal counts as one, as a whole 401 does: the credentials may be wrong.
            last_attempt_refused_ = *judged == 401;
            error += "; " + judgement();
            return kRefused;
        }
        if (!answered) {
            return kNoAnswer;
        }
        const unsigned status = response.result_int();
        const std::string reason(http::obsolete_reason(response.result()));
        if (status == 500) {
            // Which service answered what, as for another 5xx; the log line names the request.
            error = "OTP auth server internal error: otp host " + otp_host_ + " answered " +
                    status_text(response, "status ") + quoted_answer(response.body());
            ZARN_LOG(attempt_failure_level_,
                     "OTP auth server internal error, request: " << request_outline(request));
            return kNoAnswer;
        }
        if (status != 200 && status != 401) {
            return unjudged_answer(response, error);
        }

        if (status == 401) {
            last_attempt_refused_ = true;
            const auto request_key = response.find("X-Kalvoran-Request-Key");
            ZARN_LOG(attempt_failure_level_,
                     "OTP Authentication failed, orvo request key: "
                         << zarn::printable_excerpt(request_key == response.end()
                                                        ? std::string()
                                                        : std::string(request_key->value()))
                         << ", status:" << zarn::printable(reason));
            error = "OTP authentication failed";
            return kRefused;
        }
        // The code was taken: what the answer lacks is what went wrong, not the credentials.
        const std::string accepted =
            "OTP Authentication failed: otp host " + otp_host_ + " accepted the code, but ";
        // An empty token is none: the session service takes no empty one.
        const auto token = response.find(kTokenHeader);
        if (token == response.end() || token->value().empty()) {
            ZARN_LOG(attempt_failure_level_,
                     "OTP Authentication failed, No auth token found, status:"
                         << zarn::printable(reason));
            error = accepted + "its answer has no " + kTokenHeader + " header";
            return kRefused;
        }
        auth_token_ = std::string(token->value());
        const auto cookie = response.find(http::field::set_cookie);
        if (cookie == response.end()) {
            ZARN_LOG(attempt_failure_level_, "OTP Authentication failed, No cookie found, status:"
                                                 << zarn::printable(reason));
            error = accepted + "its answer has no Set-Cookie header";
            return kRefused;
        }
        cookie_ = std::string(cookie->value());
        ZARN_LOG(zarn::ZARN_LOG_INFO, "OTP Authentication successful");
        ZARN_DEBUG(zarn::DEB_APP,
                   "OTP Cookie attributes: " << zarn::printable_excerpt(cookie_outline(cookie_)));

        expiry_ = get_cookie_value(cookie_, "Expires", "=", ";");
        if (!expiry_.empty()) {
            ZARN_LOG(zarn::ZARN_LOG_INFO,
                     "Current OTP session expires at " << zarn::printable_excerpt(expiry_));
        } else {
            ZARN_LOG(zarn::ZARN_LOG_ERROR,
                     "No expire time found in the OTP cookie, use default "
                     "value: "
                         << kDefaultSessionSeconds << " seconds");
        }
        if (schedule_renewal() == 2) {
            ZARN_LOG(attempt_failure_level_,
                     "OTP auth service returned cookie that was already expired");
            error = accepted + "its session cookie has expired already";
            return kRefused;
        }
        session_id_ = get_cookie_value(cookie_, "NvqSessionId", "=", ";");
        if (session_id_.empty()) {
            ZARN_LOG(attempt_failure_level_, "No NvqSessionId found in the OTP cookie");
            error = accepted + "its session cookie has no NvqSessionId";
            return kRefused;
        }
        write_session_file(auth_token_, session_id_, expiry_);
        return kLoggedIn;
    } catch (const std::exception& e) {
        // What raised it may quote what a service sent.
        error = std::string("Exception thrown: ") + zarn::printable_excerpt(e.what());
        ZARN_LOG(attempt_failure_level_, zarn::printable_escaped(error));
        return kRefused;
    }
}

std::string OtpAuthenticator::judgement_text(unsigned status, int64_t counter, int64_t next,
                                             std::optional<int> write_error) const {
    const std::string judged =
        "the answer's status was " +
        (status == 200 ? std::string("200 (OK): the OTP service took")
                       : std::string("401 (Unauthorized): the OTP service refused")) +
        " the code of counter " + std::to_string(counter);
    if (!write_error) {
        return judged + ", and the counter file is being moved on to " + std::to_string(next);
    }
    if (*write_error == 0) {
        return judged + ", so the counter file moved on to " + std::to_string(next);
    }
    // What to do then depends on the judgement: a code taken puts the service at the next
    // counter; a code refused says nothing of where the service is, so no counter past it is
    // advised.
    const std::string unwritten = "Unable to write OTP counter file " +
                                  zarn::printable(counter_file_path_) + ": " +
                                  zarn::sys_file_error_text(*write_error);
    return status == 200
               ? unwritten + "; the OTP service has counted the code of counter " +
                     std::to_string(counter) +
                     ", which the file still holds, so no other code is sent: once the file can "
                     "be written, authenticate again with force_input set and the counter " +
                     std::to_string(next)
               : unwritten + "; the OTP service refused the code of counter " +
                     std::to_string(counter) +
                     ", which the file still holds, so no other code is sent: once the file can "
                     "be written, authenticate again with force_input set, the right key and the "
                     "service's current counter";
}

int OtpAuthenticator::unjudged_answer(const HttpsStream::Response& response, std::string& error) {
    const unsigned status = response.result_int();
    // A status without a name is named by its number.
    const std::string unknown = "Unknown status: " + status_text(response, "");
    // What the application sees says which service answered what, and what its answer said.
    error = "OTP Authentication failed: otp host " + otp_host_ + " answered " +
            status_text(response, "status ");
    if (status >= 500 && status < 600) {
        // The service, or a gateway in front of it, is not itself at the moment: another
        // attempt with the same code may find it back, as after a 500.
        ZARN_LOG(attempt_failure_level_, zarn::printable(unknown));
        error += quoted_answer(response.body());
        return kNoAnswer;
    }
    // Another code would meet the same answer: a refusal of the request itself (a user or serial
    // the service does not know, a path it does not have, too many requests), a redirect, which
    // is not followed (the code goes to the service configured and nowhere else), or an answer
    // that is no login's.
    last_attempt_lasting_ = true;
    ZARN_LOG(zarn::ZARN_LOG_ERROR, zarn::printable(unknown));
    if (status >= 400 && status < 500) {
        error += " to user \"" + zarn::printable_excerpt(user_) + "\", serial \"" +
                 zarn::printable_excerpt(serial_) + "\"";
    } else if (status >= 300 && status < 400) {
        error += " to POST /" + otp_service_ + "; redirects are not followed";
        const auto location = response.find(http::field::location);
        if (location != response.end() && !location->value().empty()) {
            error += " (Location" + quoted_answer(std::string(location->value())) + ")";
        }
    }
    error += quoted_answer(response.body());
    return kRefused;
}

std::string OtpAuthenticator::generate_otp(int64_t counter, int64_t& next) {
    CryptoPP::byte message[8];
    const uint64_t value = static_cast<uint64_t>(counter);
    for (int i = 0; i < 8; ++i) {
        message[i] = static_cast<CryptoPP::byte>(value >> (56 - 8 * i));
    }
    // The decoder skips every character that is not a hexadecimal digit.
    CryptoPP::SecByteBlock decoded;
    {
        std::string bytes;
        CryptoPP::StringSource source(key_, true,
                                      new CryptoPP::HexDecoder(new CryptoPP::StringSink(bytes)));
        decoded.Assign(reinterpret_cast<const CryptoPP::byte*>(bytes.data()), bytes.size());
        std::fill(bytes.begin(), bytes.end(), '\0');
    }
    CryptoPP::SecByteBlock hmac_key(kHmacKeyLength);  // zero-filled
    std::memset(hmac_key.data(), 0, hmac_key.size());
    std::memcpy(hmac_key.data(), decoded.data(), std::min(decoded.size(), kHmacKeyLength));
    CryptoPP::HMAC<CryptoPP::SHA512> hmac(hmac_key.data(), hmac_key.size());
    std::string code;
    CryptoPP::StringSource source(
        message, sizeof message, true,
        new CryptoPP::HashFilter(hmac,
                                 new CryptoPP::HexEncoder(new CryptoPP::StringSink(code), true)));
    ZARN_DEBUG(zarn::DEB_APP, "Generated the OTP code for counter " << counter);
    next = static_cast<int64_t>(value + 1);
    return code;
}

std::string OtpAuthenticator::get_cookie_value(const std::string& cookie, const std::string& name,
                                               const std::string& pair_separator,
                                               const std::string& attribute_separator) {
    const size_t at = cookie.find(name);
    if (at == std::string::npos) {
        return std::string();
    }
    const size_t separator = cookie.find(pair_separator, at);
    if (separator == std::string::npos) {
        return std::string();
    }
    const size_t start = separator + pair_separator.size();
    const size_t end = cookie.find(attribute_separator, start);
    return cookie.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool OtpAuthenticator::fetch_quessel_token(std::string& token, std::string& error) {
    try {
        HttpsStream::Request request{http::verb::get, "/" + session_service_, 11};
        request.set(http::field::host, HttpsStream::host_field(session_host_));
        request.set("X-Nvq-NvqSessionId", session_id_);
        request.set(kTokenHeader, auth_token_);
        request.set(http::field::user_agent, kUserAgent);
        HttpsStream::Response response;
        if (!exchange(session_host_, "orvo", request, response, error)) {
            return false;
        }
        const unsigned status = response.result_int();
        if (status == 200 && response.body().empty()) {
            // Nothing to hand to the authentication server: the fetch failed.
            error = "No auth token found in the answer of orvo host: " + session_host_;
            ZARN_LOG(zarn::ZARN_LOG_ERROR, error);
            return false;
        }
        if (status == 200) {
            token = response.body();
            return true;
        }
        if (status == 401) {
            error = "Error authenticating: " + zarn::printable_excerpt(response.body());
            ZARN_LOG(zarn::ZARN_LOG_ERROR, zarn::printable_escaped(error));
            return false;
        }
        // Which service answered what to which path: a path it does not have (a mistyped
        // orvo_auth_service) comes back as 404, often with no text at all.
        const std::string answered = "Could not communicate with orvo: orvo host " + session_host_ +
                                     " answered " + status_text(response, "status ") + " to GET /" +
                                     session_service_;
        error = answered + quoted_answer(response.body());
        ZARN_LOG(zarn::ZARN_LOG_ERROR, zarn::printable_escaped(error));
        return false;
    } catch (const std::exception& e) {
        error = std::string("Exception thrown: ") + zarn::printable_excerpt(e.what());
        ZARN_LOG(zarn::ZARN_LOG_ERROR, zarn::printable_escaped(error));
        return false;
    }
}

int OtpAuthenticator::schedule_renewal() {
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    int64_t expires = parse_expiry(expiry_);
    int result = 0;
    if (expires < 0) {
        expires = now + kDefaultSessionSeconds;
        expiry_ = format_expiry(expires);
        result = 1;
    } else if (expires <= now) {
        return 2;
    }
    // The timer list counts in signed 32-bit milliseconds: a later expiry is renewed at the
    // latest time it can hold (about 24.8 days) rather than at a wrapped, negative delay.
    const int64_t delay_ms = std::min<int64_t>((expires - now) * 1000, INT_MAX);
    timers_.add(static_cast<int>(delay_ms), &OtpAuthenticator::renewal_timer_callback, this,
                &timer_id_);
    return result;
}

void OtpAuthenticator::renewal_timer_callback(int timer_id, void* authenticator) {
    static_cast<OtpAuthenticator*>(authenticator)->on_renewal_timer(timer_id);
}

void OtpAuthenticator::on_renewal_timer(int timer_id) {
    if (timer_id_ == -1) {
        const std::string text = "Session contains invalid timer id";
        ZARN_LOG(zarn::ZARN_LOG_ERROR, text);
        reset();
        if (on_session_failure_) {
            on_session_failure_(text);
        }
        return;
    }
    if (timer_id != timer_id_) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Wrong timer call, passed timer id ("
                                           << timer_id << ") does not match session's timer id ("
                                           << timer_id_ << ")");
        return;
    }
    ZARN_LOG(zarn::ZARN_LOG_INFO, "Current OTP session expires! Trying to renew.");
    reset();
    std::string error;
    int result = kNoAnswer;
    {
        const Call renewal(*this, std::nullopt);  // nobody waits for it but the session
        result = authenticate_with_retries(error);
    }
    if (result != kLoggedIn) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR,
                 "Renewing OTP session failed, disconnect the connection to server");
        if (on_session_failure_) {
            on_session_failure_(error);
        }
        return;
    }
    ZARN_LOG(zarn::ZARN_LOG_INFO,
             "OTP session is renewed, it will expire at " << zarn::printable_excerpt(expiry_));
}

}  // namespace Quessel
}  // namespace Norvane
