#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "datapath/DropRun.h"
#include "datapath/QueuedMessage.h"

namespace Norvane {
namespace Quessel {

// The live updates of one topic held back while the topic waits for its initial snapshot: a
// bounded ring that, once full, overwrites its oldest update. It also remembers, per
// instrument, the genesis time of the snapshot record received for it, so that the Worker can
// tell which held updates are newer than the snapshot when the snapshot completes.
//
// Used only on the owning Worker's thread; no lock.
class MessageQueue {
public:
    // A capacity of 0 is taken as 1; the value is read as unsigned. Slots are made as they
    // are first used, so a large capacity costs nothing until updates arrive.
    explicit MessageQueue(int capacity);

    MessageQueue(const MessageQueue&) = delete;
    MessageQueue& operator=(const MessageQueue&) = delete;

    // Takes `message`. When the ring is full, the oldest update is handed back in `message`
    // (the caller destroys it) and counted as dropped: true when that starts a run of drops.
    // Otherwise `message` is left empty.
    bool push(std::unique_ptr<QueuedMessage>& message);
    // The oldest held update, or false when none is held.
    bool pop(std::unique_ptr<QueuedMessage>& out);

    // The genesis recorded for the instrument key ("<vendor symbol>-<iso code>"), -1 if none.
    int64_t get_snapshot_genesis(const std::string& key) const;
    void set_snapshot_genesis(const std::string& key, int64_t genesis);

    void increment_snapshot_count() { ++snapshot_count_; }
    int get_snapshot_count() const { return snapshot_count_; }

    uint32_t capacity() const { return capacity_; }
    uint64_t size() const { return count_; }
    // Ends the current run of drops: its length (0: there was none).
    uint64_t end_drops() { return drops_.pass(); }
    // Every update dropped so far.
    uint64_t dropped() const { return drops_.total(); }

private:
    std::vector<std::unique_ptr<QueuedMessage>> slots_;
    uint32_t capacity_;
    uint64_t count_ = 0;
    uint64_t head_ = 0;
    uint64_t tail_ = 0;
    std::map<std::string, int64_t> snapshot_genesis_;
    int snapshot_count_ = 0;
    DropRun drops_;
};

}  // namespace Quessel
}  // namespace Norvane
