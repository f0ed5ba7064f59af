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

#include "platform/log_platform.h"
#include "zarn/zarn_Log.h"
#include "zarn/zarn_subject_match.h"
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
};

FileState& state() {
    static FileState* s = new FileState;
    return *s;
}

std::atomic<Logger::Sink> current_sink{&Logger::default_sink};

bool is_real_file(std::FILE* f) {
    return f != nullptr && f != stderr && f != stdout;
}

std::string upper_cased(const std::string& text) {
    std::string out(text);
    for (char& c : out) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

// "false"/"no" and "true"/"yes" in any case, else whether the leading decimal number is not 0.
bool parse_bool_text(const char* text) {
    if (strcasecmp(text, "false") == 0 || strcasecmp(text, "no") == 0) {
        return false;
    }
    if (strcasecmp(text, "true") == 0 || strcasecmp(text, "yes") == 0) {
        return true;
    }
    return std::strtol(text, nullptr, 10) != 0;
}

// Whether the next open starts the asynchronous queue. Read before the logger mutex is taken,
// so the environment is never read under it.
void read_async_setting() {
    const char* value = std::getenv("LOGGER_ASYNC");
    if (value != nullptr) {
        Logger::async_enabled.store(parse_bool_text(value));
    }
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

void write_record(std::FILE* out, const LogRecord& record) {
    if (record.level == ZARN_LOG_ALL) {
        std::fwrite(record.text.data(), 1, record.text.size(), out);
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
    std::fwrite(line.data(), 1, line.size(), out);
}

void forget_names(FileState& s) {
    s.file_name.reset();
    s.old_file_name.reset();
}

// Moves the file to its ".old" name once it has grown past the limit. Logger mutex held.
void roll(FileState& s) {
    if (s.roll_disabled || !is_real_file(s.file) || !s.file_name || !s.old_file_name) {
        return;
    }
    if (log_platform::file_position(s.file) <= Logger::limit.load()) {
        return;
    }
    const int pid = log_platform::process_id();
    const char* source = basename(__FILE__);
    std::fprintf(s.file, "INFO [%s] %s:%i [pid:%i] Rolling Log\n",
                 Logger::format_timestamp().c_str(), source, __LINE__, pid);
    std::fflush(s.file);
    std::fclose(s.file);
    s.file = stderr;

    std::remove(s.old_file_name->c_str());
    if (std::rename(s.file_name->c_str(), s.old_file_name->c_str()) != 0) {
        s.roll_disabled = true;
    }
    std::FILE* reopened = std::fopen(s.file_name->c_str(), s.append ? "a" : "w");
    if (reopened != nullptr) {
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

const char* version_banner() {
    return "zarn base services library, version 1.3.0, build 1, built " __DATE__ " " __TIME__;
}

}  // namespace

std::atomic<uint32_t> Logger::severity{ZARN_LOG_ALL};
std::atomic<uint32_t> Logger::debug_mask{0};
std::atomic<uint64_t> Logger::limit{40000000};
std::atomic<int> Logger::tstamp{Logger::TSTAMP_MSEC};
std::atomic<bool> Logger::show_line{true};
std::atomic<bool> Logger::show_thread{false};
std::atomic<bool> Logger::async_enabled{true};

std::recursive_mutex& Logger::mutex() {
    static std::recursive_mutex* m = new std::recursive_mutex;
    return *m;
}

std::ostream& Logger::prepare_stream(std::ostream& stream) {
    return stream;
}

void Logger::log(const LogRecord& record) {
    if (AsyncQueue::enqueue(record)) {
        return;
    }
    current_sink.load()(&record, 1);
}

void Logger::log_now(const LogRecord& record) {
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

bool Logger::async_running() {
    return AsyncQueue::is_running();
}

std::string Logger::format_timestamp() {
    int64_t seconds = 0;
    uint32_t micros = 0;
    gettimeofday(&seconds, &micros);
    return timestamp_text(seconds, micros, tstamp.load(std::memory_order_relaxed));
}

void Logger::default_sink(const LogRecord* records, size_t count) {
    std::lock_guard<std::recursive_mutex> lock(mutex());
    FileState& s = state();
    if (s.file == nullptr) {
        s.file = stderr;
    }
    roll(s);
    for (size_t i = 0; i < count; ++i) {
        write_record(s.file, records[i]);
    }
    std::fflush(s.file);
}

unsigned Logger::open(const std::string& name, bool append) {
    read_async_setting();

    std::lock_guard<std::recursive_mutex> lock(mutex());
    FileState& s = state();
    s.append = append;

    if (async_enabled.load() && !AsyncQueue::is_running()) {
        const int error = AsyncQueue::start();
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
    s.file_name = std::move(new_name);
    s.old_file_name = std::move(new_old_name);

    bool moved_aside = false;
    if (!append) {
        std::remove(s.old_file_name->c_str());
        moved_aside = std::rename(s.file_name->c_str(), s.old_file_name->c_str()) == 0;
    }

    log_platform::clear_last_error();
    std::FILE* f = std::fopen(s.file_name->c_str(), append ? "a" : "w");
    if (f != nullptr) {
        s.file = f;
        ZARN_LOG(ZARN_LOG_INFO, name << "[" << log_platform::process_id() << "], Opened fresh");
        ZARN_LOG(ZARN_LOG_INFO, version_banner());
        return 0;
    }

    const int error = log_platform::last_error();
    ZARN_LOG(ZARN_LOG_ERROR, "Logger::open Unable to open " << name << " err:" << error);
    // Put back only what this open moved aside: in append mode nothing was moved, and renaming
    // the ".old" file over the current one would destroy it.
    if (moved_aside) {
        std::rename(s.old_file_name->c_str(), s.file_name->c_str());
    }
    forget_names(s);
    return error != 0 ? static_cast<unsigned>(error) : static_cast<unsigned>(-1);
}

void Logger::close() {
    AsyncQueue* queue = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex());
        queue = AsyncQueue::detach();
    }
    // The logging thread's last batch goes through the sink, which takes the logger mutex: wait
    // for it without holding that mutex.
    if (queue != nullptr) {
        queue->stop();
        delete queue;
    }

    std::lock_guard<std::recursive_mutex> lock(mutex());
    FileState& s = state();
    if (is_real_file(s.file)) {
        ZARN_LOG(ZARN_LOG_INFO, (s.file_name ? *s.file_name : std::string())
                                    << "[" << log_platform::process_id() << "] Closing Log");
        std::fclose(s.file);
    }
    s.file = stderr;
    forget_names(s);
    for (auto& filter : s.filters) {
        filter.reset();
    }
    debug_mask.store(0);
}

void Logger::set_debug(uint32_t mask) {
    std::lock_guard<std::recursive_mutex> lock(mutex());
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
    std::lock_guard<std::recursive_mutex> lock(mutex());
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
                     "Debug set for cat: " << debug_bit_name(bit) << " filt: " << upper);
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
    ZARN_LOG(ZARN_LOG_ERROR, "Invalid debug category: " << name);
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
    std::lock_guard<std::recursive_mutex> lock(mutex());
    if ((category & debug_mask.load()) == 0) {
        return false;
    }
    const int bit = lowest_bit(static_cast<int>(category)) - 1;
    const std::optional<std::string>& filter = state().filters[bit];
    return filter.has_value() && match_alternatives(upper_cased(key).c_str(), filter->c_str());
}

std::string Logger::filter(int bit) {
    std::lock_guard<std::recursive_mutex> lock(mutex());
    if (bit < 0 || bit >= 32 || !state().filters[bit]) {
        return std::string();
    }
    return *state().filters[bit];
}

bool Logger::has_filter(int bit) {
    std::lock_guard<std::recursive_mutex> lock(mutex());
    return bit >= 0 && bit < 32 && state().filters[bit].has_value();
}

}  // namespace zarn
