#pragma once

#include "json/JsonMessage.h"

namespace Norvane {
namespace Quessel {
namespace JsonMessages {

// Opens the key exchange with the authentication server, and logs in on
// the control channel.
class LoginRequest : public JsonMessage {
public:
    LoginRequest();
};

}  // namespace JsonMessages
}  // namespace Quessel
}  // namespace Norvane
