// Replacing a file whole: the new contents with the mode asked for, a failure that keeps the old
// file and leaves nothing behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "zarn/zarn_file.h"

namespace {

class ReplaceFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zarn_file_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        previous_umask_ = umask(022);
    }
    void TearDown() override {
        umask(previous_umask_);
        ASSERT_EQ(std::system(("rm -rf '" + dir_ + "'").c_str()), 0);
    }
    static std::string read(const std::string& path) {
        std::ifstream file(path, std::ios::binary);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }
    size_t entries() const {
        size_t count = 0;
        if (DIR* folder = opendir(dir_.c_str())) {
            while (const dirent* entry = readdir(folder)) {
                count += entry->d_name[0] != '.';
            }
            closedir(folder);
        }
        return count;
    }

    std::string dir_;
    mode_t previous_umask_ = 0;
};

TEST_F(ReplaceFileTest, WritesTheWholeFileWithItsMode) {
    const std::string path = dir_ + "/map.txt";
    for (const unsigned mode : {0644u, 0600u}) {
        std::remove(path.c_str());
        ASSERT_EQ(zarn::sys_replace_file(path, "A 1 INT\n", mode), 0);
        EXPECT_EQ(read(path), "A 1 INT\n");
        struct stat info;
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, mode);
    }
    // Replaced, not appended to; empty contents leave an empty file.
    ASSERT_EQ(zarn::sys_replace_file(path, "", 0644), 0);
    EXPECT_EQ(read(path), "");
    EXPECT_EQ(entries(), 1u);
}

TEST_F(ReplaceFileTest, AFailureKeepsTheOldFileAndLeavesNothingBehind) {
    EXPECT_EQ(zarn::sys_replace_file(dir_ + "/missing/map.txt", "x", 0644), ENOENT);
    EXPECT_EQ(zarn::sys_replace_file("", "x", 0644), EINVAL);
    // The rename cannot replace a folder: the new file goes again.
    const std::string folder = dir_ + "/taken";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    EXPECT_NE(zarn::sys_replace_file(folder, "x", 0644), 0);
    EXPECT_EQ(entries(), 1u);
}

}  // namespace
