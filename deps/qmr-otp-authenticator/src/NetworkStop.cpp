#include "otp/NetworkStop.h"

#include <utility>

namespace Norvane {
namespace Quessel {

NetworkStop::Watch::Watch(NetworkStop* stop, std::function<void()> abort) : stop_(stop) {
    if (stop_ != nullptr) {
        std::lock_guard<std::mutex> lock(stop_->mutex_);
        entry_ = stop_->aborts_.insert(stop_->aborts_.end(), std::move(abort));
    }
}

NetworkStop::Watch::~Watch() {
    if (stop_ != nullptr) {
        std::lock_guard<std::mutex> lock(stop_->mutex_);
        stop_->aborts_.erase(entry_);
    }
}

void NetworkStop::request() {
    // Set before the aborts run: a step that starts after them finds it.
    requested_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& abort : aborts_) {
        abort();
    }
}

void NetworkStop::clear() {
    requested_ = false;
}

}  // namespace Quessel
}  // namespace Norvane
