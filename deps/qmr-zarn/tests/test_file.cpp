// Replacing a file whole: the new contents with the mode asked for, a failure that keeps the old
// file and leaves nothing behind. Reading a small regular file, and nothing else.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ZarnForkHandlers.h"
#include "platform/file_posix.h"
#include "zarn/zarn_file.h"

namespace {

// Set in a forked child only. A sanitizer build's leak checker runs at exit and asks this hook
// first: in a child it would count what only the parent referred to as leaked.
bool g_in_forked_child = false;

}  // namespace

extern "C" int __lsan_is_turned_off() {
    return g_in_forked_child ? 1 : 0;
}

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
    // The names in the folder, sorted.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        if (DIR* folder = opendir(dir_.c_str())) {
            while (const dirent* entry = readdir(folder)) {
                if (entry->d_name[0] != '.') {
                    found.push_back(entry->d_name);
                }
            }
            closedir(folder);
        }
        std::sort(found.begin(), found.end());
        return found;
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

// Every kind of thing that can stand at a path: only a regular file within the limit is read, and
// none of the others waits (a FIFO without a writer would block a plain open for good). Only a
// regular file (of any size) or nothing may be replaced as the process's own file.
TEST_F(ReplaceFileTest, ReadsOnlyASmallRegularFile) {
    const size_t limit = 16;
    const std::string regular = dir_ + "/regular";
    ASSERT_EQ(zarn::sys_replace_file(regular, "key\n42", 0600), 0);
    ASSERT_EQ(zarn::sys_replace_file(dir_ + "/at_limit", std::string(limit, 'x'), 0600), 0);
    ASSERT_EQ(zarn::sys_replace_file(dir_ + "/too_large", std::string(limit + 1, 'x'), 0600), 0);
    ASSERT_EQ(zarn::sys_replace_file(dir_ + "/empty", "", 0600), 0);
    ASSERT_EQ(symlink(regular.c_str(), (dir_ + "/symlink").c_str()), 0);
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir_ + "/folder").c_str(), 0700), 0);
    const int unix_socket = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(unix_socket, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = dir_ + "/socket";
    ASSERT_LT(socket_path.size(), sizeof(address.sun_path));
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket_path.c_str());
    ASSERT_EQ(bind(unix_socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);

    const struct {
        const char* name;
        int error;
        std::string contents;
        std::string text;
    } cases[] = {
        {"regular", 0, "key\n42", ""},
        {"at_limit", 0, std::string(limit, 'x'), ""},
        {"empty", 0, "", ""},
        {"too_large", EFBIG, "", "too large"},
        {"symlink", ELOOP, "", "a symbolic link, which is not followed"},
        {"fifo", EINVAL, "", "not a regular file"},
        {"socket", EINVAL, "", "not a regular file"},
        {"folder", EISDIR, "", "a folder"},
        {"missing", ENOENT, "", "No such file or directory"},
    };
    for (const auto& c : cases) {
        std::string contents = "stale";
        EXPECT_EQ(zarn::sys_read_regular_file(dir_ + "/" + c.name, limit, contents), c.error)
            << c.name;
        EXPECT_EQ(contents, c.contents) << c.name;
        if (!c.text.empty()) {
            EXPECT_EQ(zarn::sys_file_error_text(c.error), c.text) << c.name;
        }
        const bool replaceable = c.error == 0 || c.error == EFBIG || c.error == ENOENT;
        EXPECT_EQ(zarn::sys_check_own_file(dir_ + "/" + c.name), replaceable ? 0 : c.error)
            << c.name;
    }
    close(unix_socket);
}

// A lock file is made owner-only, never through a symlink; one handle holds it at a time, the
// same file under another name included, until that handle is closed.
TEST_F(ReplaceFileTest, LockFileIsHeldByOneHandleAtATime) {
    const std::string path = dir_ + "/k.data.lock";
    int first = -1;
    int second = -1;
    zarn::FileId first_id;
    zarn::FileId second_id;
    ASSERT_EQ(zarn::sys_lock_file_open(path, 0600, &first, &first_id), 0);
    ASSERT_EQ(zarn::sys_lock_file_open(dir_ + "/./k.data.lock", 0600, &second, &second_id), 0);
    struct stat info;
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(first_id < second_id || second_id < first_id);  // one file, two names

    EXPECT_EQ(zarn::sys_lock_file_try(first), 0);
    EXPECT_EQ(zarn::sys_lock_file_try(second), EWOULDBLOCK);
    zarn::sys_lock_file_close(first);
    EXPECT_EQ(zarn::sys_lock_file_try(second), 0);
    zarn::sys_lock_file_close(second);

    ASSERT_EQ(symlink(path.c_str(), (dir_ + "/symlink").c_str()), 0);
    ASSERT_EQ(mkdir((dir_ + "/folder").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    for (const auto& [name, error] :
         {std::make_pair("symlink", ELOOP), std::make_pair("folder", EISDIR),
          std::make_pair("fifo", EINVAL)}) {
        int handle = 0;
        zarn::FileId id;
        EXPECT_EQ(zarn::sys_lock_file_open(dir_ + "/" + name, 0600, &handle, &id), error) << name;
        EXPECT_EQ(handle, -1) << name;
    }
}

// A lock file tells a waiter who holds it: the holder's process id while it holds the lock,
// nothing once it lets go. Text that names no process holding the lock tells nothing.
TEST_F(ReplaceFileTest, ALockFileNamesItsHolder) {
    const std::string path = dir_ + "/k.data.lock";
    int holder = -1;
    int waiter = -1;
    zarn::FileId id;
    ASSERT_EQ(zarn::sys_lock_file_open(path, 0600, &holder, &id), 0);
    ASSERT_EQ(zarn::sys_lock_file_open(path, 0600, &waiter, &id), 0);
    EXPECT_EQ(zarn::sys_lock_file_holder(waiter), 0);  // made empty
    ASSERT_EQ(zarn::sys_lock_file_try(holder), 0);
    std::ofstream(path, std::ios::binary) << "4194305000 from an earlier run";
    ASSERT_EQ(zarn::sys_lock_file_note_holder(holder, true), 0);
    EXPECT_EQ(read(path), std::to_string(getpid()));  // replaced whole
    EXPECT_EQ(zarn::sys_lock_file_holder(waiter), static_cast<long>(getpid()));
    ASSERT_EQ(zarn::sys_lock_file_note_holder(holder, false), 0);
    EXPECT_EQ(read(path), "");
    EXPECT_EQ(zarn::sys_lock_file_holder(waiter), 0);
    zarn::sys_lock_file_close(holder);

    const pid_t gone = fork();
    if (gone == 0) {
        _exit(0);
    }
    ASSERT_GT(gone, 0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    // The last: a process that has ended.
    const std::string texts[] = {"abc", "12x", "-1", "0", "99999999999", std::to_string(gone)};
    for (const std::string& text : texts) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        EXPECT_EQ(zarn::sys_lock_file_holder(waiter), 0) << text;
    }

    // A number that names a living process is not enough: that process must hold the lock. Here
    // the file names processes that hold nothing (as another program may leave there), while
    // nobody holds the lock, and while a handle holds it that wrote nothing.
    for (const bool held : {false, true}) {
        if (held) {
            ASSERT_EQ(zarn::sys_lock_file_open(path, 0600, &holder, &id), 0);
            ASSERT_EQ(zarn::sys_lock_file_try(holder), 0);
        }
        for (const long living : {1L, static_cast<long>(getppid())}) {
            std::ofstream(path, std::ios::binary | std::ios::trunc) << living;
            EXPECT_EQ(zarn::sys_lock_file_holder(waiter), 0)
                << "process " << living << (held ? ", the lock held" : ", the lock free");
        }
    }
    zarn::sys_lock_file_close(holder);
    zarn::sys_lock_file_close(waiter);
}

class LockFileAfterFork : public ReplaceFileTest {};

// A child forked without exec while the parent holds a lock file has no part in that lock: once
// the parent closes its handle the lock is free, though the child lives on, and the child can then
// take it with a handle of its own, which excludes the parent in turn. The child answers through
// pipes (first that it runs); an alarm ends it if the parent never answers.
TEST_F(LockFileAfterFork, AChildHoldsNoLockOfItsParentAndTakesItsOwn) {
    const std::string path = dir_ + "/k.data.lock";
    zarn::FileId id;
    int holder = -1;
    ASSERT_EQ(zarn::sys_lock_file_open(path, 0600, &holder, &id), 0);
    ASSERT_EQ(zarn::sys_lock_file_try(holder), 0);
    int go[2];
    int answer[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(answer), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        g_in_forked_child = true;
        alarm(60);
        close(go[1]);
        close(answer[0]);
        char step = 0;
        bool took = false;
        if (write(answer[1], "s", 1) == 1 && ::read(go[0], &step, 1) == 1) {
            int own = -1;
            took = zarn::sys_lock_file_open(path, 0600, &own, &id) == 0 &&
                   zarn::sys_lock_file_try(own) == 0;
        }
        const char taken = took ? '1' : '0';
        // Holds its lock until the parent has tried it.
        const bool told = write(answer[1], &taken, 1) == 1 && ::read(go[0], &step, 1) == 1;
        std::exit(took && told ? 0 : 1);
    }
    close(go[0]);
    close(answer[1]);
    char started = 0;
    ASSERT_EQ(::read(answer[0], &started, 1), 1);  // the child runs

    zarn::sys_lock_file_close(holder);
    int again = -1;
    ASSERT_EQ(zarn::sys_lock_file_open(path, 0600, &again, &id), 0);
    EXPECT_EQ(zarn::sys_lock_file_try(again), 0) << "the child still holds the parent's lock";
    zarn::sys_lock_file_close(again);

    char taken = 0;
    EXPECT_EQ(write(go[1], "1", 1), 1);
    EXPECT_EQ(::read(answer[0], &taken, 1), 1);
    EXPECT_EQ(taken, '1') << "the child could not take the lock of its own";
    int waiter = -1;
    ASSERT_EQ(zarn::sys_lock_file_open(path, 0600, &waiter, &id), 0);
    EXPECT_EQ(zarn::sys_lock_file_try(waiter), EWOULDBLOCK);  // the child's own lock
    zarn::sys_lock_file_close(waiter);

    EXPECT_EQ(write(go[1], "2", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    close(go[1]);
    close(answer[0]);
}

// A file the process takes for its own (a counter or session file, a lock file) must be its
// user's, and nobody else may write it; a lock file nobody else may even open, since any open
// handle can hold its lock. Each function refuses what it must and says why.
TEST_F(ReplaceFileTest, OwnFilesOfAnotherUserOrOpenToOthersAreRefused) {
    constexpr uid_t kNobody = 65534;
    constexpr int kNotOwned = zarn::SYS_FILE_NOT_OWNED;
    constexpr int kOpen = zarn::SYS_FILE_OPEN_TO_OTHERS;
    const struct {
        const char* name;
        uid_t owner;
        mode_t mode;  // 0: a symlink to the file "mine"
        int read;     // sys_read_own_file
        int check;    // sys_check_own_file
        int lock;     // sys_lock_file_open
    } cases[] = {
        {"mine", geteuid(), 0600, 0, 0, 0},
        {"readable", geteuid(), 0644, 0, 0, kOpen},
        {"group_readable", geteuid(), 0640, 0, 0, kOpen},
        {"group_writable", geteuid(), 0660, kOpen, kOpen, kOpen},
        {"others_writable", geteuid(), 0602, kOpen, kOpen, kOpen},
        {"another_users", kNobody, 0600, kNotOwned, kNotOwned, kNotOwned},
        {"my_symlink", geteuid(), 0, ELOOP, ELOOP, ELOOP},
        {"another_users_symlink", kNobody, 0, ELOOP, ELOOP, ELOOP},
    };
    for (const auto& c : cases) {
        const std::string path = dir_ + "/" + c.name;
        if (c.mode != 0) {
            std::ofstream(path) << "key\n42";
            ASSERT_EQ(chmod(path.c_str(), c.mode), 0) << c.name;
            ASSERT_EQ(chown(path.c_str(), c.owner, c.owner), 0) << c.name;
        } else {
            ASSERT_EQ(symlink((dir_ + "/mine").c_str(), path.c_str()), 0) << c.name;
            ASSERT_EQ(lchown(path.c_str(), c.owner, c.owner), 0) << c.name;
        }
        std::string contents = "stale";
        EXPECT_EQ(zarn::sys_read_own_file(path, 64, contents), c.read) << c.name;
        EXPECT_EQ(contents, c.read == 0 ? "key\n42" : "") << c.name;
        EXPECT_EQ(zarn::sys_check_own_file(path), c.check) << c.name;
        int handle = 0;
        zarn::FileId id;
        EXPECT_EQ(zarn::sys_lock_file_open(path, 0600, &handle, &id), c.lock) << c.name;
        EXPECT_EQ(handle >= 0, c.lock == 0) << c.name;
        zarn::sys_lock_file_close(handle);
    }
    // Nothing there: nothing to read, nothing in the way, and a lock file of its own is made.
    const std::string missing = dir_ + "/missing";
    std::string contents;
    EXPECT_EQ(zarn::sys_read_own_file(missing, 64, contents), ENOENT);
    EXPECT_EQ(zarn::sys_check_own_file(missing), 0);
    int handle = -1;
    zarn::FileId id;
    EXPECT_EQ(zarn::sys_lock_file_open(missing, 0600, &handle, &id), 0);
    zarn::sys_lock_file_close(handle);
    EXPECT_EQ(zarn::sys_file_error_text(kNotOwned), "owned by another user");
    EXPECT_EQ(zarn::sys_file_error_text(kOpen), "open to other users");
}

// A writer killed between making its temporary and renaming it (SIGKILL, a power cut) leaves the
// temporary beside the file, with what it was writing (a key, a token). Earlier versions named
// theirs "<file>.tmp.<pid>.<n>" and locked nothing, so for those the process id is all there is
// to go by, as before: the next replacement of that file removes those whose writer is gone, a
// process that is no more, or one with the same id that started after the temporary was last
// written (an earlier run with the id the process has now). Nothing else goes: a temporary whose
// writer still runs, another file's, another user's, a name that is not quite the library's, or
// a link or folder so named (a link is never followed).
TEST_F(ReplaceFileTest, AReplacementRemovesTheTemporariesOfWritersThatAreGone) {
    const std::string target = "map.data";
    const std::string path = dir_ + "/" + target;
    ASSERT_EQ(zarn::sys_replace_file(path, "old", 0600), 0);
    const auto temporary = [&](long pid, const std::string& sequence) {
        return target + ".tmp." + std::to_string(pid) + "." + sequence;
    };
    // A writer killed half-way, as a SIGKILL leaves it.
    const pid_t killed = fork();
    ASSERT_GE(killed, 0);
    if (killed == 0) {
        g_in_forked_child = true;
        std::ofstream(dir_ + "/" + temporary(getpid(), "0")) << "secret";
        std::ofstream(dir_ + "/" + temporary(getpid(), "7")) << "sec";
        raise(SIGKILL);
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(killed, &status, 0), killed);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // A writer that still runs (it started before its temporary was written).
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    const pid_t running = fork();
    ASSERT_GE(running, 0);
    if (running == 0) {
        g_in_forked_child = true;
        close(hold[1]);
        char byte = 0;
        _exit(::read(hold[0], &byte, 1) < 0 ? 1 : 0);
    }
    close(hold[0]);
    const auto plant = [&](const std::string& name) {
        std::ofstream(dir_ + "/" + name) << "secret";
        return name;
    };
    const std::string mine_in_flight = plant(temporary(getpid(), "999"));
    // Left by an earlier process with this process's id, before this one started.
    const std::string mine_earlier = plant(temporary(getpid(), "998"));
    const struct timespec an_hour_ago[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir_ + "/" + mine_earlier).c_str(), an_hour_ago, 0), 0);
    const std::string running_writers = plant(temporary(running, "0"));
    const std::string victim = plant("victim");
    const std::string kept[] = {
        running_writers,
        mine_in_flight,
        plant("other.data.tmp." + std::to_string(killed) + ".0"),
        plant(target + ".lock.tmp." + std::to_string(killed) + ".0"),
        plant("x" + temporary(killed, "1")),
        plant(temporary(killed, "1x")),
        plant(temporary(killed, "")),
        plant(target + ".tmp." + std::to_string(killed)),
        plant(target + ".tmp..1"),
        plant(temporary(killed, "1.2")),
        plant(temporary(killed, "-1")),
        plant(temporary(0, "1")),
        [&] {
            const std::string name = temporary(killed, "2");
            EXPECT_EQ(symlink(victim.c_str(), (dir_ + "/" + name).c_str()), 0);
            return name;
        }(),
        [&] {
            const std::string name = temporary(killed, "3");
            EXPECT_EQ(mkdir((dir_ + "/" + name).c_str(), 0700), 0);
            return name;
        }(),
        [&] {
            const std::string name = plant(temporary(killed, "4"));
            EXPECT_EQ(chown((dir_ + "/" + name).c_str(), 65534, 65534), 0);
            return name;
        }(),
    };

    ASSERT_EQ(zarn::sys_replace_file(path, "new", 0600), 0);
    EXPECT_EQ(read(path), "new");
    std::vector<std::string> expected(std::begin(kept), std::end(kept));
    expected.push_back(target);
    expected.push_back(victim);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names(), expected);
    EXPECT_EQ(read(dir_ + "/" + victim), "secret");

    close(hold[1]);
    ASSERT_EQ(waitpid(running, &status, 0), running);
}

// A writer holds the lock of its temporary, "<file>.tmp-<pid>-<n>", from its creation until its
// rename. So one whose lock is free has no writer at work, whatever its process id names (a
// process that has ended, one that runs, this one): the next replacement removes it. One whose
// lock is held stays, though its id names no process here, as a writer's in another pid
// namespace may; so does what is no regular file of the user's, or is not quite so named.
TEST_F(ReplaceFileTest, AReplacementRemovesTheTemporariesWhoseLockIsFree) {
    const std::string target = "map.data";
    const std::string path = dir_ + "/" + target;
    ASSERT_EQ(zarn::sys_replace_file(path, "old", 0600), 0);
    const auto temporary = [&](long pid, const std::string& sequence) {
        return target + ".tmp-" + std::to_string(pid) + "-" + sequence;
    };
    const auto plant = [&](const std::string& name) {
        std::ofstream(dir_ + "/" + name) << "secret";
        return name;
    };
    const pid_t ended = fork();
    if (ended == 0) {
        _exit(0);
    }
    ASSERT_GT(ended, 0);
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    const pid_t running = fork();
    ASSERT_GE(running, 0);
    if (running == 0) {
        g_in_forked_child = true;
        close(hold[1]);
        char byte = 0;
        _exit(::read(hold[0], &byte, 1) < 0 ? 1 : 0);
    }
    close(hold[0]);

    plant(temporary(ended, "0"));
    plant(temporary(running, "1"));
    plant(temporary(getpid(), "2"));
    const std::string held = plant(temporary(ended, "3"));
    const int writer = open((dir_ + "/" + held).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(flock(writer, LOCK_EX | LOCK_NB), 0);
    const std::string victim = plant("victim");
    std::vector<std::string> kept = {
        held,
        victim,
        target,
        plant("other.data.tmp-" + std::to_string(ended) + "-0"),
        plant("x" + temporary(ended, "1")),
        plant(temporary(ended, "1x")),
        plant(temporary(ended, "")),
        plant(target + ".tmp-" + std::to_string(ended)),
        plant(target + ".tmp--1"),
        plant(temporary(ended, "1-2")),
        plant(temporary(0, "1")),
        temporary(ended, "4"),
        temporary(ended, "5"),
        plant(temporary(ended, "6")),
    };
    ASSERT_EQ(symlink(victim.c_str(), (dir_ + "/" + temporary(ended, "4")).c_str()), 0);
    ASSERT_EQ(mkdir((dir_ + "/" + temporary(ended, "5")).c_str(), 0700), 0);
    ASSERT_EQ(chown((dir_ + "/" + temporary(ended, "6")).c_str(), 65534, 65534), 0);

    ASSERT_EQ(zarn::sys_replace_file(path, "new", 0600), 0);
    EXPECT_EQ(read(path), "new");
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names(), kept);
    EXPECT_EQ(read(dir_ + "/" + victim), "secret");

    // Once its writer lets go, it goes at the next replacement.
    close(writer);
    ASSERT_EQ(zarn::sys_replace_file(path, "newer", 0600), 0);
    kept.erase(std::find(kept.begin(), kept.end(), held));
    EXPECT_EQ(names(), kept);

    close(hold[1]);
    ASSERT_EQ(waitpid(running, nullptr, 0), running);
}

// Processes in two containers that share a folder see each other under process ids that mean
// nothing to them: whether the writer of a temporary is alive cannot be told from its id. Here a
// writer in another process names its temporaries with the id of a process that has ended, as
// one in another pid namespace may appear, and replaces the file again and again while this
// process does too (each replacement sweeping the folder first). None of its temporaries may go
// before its rename: every replacement of both succeeds.
TEST_F(ReplaceFileTest, AWriterThatSeemsGoneByItsIdKeepsItsTemporaryUntilItsRename) {
    const std::string path = dir_ + "/map.data";
    const pid_t gone = fork();
    if (gone == 0) {
        _exit(0);
    }
    ASSERT_GT(gone, 0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    ASSERT_TRUE(kill(gone, 0) != 0 && errno == ESRCH);

    constexpr int kRounds = 200;
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        g_in_forked_child = true;
        close(report[0]);
        int outcome[2] = {0, 0};  // failures, the first error
        for (int i = 0; i < kRounds; ++i) {
            const int error =
                zarn::platform::replace_file_as(path, "theirs " + std::to_string(i), 0600, gone);
            if (error != 0 && outcome[0]++ == 0) {
                outcome[1] = error;
            }
        }
        _exit(write(report[1], outcome, sizeof(outcome)) == sizeof(outcome) ? 0 : 1);
    }
    close(report[1]);
    int failed_here = 0;
    int rounds_here = 0;
    pollfd done{report[0], POLLIN, 0};
    while (poll(&done, 1, 0) == 0) {
        failed_here +=
            zarn::sys_replace_file(path, "ours " + std::to_string(rounds_here++), 0600) != 0;
    }
    int outcome[2] = {-1, 0};
    EXPECT_EQ(::read(report[0], outcome, sizeof(outcome)), static_cast<ssize_t>(sizeof(outcome)));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(outcome[0], 0) << outcome[0] << " of " << kRounds
                             << " replacements of the other writer failed, the first with: "
                             << std::strerror(outcome[1]);
    EXPECT_EQ(failed_here, 0) << failed_here << " of " << rounds_here
                              << " replacements here failed";
    EXPECT_EQ(entries(), 1u);  // no temporary left by either
}

}  // namespace
