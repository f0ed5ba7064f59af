#include "engine/CallbackThreadRegistry.h"

#include "zarn/zarn_Logger.h"

namespace Norvane {
namespace Quessel {

CallbackThreadRegistry& CallbackThreadRegistry::instance() {
    // Never destroyed: the threads of a consumer still alive at the exit (a static one, destroyed
    // by it) leave the registry as they end.
    static CallbackThreadRegistry* const registry = new CallbackThreadRegistry;
    return *registry;
}

void CallbackThreadRegistry::add(std::thread::id id) {
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.insert(id);
}

void CallbackThreadRegistry::remove(std::thread::id id) {
    std::lock_guard<std::mutex> lock(mutex_);
    ids_.erase(id);
}

bool CallbackThreadRegistry::contains(std::thread::id id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_.count(id) != 0;
}

void CallbackThreadRegistry::before_fork() {
    instance().mutex_.lock();
}

void CallbackThreadRegistry::after_fork_in_parent() {
    instance().mutex_.unlock();
}

void CallbackThreadRegistry::after_fork_in_child() {
    CallbackThreadRegistry& registry = instance();
    registry.ids_.clear();
    registry.mutex_.unlock();
}

void register_callback_thread(std::thread::id id) {
    CallbackThreadRegistry::instance().add(id);
}

void unregister_callback_thread(std::thread::id id) {
    CallbackThreadRegistry::instance().remove(id);
}

bool is_callback_thread(std::thread::id id) {
    // The logger's writer thread runs the logging callback once a log is open; the logger knows it
    // (it is no consumer's), so only the calling thread can be asked about.
    if (id == std::this_thread::get_id() && zarn::Logger::on_logging_thread()) {
        return true;
    }
    return CallbackThreadRegistry::instance().contains(id);
}

}  // namespace Quessel
}  // namespace Norvane
