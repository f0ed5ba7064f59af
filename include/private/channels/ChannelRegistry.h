#pragma once

// The channel registry of a consumer and the channel-type names it prints.
#include "channels/ChannelMapping.h"
#include "channels/ConsumerChannelTypes.h"

namespace Norvane {
namespace Quessel {

using ChannelRegistry = ChannelMapping;

}  // namespace Quessel
}  // namespace Norvane
