// Host-name lookups: each runs on a thread of its own so that its caller's step can end while the
// name server is silent, and such a thread ends only when the lookup does. A silent name server
// must not make the threads pile up: a lookup of a name already in flight joins it.
#include <gtest/gtest.h>
#include <netdb.h>
#include <resolv.h>

#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FileAtDescriptorZero.h"
#include "ForkedChild.h"
#include "otp/HostResolver.h"
#include "platform/resolver_thread.h"
#include "testservers/SilentResolver.h"

namespace Norvane::Quessel {
namespace {

using boost::system::error_code;
using TestServers::SilentResolver;

// Far above the time any of these takes; only a fault comes near it.
constexpr auto kHangBound = std::chrono::seconds(30);

// One client of the resolver, with its own I/O context as the library's clients have.
struct Caller {
    explicit Caller(HostResolver::Slots slots = HostResolver::Slots::CALLS)
        : resolver(io_context, slots) {}

    boost::asio::io_context io_context;
    HostResolver resolver;
    bool answered = false;
    error_code result;
    HostResolver::Results results;

    void start(const std::string& host, const std::string& service = "https") {
        resolver.async_resolve(host, service,
                               [this](const error_code& ec, const HostResolver::Results& found) {
                                   answered = true;
                                   result = ec;
                                   results = found;
                               });
    }
    // Runs the I/O context until the answer has come; false when it did not.
    bool wait() {
        const auto deadline = std::chrono::steady_clock::now() + kHangBound;
        while (!answered && std::chrono::steady_clock::now() < deadline) {
            io_context.restart();
            io_context.run_one_for(std::chrono::milliseconds(100));
        }
        return answered;
    }
};

bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + kHangBound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The first caller gives up on its lookup (as a step that reaches its limit does), and nine more
// ask for the same name while the name server is still silent: they all wait for the one lookup,
// and all have its answer when it comes.
TEST(HostResolver, LookupsOfANameInFlightShareOneLookup) {
    SilentResolver silent;
    std::vector<std::unique_ptr<Caller>> callers;
    for (int i = 0; i < 10; ++i) {
        callers.push_back(std::make_unique<Caller>());
    }
    callers[0]->start("silent.example");
    ASSERT_TRUE(eventually([&] { return silent.waiting() == 1; }));
    callers[0]->resolver.cancel();
    ASSERT_TRUE(callers[0]->wait());
    EXPECT_EQ(callers[0]->result, boost::asio::error::operation_aborted);

    for (size_t i = 1; i < callers.size(); ++i) {
        callers[i]->start("silent.example");
    }
    silent.release();
    for (size_t i = 1; i < callers.size(); ++i) {
        ASSERT_TRUE(callers[i]->wait()) << i;
        EXPECT_EQ(callers[i]->result, boost::asio::error::host_not_found) << i;
    }
    EXPECT_EQ(silent.lookups(), 1u);
}

// Different names each take a thread while the name server is silent, up to a small number for
// the process: beyond it a lookup fails at once with its own error, and takes no thread. Once
// the lookups in flight have ended, names are looked up again.
TEST(HostResolver, BeyondTheLookupsInFlightANewNameFailsAtOnce) {
    constexpr size_t kMax = HostResolver::kMaxLookupsInFlight;
    SilentResolver silent;
    std::vector<std::unique_ptr<Caller>> callers;
    for (size_t i = 0; i < kMax; ++i) {
        callers.push_back(std::make_unique<Caller>());
        callers.back()->start("silent" + std::to_string(i) + ".example");
    }
    ASSERT_TRUE(eventually([&] { return silent.waiting() == kMax; }));
    Caller one_more;
    one_more.start("one-more.example");
    ASSERT_TRUE(one_more.wait());  // while the others still wait
    EXPECT_EQ(one_more.result, HostResolver::too_many_lookups());
    // The text names the limit and what a caller can do about it.
    EXPECT_EQ(one_more.result.message(),
              "too many host-name lookups in flight: " + std::to_string(kMax) +
                  " names, the most at once, are waiting for the name server; try again once "
                  "they have been answered, or give the host as a numeric address");
    EXPECT_EQ(silent.lookups(), kMax);

    silent.release();
    for (const auto& caller : callers) {
        ASSERT_TRUE(caller->wait());
        EXPECT_EQ(caller->result, boost::asio::error::host_not_found);
    }
    Caller again;
    again.start("one-more.example");
    ASSERT_TRUE(again.wait());
    EXPECT_EQ(again.result, boost::asio::error::host_not_found);
    EXPECT_EQ(silent.lookups(), kMax + 1);
}

// The lookups made only to word a message take their slots from a set of their own: with every
// slot of one set held by a name the name server is silent about, one more of that set fails at
// once, while one of the other set is still asked. A lookup of a name in flight joins it, whichever
// set its slot came from.
TEST(HostResolver, CallsAndMessagesHaveSlotsOfTheirOwn) {
    using Slots = HostResolver::Slots;
    constexpr size_t kMax = HostResolver::kMaxLookupsInFlight;
    const struct {
        const char* name;
        Slots full;
        Slots other;
    } cases[] = {
        {"messages hold theirs", Slots::MESSAGES, Slots::CALLS},
        {"calls hold theirs", Slots::CALLS, Slots::MESSAGES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SilentResolver silent;
        std::vector<std::unique_ptr<Caller>> callers;
        for (size_t i = 0; i < kMax; ++i) {
            callers.push_back(std::make_unique<Caller>(c.full));
            callers.back()->start("silent" + std::to_string(i) + ".example");
        }
        ASSERT_TRUE(eventually([&] { return silent.waiting() == kMax; }));
        Caller one_more(c.full);
        one_more.start("one-more.example");
        ASSERT_TRUE(one_more.wait());
        EXPECT_EQ(one_more.result, HostResolver::too_many_lookups());

        callers.push_back(std::make_unique<Caller>(c.other));
        callers.back()->start("other.example");
        ASSERT_TRUE(eventually([&] { return silent.waiting() == kMax + 1; }));
        callers.push_back(std::make_unique<Caller>(c.other));
        callers.back()->start("silent0.example");  // in flight: joins it
        EXPECT_EQ(silent.lookups(), kMax + 1);

        silent.release();
        for (const auto& caller : callers) {
            ASSERT_TRUE(caller->wait());
            EXPECT_EQ(caller->result, boost::asio::error::host_not_found);
        }
        EXPECT_EQ(silent.lookups(), kMax + 1);
    }
}

// An address needs no name server: while every lookup slot is held by a name the name server is
// slow to answer, numeric addresses (IPv4 and IPv6, with a service name or a port) are still
// answered at once, and take no slot and no lookup.
TEST(HostResolver, NumericAddressesTakeNoLookupSlot) {
    constexpr size_t kMax = HostResolver::kMaxLookupsInFlight;
    SilentResolver silent;
    std::vector<std::unique_ptr<Caller>> slow;
    for (size_t i = 0; i < kMax; ++i) {
        slow.push_back(std::make_unique<Caller>());
        slow.back()->start("slow" + std::to_string(i) + ".example");
    }
    ASSERT_TRUE(eventually([&] { return silent.waiting() == kMax; }));

    const struct {
        const char* host;
        const char* service;
        unsigned short port;
    } cases[] = {
        {"127.1.118.88", "36483", 36483},
        {"127.1.118.88", "https", 443},
        {"::1", "https", 443},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + c.service);
        Caller numeric;
        numeric.start(c.host, c.service);
        ASSERT_TRUE(numeric.wait());  // while the names still wait
        EXPECT_NE(numeric.result, HostResolver::too_many_lookups());
        // A machine without IPv6 may refuse "::1"; whatever it says, no name server was asked.
        if (std::string(c.host) != "::1" || !numeric.result) {
            ASSERT_FALSE(numeric.result) << numeric.result.message();
            ASSERT_EQ(numeric.results.size(), 1u);
            EXPECT_EQ(numeric.results.begin()->endpoint().address().to_string(), c.host);
            EXPECT_EQ(numeric.results.begin()->endpoint().port(), c.port);
        }
    }
    EXPECT_EQ(silent.lookups(), kMax);
    Caller name;
    name.start("one-more.example");
    ASSERT_TRUE(name.wait());
    EXPECT_EQ(name.result, HostResolver::too_many_lookups());  // names still have the limit

    silent.release();
    for (const auto& caller : slow) {
        ASSERT_TRUE(caller->wait());
    }
}

// A lookup thread frees what the C library set up for it before it ends, and nothing else. A
// lookup that the C library answers without its resolver (a host it reads as an address, or a
// getaddrinfo that a test harness or a lookup cache puts in its place) leaves the thread's
// resolver state as never set up, with 0 where its descriptors would be: the end must not close
// descriptor 0, which holds whatever the application keeps there.
TEST(ResolverThreadEnd, ClosesOnlyWhatTheResolverSetUp) {
    zarn_test::FileAtDescriptorZero file;
    ASSERT_TRUE(file.ready());
    const struct {
        const char* what;
        std::function<void()> before_the_end;
        bool set_up;  // whether the C library set the thread's resolver state up
    } cases[] = {
        {"a thread that looked nothing up", [] {}, false},
        {"a host the C library reads as an address",
         [] {
             addrinfo* found = nullptr;
             if (getaddrinfo("2130706523", "7000", nullptr, &found) == 0) {
                 freeaddrinfo(found);
             }
         },
         false},
        {"a state the C library set up", [] { res_ninit(&_res); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bool set_up = false;
        bool released = false;
        std::thread([&] {
            c.before_the_end();
            set_up = (_res.options & RES_INIT) != 0;
            otp_platform::resolver_thread_ends();
            // Released: the C library's own end at the thread's exit finds nothing to free.
            released = (_res.options & RES_INIT) == 0 && _res.nscount == 0;
        }).join();
        EXPECT_EQ(set_up, c.set_up);
        EXPECT_TRUE(released);
        EXPECT_TRUE(file.still_held());
    }
}

// Every lookup slot of the parent is held by a name that the name server does not answer when the
// process forks. The child has none of those lookups (their threads are the parent's): it starts
// with every slot free, and its own lookup of a name is answered (by the system's lookup, which
// knows localhost without a name server).
TEST(HostResolverAfterFork, AChildStartsWithNoLookupInFlight) {
    SilentResolver silent;
    ASSERT_TRUE(silent.take_every_lookup_slot());
    const zarn_test::ChildResult child = zarn_test::in_forked_child(
        []() -> std::string {
            HostResolver::set_lookup(nullptr);
            Caller caller;
            caller.start("localhost", "443");
            if (!caller.wait()) {
                return "the lookup was not answered";
            }
            if (caller.result) {
                return "the lookup failed: " + caller.result.message();
            }
            return caller.results.empty() ? "the lookup found no address" : "";
        },
        nullptr, 20);
    EXPECT_TRUE(child.ok()) << child.describe();
}

// The parent's threads look names and addresses up without pause while the process forks, again
// and again. The system's resolver reads the addresses configured on the machine under a lock of
// its own, which a child forked meanwhile would find taken for good. Each child looks a name and an
// address up itself, under an alarm.
TEST(HostResolverAfterFork, ChildrenOfAProcessThatLooksNamesUpLookNamesUp) {
    constexpr int kChildren = 150;
    std::atomic<bool> stop{false};
    std::atomic<int> failed{0};
    std::vector<std::thread> lookups;
    for (const char* host : {"localhost", "localhost", "127.0.0.1"}) {
        lookups.emplace_back([&stop, &failed, host] {
            while (!stop.load()) {
                Caller caller;
                caller.start(host);
                if (!caller.wait() || caller.result) {
                    failed.fetch_add(1);
                }
            }
        });
    }
    std::vector<std::string> failures;
    for (int child = 1; child <= kChildren; ++child) {
        const zarn_test::ChildResult result = zarn_test::in_forked_child(
            []() -> std::string {
                if (!zarn_test::kChildrenOfABusyParentWork) {
                    return std::string();
                }
                for (const char* host : {"localhost", "127.0.0.1"}) {
                    Caller caller;
                    caller.start(host);
                    if (!caller.wait() || caller.result) {
                        return std::string("the lookup of ") + host + " failed";
                    }
                }
                return std::string();
            },
            nullptr, 5);
        if (!result.ok()) {
            failures.push_back("child " + std::to_string(child) + ": " + result.describe());
        }
    }
    stop = true;
    for (auto& thread : lookups) {
        thread.join();
    }
    EXPECT_EQ(failed.load(), 0) << "the parent's own lookups failed";
    EXPECT_TRUE(failures.empty()) << failures.size() << " of " << kChildren
                                  << " children failed, the first: " << failures.front();
}

}  // namespace
}  // namespace Norvane::Quessel
