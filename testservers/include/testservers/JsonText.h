#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Norvane {
namespace Quessel {
namespace TestServers {

// One flat JSON object as the authentication server writes it: "message_type",
// "protocol_version" 2, "message_timestamp" (now, UTC), then the given string
// members in order.
std::string json_object_text(const std::string& message_type,
                             const std::vector<std::pair<std::string, std::string>>& members);

}  // namespace TestServers
}  // namespace Quessel
}  // namespace Norvane
