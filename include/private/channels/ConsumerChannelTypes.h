#pragma once

#include <map>
#include <string>

namespace Norvane {
namespace Quessel {
namespace ConsumerChannelTypes {

// The kinds of connection component a consumer has.
enum Channel : int { CONTROL = 0, RECOVERY = 1, OUT_OF_BAND_SNAPSHOT = 2, MARKET_DATA = 3 };

// Type number -> printed name ("Control Channel", ...). Built on first use, never changed, safe
// to read from any thread.
const std::map<int, std::string>& channel_names();

// The printed name of a type number, "Unknown Channel" for a number not in channel_names().
const std::string& channel_name(int type);

}  // namespace ConsumerChannelTypes
}  // namespace Quessel
}  // namespace Norvane
