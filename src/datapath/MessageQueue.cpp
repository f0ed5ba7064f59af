/*
 * Keeps messages in a ring that overwrites its oldest entry when full, beside a map of one number
 * per key.
 */
#include "datapath/MessageQueue.h"

#include <utility>

namespace Norvane {
namespace Quessel {

// A capacity of 0 becomes 1, since the indices are taken modulo capacity_.
MessageQueue::MessageQueue(int capacity)
    : capacity_(static_cast<uint32_t>(capacity) == 0 ? 1u : static_cast<uint32_t>(capacity)) {}

bool MessageQueue::push(std::unique_ptr<QueuedMessage>& message) {
    // Equal indices mean empty or full; count_ tells which.
    const bool full = count_ > 0 && head_ == tail_;
    if (tail_ >= slots_.size()) {
        slots_.emplace_back();
    }
    // The argument receives what the slot held: nothing, or the overwritten oldest update.
    std::swap(message, slots_[tail_]);
    tail_ = (tail_ + 1) % capacity_;
    if (full) {
        // The oldest message was just overwritten, so the next one becomes the head: with capacity
        // 3, head_ 2 wraps to 0 and count_ stays 3.
        head_ = (head_ + 1) % capacity_;
        return drops_.drop();
    }
    ++count_;
    return false;
}

bool MessageQueue::pop(std::unique_ptr<QueuedMessage>& out) {
    if (count_ == 0) {
        return false;
    }
    // The move leaves the slot null, so a later push into it hands nothing back.
    out = std::move(slots_[head_]);
    head_ = (head_ + 1) % capacity_;
    --count_;
    return true;
}

int64_t MessageQueue::get_snapshot_genesis(const std::string& key) const {
    const auto it = snapshot_genesis_.find(key);
    return it == snapshot_genesis_.end() ? -1 : it->second;
}

void MessageQueue::set_snapshot_genesis(const std::string& key, int64_t genesis) {
    snapshot_genesis_[key] = genesis;
}

}  // namespace Quessel
}  // namespace Norvane
