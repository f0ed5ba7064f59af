#pragma once

#include "json/JsonMessage.h"

namespace Norvane {
namespace Quessel {
namespace JsonMessages {

// Tells the broadcast server that the client is alive.
class Heartbeat : public JsonMessage {
public:
    Heartbeat();
};

}  // namespace JsonMessages
}  // namespace Quessel
}  // namespace Norvane
