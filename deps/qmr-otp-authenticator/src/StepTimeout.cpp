/*
 * Words an expired time limit as text: a limit of 2s gives "timed out after 2000 ms".
 */
#include "otp/StepTimeout.h"

namespace Norvane {
namespace Quessel {

std::string step_timed_out(std::chrono::milliseconds limit) {
    return "timed out after " + std::to_string(limit.count()) + " ms";
}

}  // namespace Quessel
}  // namespace Norvane
