#include "json/JsonLogoutRequest.h"

namespace Norvane {
namespace Quessel {
namespace JsonMessages {

LogoutRequest::LogoutRequest() : JsonMessage("logout_request") {}

}  // namespace JsonMessages
}  // namespace Quessel
}  // namespace Norvane
