#include "engine/CallbackThreadRegistry.h"

namespace Norvane {
namespace Quessel {

CallbackThreadRegistry& CallbackThreadRegistry::instance() {
    static CallbackThreadRegistry registry;
    return registry;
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

void register_callback_thread(std::thread::id id) {
    CallbackThreadRegistry::instance().add(id);
}

void unregister_callback_thread(std::thread::id id) {
    CallbackThreadRegistry::instance().remove(id);
}

bool is_callback_thread(std::thread::id id) {
    return CallbackThreadRegistry::instance().contains(id);
}

}  // namespace Quessel
}  // namespace Norvane
