// "message/preferred.conf" on the CONFIG_PATH search path. The cached choice
// is made once per process, so each scenario runs in a fresh process.

#include <sys/stat.h>

#include "MessageTestFixture.h"

using namespace mdtest;
using MD::MD_Message;

namespace {

// The scenarios run as death tests, so the state each one builds up ends with its child process
// and the parent never calls createPreferred itself.
class Preferred : public MessageTest {
protected:
    // The "threadsafe" style makes GoogleTest re-execute the test binary for the child instead of
    // continuing in a plain fork. The flag has to be set before EXPECT_EXIT, which reads it when
    // it starts the child.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Maps a null result to -1, so "no message was created" can be compared in the same way as a PB
// code.
int pbOf(const std::unique_ptr<MD_Message>& m) {
    return m ? m->getPB() : -1;
}

// Runs checks in a fresh process; a failed check names itself and exits 1.
#define CHECK(cond)                                      \
    do {                                                 \
        if (!(cond)) {                                   \
            std::fprintf(stderr, "failed: %s\n", #cond); \
            std::exit(1);                                \
        }                                                \
    } while (0)

// The mkdir result is ignored because scenarios call this repeatedly on one directory: the first
// call creates "message", later ones fail because it already exists.
void writeConf(const TempDir& dir, const std::string& text) {
    mkdir((dir.path() + "/message").c_str(), 0700);
    dir.write("message/preferred.conf", text);
}

// Passing true uses the cached choice, here MSG_T because no file existed at the first call;
// passing false reads the file again. The order of the steps matters, because a rejected value
// leaves the last accepted one in force. 262 follows 1, so getting M_INT shows it was taken as 6
// and not ignored. 2 is accepted but yields no message, hence -1, and that outcome even outlasts
// the removal of the file.
TEST_F(Preferred, MsgTWithoutFileThenEveryAcceptedValue) {
    EXPECT_EXIT(
        {
            TempDir dir;
            setenv("CONFIG_PATH", dir.path().c_str(), 1);
            CHECK(pbOf(MD_Message::createPreferred(true)) == MD::PB_MSG_T);
            writeConf(dir, "  6 trailing words\n");
            CHECK(pbOf(MD_Message::createPreferred(true)) == MD::PB_MSG_T);  // cached
            CHECK(pbOf(MD_Message::createPreferred(false)) == MD::PB_M_INT);
            writeConf(dir, "1");
            CHECK(pbOf(MD_Message::createPreferred(false)) == MD::PB_ITER_MAP);
            writeConf(dir, "262");  // 262 modulo 256
            CHECK(pbOf(MD_Message::createPreferred(false)) == MD::PB_M_INT);
            writeConf(dir, "79");
            CHECK(pbOf(MD_Message::createPreferred(false)) == MD::PB_M_INT);
            writeConf(dir, "0");
            CHECK(pbOf(MD_Message::createPreferred(false)) == MD::PB_M_INT);
            writeConf(dir, "   ");
            CHECK(pbOf(MD_Message::createPreferred(false)) == MD::PB_M_INT);
            writeConf(dir, "99999999999999999999");
            CHECK(pbOf(MD_Message::createPreferred(false)) == MD::PB_M_INT);
            writeConf(dir, "2");
            CHECK(pbOf(MD_Message::createPreferred(false)) == -1);
            std::remove((dir.path() + "/message/preferred.conf").c_str());
            CHECK(pbOf(MD_Message::createPreferred(false)) == -1);  // last accepted stays
            CHECK(pbOf(MD_Message::createPreferred(true)) == MD::PB_MSG_T);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Rereading with false returns the new ITER_MAP but does not replace the cached M_INT. The last
// call shows that leaving out the argument acts like true.
TEST_F(Preferred, CachedChoiceStaysWhenTheFileChanges) {
    EXPECT_EXIT(
        {
            TempDir dir;
            setenv("CONFIG_PATH", dir.path().c_str(), 1);
            writeConf(dir, "6");
            CHECK(pbOf(MD_Message::createPreferred(true)) == MD::PB_M_INT);
            writeConf(dir, "1");
            CHECK(pbOf(MD_Message::createPreferred(true)) == MD::PB_M_INT);
            CHECK(pbOf(MD_Message::createPreferred(false)) == MD::PB_ITER_MAP);
            CHECK(pbOf(MD_Message::createPreferred()) == MD::PB_M_INT);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
