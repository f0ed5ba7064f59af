#pragma once

// Test helpers for the logger: a sink that keeps every record it receives, a fixture that puts
// the process-wide logger back into its initial state around each test, and what the tests of
// the log's own files need (the process's descriptors into a folder, a file replaced by one that
// takes its inode number).

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zarn/zarn_Log.h"

namespace zarn_test {

class LogCapture {
public:
    static void sink(const zarn::LogRecord* records, size_t count) {
        std::lock_guard<std::mutex> lock(mutex());
        for (size_t i = 0; i < count; ++i) {
            store().push_back(records[i]);
        }
        batch_sizes().push_back(count);
    }
    static std::vector<zarn::LogRecord> records() {
        std::lock_guard<std::mutex> lock(mutex());
        return store();
    }
    static std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const auto& r : records()) {
            out.push_back(r.text);
        }
        return out;
    }
    static std::vector<size_t> batches() {
        std::lock_guard<std::mutex> lock(mutex());
        return batch_sizes();
    }
    static void clear() {
        std::lock_guard<std::mutex> lock(mutex());
        store().clear();
        batch_sizes().clear();
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<zarn::LogRecord>& store() {
        static std::vector<zarn::LogRecord> v;
        return v;
    }
    static std::vector<size_t>& batch_sizes() {
        static std::vector<size_t> v;
        return v;
    }
};

// A capturing sink that closes the log itself when it meets a record whose text is "close now":
// on the logging thread while the queue runs. While held, it first waits for release().
class ClosingSink {
public:
    static void sink(const zarn::LogRecord* records, size_t count) {
        LogCapture::sink(records, count);
        bool close_now = false;
        for (size_t i = 0; i < count; ++i) {
            close_now = close_now || records[i].text == "close now";
        }
        std::unique_lock<std::mutex> lock(mutex());
        cv().notify_all();
        if (!close_now) {
            return;
        }
        state().held = true;
        cv().notify_all();
        cv().wait(lock, [] { return !state().hold; });
        state().closer = std::this_thread::get_id();
        lock.unlock();
        zarn::Logger::close();
    }
    static void reset(bool hold) {
        std::lock_guard<std::mutex> lock(mutex());
        state() = State{};
        state().hold = hold;
    }
    static void release() {
        std::lock_guard<std::mutex> lock(mutex());
        state().hold = false;
        cv().notify_all();
    }
    static bool wait_until_held() {
        std::unique_lock<std::mutex> lock(mutex());
        return cv().wait_for(lock, std::chrono::seconds(30), [] { return state().held; });
    }
    // Waits (with a generous bound) until a record with this text has been captured.
    static bool wait_for_text(const std::string& text) {
        std::unique_lock<std::mutex> lock(mutex());
        return cv().wait_for(lock, std::chrono::seconds(30), [&] {
            for (const auto& t : LogCapture::texts()) {
                if (t == text) {
                    return true;
                }
            }
            return false;
        });
    }
    static std::thread::id closer() {
        std::lock_guard<std::mutex> lock(mutex());
        return state().closer;
    }

private:
    struct State {
        bool hold = false;
        bool held = false;
        std::thread::id closer;
    };
    static State& state() {
        static State s;
        return s;
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::condition_variable& cv() {
        static std::condition_variable c;
        return c;
    }
};

// The position of the first captured text that contains part, or -1.
inline long index_of(const std::vector<std::string>& texts, const std::string& part) {
    for (size_t i = 0; i < texts.size(); ++i) {
        if (texts[i].find(part) != std::string::npos) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

inline bool file_exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// A descriptor of this process that leads into a folder.
struct OpenFile {
    std::string target;  // as /proc shows it: " (deleted)" follows a file that has no name left
    bool close_on_exec;
};

inline std::vector<OpenFile> open_files_in(const std::string& folder) {
    std::vector<OpenFile> found;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) {
        ADD_FAILURE() << "cannot list /proc/self/fd";
        return found;
    }
    for (dirent* entry; (entry = readdir(fds)) != nullptr;) {
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t n = readlink(link.c_str(), target, sizeof target);
        if (n <= 0 || std::string(target, static_cast<size_t>(n)).rfind(folder + "/", 0) != 0) {
            continue;
        }
        const int flags = fcntl(std::atoi(entry->d_name), F_GETFD);
        found.push_back(
            {std::string(target, static_cast<size_t>(n)), flags >= 0 && (flags & FD_CLOEXEC) != 0});
    }
    closedir(fds);
    return found;
}

// Deletes the file at path and creates another with content under that name, trying a few times
// to have the file system give the new file the deleted one's inode number, as it often does: a
// file that a check of device and inode numbers alone takes for the deleted one. Returns whether
// the new file got that number.
inline bool replace_reusing_inode(const std::string& path, const std::string& content) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return false;
    }
    const ino_t deleted = st.st_ino;
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::remove(path.c_str());
        std::ofstream(path, std::ios::binary) << content;
        if (lstat(path.c_str(), &st) == 0 && st.st_ino == deleted) {
            return true;
        }
    }
    return false;
}

// Each test starts from the logger's initial settings, writing to the standard error stream,
// and gets a fresh directory for its files. Its log stays off the host's bus: what other
// processes put there (refused datagrams are logged) would add lines to the files the tests read.
class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("LOGGER_NO_POSTOFFICE", "1", 1);
        zarn::Logger::close();
        reset_settings();
        char pattern[] = "/tmp/zarn_log_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        LogCapture::clear();
    }
    void TearDown() override {
        zarn::Logger::close();
        zarn::Logger::set_sink(&zarn::Logger::default_sink);
        reset_settings();
        unsetenv("LOGGER_ASYNC");
        unsetenv("LOGGER_NO_POSTOFFICE");
        unsetenv("LOGGER_BUS_COMMANDS");
        std::string command = "rm -rf '" + dir_ + "'";
        if (std::system(command.c_str()) != 0) {
            ADD_FAILURE() << "could not remove " << dir_;
        }
    }
    static void reset_settings() {
        zarn::Logger::severity = zarn::ZARN_LOG_ALL;
        zarn::Logger::debug_mask = 0;
        zarn::Logger::limit = 40000000;
        zarn::Logger::tstamp = zarn::Logger::TSTAMP_MSEC;
        zarn::Logger::show_line = true;
        zarn::Logger::show_thread = false;
        zarn::Logger::async_enabled = true;
        zarn::Logger::bus_commands = false;
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
};

}  // namespace zarn_test
