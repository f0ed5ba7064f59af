#pragma once

// A file of the test's at descriptor 0, where an application keeps its standard input or
// whatever it opened once that was closed: the library must never close a descriptor it did not
// open, and number 0 is the one a stray close of a zeroed field hits.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace zarn_test {

class FileAtDescriptorZero {
public:
    FileAtDescriptorZero() {
        saved_ = fcntl(0, F_DUPFD_CLOEXEC, 3);  // -1: descriptor 0 was not open
        char path[] = "/tmp/zarn_descriptor_zero_XXXXXX";
        const int fd = mkstemp(path);
        path_ = path;
        if (fd >= 0 && dup2(fd, 0) == 0 && fstat(0, &held_) == 0) {
            ready_ = true;
        }
        if (fd > 0) {
            close(fd);
        }
    }
    ~FileAtDescriptorZero() {
        if (saved_ >= 0) {
            dup2(saved_, 0);
            close(saved_);
        } else {
            close(0);
        }
        unlink(path_.c_str());
    }
    FileAtDescriptorZero(const FileAtDescriptorZero&) = delete;
    FileAtDescriptorZero& operator=(const FileAtDescriptorZero&) = delete;

    // Whether the file was put at descriptor 0.
    bool ready() const { return ready_; }

    // Whether descriptor 0 still holds the test's file: open, and the same device and inode.
    ::testing::AssertionResult still_held() const {
        struct stat now {};
        if (fstat(0, &now) != 0) {
            return ::testing::AssertionFailure() << "descriptor 0 was closed";
        }
        if (now.st_dev != held_.st_dev || now.st_ino != held_.st_ino) {
            return ::testing::AssertionFailure()
                   << "descriptor 0 was closed and now holds something else (mode " << std::oct
                   << now.st_mode << std::dec << ")";
        }
        return ::testing::AssertionSuccess();
    }

private:
    int saved_ = -1;
    std::string path_;
    struct stat held_ {};
    bool ready_ = false;
};

}  // namespace zarn_test
