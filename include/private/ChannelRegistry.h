#pragma once

// The channel registry of a consumer and the channel-type names it prints.
#include "ChannelMapping.h"
#include "ConsumerChannelTypes.h"

namespace Norvane {
namespace Quessel {

using ChannelRegistry = ChannelMapping;

}  // namespace Quessel
}  // namespace Norvane
