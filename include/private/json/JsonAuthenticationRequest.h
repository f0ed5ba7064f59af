#pragma once

#include <string>

#include "json/JsonEncryptedMessage.h"

namespace Norvane {
namespace Quessel {
namespace JsonMessages {

// Hands the session token, encrypted with the exchanged key, to the
// authentication server.
class AuthenticationRequest : public EncryptedMessage {
public:
    AuthenticationRequest(const std::string& iv, const std::string& payload);
};

}  // namespace JsonMessages
}  // namespace Quessel
}  // namespace Norvane
