#pragma once

#include <cstdint>
#include <string>

namespace Norvane {
namespace Quessel {

// Counts what a bounded queue drops, so that a run of drops is logged twice, when it starts and
// when it ends (with its length), instead of once per message or not at all. Not locked: the
// owner's lock or thread guards it; the log lines can be written after that lock is released.
class DropRun {
public:
    // A message was dropped: true when it starts a run.
    bool drop();
    // A message went through: the length of the run this ends (0: there was none).
    uint64_t pass();
    // Every message dropped so far.
    uint64_t total() const { return total_; }

    // The two lines of a run, `what` naming the queue ("Worker <id> queue").
    static void log_start(const std::string& what);
    static void log_end(const std::string& what, uint64_t dropped);

private:
    uint64_t run_ = 0;
    uint64_t total_ = 0;
};

}  // namespace Quessel
}  // namespace Norvane
