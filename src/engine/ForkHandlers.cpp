#include "engine/ForkHandlers.h"

#include <cstddef>

#include "api/LoggingBridge.h"
#include "engine/CallbackThreadRegistry.h"
#include "md/ForkHooks.h"
#include "otp/CounterFileLock.h"
#include "otp/HostResolver.h"
#include "yrd/LockingUuidGenerator.h"
#include "zarn/zarn_fork.h"
#include "zarn/zarn_thread.h"

namespace Norvane {
namespace Quessel {

namespace {

// What one piece of process-wide state is in a child forked without exec (which has only the
// thread that forked), and what the fork does for it. `before` runs in the thread that forks,
// just before the fork; `in_parent` and `in_child` just after it. Null: nothing to do.
struct Rule {
    const char* state;
    const char* in_a_child;
    void (*before)();
    void (*in_parent)();
    void (*in_child)();
};

// Every lock, table and thread that the library keeps for the whole process, with its rule. The
// rows with handlers come first, in lock order: before the fork their locks are taken from the
// first row to the last, so that a lock that is held while another one is taken comes before it
// (whatever may log while it holds its lock comes before the logger, and the logging bridge's
// delivery queue, which a logging thread takes under whatever it holds, comes last); after the
// fork they are released, and the child's state is set, from the last row to the first.
// A new piece of process-wide state gets its row here, also when it needs no handler.
const Rule kRules[] = {
    {"zarn::OpenSslUse: the library's own uses of OpenSSL (HTTPS logins, feed-token fetches and "
     "renewals, the key exchange, the shared-key cipher), and with them OpenSSL's locks",
     "the fork waits until no thread of the library is inside OpenSSL (a use never waits on the "
     "network: HTTPS runs its I/O in slices of a few milliseconds) and keeps new uses out until it "
     "is done, so the child finds none of OpenSSL's locks taken by the library; first, since a use "
     "may take the host-name lookups' and the logger's locks, and none is entered under a lock of "
     "another row. At the exit, just before OpenSSL's own clean-up (OpenSSL is started while the "
     "library loads, so that the clean-up comes after the application's static objects), the "
     "gate is closed for good: a child forked after that keeps it closed",
     &zarn::openssl_use_before_fork, &zarn::openssl_use_after_fork_in_parent,
     &zarn::openssl_use_after_fork_in_child},
    {"CallbackThreadRegistry: the threads on which synchronous calls are refused (the logger's "
     "writer thread is refused too, which the logger answers for: see its row)",
     "held across the fork; empty in the child, which has none of the parent's threads and may "
     "give their ids to threads of its own",
     &CallbackThreadRegistry::before_fork, &CallbackThreadRegistry::after_fork_in_parent,
     &CallbackThreadRegistry::after_fork_in_child},
    {"yrd::LockingUuidGenerator::process(): request ids, in-process addresses of pollers, "
     "monitors and decompressors",
     "held across the fork; each UUID is drawn from the system's generator, so a child's differ "
     "from its parent's",
     &yrd::LockingUuidGenerator::beforeFork, &yrd::LockingUuidGenerator::afterForkInParent,
     &yrd::LockingUuidGenerator::afterForkInChild},
    {"HostResolver: the lookups in flight (at most eight names for calls and eight for messages) "
     "and their threads, and with them "
     "the system resolver's own locks (the machine's addresses, the name-server configuration)",
     "the fork first waits until no lookup is inside the system's resolver, for 100 ms at most "
     "(a lookup that waits for a name server holds none of its locks and is left to run on), and "
     "a lookup thread frees the resolver's state for it before it ends, since the C library would "
     "free it as the thread ends, under one of those locks; the table is held across the fork; "
     "none in flight in the child, whose lookups start threads of their own (the parent's are not "
     "in it); the lookup function stays",
     &HostResolver::before_fork, &HostResolver::after_fork_in_parent,
     &HostResolver::after_fork_in_child},
    {"CounterFileLock: the counter files that this process's logins hold or wait for",
     "held across the fork; none in the child, whose logins take every file anew",
     &CounterFileLock::before_fork, &CounterFileLock::after_fork_in_parent,
     &CounterFileLock::after_fork_in_child},
    {"zarn lock files: the lock files open in the process",
     "held across the fork; the child lets go of every one (its copies name the null device "
     "until their owner closes them)",
     &zarn::lock_files_before_fork, &zarn::lock_files_after_fork_in_parent,
     &zarn::lock_files_after_fork_in_child},
    {"MD_FloatNormalizer: the process's normaliser, built at its first use (which reads the "
     "mapping file and the field map)",
     "a build in progress ends before the fork; the child has it as it stands",
     &MD::floatNormalizerBeforeFork, &MD::floatNormalizerAfterForkInParent,
     &MD::floatNormalizerAfterForkInChild},
    {"MD_Message::createPreferred: the encoding that the first cached use reads from its file",
     "a read in progress ends before the fork; the child has it as it stands",
     &MD::preferredFormatBeforeFork, &MD::preferredFormatAfterForkInParent,
     &MD::preferredFormatAfterForkInChild},
    {"MD_FieldMap: the process's field map",
     "a load or replacement in progress ends before the fork; the child has it as it stands",
     &MD::fieldMapBeforeFork, &MD::fieldMapAfterForkInParent, &MD::fieldMapAfterForkInChild},
    {"MD pools: every pool's shared list (with the peaks that it keeps for a few seconds, or half "
     "a minute while a flood goes on, and the objects it is to make ahead), the trimmer's list of "
     "them, its pending objects, the spare "
     "lists it keeps for surplus, its thread and the clock that it goes by",
     "every lock held across the fork; the child has no trimmer thread and no list watched: one "
     "starts when its pools have surplus, and deletes what was pending at the fork too; the "
     "peaks, the spare lists and the clock stay as they were",
     &MD::poolsBeforeFork, &MD::poolsAfterForkInParent, &MD::poolsAfterForkInChild},
    {"zarn::library_init: the one-time initialisation (the random engine's registration with "
     "OpenSSL) and the lock that makes lazy mutexes",
     "an initialisation in progress ends before the fork; both are free in the child",
     &zarn::library_init_before_fork, &zarn::library_init_after_fork_in_parent,
     &zarn::library_init_after_fork_in_child},
    {"zarn::PostOffice: the host-local bus, its lock, socket and threads",
     "none of it in the child: a new lock, and a bus of its own (socket, threads, process id) at "
     "its first use; the parent's is left as it was",
     &zarn::post_office_before_fork, nullptr, &zarn::post_office_after_fork_in_child},
    {"zarn::Logger: its mutex, the open log and its files, the sink, the asynchronous queue and "
     "its writer thread",
     "held across the fork (the logger's mutex, then the queue's); the child keeps the open log "
     "and the sink but has no writer thread: it writes each line on the thread that logs it, "
     "leaves rolling the log to the parent and takes no bus command, until a log_open of its own; "
     "a writer thread that forked from the sink goes on in the child as the child's own thread "
     "(not refused synchronous calls) and ends once the sink returns",
     &zarn::logger_before_fork, &zarn::logger_after_fork_in_parent,
     &zarn::logger_after_fork_in_child},
    {"LoggingBridge delivery: the records that the threads reading the servers' sockets logged "
     "for the logging callback, waiting for the bridge's delivery thread, and that thread; the "
     "calls of the logging callback and of the event callbacks under way, which "
     "set_logging_callback and the process's exit wait for",
     "both held across the fork (last: a thread takes the delivery queue's under whatever it "
     "holds as it logs, the calls' under the logger's mutex, and neither is taken under the "
     "other); the child has no delivery thread and drops what waited for the parent's (none of its "
     "threads waits for it), and no call but its forking thread's own is under way there (it has "
     "no event thread either); their conditions are made anew: its own reading threads start a "
     "delivery thread of its own",
     &LoggingBridge::before_fork, &LoggingBridge::after_fork_in_parent,
     &LoggingBridge::after_fork_in_child},

    // Needing no handler.
    {"LoggingBridge: the logging callback, the sink that it replaced and the logger's follower",
     "atomic, and changed under the logger's mutex: the child's lines go to the same callback",
     nullptr, nullptr, nullptr},
    {"LoggingBridge: whether the application has ended (main returned, exit called), after which "
     "the threads of a consumer still alive take no more work",
     "an atomic flag that the child has as it stands (a child forked during the exit is ending "
     "too)",
     nullptr, nullptr, nullptr},
    {"Settings: the logger's (severity, debug categories, roll limit, line format, bus commands), "
     "the notification-queue limits, the float normaliser's file name and options",
     "values that the child has as they stand", nullptr, nullptr, nullptr},
    {"Counters and once-only reports: the temporary-file sequence, the encodings' strip counts, "
     "the last preferred encoding read, an empty dictionary reported, logger lines looked for",
     "atomic values that the child has as they stand", nullptr, nullptr, nullptr},
    {"Tables made once: name tables (commands, events, channels, server messages, field types, "
     "latency stages, the bus help text), the texts the engine's threads answer with, "
     "Error::NoError's text, the process-wide pools",
     "made while the library loads and never replaced (nor destroyed: a consumer still alive at "
     "the exit reads them), so no fork finds one half made",
     nullptr, nullptr, nullptr},
    {"Thread-local state: a thread inside a logging or data callback, pool caches and return "
     "batches, log lines held back, the number of a thread's last line for the delivery thread, "
     "the initial thread's watch for the end of main",
     "the forking thread's goes on in the child as it was (a watch armed there ends the child's "
     "logging callback as the child exits); the other threads' is gone with them (objects in "
     "their pool caches are never given back)",
     nullptr, nullptr, nullptr},
    {"OpenSSL: the random engine registered with it, and OpenSSL's own state and locks",
     "the engine reads the system's generator at each call, so a child draws other bytes than "
     "its parent; it is registered under zarn::library_init's lock, which the fork holds. OpenSSL "
     "keeps none of its locks across a fork: the library's threads leave none taken (the first "
     "row), but a thread of the application inside OpenSSL at the fork may, and the child's first "
     "use of that lock (its first login, say) then waits for ever",
     nullptr, nullptr, nullptr},
    {"Consumers: their threads, ZeroMQ contexts, timers, channels and generators",
     "the parent's: a child may only destroy one (which stops and releases nothing) and makes "
     "consumers of its own",
     nullptr, nullptr, nullptr},
};

constexpr size_t kRuleCount = sizeof(kRules) / sizeof(kRules[0]);

// Runs that hook of every row that has one: from the first row to the last, or the other way.
void run_hooks(void (*Rule::*hook)(), bool last_first) {
    for (size_t n = 0; n < kRuleCount; ++n) {
        const Rule& rule = kRules[last_first ? kRuleCount - 1 - n : n];
        if (rule.*hook != nullptr) {
            (rule.*hook)();
        }
    }
}

}  // namespace

void ForkHandlers::before_fork() {
    run_hooks(&Rule::before, false);
}

void ForkHandlers::after_fork_in_parent() {
    run_hooks(&Rule::in_parent, true);
}

void ForkHandlers::after_fork_in_child() {
    run_hooks(&Rule::in_child, true);
}

bool ForkHandlers::registered() {
    static const bool done =
        zarn::ForkHandlersAdd(&ForkHandlers::before_fork, &ForkHandlers::after_fork_in_parent,
                              &ForkHandlers::after_fork_in_child) == 0;
    return done;
}

}  // namespace Quessel
}  // namespace Norvane

// Named at the link of every program that links the consumer's static library
// (src/CMakeLists.txt), so that this file, and the registration it makes while the program
// loads, is in each of them: nothing else refers to it.
extern "C" {
extern const bool nvqqx_fork_handlers_registered;
}
const bool nvqqx_fork_handlers_registered = Norvane::Quessel::ForkHandlers::registered();
