#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "otp/HttpsStream.h"
#include "otp/NetworkStop.h"
#include "otp/OtpSettings.h"
#include "zarn/zarn_LogSeverity.h"
#include "zarn/zarn_TimerQueue.h"

namespace Norvane {
namespace Quessel {

class CounterFileLock;

// Client of the one-time-password (OTP) service and of the session service, one per consumer,
// held by value in its connection information. It logs in to the OTP service over HTTPS (up to
// five attempts, each on a fresh TLS connection), fetches the feed token from the session
// service, and arms a renewal timer for the session's expiry in its timer list, which nothing in
// the library advances (an owner that drives it calls renewal_timer_callback). It keeps two files
// on disk:
//   - the counter file ("<directory>/<key id>.data"): the OTP key, a line feed and the next
//     counter in decimal, nothing after it. It holds the key, so it is written owner-only
//     (mode 0600) to a new file that replaces the old one whole; anything but a regular file in
//     its place (a symlink, whatever it leads to, a FIFO, a device, a folder) is neither read,
//     written through nor replaced. Beside it, "<key id>.data.lock" (owner-only) carries
//     the lock that logins of several consumers and processes take turns with; it is empty but
//     for the process id of the login that holds it.
//   - the session file ("<directory>/<key id>-Session.data"): the authentication token, the
//     session id and the expiry, one per line; written the same way. Nothing reads it back.
// Neither the key, the codes, the counter file's contents nor the session values (token, cookie,
// session id) ever reach a log line, and what the services send reaches one, or an error, only
// as zarn::printable_excerpt gives it: escaped and cut. So do the user and the serial; the folder,
// the key id and the paths made of them are escaped (zarn::printable) but shown whole, as they are
// what to look for. A line that carries an error shows it as the error holds it
// (zarn::printable_escaped).
//
// All operations run on the caller's thread (the engine's socket thread); `mutex_` guards the
// two server setters and what awaited_service tells.
class OtpAuthenticator {
public:
    using SessionFailureCallback = std::function<void(const std::string&)>;
    using Clock = std::chrono::steady_clock;

    // Results of one login attempt.
    static constexpr int kLoggedIn = 0;
    // No usable answer: the counter file could not be read or written, TLS, the connection or
    // the exchange failed, or the service (or a gateway in front of it) answered 5xx.
    static constexpr int kNoAnswer = -61;
    // The service refused, or its answer was unusable (a redirect, another 2xx, a 4xx); or an
    // exception was raised.
    static constexpr int kRefused = -64;
    static constexpr int kAttempts = 5;
    // A login waits for a counter file that another login uses for at most this many step
    // limits: one whole attempt of the other (connect, handshake, write, read, shutdown) and a
    // margin. Within a Call, that is the most for all its waits together.
    static constexpr int kLockWaitSteps = 6;
    // The session length assumed when the cookie's expiry cannot be read.
    static constexpr int kDefaultSessionSeconds = 43199;
    // The most key bytes the codes use: HMAC keys of this authenticator are 64 bytes long, a
    // shorter key zero-filled (which makes the same codes as the shorter key). A longer key is
    // refused rather than cut, and so is a counter file that holds one.
    static constexpr size_t kKeyLimit = 64;
    // The counter file holds a key of at most 128 digits and a counter, which the writer never
    // takes beyond 149 bytes: anything larger than this is not one, even as an editor may have
    // saved it (UTF-16, blanks, empty lines).
    static constexpr size_t kCounterFileLimit = 4096;
    // What a login or fetch ended by network_stop() says.
    static constexpr const char* kStopped = "OTP authentication stopped";
    // Why configure refuses a key id.
    static constexpr const char* kInvalidKeyId =
        "Invalid OTP key id: it must not be empty, \".\" or \"..\", nor hold \"/\" or NUL";
    // Why configure refuses the key it would use.
    static constexpr const char* kInvalidKey =
        "Invalid OTP key: it must be hexadecimal, two digits (0-9, a-f or A-F) per byte";
    // Why configure refuses a hexadecimal key that is longer than the codes use (kKeyLimit bytes):
    // kLongKey, the key's length in bytes, then kLongKeyEnd.
    static constexpr const char* kLongKey = "Invalid OTP key: it is ";
    static constexpr const char* kLongKeyEnd =
        " bytes long, and the codes use at most 64 bytes (128 hexadecimal digits): a longer key "
        "would be cut, and its codes refused";
    // Why check_settings refuses the counter it would use (parse_counter): the counter, quoted
    // (escaped, and cut after kShownCounterLimit characters), then kCounterForm.
    static constexpr const char* kInvalidCounter = "Invalid OTP counter ";
    static constexpr const char* kCounterForm =
        ": it must be decimal digits, with a sign before them or none, from 0 to "
        "9223372036854775807";
    static constexpr size_t kShownCounterLimit = 32;
    // Why check_settings refuses the directory; the folder and why follow.
    static constexpr const char* kInvalidDirectory = "Invalid OTP counter file directory ";
    // The header that carries the authentication token, in the login's answer and the fetch.
    static constexpr const char* kTokenHeader = "X-Nvq-Auth-Token";

    // Marks one authentication for its lifetime: a configure and the login after it, or a
    // renewal's login. Its waits for the counter file (configure's and every attempt's) share
    // one deadline: `deadline` when the caller has one (the time by which it must have its
    // answer), and never more than kLockWaitSteps step limits after the first of them began. A
    // lock that a stopped process holds then costs the call one wait, not one for the settings
    // and another at each attempt. Outside a Call each wait has kLockWaitSteps step limits of
    // its own.
    class Call {
    public:
        Call(OtpAuthenticator& authenticator, std::optional<Clock::time_point> deadline);
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        OtpAuthenticator& authenticator_;
    };

    // Empty texts, no timer (timer id -1), counter 0, key-id mode off.
    OtpAuthenticator();
    // Cancels nothing itself: the timer list goes with the object.
    ~OtpAuthenticator();

    OtpAuthenticator(const OtpAuthenticator&) = delete;
    OtpAuthenticator& operator=(const OtpAuthenticator&) = delete;

    // Takes the key id and the file paths from the settings, then the key and the counter from
    // the counter file (unless force_input is set or there is no valid file, in which case the
    // settings' values are taken and written to a new counter file), then the user and serial.
    // Without force_input, a counter file that is there but cannot be read as it is (no
    // permission, too large, a read error, not a regular file, malformed) is neither used nor
    // replaced: it may stand for a counter the service has counted, which the counter given would
    // take back. The settings' values are kept in memory only, and every login attempt fails on
    // the file, naming it and what is wrong.
    // A key id that valid_key_id refuses, or a settings' key that valid_key refuses when it is
    // the one to use, is refused here: false, kInvalidKeyId, kInvalidKey or kLongKey logged (and
    // given in refusal when not null), no counter file written, and the key id, paths, key and
    // counter cleared so that no login can run with them. Otherwise true; every other problem is
    // logged and left to the login. A folder that users other than the process's and root may write
    // (its group or others without the sticky bit), or that another user owns, is used with a WARN
    // line "OTP counter folder <folder> is open to other users: " and why and what to do: they may
    // remove the counter file, or put an older copy back, between logins. Nothing throws.
    // The counter file is read and written while this holds it (CounterFileLock, as a login
    // does). A stop (network_stop) before or during the wait for it ends configure there: nothing
    // is read or written, nothing is logged beyond the wait's own line, and false is returned with
    // kStopped in refusal, the key id, paths, key and counter cleared as for a refusal. A wait that
    // runs out, or a lock file that cannot be used, is logged (ERROR "Unable to lock OTP counter
    // file <path>: " and why); the file is then read as it stands but never written: the key and
    // counter to record (force_input, or no file) are kept for the first login attempt, which
    // writes them once it holds the file, or fails without sending a code.
    bool configure(const OtpSettings& settings, bool force_input, std::string* refusal = nullptr);
    // What an authentication with these settings would be refused for, judged at once without a
    // server and without changing anything (a counter file is only read, to learn whether the
    // settings' key is the one to use): a key id that valid_key_id refuses (kInvalidKeyId); a
    // directory that is not an existing folder (kInvalidDirectory, the folder and why; it is not
    // created, and "" is the working directory); the settings' key when it is the one to use and
    // valid_key refuses it (kInvalidKey, or kLongKey for a key longer than kKeyLimit bytes; for an
    // empty key, kInvalidKey followed by what left it empty: none
    // given and, without force_input, the counter file that could not give one, and why); the
    // settings' counter when it is the one to use and parse_counter refuses it (kInvalidCounter;
    // configure itself takes 0 for it, with an error line). False with that text in refusal;
    // nothing is logged.
    static bool check_settings(const OtpSettings& settings, bool force_input, std::string& refusal);

    void set_otp_server(const std::string& host, const std::string& service,
                        const std::string& token_header);
    void set_session_server(const std::string& host, const std::string& service);
    // Where the two services' hosts came from, as a failure to reach one of them names it after
    // its reason ("; the host is the otp_auth_host of " and the origin): "the endpoint override
    // file <path>" or "the authentication server's answer". Empty (at first): not said.
    void set_server_origin(const std::string& origin);

    // The counter file: key (cleared first) and counter (written only on success). False, with
    // an error logged, when the file cannot be read, is not a regular file of at most
    // kCounterFileLimit bytes (a symlink is not followed, a FIFO not waited on), or is malformed.
    // It is read as a text editor may have left it: a UTF-8 byte-order mark, or UTF-16 of either
    // byte order after its mark, blanks around the key and the counter, empty lines, CR LF line
    // ends. The key is the first line that holds more than blanks, the counter the next one
    // (later lines are ignored). Malformed: no such two lines, a key that valid_key refuses (not
    // hexadecimal, or longer than kKeyLimit bytes), a counter line that is not decimal digits
    // alone (a sign, "0x", an exponent, a separator or another character in it or after it: "its
    // counter is negative", "its counter has a sign", "its counter holds other characters than
    // decimal digits ...") or beyond the largest int64_t ("its counter is larger than
    // 9223372036854775807"), UTF-16 that is cut or holds NUL or other than ASCII, or NUL bytes
    // (UTF-16 without its mark). On failure
    // `problem`, when given, says what was wrong with the file ("missing", "owned by another
    // user", "malformed", or "malformed: " and what was wrong in it, ...), for an error that names
    // it, and `lasting`, when given, whether that stays so until someone changes the file or its
    // folder (all but an error that may pass by itself: zarn::sys_file_error_lasting). first_run:
    // a missing file is what a first run with the key id finds, logged at INFO with why that is
    // fine. `unreadable`, when given, says whether something stands at the path that could not be
    // read as a counter file (not missing): a file that may stand for a counter the service has
    // counted.
    bool read_counter_file(std::string& key, int64_t& counter, std::string* problem = nullptr,
                           bool first_run = false, bool* lasting = nullptr,
                           bool* unreadable = nullptr);
    // Replaces the counter file with key, a line feed and the counter: what read_counter_file reads
    // back, as configure takes no key that valid_key refuses. Only under `lock`, which must hold
    // this counter file (CounterFileLock::holds): another login may be between its read and its
    // write of it. False (error logged, the old file untouched) on any failure, when the lock does
    // not hold the file ("Unable to write OTP counter file <path>: its lock is not held", ENOLCK),
    // and when anything but a regular file of the process's own stands at the path
    // (zarn::sys_check_own_file); `failure`, when given, receives the error number (0 on success).
    bool write_counter_file(const CounterFileLock& lock, const std::string& key, int64_t counter,
                            int* failure = nullptr);
    // Whether no counter file stands at its path (nor a folder to hold one), read without a word
    // to the log.
    bool counter_file_missing() const;
    // Replaces the session file with the three values, one per line. False (error logged, the
    // old file untouched) on any failure.
    bool write_session_file(const std::string& token, const std::string& session_id,
                            const std::string& expiry);

    // Logs in: stores the callback (an empty one is refused: "Callback must not be null", no
    // attempt) and runs authenticate_with_retries. True when an attempt succeeded.
    bool authenticate(std::string& error, SessionFailureCallback on_session_failure);
    // Up to kAttempts attempts in a row; 0 at the first success, else the last attempt's code.
    // Each failed attempt is logged ("Attempt #n ..."), with what went wrong in it, at WARN while
    // another attempt follows it and at ERROR when it ends the call, as the summary after the
    // last is ("OTP authentication failed 5 times, " and, when the service refused the last
    // attempt's code (401), "please check your credential or re-sync the OTP key and counter",
    // else "the last with: " and its error). The error text is not cleared between attempts. A
    // stop ends it between attempts (kNoAnswer, kStopped, followed by "; " and what the stopped
    // attempt's status line had judged when it had: judged_before_stop), and so does an attempt
    // whose failure the next would meet again, with no summary line after its own: one that could
    // not have the counter file in time (the next would find no time left to wait), whose lock
    // file or counter file cannot be used or whose judged code could not be recorded in the
    // counter file, whose handshake found a certificate that could not be verified
    // (HttpsStream::exchange), or whose answer no other code would change (unjudged_answer: a 4xx
    // other than 401, a redirect, a 2xx other than 200). When the service refused the last code,
    // the error says that the key or the counter may be wrong, and, until a login has gone
    // through, where the login took them from: the key and counter given, for want of a usable
    // counter file (force_input not set; the counter given may not match the service's, behind it
    // or too far ahead of it, and the file now holds that key), or the counter file (named, with
    // whether its key and counter differ from those given; the key is never shown). Otherwise
    // (forced in, or a login went through since) it says to check the credentials or
    // resynchronise the key and counter.
    int authenticate_with_retries(std::string& error);
    // One login over a fresh HTTPS connection: kLoggedIn, kNoAnswer or kRefused. The counter
    // file is held (CounterFileLock) from its read to its write, so that logins of other
    // consumers with the same file take turns; one that cannot have it in time (see Call) fails
    // (kNoAnswer, "Unable to lock OTP counter file", the file and why: for a wait that ran out,
    // the lock file and, when it is known, the process that holds it). One whose wait a stop ends
    // reads, writes and sends nothing, and logs no failure (kNoAnswer, kStopped; the login ends as
    // stopped). The counter file advances
    // only once the service has judged the code: a 200 (the code taken) or a 401 (the code
    // refused), written as soon as the final answer's status line says so, before the rest of the
    // answer is read (HttpsStream::StatusSeen). An answer whose rest cannot then be read (a head or
    // body above its cap, a field that is not valid, a connection that breaks) fails the attempt
    // (kRefused, a 401 counted as a refusal) with the read's error, followed by "; the answer's
    // status was 200 (OK): the OTP service took the code of counter <n>, so the counter file moved
    // on to <n + 1>" (or "401 (Unauthorized): ... refused the code ..."), and the next attempt
    // sends the next code. Every other answer leaves it as it was (unjudged_answer), so that the
    // next attempt or login sends the same code: the service refuses it at worst, if it counted it
    // after all, which costs one attempt. A counter moved on for answers that judged nothing (a
    // gateway's 503 while the service is away, a mistyped user's 400 at every login) goes past the
    // service's look-ahead, and locks the right user out. An attempt whose advanced counter cannot
    // be written fails (kNoAnswer, "Unable to write OTP counter file", the file, the system's
    // reason and what to do: after a 200, authenticate again with force_input and the next counter;
    // after a 401, with force_input, the right key and the service's counter, as the refusal says
    // nothing of where the service is), so no login rests on a counter that is not on disk, and
    // ends the login, so that the code the service judged is not sent again. When configure
    // could not write the key and counter it took from the settings (force_input, or no file),
    // the attempt writes them first (without force_input, only while there is still no file:
    // one that another login has made since is read instead), and when it cannot, it fails and
    // sends nothing (kNoAnswer, "Unable to write OTP counter file", the file, the system's reason
    // and, with force_input, the counter given to authenticate with again): a stale file's code
    // is never sent in their place, nor a file called missing that could not be made. A 200
    // whose answer lacks the token (or has an empty one), the cookie, a session id or an expiry in
    // the future fails the attempt, with an error that says which ("OTP Authentication failed: otp
    // host <host> accepted the code, but ..."). A 500 fails it as another 5xx does (kNoAnswer, the
    // same code again), with the error "OTP auth server internal error: otp host <host> answered
    // Internal Server Error - 500" and the answer's text quoted (escaped and cut).
    // No code is made for the largest int64_t counter, since the one after it could not be
    // recorded: such an attempt fails at once ("Failed to read counter file", the file, "its
    // counter is 9223372036854775807, ..."), and so does every later one.
    int attempt_authentication(std::string& error);
    // The code for a counter: HMAC-SHA-512 of its 8 bytes (most significant first) under the
    // hexadecimal key (other characters skipped), zero-filled to kKeyLimit bytes, in 128
    // upper-case hexadecimal digits; of a longer key, which configure and the counter file
    // refuse, only the first kKeyLimit bytes would count. next = counter + 1 (wrapping at the
    // 64-bit limit).
    std::string generate_otp(int64_t counter, int64_t& next);
    // The value of the first attribute `name` of a cookie: from the first pair separator after
    // the name's first occurrence to the next attribute separator (or the end), untrimmed;
    // empty when the name or the separator after it is missing.
    static std::string get_cookie_value(const std::string& cookie, const std::string& name,
                                        const std::string& pair_separator,
                                        const std::string& attribute_separator);

    // The feed token from the session service, for the session of the last login. True with
    // the token (the whole body of a 200 answer, which must not be empty) or false with the
    // error text: for 401, "Error authenticating: " and the start of the answer's text, escaped
    // (zarn::printable_excerpt); for another status, "Could not communicate with orvo: orvo
    // host <host> answered <reason> - <status> to GET /<path>" (a status without a reason phrase
    // by its number: "answered status 600 to ...") and the start of the answer's text, quoted and
    // escaped, when it has one.
    bool fetch_quessel_token(std::string& token, std::string& error);

    // Arms the renewal timer for the expiry, read field by field ("%a, %d-%b-%Y %H:%M:%S GMT",
    // UTC; the fields before the first mismatch count, the rest stay zero): 0 armed for the
    // cookie's expiry; 1 the fields give no time after 1970, kDefaultSessionSeconds from now
    // armed (and the expiry rewritten); 2 the expiry is not in the future, nothing armed. Delays
    // beyond 2^31-1 ms are armed at that maximum.
    int schedule_renewal();
    // The timer list's callback: on_renewal_timer(timer_id) of the authenticator.
    static void renewal_timer_callback(int timer_id, void* authenticator);
    // Logs in again for a timer that is the armed one; calls the session-failure callback when
    // that fails.
    void on_renewal_timer(int timer_id);

    // The service that the login or fetch in progress waits for an answer from: "otp host
    // <host>:443" or "orvo host <host>:443" (an IPv6 address in brackets) while an exchange with it
    // is under way, else empty. Any thread: what a caller that stops waiting for the authentication
    // names. `judged`, when given, receives what the status line of the login's answer judged, once
    // it said 200 or 401 while the rest of the answer is awaited: "the answer's status was 200
    // (OK): the OTP service took the code of counter <n>, so the counter file moved on to <n + 1>"
    // (or "401 (Unauthorized): ... refused ...", or, when the move could not be recorded, "Unable
    // to write OTP counter file ..."); while the counter file is being written, which follows the
    // status line at once, "..., and the counter file is being moved on to <n + 1>"; empty
    // otherwise.
    std::string awaited_service(std::string* judged = nullptr) const;
    // When the last authenticate_with_retries was ended by a stop after its attempt's status line
    // had judged the code: what it judged and where the counter file stands, as awaited_service
    // tells it, which the login's error and a WARN line follow kStopped with ("OTP authentication
    // stopped; the answer's status was ..."). Empty otherwise. The caller's thread.
    const std::string& judged_before_stop() const { return judged_before_stop_; }

    // How many logins (authenticate_with_retries) ended with the service refusing the code
    // (status 401); read from any thread. A caller compares it before and after a login to tell
    // a refusal, which advanced the counter, from a transport failure or a 500.
    uint64_t refused_logins() const { return refused_logins_.load(); }

    // The limit of each network step of a login or fetch (connect, handshake, write, read,
    // shutdown); 10 s unless changed (tests shorten it).
    void set_step_time_limit(std::chrono::milliseconds limit) { step_limit_ = limit; }
    // Runs on the login's thread just before each write of the counter file, with the file held:
    // tests slow or hold a write with it. None unless set.
    void set_before_counter_file_write(std::function<void()> hook) {
        before_counter_file_write_ = std::move(hook);
    }

    // How a request reaches a service and its response comes back: HttpsStream::exchange with
    // the step limit and the stop, unless replaced (a fuzz target hands in received bytes this
    // way). False with the error text set when no response came. status_seen is told the final
    // answer's status once its status line is in (HttpsStream::StatusSeen); a transport that does
    // not call it has it called for the response it returns.
    using Transport =
        std::function<bool(const std::string& host, const std::string& peer,
                           const HttpsStream::Request& request, HttpsStream::Response& response,
                           std::string& error, const HttpsStream::StatusSeen& status_seen)>;
    void set_transport(Transport transport) { transport_ = std::move(transport); }

    // Ends a login or fetch in flight from any thread: the network step is aborted and no
    // further step or attempt starts until the stop is cleared. Its owner's other network
    // clients may watch it too.
    NetworkStop& network_stop() { return stop_; }

    // Ends the session: token, cookie, session id and expiry are emptied and the renewal timer
    // is cancelled. The key, the counter, the user and the file paths stay.
    void reset();
    // Removes the armed renewal timer from the timer list, if any; the timer id becomes -1.
    void cancel_timer();

    const std::string& get_user() const { return user_; }
    const std::string& get_serial() const { return serial_; }
    const std::string& get_key() const { return key_; }
    const std::string& get_key_id() const { return key_id_; }
    int64_t get_counter() const { return counter_; }
    bool get_key_id_mode() const { return key_id_mode_; }
    const std::string& get_counter_file_path() const { return counter_file_path_; }
    const std::string& get_session_file_path() const { return session_file_path_; }
    int32_t get_timer_id() const { return timer_id_; }
    const std::string& get_auth_token() const { return auth_token_; }
    const std::string& get_cookie() const { return cookie_; }
    const std::string& get_session_id() const { return session_id_; }
    const std::string& get_expiry() const { return expiry_; }
    void set_expiry(const std::string& expiry) { expiry_ = expiry; }
    const zarn::TimerQueue& get_timers() const { return timers_; }

    // True when a key id can name the two files in their folder: not empty, not "." or "..",
    // no "/" and no NUL ("a..b" is a name like any other).
    static bool valid_key_id(const std::string& key_id);
    // True when a key given to configure is hexadecimal text: digits and letters a to f in
    // either case, two per byte, nothing else, and at most kKeyLimit bytes. A counter file whose
    // key is not is malformed.
    static bool valid_key(const std::string& key);
    // The settings' counter text: an optional sign and decimal digits only, from 0 to the
    // largest int64_t.
    static bool parse_counter(const std::string& text, int64_t& counter);

private:
    // Why the settings' key cannot be used, when it is the one to use: empty when it can. For
    // an empty key it says what left it empty; unusable_file is then, when the key is used for
    // want of a counter file, that file and why it could not give one ("<path>: missing").
    static std::string key_refusal(const std::string& key, const std::string& unusable_file);

    // The transport's exchange; `lasting` (when given) as HttpsStream::exchange sets it, false
    // for a replaced transport.
    bool exchange(const std::string& host, const std::string& peer,
                  const HttpsStream::Request& request, HttpsStream::Response& response,
                  std::string& error, bool* lasting = nullptr,
                  const HttpsStream::StatusSeen& status_seen = {});
    // The deadline of a wait for the counter file that starts now (see Call).
    Clock::time_point lock_wait_deadline();
    // The error of a login whose last code the service refused (see authenticate_with_retries).
    std::string refusal_text() const;
    // A stop ended the login, before an attempt or during one (the last included): error is
    // kStopped, followed by what the cut attempt's status line judged, if it judged; kNoAnswer.
    int stopped(std::string& error);
    // An answer other than 200, 401 and 500, which judged no code: nothing is written. A 5xx
    // (a gateway in front of the service, the service not itself) is kNoAnswer, tried again with
    // the same code. Any other ends the login (last_attempt_lasting_): kRefused, with the error
    // "OTP Authentication failed: otp host <host> answered <reason> - <status>" (a status without
    // a reason phrase by its number: "answered status 600"), followed for a 4xx by " to user
    // \"<user>\", serial \"<serial>\"", for a redirect by " to POST /<path>; redirects are not
    // followed" and the Location quoted, then by the answer's text quoted (escaped and cut); the
    // log line is "Unknown status: <reason> - <status>" ("Unknown status: 600").
    int unjudged_answer(const HttpsStream::Response& response, std::string& error);
    // What a status line that judged the code of `counter` (200 or 401) means, with where the
    // counter file stands: being moved on to `next` (no `write_error` yet: the write is under way),
    // moved on to it (`write_error` 0), or, when its write failed with `write_error`, still at
    // `counter` and what to do.
    std::string judgement_text(unsigned status, int64_t counter, int64_t next,
                               std::optional<int> write_error) const;
    // The judgement of the attempt in progress (or the last), under mutex_: awaited_service tells
    // it to other threads.
    void set_judgement(const std::string& judgement);
    std::string judgement() const;

    mutable std::mutex mutex_;
    std::string user_;
    std::string serial_;
    std::string key_;
    std::string key_id_;
    std::string counter_file_path_;
    std::string session_file_path_;
    // The session the OTP service granted at the last successful login.
    std::string session_id_;
    std::string cookie_;
    std::string auth_token_;
    std::string expiry_;
    int32_t timer_id_ = -1;  // the armed renewal timer in timers_, -1 for none
    int64_t counter_ = 0;    // as read from or last written to the counter file
    bool key_id_mode_ = false;
    zarn::TimerQueue timers_;
    SessionFailureCallback on_session_failure_;
    std::string otp_host_;
    std::string otp_service_;  // path without the leading "/"
    std::string token_header_;
    std::string session_host_;
    std::string session_service_;      // path without the leading "/"
    std::string server_origin_;        // where the hosts came from; empty: not known
    std::string awaited_;              // see awaited_service; under mutex_
    std::string judgement_;            // see set_judgement; under mutex_
    bool awaiting_judgement_ = false;  // the exchange awaited is the login's; under mutex_
    std::string judged_before_stop_;
    std::chrono::milliseconds step_limit_{10000};
    // The last attempt's answer was 401: only then may the summary of a failed login point at
    // the credentials.
    bool last_attempt_refused_ = false;
    // The level of the lines that tell what went wrong in the attempt in progress: WARN while
    // authenticate_with_retries has another attempt to follow it, else ERROR.
    zarn::LogSeverity attempt_failure_level_ = zarn::ZARN_LOG_ERROR;
    // The last attempt failed in a way that another one would meet again at once: its wait for
    // the counter file ran out, the lock file or counter file cannot be used, the OTP
    // service's certificate could not be verified, or the service refused the request itself.
    bool last_attempt_lasting_ = false;
    // The last attempt ended in its wait for the counter file because of a stop: it read and
    // wrote nothing, and the login ends as stopped.
    bool last_attempt_stopped_ = false;
    // The Call in progress, if any: its caller's deadline, and the deadline its waits share,
    // fixed when the first of them begins.
    bool in_call_ = false;
    std::optional<Clock::time_point> call_deadline_;
    std::optional<Clock::time_point> lock_deadline_;
    // The counter configure took from the settings because no counter file could be used,
    // until a login goes through; empty when it came from a file or was forced in.
    std::optional<int64_t> unconfirmed_start_;
    // When configure took the key and counter from the counter file, until a login goes through:
    // how they compare with the settings' (", whose key differs from the key given", ...).
    std::optional<std::string> file_origin_;
    // configure took the settings' key and counter (force_input, or no counter file) and could not
    // write them: until they are written, no code is sent. Whether force_input put them there;
    // without it, a file that another login writes meanwhile is used instead.
    bool unrecorded_ = false;
    bool unrecorded_forced_ = false;
    std::atomic<uint64_t> refused_logins_{0};
    NetworkStop stop_;
    Transport transport_;  // empty: HttpsStream::exchange
    std::function<void()> before_counter_file_write_;
};

}  // namespace Quessel
}  // namespace Norvane
