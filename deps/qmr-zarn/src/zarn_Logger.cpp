#include "zarn/zarn_Logger.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/log_platform.h"
#include "zarn/zarn_Log.h"
#include "zarn/zarn_LogDeferral.h"
#include "zarn/zarn_LogThrottle.h"
#include "zarn/zarn_PostOffice.h"
#include "zarn/zarn_fork.h"
#include "zarn/zarn_subject_match.h"
#include "zarn/zarn_text.h"
#include "zarn_LoggerAsyncQueue.h"

namespace zarn {

namespace {

constexpr int kTimeBits = Logger::TSTAMP_SEC | Logger::TSTAMP_MSEC | Logger::TSTAMP_USEC;

// State of the default sink and the log file, guarded by the logger mutex. Allocated once and
// never destroyed, so that a statement on another thread during process exit finds it intact.
struct FileState {
    std::FILE* file = nullptr;  // none: the standard error stream
    std::optional<std::string> file_name;
    std::optional<std::string> old_file_name;
    bool append = false;
    bool roll_disabled = false;
    std::optional<std::string> filters[32];
    int subscription_id = -1;  // the post office's "LOGGER.*" subscription while a log is open
    bool bus_opened = false;   // the file was opened by a command from the bus
    bool roll_held = false;    // the log is past its limit, but someone else's file is at ".old"
    // The file was open when this process was forked: the parent rolls it, this process only
    // adds its lines (two processes rolling one file would move it from under each other).
    bool parents_file = false;
    // The files the logger made or moved itself in this process since the log was last closed,
    // and what the application's open found under its log's ".old" name, where they are now
    // (newest last): the only files that a command from the bus or a roll may replace, move or
    // delete. Each is known by a descriptor held open on it, not by its device and inode numbers
    // alone: once a file is deleted, the file system may give those numbers to a file made after
    // it, which must not pass for the log's.
    struct Owned {
        std::string path;
        int held = -1;  // log_platform::hold_*, released with the entry

        Owned(std::string at, int descriptor) : path(std::move(at)), held(descriptor) {}
        Owned(Owned&& other) noexcept
            : path(std::move(other.path)), held(std::exchange(other.held, -1)) {}
        Owned& operator=(Owned&& other) noexcept {
            if (this != &other) {
                log_platform::release_held(held);
                path = std::move(other.path);
                held = std::exchange(other.held, -1);
            }
            return *this;
        }
        Owned(const Owned&) = delete;
        Owned& operator=(const Owned&) = delete;
        ~Owned() { log_platform::release_held(held); }
    };
    std::vector<Owned> owned;
    // Commands refused from the bus while it is not allowed are reported at a bounded rate:
    // anybody local can send them.
    LogThrottle refused_commands{10000};
};

// How many of the logger's own files are remembered, each with a descriptor held open;
// forgetting one only makes the bus stricter.
constexpr size_t kOwnedLimit = 16;

// Files the bus opens are the logger's alone.
constexpr unsigned kBusFileMode = 0600;

FileState& state() {
    static FileState* s = new FileState;
    return *s;
}

std::atomic<Logger::Sink> current_sink{&Logger::default_sink};
std::atomic<Logger::Follower> current_follower{nullptr};

bool is_real_file(std::FILE* f) {
    return f != nullptr && f != stderr && f != stdout;
}

std::string upper_cased(const std::string& text) {
    std::string out(text);
    to_upper(out);
    return out;
}

std::string timestamp_text(int64_t seconds, uint32_t micros, int bits) {
    std::tm tm{};
    log_platform::break_down(seconds, (bits & Logger::TSTAMP_UTC) != 0, &tm);
    char buf[64];
    if ((bits & Logger::TSTAMP_USEC) != 0) {
        std::snprintf(buf, sizeof buf, "%02d/%02d %02d:%02d:%02d.%06d", tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(micros));
    } else if ((bits & Logger::TSTAMP_MSEC) != 0) {
        std::snprintf(buf, sizeof buf, "%02d/%02d %02d:%02d:%02d.%03d", tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(micros / 1000));
    } else {
        std::snprintf(buf, sizeof buf, "%02d/%02d %02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    return buf;
}

void append_record(std::string& out, const LogRecord& record) {
    if (record.level == ZARN_LOG_ALL) {
        out += record.text;
        return;
    }
    std::string line = severity_name(record.level);
    const int bits = Logger::tstamp.load(std::memory_order_relaxed);
    if (record.level > ZARN_LOG_INFO || (bits & kTimeBits) != 0) {
        line += '[';
        line += timestamp_text(record.time, record.microseconds, bits);
        line += "] ";
    } else {
        line += ' ';
    }
    if (Logger::show_line.load(std::memory_order_relaxed)) {
        line += record.filename;
        line += ':';
        line += std::to_string(record.line_number);
        line += ' ';
    }
    if (Logger::show_thread.load(std::memory_order_relaxed)) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "t:0x%llx ",
                      static_cast<unsigned long long>(record.thread_id));
        line += buf;
    }
    line += record.text;
    line += '\n';
    out += line;
}

void forget_names(FileState& s) {
    s.file_name.reset();
    s.old_file_name.reset();
}

// "./a.log" and "a.log" are one name.
std::string plain_path(const std::string& path) {
    size_t at = 0;
    while (path.compare(at, 2, "./") == 0) {
        at += 2;
    }
    return path.substr(at);
}

void forget_owned(FileState& s, const std::string& path) {
    const std::string plain = plain_path(path);
    for (auto it = s.owned.begin(); it != s.owned.end();) {
        it = it->path == plain ? s.owned.erase(it) : it + 1;
    }
}

// The file that `held` holds is the logger's own under path; the entry takes the descriptor
// over. -1 (nothing held) only forgets what the logger owned there.
void note_owned(FileState& s, const std::string& path, int held) {
    forget_owned(s, path);
    if (held < 0) {
        return;
    }
    s.owned.emplace_back(plain_path(path), held);
    if (s.owned.size() > kOwnedLimit) {
        s.owned.erase(s.owned.begin());
    }
}

// The stream's file is the logger's own under path.
void note_owned(FileState& s, const std::string& path, std::FILE* file) {
    note_owned(s, path, log_platform::hold_stream(file));
}

// The logger renamed `from` to `to`: what it owned under from, it owns under to.
void note_moved(FileState& s, const std::string& from, const std::string& to) {
    forget_owned(s, to);
    const std::string plain = plain_path(from);
    for (FileState::Owned& owned : s.owned) {
        if (owned.path == plain) {
            owned.path = plain_path(to);
        }
    }
}

// Whether id, what is at path now, is a file of the log's own under that name. The one check of
// every roll and every open from the bus: a held file keeps its numbers while it lives, so no
// other file can have them.
bool owned_at(const FileState& s, const std::string& path, const log_platform::FileId& id) {
    const std::string plain = plain_path(path);
    for (const FileState::Owned& owned : s.owned) {
        log_platform::FileId held;
        if (owned.path == plain && log_platform::held_id(owned.held, &held) && held == id) {
            return true;
        }
    }
    return false;
}

// Whatever is at path itself is the logger's from now on.
void note_entry(FileState& s, const std::string& path) {
    note_owned(s, path, log_platform::hold_entry(path));
}

// The second (of the records' times) in which the logger last looked for deleted files.
std::atomic<int64_t> g_deleted_looked_for{0};

// Lets go of the files of the log's that someone else deleted: their descriptors would keep
// their space for good, and no name can lead to them any more. Looks once in each second of the
// records' times, whatever sink takes them, and never waits for the logger mutex: when another
// thread holds it, a record of a later second looks.
void forget_deleted_files(int64_t second) {
    int64_t looked = g_deleted_looked_for.load(std::memory_order_relaxed);
    if (looked == second ||
        !g_deleted_looked_for.compare_exchange_strong(looked, second, std::memory_order_relaxed)) {
        return;
    }
    std::unique_lock<std::recursive_mutex> lock(Logger::mutex(), std::try_to_lock);
    if (!lock) {
        return;
    }
    FileState& s = state();
    for (auto it = s.owned.begin(); it != s.owned.end();) {
        log_platform::FileId id;
        it = log_platform::held_id(it->held, &id) ? it + 1 : s.owned.erase(it);
    }
}

// Whether a roll may replace what is under the ".old" name: nothing, or a file of this log.
bool old_name_free_to_roll(const FileState& s) {
    log_platform::FileId id;
    if (log_platform::path_kind(*s.old_file_name, &id) == log_platform::PathKind::kNone) {
        return true;
    }
    return log_platform::entry_id(*s.old_file_name, &id) && owned_at(s, *s.old_file_name, id);
}

// Moves the file to its ".old" name once it has grown past the limit. Logger mutex held.
void roll(FileState& s) {
    if (s.roll_disabled || s.parents_file || !is_real_file(s.file) || !s.file_name ||
        !s.old_file_name) {
        return;
    }
    if (log_platform::file_position(s.file) <= Logger::limit.load()) {
        return;
    }
    const int pid = log_platform::process_id();
    const char* source = basename(__FILE__);
    // Another program's file under the ".old" name is not this log's to replace: the log keeps
    // growing where it is, says why once, and rolls again once that file has gone.
    if (!old_name_free_to_roll(s)) {
        if (!s.roll_held) {
            s.roll_held = true;
            std::fprintf(s.file,
                         "WARN [%s] %s:%i [pid:%i] Not rolling the log: %s is not a file of this "
                         "log; the log grows past its limit until that file is moved away\n",
                         Logger::format_timestamp().c_str(), source, __LINE__, pid,
                         printable(*s.old_file_name).c_str());
            std::fflush(s.file);
        }
        return;
    }
    s.roll_held = false;
    std::fprintf(s.file, "INFO [%s] %s:%i [pid:%i] Rolling Log\n",
                 Logger::format_timestamp().c_str(), source, __LINE__, pid);
    std::fflush(s.file);
    // The file that is moved, held: under the ".old" name it is the log's own.
    const int moved = log_platform::hold_stream(s.file);
    std::fclose(s.file);
    s.file = stderr;

    std::remove(s.old_file_name->c_str());
    forget_owned(s, *s.old_file_name);
    log_platform::FileId current;
    const log_platform::PathKind kind = log_platform::path_kind(*s.file_name, &current);
    if (std::rename(s.file_name->c_str(), s.old_file_name->c_str()) != 0) {
        s.roll_disabled = true;
        log_platform::release_held(moved);
    } else {
        forget_owned(s, *s.file_name);
        note_owned(s, *s.old_file_name, moved);
    }
    std::FILE* reopened = nullptr;
    if (!s.bus_opened) {
        reopened = std::fopen(s.file_name->c_str(), s.append ? "a" : "w");
    } else if (!s.roll_disabled) {
        reopened = log_platform::open_no_follow(*s.file_name, s.append,
                                                log_platform::OpenHow::kCreateNew, kBusFileMode);
    } else if (kind == log_platform::PathKind::kRegular && owned_at(s, *s.file_name, current)) {
        reopened = log_platform::open_no_follow(
            *s.file_name, s.append, log_platform::OpenHow::kExisting, kBusFileMode, current);
    }
    if (reopened != nullptr) {
        note_owned(s, *s.file_name, reopened);
        s.file = reopened;
        if (s.roll_disabled) {
            std::fprintf(s.file, "INFO [%s] %s:%i [pid:%i] Unable to roll log, rolling disabled\n",
                         Logger::format_timestamp().c_str(), source, __LINE__, pid);
        } else {
            std::fprintf(s.file, "INFO [%s] %s:%i [pid:%i] Log file rolled\n",
                         Logger::format_timestamp().c_str(), source, __LINE__, pid);
        }
        std::fflush(s.file);
    } else {
        std::fprintf(stderr, "ERROR[%s] %s:%i t:0x%llx Unable to re-open e:%i\n",
                     Logger::format_timestamp().c_str(), source, __LINE__,
                     static_cast<unsigned long long>(log_platform::thread_id()),
                     log_platform::last_error());
        std::fflush(stderr);
        forget_names(s);
    }
}

void on_command(int subscription_id, const std::string& reply_to, const std::string& subject,
                const std::string& data, void*) {
    Logger::handle_command(subscription_id, reply_to, subject, data);
}

// Subscribes the logger's commands on the bus unless they already are. Post-office lock and
// logger mutex held. A bus that cannot be opened has been logged by the post office; the log
// opens all the same.
void subscribe_commands(FileState& s) {
    if (s.subscription_id != -1) {
        return;
    }
    int id = -1;
    if (PostOffice::subscribe("LOGGER.*", Logger::help_text(), &on_command, nullptr, &id, true,
                              true) == 0) {
        s.subscription_id = id;
    }
}

// Holds the post-office lock for a scope; what the thread logs meanwhile reaches an
// application's logging callback once it has let go (PostOffice::lock).
class PostOfficeLock {
public:
    PostOfficeLock() { PostOffice::lock(); }
    ~PostOfficeLock() { PostOffice::unlock(); }
    PostOfficeLock(const PostOfficeLock&) = delete;
    PostOfficeLock& operator=(const PostOfficeLock&) = delete;
};

// Holds the logger mutex for a scope. open, close, set_debug and the commands wait for it, and
// set_logging_callback takes it: what the thread logs meanwhile (the logger's own lines) reaches
// an application's logging callback once the thread has let go of it, never under it.
class LoggerLock {
public:
    LoggerLock() : lock_(Logger::mutex()) {}
    LoggerLock(const LoggerLock&) = delete;
    LoggerLock& operator=(const LoggerLock&) = delete;

private:
    const LogDeferral deferral_;  // made before the lock is taken, ended after it is released
    const std::lock_guard<std::recursive_mutex> lock_;
};

const char* const kBusCommandsRefused =
    "ERROR: Logger commands from the bus are not allowed in this process (LOGGER_BUS_COMMANDS)";

const char* const kSeverityWords[] = {"ALL", "DEBUG", "INFO", "WARN", "ERROR", "PANIC", "NONE"};

std::string debug_listing() {
    const std::string dashes(45, '-');
    std::string out = "The following filter descriptions are defined\n" + dashes + "\n";
    out += "\nThe following DEBUGS are set for this process\n" + dashes + "\n";
    const uint32_t mask = Logger::debug_mask.load();
    for (int bit = 0; bit < 32; ++bit) {
        if ((mask & (1u << bit)) == 0) {
            continue;
        }
        const std::optional<std::string>& filter = state().filters[bit];
        out += "  Debug Cat: ";
        out += debug_bit_name(bit);
        out += "[" + std::to_string(bit + 1) + "] ";
        out += " Filt: [" + (filter ? *filter : std::string("{None}")) + "]\n";
    }
    return out;
}

// LIMIT: megabytes in decimal, as bytes. Saturates instead of wrapping, so a huge number can
// never turn into a small limit.
std::string new_limit(const std::string& data) {
    constexpr uint64_t kMax = ~static_cast<uint64_t>(0);
    uint64_t megabytes = 0;
    for (char c : data) {
        if (c < '0' || c > '9') {
            break;
        }
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        megabytes = megabytes > (kMax - digit) / 10 ? kMax : megabytes * 10 + digit;
    }
    const uint64_t bytes = megabytes > kMax / 1000000 ? kMax : megabytes * 1000000;
    const uint64_t old = Logger::limit.load();
    if (bytes < 10000) {
        return "ERROR: Invalid logger limit: " + std::to_string(bytes);
    }
    Logger::limit.store(bytes);
    return "Changed limit from " + std::to_string(old) + " to " + std::to_string(bytes);
}

const char* version_banner() {
    return "zarn base services library, version 1.3.0, build 1, built " __DATE__ " " __TIME__;
}

// Who asks for a log file: the application's own open, or a command from the bus.
enum class Origin { kApplication, kBus };

// Opens the log file name. The application names any file it likes, and its open moves an
// existing file of that name aside as it always did; what it leaves under the ".old" name is the
// log's from then on, for a roll to replace. A command from the bus has been checked by
// bus_open_refusal: it moves, replaces and deletes only the logger's own files, opens nothing
// through a symlink, and creates owner-only files.
unsigned open_file(const std::string& name, bool append, Origin origin) {
    // The environment's command variables go through the command handler, which takes the
    // post-office lock before the logger mutex: they are applied before this open takes either,
    // so that one lock order holds on every path.
    Logger::read_environment();

    std::optional<PostOfficeLock> post_office;
    if (Logger::post_office_allowed()) {
        post_office.emplace();
    }
    const LoggerLock lock;
    FileState& s = state();
    if (post_office) {
        subscribe_commands(s);
        post_office.reset();
    }
    s.append = append;

    if (Logger::async_enabled.load() && !Logger::AsyncQueue::is_running()) {
        const int error = Logger::AsyncQueue::start();
        if (error != 0) {
            // Logging stays synchronous; the file is opened all the same.
            ZARN_LOG(ZARN_LOG_ERROR, "Could not create logging thread. e=" << error);
        }
    }

    if (name == "stderr" || name == "stdout") {
        if (is_real_file(s.file)) {
            std::fclose(s.file);
        }
        s.file = name == "stderr" ? stderr : stdout;
        s.parents_file = false;
        s.bus_opened = false;
        forget_names(s);
        return 0;
    }

    std::optional<std::string> new_name;
    std::optional<std::string> new_old_name;
    try {
        new_name = name;
        new_old_name = name + ".old";
    } catch (const std::bad_alloc&) {
        ZARN_LOG(ZARN_LOG_ERROR, "Logger::open malloc err:" << ENOMEM);
        return ENOMEM;
    }

    if (is_real_file(s.file)) {
        std::fclose(s.file);
    }
    s.file = stderr;
    s.parents_file = false;
    s.file_name = std::move(new_name);
    s.old_file_name = std::move(new_old_name);
    s.bus_opened = origin == Origin::kBus;
    s.roll_held = false;

    bool moved_aside = false;
    if (!append) {
        std::remove(s.old_file_name->c_str());
        forget_owned(s, *s.old_file_name);
        moved_aside = std::rename(s.file_name->c_str(), s.old_file_name->c_str()) == 0;
        if (moved_aside && origin == Origin::kApplication) {
            // The application has put its earlier log aside: the logger's from now on.
            log_platform::FileId id;
            if (log_platform::path_kind(*s.old_file_name, &id) ==
                log_platform::PathKind::kRegular) {
                note_entry(s, *s.old_file_name);
            }
        } else if (moved_aside) {
            note_moved(s, *s.file_name, *s.old_file_name);
        }
    }

    log_platform::clear_last_error();
    std::FILE* f = nullptr;
    if (origin == Origin::kApplication) {
        f = std::fopen(s.file_name->c_str(), append ? "a" : "w");
    } else {
        log_platform::FileId id;
        const log_platform::PathKind kind = log_platform::path_kind(*s.file_name, &id);
        if (kind == log_platform::PathKind::kNone) {
            f = log_platform::open_no_follow(*s.file_name, append,
                                             log_platform::OpenHow::kCreateNew, kBusFileMode);
        } else if (kind == log_platform::PathKind::kRegular && owned_at(s, *s.file_name, id)) {
            f = log_platform::open_no_follow(*s.file_name, append, log_platform::OpenHow::kExisting,
                                             kBusFileMode, id);
        } else {
            errno = EPERM;
        }
    }
    if (f != nullptr) {
        s.file = f;
        note_owned(s, *s.file_name, f);
        if (origin == Origin::kApplication) {
            // The application's log, earlier runs' rolls included (a fresh open replaces them
            // anyway); what anybody puts there later is not.
            note_entry(s, *s.old_file_name);
        }
        ZARN_LOG(ZARN_LOG_INFO, printable(name)
                                    << "[" << log_platform::process_id() << "], Opened fresh");
        ZARN_LOG(ZARN_LOG_INFO, version_banner());
        return 0;
    }

    const int error = log_platform::last_error();
    ZARN_LOG(ZARN_LOG_ERROR, "Logger::open Unable to open " << printable(name) << " err:" << error);
    // Put back only what this open moved aside: in append mode nothing was moved, and renaming
    // the ".old" file over the current one would destroy it.
    if (moved_aside && std::rename(s.old_file_name->c_str(), s.file_name->c_str()) == 0) {
        note_moved(s, *s.old_file_name, *s.file_name);
    }
    s.bus_opened = false;
    forget_names(s);
    return error != 0 ? static_cast<unsigned>(error) : static_cast<unsigned>(-1);
}

// Why a command from the bus may not open name (empty when it may). It may replace, move or
// delete only the log's own files (FileState::owned): name, and name + ".old" too (which a fresh
// open replaces, and a roll in either mode), must each be absent or such a regular file.
std::string bus_open_refusal(const FileState& s, const std::string& name) {
    const std::string old_name = name + ".old";
    for (const std::string* path : {&name, &old_name}) {
        log_platform::FileId id;
        switch (log_platform::path_kind(*path, &id)) {
            case log_platform::PathKind::kNone:
                break;
            case log_platform::PathKind::kRegular:
                if (!owned_at(s, *path, id)) {
                    return *path + " is not a file of this log";
                }
                break;
            case log_platform::PathKind::kOther:
                return *path + " is not a regular file";
        }
    }
    return std::string();
}

// A name the bus may give to OPEN: one path component, nothing that leaves the log's directory,
// and ending in ".log". The log's folder may hold files the library reads (the endpoint override
// file and the configuration in the working directory, counter and session files): a log opened
// under one of their names would feed its lines to their next reader.
bool is_bus_log_name(const std::string& name) {
    constexpr size_t kSuffixLength = 4;
    return name.size() > kSuffixLength &&
           name.compare(name.size() - kSuffixLength, kSuffixLength, ".log") == 0 &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// OPEN: the current log file again (empty data), or a bare file name ending in ".log" in the
// current log file's directory. No path comes from the bus. Both locks held.
std::string reopen(const std::string& data) {
    FileState& s = state();
    if (data.empty() && !s.file_name) {
        return "ERROR: Logfile is opened as stdout and or stderr";
    }
    if (!data.empty() && (!is_bus_log_name(data) || !s.file_name)) {
        return "ERROR: opening logfile: " + data;
    }
    // The name as the reply shows it: the current file's name, or the name given.
    const std::string shown = data.empty() ? *s.file_name : data;
    std::string name = *s.file_name;
    if (!data.empty()) {
        const size_t slash = name.rfind('/');
        name = (slash == std::string::npos ? "./" : name.substr(0, slash + 1)) + data;
    }
    const std::string refusal = bus_open_refusal(s, name);
    if (!refusal.empty()) {
        ZARN_LOG(ZARN_LOG_WARN, "LOGGER.OPEN refused: " << printable(refusal));
        return "ERROR: opening logfile: " + shown;
    }
    return open_file(name, s.append, Origin::kBus) == 0 ? "Opened logfile: " + shown
                                                        : "ERROR: opening logfile: " + shown;
}

std::string set_severity(const std::string& data) {
    const std::string word = upper_cased(data);
    for (uint32_t level = 0; level < 7; ++level) {
        if (word == kSeverityWords[level]) {
            Logger::severity.store(level);
            return "Log Severity changed to ZARN_LOG_" + word;
        }
    }
    return "ERROR: Invalid severity: " + word;
}

// Carries out one command; both locks held. Returns the reply text.
std::string run_command(const std::string& subject, const std::string& data) {
    if (subject == "LOGGER.DEBUG") {
        return Logger::set_debug_text(upper_cased(data));
    }
    if (subject == "LOGGER.DEBUG_ALL") {
        return Logger::set_debug_text("ALL");
    }
    if (subject == "LOGGER.CLEAR") {
        return Logger::set_debug_text("CLEAR");
    }
    if (subject == "LOGGER.PRINT") {
        return Logger::set_debug_text("PRINT");
    }
    if (subject == "LOGGER.LIMIT") {
        return new_limit(data);
    }
    if (subject == "LOGGER.OPEN") {
        return reopen(data);
    }
    if (subject == "LOGGER.SEVERITY") {
        return set_severity(data);
    }
    if (subject == "LOGGER.TSTAMP") {
        const int bits = Logger::parse_tstamp(data);
        Logger::tstamp.store(bits);
        return (bits & kTimeBits) != 0 ? "Start logging timestamps" : "Stop logging timestamps";
    }
    if (subject == "LOGGER.THREAD_ID") {
        const bool on = parse_bool(data);
        Logger::show_thread.store(on);
        return on ? "Start logging thread-id" : "Stop logging thread-id";
    }
    if (subject == "LOGGER.LINE_NUM") {
        const bool on = parse_bool(data);
        Logger::show_line.store(on);
        return on ? "Start logging file/line information" : "Stop logging file/line information";
    }
    return "Invalid Logger Subject: " + subject;
}

}  // namespace

std::atomic<uint32_t> Logger::severity{ZARN_LOG_ALL};
std::atomic<uint32_t> Logger::debug_mask{0};
std::atomic<uint64_t> Logger::limit{40000000};
std::atomic<int> Logger::tstamp{Logger::TSTAMP_MSEC};
std::atomic<bool> Logger::show_line{true};
std::atomic<bool> Logger::show_thread{false};
std::atomic<bool> Logger::async_enabled{true};
std::atomic<bool> Logger::bus_commands{false};

std::recursive_mutex& Logger::mutex() {
    static std::recursive_mutex* m = new std::recursive_mutex;
    return *m;
}

std::ostream& Logger::prepare_stream(std::ostream& stream) {
    return stream;
}

void Logger::log(const LogRecord& record) {
    forget_deleted_files(record.time);
    // Behind records that this thread holds back, the record is held back too; behind records of
    // this thread's that the sink holds for a thread of its own, it follows them there. Queued,
    // it could reach the sink through the logging thread before them.
    if (!LogDeferral::holding() && (to_follower(record) || AsyncQueue::enqueue(record))) {
        return;
    }
    // On the thread that logged, with whatever it holds. A hold of a lock that a public function
    // waits for is a LogDeferral stretch: a sink that calls an application holds the record back.
    current_sink.load()(&record, 1);
}

void Logger::log_now(const LogRecord& record) {
    // As in log; the bridge to an application's logging callback writes a panic line held in a
    // stretch to the sink it saved at once instead, since the process ends right after.
    current_sink.load()(&record, 1);
}

void Logger::panic_exit() {
    // The sink has written and flushed the panic line; push out whatever else the standard
    // streams hold, then leave without exit handlers or static destructors, which could run
    // under the feet of live threads.
    std::fflush(nullptr);
    log_platform::exit_now(1);
}

Logger::Sink Logger::set_sink(Sink sink) {
    return current_sink.exchange(sink);
}

Logger::Sink Logger::get_sink() {
    return current_sink.load();
}

void Logger::set_follower(Follower follower) {
    current_follower.store(follower);
}

bool Logger::to_follower(const LogRecord& record) {
    const Follower follower = current_follower.load();
    return follower != nullptr && follower(record);
}

void Logger::wait_for_queued(std::chrono::milliseconds stall) {
    AsyncQueue::wait(AsyncQueue::mark(), stall);
}

bool Logger::async_running() {
    return AsyncQueue::is_running();
}

bool Logger::on_logging_thread() {
    return AsyncQueue::on_logging_thread();
}

std::string Logger::format_timestamp() {
    int64_t seconds = 0;
    uint32_t micros = 0;
    gettimeofday(&seconds, &micros);
    return timestamp_text(seconds, micros, tstamp.load(std::memory_order_relaxed));
}

void Logger::default_sink(const LogRecord* records, size_t count) {
    const LoggerLock lock;
    FileState& s = state();
    if (s.file == nullptr) {
        s.file = stderr;
    }
    roll(s);
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        append_record(text, records[i]);
    }
    // Not through the stream: a stream drops what it holds when a write fails, and a signal
    // during a write to a pipe or a terminal fails it.
    log_platform::write_all(s.file, text);
}

unsigned Logger::open(const std::string& name, bool append) {
    return open_file(name, append, Origin::kApplication);
}

void Logger::close() {
    const bool use_post_office = post_office_allowed();
    std::optional<PostOfficeLock> post_office;
    if (use_post_office) {
        post_office.emplace();
    }
    AsyncQueue::Stop stopped;
    {
        const LoggerLock lock;
        stopped = AsyncQueue::stop();
    }
    // The logging thread's last batch goes through the sink, which takes the logger mutex, and a
    // sink that hands records to an application may open or close the log itself: wait for the
    // thread holding neither lock.
    post_office.reset();
    AsyncQueue::wait(stopped);

    if (use_post_office) {
        post_office.emplace();
    }
    const LoggerLock lock;
    FileState& s = state();
    if (post_office) {
        if (s.subscription_id != -1) {
            PostOffice::unsubscribe(static_cast<unsigned>(s.subscription_id));
            s.subscription_id = -1;
        }
        post_office.reset();
    }
    if (is_real_file(s.file)) {
        ZARN_LOG(ZARN_LOG_INFO, printable(s.file_name ? *s.file_name : std::string())
                                    << "[" << log_platform::process_id() << "] Closing Log");
        std::fclose(s.file);
    }
    s.file = stderr;
    s.parents_file = false;
    forget_names(s);
    // No descriptor of the log's files stays open once the log is closed.
    s.owned.clear();
    for (auto& filter : s.filters) {
        filter.reset();
    }
    debug_mask.store(0);
}

void Logger::set_debug(uint32_t mask) {
    const LoggerLock lock;
    FileState& s = state();
    for (int bit = 0; bit < 32; ++bit) {
        if ((mask & (1u << bit)) == 0) {
            continue;
        }
        s.filters[bit].reset();
        ZARN_LOG(ZARN_LOG_INFO, "Debug set for category: " << debug_bit_name(bit));
    }
    debug_mask.fetch_or(mask);
}

void Logger::set_debug(uint32_t mask, const std::string& filter) {
    const LoggerLock lock;
    FileState& s = state();
    uint32_t noted = 0;
    try {
        const std::string upper = upper_cased(filter);
        for (int bit = 0; bit < 32; ++bit) {
            if ((mask & (1u << bit)) == 0) {
                continue;
            }
            s.filters[bit] = upper;
            noted |= 1u << bit;
            ZARN_LOG(ZARN_LOG_INFO,
                     "Debug set for cat: " << debug_bit_name(bit) << " filt: " << printable(upper));
        }
    } catch (const std::bad_alloc&) {
        ZARN_LOG(ZARN_LOG_ERROR, "Logger::set_debug malloc err:" << ENOMEM);
    }
    debug_mask.fetch_or(noted);
}

uint32_t Logger::find_category(const std::string& name) {
    for (int i = 1; i <= 34; ++i) {
        if (name == debug_categories[i].name) {
            return debug_categories[i].mask;
        }
    }
    ZARN_LOG(ZARN_LOG_ERROR, "Invalid debug category: " << printable(name));
    return 0;
}

std::string Logger::debug_prefix(uint32_t category, const std::string& key) {
    std::string prefix;
    if (category != 0) {
        prefix += "cat:";
        prefix += debug_bit_name(lowest_bit(static_cast<int>(category)) - 1);
        prefix += ' ';
    }
    if (!key.empty()) {
        prefix += "flt:";
        prefix += key;
        prefix += ' ';
    }
    return prefix;
}

bool Logger::is_debug(uint32_t category, const std::string& key) {
    const LoggerLock lock;
    if ((category & debug_mask.load()) == 0) {
        return false;
    }
    const int bit = lowest_bit(static_cast<int>(category)) - 1;
    const std::optional<std::string>& filter = state().filters[bit];
    return filter.has_value() && match_alternatives(upper_cased(key).c_str(), filter->c_str());
}

std::string Logger::filter(int bit) {
    const LoggerLock lock;
    if (bit < 0 || bit >= 32 || !state().filters[bit]) {
        return std::string();
    }
    return *state().filters[bit];
}

bool Logger::has_filter(int bit) {
    const LoggerLock lock;
    return bit >= 0 && bit < 32 && state().filters[bit].has_value();
}

void Logger::handle_command(int subscription_id, const std::string& reply_to,
                            const std::string& subject, const std::string& data) {
    PostOfficeLock post_office;
    const LoggerLock lock;
    if (subscription_id != -1 && !bus_commands.load()) {
        // A datagram names no sender that can be trusted: whoever can reach the bus could change
        // the log, so commands from it wait for the application's consent.
        uint64_t held_back = 0;
        if (state().refused_commands.admit(LogThrottle::steady_now_ms(), &held_back)) {
            ZARN_LOG(ZARN_LOG_WARN,
                     "Refused " << printable(subject) << " from the bus <" << printable(reply_to)
                                << ">: logger commands from the bus are obeyed only when the "
                                   "application allows them (LOGGER_BUS_COMMANDS=1)"
                                << (held_back != 0 ? ", " + std::to_string(held_back) +
                                                         " more refused since the last report"
                                                   : std::string()));
        }
        PostOffice::reply_ack(reply_to, subject, kBusCommandsRefused);
        return;
    }
    const std::string reply = run_command(subject, data);
    // The sender's fields, and the reply that may quote them, as received would let a line end
    // in them write lines of the sender's choosing into the log.
    ZARN_LOG(ZARN_LOG_INFO, printable(subject)
                                << " " << printable(data) << " <" << printable(reply_to) << ">"
                                << " reply ==>\n"
                                << printable(reply));
    if (subscription_id != -1) {
        PostOffice::reply_ack(reply_to, subject, reply);
    }
}

std::string Logger::set_debug_text(const std::string& text) {
    if (text == "CLEAR") {
        debug_mask.store(0);
        return "Debug's cleared";
    }
    if (text == "PRINT") {
        const LoggerLock lock;
        return debug_listing();
    }
    const char* at = text.c_str();
    if (text.size() >= 6 && text.compare(0, 5, "DEBUG") == 0) {
        at = skip_space(skip_word(at));
    } else {
        at = skip_space(at);
    }
    if (*at == '\0') {
        set_debug(DEB_APP);
        return "Debug set for non-category debug information";
    }
    const char* name_end = skip_word(at);
    const std::string name(at, name_end);
    const std::string filter(skip_space(name_end));
    const uint32_t mask = find_category(name);
    if (mask == 0) {
        return "Invalid debug category: DEB_" + name;
    }
    if (!filter.empty()) {
        set_debug(mask, filter);
        return "Debug set for DEB_" + name + " filter: " + filter;
    }
    set_debug(mask);
    return "Debug set for DEB_" + name;
}

int Logger::parse_tstamp(const std::string& data) {
    std::vector<std::string> words;
    split(data, '|', true, true, words);
    int bits = tstamp.load() & TSTAMP_UTC;
    // Matched in any case, so that LOGGER_TSTAMP, whose value arrives upper-cased, can switch the
    // time bits on as the bus command does.
    for (const std::string& word : words) {
        if (stricmp(word, "sec") == 0) {
            bits |= TSTAMP_SEC;
        } else if (stricmp(word, "msec") == 0) {
            bits |= TSTAMP_MSEC;
        } else if (stricmp(word, "usec") == 0) {
            bits |= TSTAMP_USEC;
        } else if (stricmp(word, "utc") == 0) {
            bits |= TSTAMP_UTC;
        } else if (stricmp(word, "local") == 0) {
            bits &= ~TSTAMP_UTC;
        }
    }
    return bits;
}

const std::string& Logger::help_text() {
    static const std::string* text = [] {
        const char* const lines[][2] = {
            {"LOGGER.DEBUG", "[category] [filter]"},
            {"LOGGER.DEBUG_ALL", "Turn on all the categories"},
            {"LOGGER.PRINT", "Prints the current debugs"},
            {"LOGGER.CLEAR", "Clear all the debugs"},
            {"LOGGER.SEVERITY", "[ALL|DEBUG|INFO|WARN|ERROR|PANIC|NONE]"},
            {"LOGGER.LIMIT", "{specify log limit in MB}"},
            {"LOGGER.OPEN", "[filename] re-opens the Logger"},
            {"LOGGER.TSTAMP", "{none|sec|msec|usec|gmt to turn on timestamps}"},
            {"LOGGER.THREAD_ID", "{true|false to log thread id}"},
            {"LOGGER.LINE_NUM", "{true|false to log file/line information}"},
        };
        auto* out = new std::string;
        for (const auto& line : lines) {
            if (!out->empty()) {
                *out += '\n';
            }
            std::string subject(line[0]);
            subject.resize(21, ' ');
            *out += subject + line[1];
        }
        return out;
    }();
    return *text;
}

bool Logger::post_office_allowed() {
    const char* value = std::getenv("LOGGER_NO_POSTOFFICE");
    if (value == nullptr) {
        return true;
    }
    if (value[0] == '1' || std::strcmp(value, "true") == 0) {
        // A line of its own, written in one piece: the log may share the stream, and a notice
        // without its line end would be glued to the next line or cut one in two.
        log_platform::write_all(stderr, "LOGGER_NO_POSTOFFICE is set. Not using Post Office.\n");
        return false;
    }
    return true;
}

void Logger::read_environment() {
    const char* async = std::getenv("LOGGER_ASYNC");
    if (async != nullptr) {
        async_enabled.store(parse_bool(async));
    }
    const char* bus = std::getenv("LOGGER_BUS_COMMANDS");
    if (bus != nullptr) {
        bus_commands.store(parse_bool(bus));
    }
    // Every category from INIT to ALL, in table order.
    for (int i = 1; i <= 34; ++i) {
        const char* value =
            std::getenv((std::string("LOGGER_DEBUG_") + debug_categories[i].name).c_str());
        if (value == nullptr) {
            continue;
        }
        const std::string filter = upper_cased(value);
        if (!filter.empty()) {
            set_debug(debug_categories[i].mask, filter);
        } else {
            set_debug(debug_categories[i].mask);
        }
    }
    const bool use_post_office = post_office_allowed();
    for (const char* word : {"DEBUG", "LIMIT", "SEVERITY", "TSTAMP", "THREAD_ID", "LINE_NUM"}) {
        const char* value = std::getenv((std::string("LOGGER_") + word).c_str());
        if (value != nullptr && use_post_office) {
            handle_command(-1, "ENVIRONMENT", std::string("LOGGER.") + word, upper_cased(value));
        }
    }
}

namespace {

// The environment's settings apply from the moment the library is loaded.
[[maybe_unused]] const bool g_environment_read = (Logger::read_environment(), true);

// Made while the library loads, like every table that a thread of the library could otherwise be
// making at its first use when the process forks: no child finds it half made.
[[maybe_unused]] const std::string& g_help_text = Logger::help_text();

}  // namespace

// A fork copies only the thread that calls it. A lock that another thread held at that moment
// would stay held in the child for good, and what that thread was changing would stay half
// changed: the fork waits for the logger mutex and then the queue's, in the lock order.
void logger_before_fork() {
    state();  // made, so that the child never finds it half made
    Logger::mutex().lock();
    Logger::AsyncQueue::before_fork();
}

void logger_after_fork_in_parent() {
    Logger::AsyncQueue::after_fork_in_parent();
    Logger::mutex().unlock();
}

// The child has none of the parent's threads: no logging thread (the queue is dropped, and the
// child logs on the calling thread until it opens a log of its own) and no bus threads (the post
// office starts over in the child, so the parent's subscription is not the child's). It keeps
// the open log and adds its lines to it, but leaves rolling it to the parent, and takes none of
// the parent's files for its own.
void logger_after_fork_in_child() {
    FileState& s = state();
    s.subscription_id = -1;
    s.parents_file = is_real_file(s.file);
    s.roll_held = false;
    s.owned.clear();
    Logger::AsyncQueue::after_fork_in_child();
    // Still held, but by the forking thread's id in the parent: a recursive mutex lets only its
    // owner unlock it, and that thread has another id in the child. A new, free one replaces it.
    new (&Logger::mutex()) std::recursive_mutex;
}

}  // namespace zarn
