#pragma once

#include <chrono>
#include <string>

namespace Norvane {
namespace Quessel {

// How a network step of an authentication (a TCP or HTTPS connect, a write, a read) that ran
// into its limit says so in an error text: "timed out after <limit> ms".
std::string step_timed_out(std::chrono::milliseconds limit);

}  // namespace Quessel
}  // namespace Norvane
