#pragma once

#include <mutex>
#include <set>
#include <thread>

namespace Norvane {
namespace Quessel {

// The process-wide set of the library's own threads on which application code or library
// callbacks run, and on which the public interface therefore refuses synchronous calls (such a
// call would wait for work that only that thread could do). Shared by all consumers.
class CallbackThreadRegistry {
public:
    static CallbackThreadRegistry& instance();

    // Entering an id that is there already changes nothing.
    void add(std::thread::id id);
    // Called by a registered thread as it ends: the system hands its id to later threads,
    // which must not inherit the refusal.
    void remove(std::thread::id id);
    bool contains(std::thread::id id) const;

    // Around a fork of the process (ForkHandlers): the registry's lock is held across the fork, and
    // the child's registry is empty. None of the parent's threads is in the child, which may give
    // their ids to threads of its own.
    static void before_fork();
    static void after_fork_in_parent();
    static void after_fork_in_child();

    CallbackThreadRegistry(const CallbackThreadRegistry&) = delete;
    CallbackThreadRegistry& operator=(const CallbackThreadRegistry&) = delete;

private:
    CallbackThreadRegistry() = default;

    mutable std::mutex mutex_;
    std::set<std::thread::id> ids_;
};

// Enters a thread (a component thread, the engine's socket or timer thread) into the registry.
void register_callback_thread(std::thread::id id);
// Takes a thread out again when it ends (see CallbackThreadRegistry::remove).
void unregister_callback_thread(std::thread::id id);
// True when synchronous calls must be refused on the thread: a registered one, or, asked about the
// calling thread, the logger's writer thread, where the logging callback runs once a log is open.
bool is_callback_thread(std::thread::id id = std::this_thread::get_id());

}  // namespace Quessel
}  // namespace Norvane
