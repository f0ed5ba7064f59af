#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "md/FileSearch.h"
#include "md/FileSearchParameter.h"

namespace fs = std::filesystem;

namespace {

// Restores an environment variable to what it was when the guard was made.
class EnvGuard {
public:
    explicit EnvGuard(const char* name) : m_name(name) {
        if (const char* v = std::getenv(name))
            m_saved = v;
    }
    ~EnvGuard() {
        if (m_saved) {
            setenv(m_name, m_saved->c_str(), 1);
        } else {
            unsetenv(m_name);
        }
    }

private:
    const char* m_name;
    std::optional<std::string> m_saved;
};

// A temporary directory that is also the working directory while the test runs, with
// CONFIG_PATH and XDG_CONFIG_DIRS restored afterwards.
class FileSearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "file_search_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        m_oldCwd = fs::current_path();
        fs::current_path(m_dir);
        unsetenv("CONFIG_PATH");
        unsetenv("XDG_CONFIG_DIRS");
    }
    void TearDown() override {
        fs::current_path(m_oldCwd);
        fs::remove_all(m_dir);
        for (const std::string& f : m_extraFiles)
            fs::remove(f);
    }

    // Creates a file (and its directories) below the temporary directory.
    std::string touch(const std::string& relative) {
        const fs::path p = fs::path(m_dir) / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
        return p.string();
    }

    std::string search(const char* name, const char* subdir = nullptr,
                       const char* company = "Norvane") {
        return MD::file_search(name, MD::FileSearchParameter(MD::CONFIG_PATH), subdir, company);
    }

    std::string m_dir;
    fs::path m_oldCwd;
    std::vector<std::string> m_extraFiles;
    EnvGuard m_configPath{"CONFIG_PATH"};
    EnvGuard m_xdg{"XDG_CONFIG_DIRS"};
};

TEST(FileSearchParameterTest, ConfigPathConstant) {
    EXPECT_STREQ(MD::CONFIG_PATH.env_var, "CONFIG_PATH");
    EXPECT_STREQ(MD::CONFIG_PATH.default_path,
                 "./etc:.:/home/nvq/config/VEZodozur:./config_latest:./Config:./cfg");
}

TEST(FileSearchParameterTest, ConstructionCopyAndMove) {
    MD::FileSearchParameter fromLiteral(MD::CONFIG_PATH);
    EXPECT_EQ(fromLiteral.env_var(), "CONFIG_PATH");
    EXPECT_EQ(fromLiteral.default_path(), MD::CONFIG_PATH.default_path);

    MD::FileSearchParameter byName("MY_PATH");
    EXPECT_EQ(byName.env_var(), "MY_PATH");
    EXPECT_EQ(byName.default_path(), "");
    EXPECT_EQ(&byName.default_path("/x:/y"), &byName);
    EXPECT_EQ(byName.default_path(), "/x:/y");

    MD::FileSearchParameter copy(byName);
    EXPECT_EQ(copy.env_var(), "MY_PATH");
    EXPECT_EQ(copy.default_path(), "/x:/y");

    MD::FileSearchParameter moved(std::move(copy));
    EXPECT_EQ(moved.default_path(), "/x:/y");
    EXPECT_EQ(copy.env_var(), "");
    EXPECT_EQ(copy.default_path(), "");

    MD::FileSearchParameter target(std::string("OTHER"));
    target = std::move(moved);
    EXPECT_EQ(target.env_var(), "MY_PATH");
    EXPECT_EQ(moved.env_var(), "");
    EXPECT_EQ(moved.default_path(), "");
}

// With the variable unset, the default list is tried in its order, each piece spelled as
// given; the name may itself hold a '/'.
TEST_F(FileSearchTest, DefaultListIsTriedInOrder) {
    const char* name = "message/preferred.conf";
    const std::vector<std::string> inOrder = {"./etc", ".", "./config_latest", "./Config", "./cfg"};
    for (const std::string& dir : inOrder)
        touch(dir + "/" + name);
    for (const std::string& dir : inOrder) {
        const std::string expected = dir + "/" + name;
        EXPECT_EQ(search(name), expected);
        fs::remove(fs::path(m_dir) / expected);
    }
    EXPECT_EQ(search(name), "");
}

TEST_F(FileSearchTest, VariableReplacesTheDefaultList) {
    touch("etc/f.txt");  // in the default list, which is not used
    touch("b/f.txt");
    const std::string list = m_dir + "/a:" + m_dir + "/b";
    setenv("CONFIG_PATH", list.c_str(), 1);
    EXPECT_EQ(search("f.txt"), m_dir + "/b/f.txt");
    EXPECT_EQ(search("g.txt"), "");
}

TEST_F(FileSearchTest, EmptyVariableTriesOnlyTheRootPiece) {
    touch("etc/f.txt");
    setenv("CONFIG_PATH", "", 1);
    EXPECT_EQ(search("f.txt"), "");
    // The one empty piece makes "/" + name, so a name that spells an absolute path without
    // its first slash is found there.
    const std::string relativeToRoot = m_dir.substr(1) + "/etc/f.txt";
    EXPECT_EQ(search(relativeToRoot.c_str()), m_dir + "/etc/f.txt");
}

TEST_F(FileSearchTest, DirectoryNamedLikeTheFileCounts) {
    fs::create_directories(fs::path(m_dir) / "etc" / "field_map.txt");
    EXPECT_EQ(search("field_map.txt"), "./etc/field_map.txt");
}

// A drive-letter piece such as "C:/dir" is split at its colon into "C" and "/dir".
TEST_F(FileSearchTest, ColonAfterADriveLetterSplitsThePiece) {
    touch("dir/f.txt");
    const std::string list = "C:" + m_dir + "/dir";
    setenv("CONFIG_PATH", list.c_str(), 1);
    EXPECT_EQ(search("f.txt"), m_dir + "/dir/f.txt");
    touch("C/f.txt");
    EXPECT_EQ(search("f.txt"), "C/f.txt");
}

// Under the configuration folder, <company>/<subdir> with each suffix in turn; the last
// suffix leaves a doubled separator before the name.
TEST_F(FileSearchTest, ProgramDataFallbackUsesSuffixesInOrder) {
    const std::string base = m_dir + "/xdg";
    setenv("XDG_CONFIG_DIRS", (base + "/:" + m_dir + "/other").c_str(), 1);
    const std::vector<std::string> suffixes = {"/etc", "/cfg", "/config_latest", "/Config", "/"};
    for (const std::string& s : suffixes)
        touch("xdg/Norvane/feed" + s + "/float.txt");
    for (const std::string& s : suffixes) {
        const std::string expected = base + "/Norvane/feed" + s + "/float.txt";
        EXPECT_EQ(search("float.txt", "feed"), expected);
        fs::remove(expected);
    }
    EXPECT_EQ(search("float.txt", "feed"), "");
}

TEST_F(FileSearchTest, ProgramDataFallbackNeedsASubdirAndAnUnsetVariable) {
    setenv("XDG_CONFIG_DIRS", (m_dir + "/xdg").c_str(), 1);
    touch("xdg/Norvane/feed/etc/f.txt");
    EXPECT_EQ(search("f.txt", "feed"), m_dir + "/xdg/Norvane/feed/etc/f.txt");
    EXPECT_EQ(search("f.txt", nullptr), "");
    EXPECT_EQ(search("f.txt", ""), "");
    setenv("CONFIG_PATH", m_dir.c_str(), 1);
    EXPECT_EQ(search("f.txt", "feed"), "");
}

TEST_F(FileSearchTest, NullCompanyWithASubdirIsRefused) {
    try {
        search("f.txt", "feed", nullptr);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "deps/qmr-md-message-mt/deps/qmr-zun/source/zun/private/convert/Conversion: "
                  "Input string is NULL");
    }
}

TEST_F(FileSearchTest, ProgramDataFolderIsTheFirstAbsoluteXdgEntry) {
    EXPECT_EQ(MD::GetProgramDataFolder(), L"/etc/xdg");
    setenv("XDG_CONFIG_DIRS", "", 1);
    EXPECT_EQ(MD::GetProgramDataFolder(), L"/etc/xdg");
    setenv("XDG_CONFIG_DIRS", "relative:/opt/conf:/etc/other", 1);
    EXPECT_EQ(MD::GetProgramDataFolder(), L"/opt/conf");
}

TEST_F(FileSearchTest, ModuleFolderHoldsTheRunningExecutable) {
    const std::wstring folder = MD::GetModuleFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_NE(folder.back(), L'/');
    const std::string narrow(folder.begin(), folder.end());  // build paths are ASCII
    EXPECT_TRUE(fs::exists(narrow + "/qmr_md_message_mt_test_file_search"));
}

// Next to the executable, the fifth candidate is the folder, two slashes and the name; it
// is not tried when the variable is set.
TEST_F(FileSearchTest, HostFolderFallbackOnlyWithoutTheVariable) {
    const std::wstring folder = MD::GetModuleFolder();
    const std::string narrow(folder.begin(), folder.end());
    const std::string name = "FloatMapping_" + std::to_string(getpid()) + ".txt";
    m_extraFiles.push_back(narrow + "/" + name);
    std::ofstream(m_extraFiles.back()) << "x";
    EXPECT_EQ(search(name.c_str()), narrow + "//" + name);
    setenv("CONFIG_PATH", (m_dir + "/a:" + m_dir + "/b").c_str(), 1);
    EXPECT_EQ(search(name.c_str()), "");
}

TEST_F(FileSearchTest, NullFileNameFindsNothing) {
    EXPECT_EQ(
        MD::file_search(nullptr, MD::FileSearchParameter(MD::CONFIG_PATH), nullptr, "Norvane"), "");
}

}  // namespace
