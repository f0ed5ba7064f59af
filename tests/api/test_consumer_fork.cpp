// Children forked from a process whose threads are at work in every part of the library at once:
// each child makes a consumer of its own, authenticates by host name, logs and ends, within
// seconds. The services are named localhost and listen on 127.0.0.1:443, one address for every
// test process: ctest runs this program under the resource lock "localhost_443".
#include <execinfo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Error.h"
#include "ForkedChild.h"
#include "QXConsumer.h"
#include "QXConsumerOptions.h"
#include "md/MD_Message.h"
#include "md/ReusableContainer.h"
#include "otp/HostResolver.h"
#include "support/EngineSessionSupport.h"
#include "support/ScopedWorkingDirectory.h"
#include "testservers/LiveEnvironment.h"
#include "zarn/zarn_Log.h"

// Set in a forked child only: a sanitizer build's leak checker asks this hook first (see the
// consumer facade's tests for why a child must not scan the heap).
static bool g_in_forked_child = false;
extern "C" int __lsan_is_turned_off() {
    return g_in_forked_child ? 1 : 0;
}

namespace Norvane::Quessel {
namespace {

using TestServers::LiveEnvironment;

const ::testing::Environment* const field_map =
    ::testing::AddGlobalTestEnvironment(new engine_test_support::FieldMapEnvironment);

// How long a child may take from its fork to its exit: far above what one takes on a loaded
// machine, so that only a child that hangs comes near it. Past its alarm and a grace the parent
// kills it: a runtime that defers signals while a thread waits inside it keeps the alarm out.
constexpr unsigned kChildAlarmSeconds = 20;
constexpr auto kChildDeadline = std::chrono::seconds(kChildAlarmSeconds + 10);
constexpr int kChildren = 100;
// Children at work at once: they take the counter file in turn, and the parent serves them.
constexpr int kChildrenAtOnce = 4;

// ThreadSanitizer's runtime does not hold its allocator's locks across a fork: a child of a busy
// parent may wait for ever in that allocator. There the children end as soon as they start, and
// the test runs what the race detector can see: the busy parent's forks, every fork handler
// among its working threads, as many times.
#if defined(__SANITIZE_THREAD__)
#define NVQQX_TEST_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NVQQX_TEST_THREAD_SANITIZER 1
#endif
#endif
#ifdef NVQQX_TEST_THREAD_SANITIZER
constexpr bool kChildrenWork = false;
#else
constexpr bool kChildrenWork = true;
#endif
// Under ThreadSanitizer a child that only exits can still be caught in that runtime's allocator
// (seen about twice in 100 forks on a loaded machine), where no alarm reaches it. Such a child
// ran nothing of the library's but its fork handlers, which the ordinary build's children run
// and are judged by: it is killed soon, counted and printed, and fails nothing.
constexpr auto kIdleChildDeadline = std::chrono::seconds(5);
int g_children_stuck_in_sanitizer = 0;

// --- what a child reports when its alarm ends it ---------------------------------------------

// The child's step and the pipe its report goes to; written before each step, read by the alarm.
const char* volatile g_step = "starting";
int g_report_fd = -1;

void write_text(const char* text) {
    const ssize_t ignored = ::write(g_report_fd, text, std::strlen(text));
    (void)ignored;
}

// Names the step that hangs and the stack of the thread that runs it (addresses within the test
// program, for addr2line), with calls safe in a signal handler only.
void on_alarm(int) {
    write_text("hung while ");
    write_text(g_step);
    write_text("; stack:\n");
    void* frames[48];
    const int count = ::backtrace(frames, 48);
    ::backtrace_symbols_fd(frames, count, g_report_fd);
    ::_exit(3);
}

// What authenticate is given: the authentication server by name, the account of the test
// services, and the folder of the counter file, which the parent and every child share.
struct Login {
    std::string auth_host;
    std::string user;
    std::string serial;
    std::string key_id;
    std::string key;
    std::string folder;

    Error authenticate(QXConsumer& consumer, bool force_input) const {
        return consumer.authenticate(auth_host, user, serial, key_id, key, "0", folder,
                                     force_input);
    }
};

// What the child does: makes a consumer, authenticates with the hosts given by name (the counter
// file's counter, which the earlier logins moved on), logs a line and ends through the process's
// normal exit. Returns the exit status.
int child_body(int number, const Login& login) {
    g_step = "making its consumer";
    QXConsumerOptions options;
    options.set_worker_count(1);
    auto consumer = std::make_unique<QXConsumer>(options);
    g_step = "authenticating by host name";
    const Error error = login.authenticate(*consumer, false);
    if (error != Error::NoError) {
        write_text(("authentication failed: " + error.description()).c_str());
        return 1;
    }
    g_step = "logging";
    ZARN_LOG(zarn::ZARN_LOG_INFO, "child " << number << " authenticated");
    g_step = "destroying its consumer";
    consumer.reset();
    g_step = "exiting";
    return 0;
}

// The children at work, each ended by its deadline if not before.
class Children {
public:
    size_t running() const { return running_.size(); }

    // False when no child could be forked.
    bool start(int number, const Login& login) {
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
            return false;
        }
        std::fflush(nullptr);  // the child's exit would write what the parent has buffered again
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (!kChildrenWork) {
                ::_exit(0);
            }
            g_in_forked_child = true;
            ::close(pipe_fds[0]);
            g_report_fd = pipe_fds[1];
            zarn_test::child_threads_take_stacks_of_their_own();
            ::signal(SIGALRM, &on_alarm);
            ::alarm(kChildAlarmSeconds);
            std::exit(child_body(number, login));
        }
        ::close(pipe_fds[1]);
        if (pid < 0) {
            ::close(pipe_fds[0]);
            return false;
        }
        running_.push_back(Running{number, pid, pipe_fds[0],
                                   std::chrono::steady_clock::now() +
                                       (kChildrenWork ? kChildDeadline : kIdleChildDeadline)});
        return true;
    }

    // Waits until a child has ended, or killed it at its deadline; what went wrong goes to
    // failures.
    void finish_one(std::vector<std::string>& failures) {
        for (;;) {
            for (auto child = running_.begin(); child != running_.end(); ++child) {
                int status = 0;
                const pid_t ended = ::waitpid(child->pid, &status, WNOHANG);
                const bool late = ended == 0 && std::chrono::steady_clock::now() > child->deadline;
                if (late) {
                    ::kill(child->pid, SIGKILL);
                    ::waitpid(child->pid, &status, 0);
                }
                if (ended != 0 || late) {
                    const std::string failure = report(*child, status, late);
                    if (!failure.empty()) {
                        failures.push_back(failure);
                    }
                    running_.erase(child);
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

private:
    struct Running {
        int number;
        pid_t pid;
        int report_fd;
        std::chrono::steady_clock::time_point deadline;
    };

    // "" when the child ended normally, else what went wrong.
    static std::string report(const Running& child, int status, bool killed) {
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(child.report_fd, buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<size_t>(n));
        }
        ::close(child.report_fd);
        if (!killed && WIFEXITED(status) && WEXITSTATUS(status) == 0 && text.empty()) {
            return "";
        }
        if (killed && !kChildrenWork) {
            ++g_children_stuck_in_sanitizer;
            return "";
        }
        const std::string how = killed ? "hung past its alarm, killed"
                                : WIFSIGNALED(status)
                                    ? "ended by signal " + std::to_string(WTERMSIG(status))
                                    : "exit status " + std::to_string(WEXITSTATUS(status));
        return "child " + std::to_string(child.number) + ": " + how + ": " + text;
    }

    std::vector<Running> running_;
};

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void record_message(const std::string&, MD::MD_Message&, void* closure) {
    static_cast<std::atomic<uint64_t>*>(closure)->fetch_add(1);
}

// The parent's threads, each at work in one part of the library until stopped.
class BusyParent {
public:
    BusyParent(LiveEnvironment& env, const Login& login) : env_(env) {
        // A session receiving data, served by a thread of its own.
        QXConsumerOptions options;
        options.set_worker_count(2);
        session_ = std::make_unique<QXConsumer>(options);
        uint64_t socket = 0;
        ok_ =
            session_->register_callback("", &record_message, &received_, socket) == Error::NoError;
        ok_ = ok_ && login.authenticate(*session_, true) == Error::NoError &&
              session_->connect() == Error::NoError && session_->log_in(false) == Error::NoError &&
              session_->subscribe("7|EQ|GB|", QXConsumer::NO_SNAPSHOT, QXConsumer::REAL_TIME) ==
                  Error::NoError;
        if (!ok_) {
            return;
        }
        env.broadcast().publish({"7|EQ|GB|"}, 100000000, 2000);
        run([this] { session_->dispatch(20); });
        // Consumers made and destroyed.
        run([] {
            QXConsumerOptions churned;
            churned.set_worker_count(2);
            QXConsumer consumer(churned);
        });
        // Lines logged, to the asynchronous log.
        run([] {
            ZARN_LOG(zarn::ZARN_LOG_INFO, "the parent is busy");
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        });
        // Host names looked up, on lookup threads of their own, several at once.
        run([] {
            boost::asio::io_context io_context;
            std::vector<std::unique_ptr<HostResolver>> resolvers;
            int answered = 0;
            for (const char* service : {"80", "443", "8080", "8443"}) {
                resolvers.push_back(std::make_unique<HostResolver>(io_context));
                resolvers.back()->async_resolve(
                    "localhost", service,
                    [&answered](const boost::system::error_code&, const HostResolver::Results&) {
                        ++answered;
                    });
            }
            while (answered < 4) {
                io_context.run_one_for(std::chrono::milliseconds(100));
            }
        });
        // Pools that go with many idle objects, which the pools' own thread deletes, and messages
        // from the process-wide pools.
        run([] {
            MD::ReusableContainer<std::array<char, 256>> pool(1);
            std::vector<std::array<char, 256>*> taken;
            for (size_t i = 0; i < MD::ReusableContainer<std::array<char, 256>>::RELEASE_AT; ++i) {
                taken.push_back(pool.take());
            }
            for (auto* object : taken) {
                pool.give(object);
            }
            std::vector<std::unique_ptr<MD::MD_Message>> messages;
            for (int i = 0; i < 1000; ++i) {
                messages.push_back(MD::MD_Message::createPreferred());
            }
        });
    }

    ~BusyParent() {
        stop_ = true;
        for (auto& thread : threads_) {
            thread.join();
        }
        if (ok_) {
            env_.broadcast().stop_publishing();
        }
        session_.reset();
    }

    bool ok() const { return ok_; }
    uint64_t received() const { return received_.load(); }

private:
    template <typename Work>
    void run(Work work) {
        threads_.emplace_back([this, work] {
            while (!stop_.load()) {
                work();
            }
        });
    }

    LiveEnvironment& env_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> received_{0};
    std::unique_ptr<QXConsumer> session_;
    bool ok_ = false;
    std::vector<std::thread> threads_;
};

// The parent forks while its threads work in every part of the library: a session receiving data,
// consumers made and destroyed, lines logged to an asynchronous log, names looked up, pools
// deleting their surplus on their own thread. Each child makes a consumer, authenticates with the
// authentication server and the HTTPS services given by the name localhost, logs a line that
// reaches the log it inherited, and exits normally before its alarm. A child that hangs reports
// the step it hung in and its stack.
TEST(ConsumerAfterFork, ChildrenOfABusyProcessEachMakeAConsumerAuthenticateByNameAndLog) {
    ScopedWorkingDirectory dir("nvqqx_fork_");
    const std::string log = dir.path() + "/parent.log";
    ASSERT_EQ(QXConsumer::log_open(log, false), Error::NoError);
    {
        LiveEnvironment::Options options;
        options.auth.otp_host = "localhost";
        options.auth.session_host = "localhost";
        LiveEnvironment env(options);
        env.auth().trust_test_ca();
        const std::string& auth = env.auth().auth_host();
        const auto& account = env.auth().options().account;
        const Login login{"localhost:" + auth.substr(auth.rfind(':') + 1),
                          account.user,
                          account.serial,
                          account.key_id,
                          env.auth().key_hex(),
                          dir.path()};

        BusyParent busy(env, login);
        ASSERT_TRUE(busy.ok()) << "the parent's session did not start";
        // Once data flows, every thread is at work.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (busy.received() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_GT(busy.received(), 0u) << "no data reached the parent's session";

        Children children;
        std::vector<std::string> failures;
        int started = 0;
        while (started < kChildren || children.running() != 0) {
            if (started < kChildren && children.running() < kChildrenAtOnce) {
                if (!children.start(started + 1, login)) {
                    failures.push_back("no fork for child " + std::to_string(started + 1));
                    break;
                }
                ++started;
                continue;
            }
            children.finish_one(failures);
        }
        EXPECT_EQ(started, kChildren);
        if (g_children_stuck_in_sanitizer != 0) {
            std::printf(
                "%d of %d children, which only exit here, were stuck in "
                "ThreadSanitizer's runtime and killed\n",
                g_children_stuck_in_sanitizer, started);
        }
        EXPECT_TRUE(failures.empty())
            << failures.size() << " of " << started << " children failed:\n"
            << [&] {
                   std::string all;
                   for (const auto& f : failures) {
                       all += f + "\n";
                   }
                   return all;
               }();
    }
    QXConsumer::log_close();
    const std::string written = read_file(log);
    int logged = 0;
    for (int i = 1; i <= kChildren; ++i) {
        if (written.find("child " + std::to_string(i) + " authenticated") != std::string::npos) {
            ++logged;
        }
    }
    EXPECT_EQ(logged, kChildrenWork ? kChildren : 0)
        << "children's lines missing from the log they inherited";
}

}  // namespace
}  // namespace Norvane::Quessel
