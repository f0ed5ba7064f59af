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

NetworkStop::Operation::Operation(NetworkStop& stop) : stop_(stop) {
    std::lock_guard<std::mutex> lock(stop_.mutex_);
    ++stop_.operations_;
}

NetworkStop::Operation::~Operation() {
    std::lock_guard<std::mutex> lock(stop_.mutex_);
    if (--stop_.operations_ == 0 && stop_.clear_pending_) {
        stop_.clear_pending_ = false;
        stop_.requested_ = false;
    }
}

bool NetworkStop::request() {
    // Set before the aborts run: a step that starts after them finds it.
    requested_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    clear_pending_ = false;  // a clear that waited for the operations is overtaken
    for (const auto& abort : aborts_) {
        abort();
    }
    return operations_ > 0;
}

void NetworkStop::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (operations_ > 0) {
        clear_pending_ = true;
    } else {
        requested_ = false;
    }
}

}  // namespace Quessel
}  // namespace Norvane
