/*
 * Counts drops in total and per run, so that a caller can log a run's start and end instead of
 * each drop.
 */
#include "datapath/DropRun.h"

#include "zarn/zarn_Log.h"

namespace Norvane {
namespace Quessel {

bool DropRun::drop() {
    ++total_;
    return run_++ == 0;
}

// Ends the run and returns its length, 0 when nothing was dropped since the previous call.
uint64_t DropRun::pass() {
    const uint64_t run = run_;
    run_ = 0;
    return run;
}

void DropRun::log_start(const std::string& what) {
    ZARN_LOG(zarn::ZARN_LOG_WARN, what << " is full: dropping messages for it");
}

void DropRun::log_end(const std::string& what, uint64_t dropped) {
    ZARN_LOG(zarn::ZARN_LOG_WARN,
             what << " takes messages again after " << dropped << " were dropped");
}

}  // namespace Quessel
}  // namespace Norvane
