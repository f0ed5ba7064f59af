#include "channels/ConsumerChannelTypes.h"

namespace Norvane {
namespace Quessel {
namespace ConsumerChannelTypes {

// Never destroyed: the threads of a consumer still alive at the exit read them while the exit
// destroys static objects.
const std::map<int, std::string>& channel_names() {
    static const std::map<int, std::string>* const names = new std::map<int, std::string>{
        {CONTROL, "Control Channel"},
        {RECOVERY, "Recovery Channel"},
        {OUT_OF_BAND_SNAPSHOT, "Out of Band Snapshot Channel"},
        {MARKET_DATA, "Market Data Channel"},
    };
    return *names;
}

const std::string& channel_name(int type) {
    static const std::string* const unknown = new std::string("Unknown Channel");
    const auto& names = channel_names();
    const auto it = names.find(type);
    return it == names.end() ? *unknown : it->second;
}

namespace {

// Made at load, so that no fork finds them half made (see ForkHandlers).
[[maybe_unused]] const std::string& g_names_made = channel_name(-1);

}  // namespace

}  // namespace ConsumerChannelTypes
}  // namespace Quessel
}  // namespace Norvane
