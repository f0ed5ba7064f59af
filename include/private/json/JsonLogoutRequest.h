#pragma once

#include "json/JsonMessage.h"

namespace Norvane {
namespace Quessel {
namespace JsonMessages {

// Logs out on the control channel.
class LogoutRequest : public JsonMessage {
public:
    LogoutRequest();
};

}  // namespace JsonMessages
}  // namespace Quessel
}  // namespace Norvane
