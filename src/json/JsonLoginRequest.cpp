#include "json/JsonLoginRequest.h"

namespace Norvane {
namespace Quessel {
namespace JsonMessages {

LoginRequest::LoginRequest() : JsonMessage("login_request") {}

}  // namespace JsonMessages
}  // namespace Quessel
}  // namespace Norvane
