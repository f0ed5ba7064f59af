/*
 * Makes a message whose type is authentication_request; EncryptedMessage writes and reads its iv
 * and payload.
 */
#include "json/JsonAuthenticationRequest.h"

namespace Norvane {
namespace Quessel {
namespace JsonMessages {

AuthenticationRequest::AuthenticationRequest(const std::string& iv, const std::string& payload)
    : EncryptedMessage("authentication_request", iv, payload) {}

}  // namespace JsonMessages
}  // namespace Quessel
}  // namespace Norvane
