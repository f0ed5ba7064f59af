#include "json/JsonHeartbeat.h"

namespace Norvane {
namespace Quessel {
namespace JsonMessages {

Heartbeat::Heartbeat() : JsonMessage("heartbeat") {}

}  // namespace JsonMessages
}  // namespace Quessel
}  // namespace Norvane
