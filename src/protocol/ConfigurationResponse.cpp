/*
 * Decodes a configuration reply from its frames. The base takes the response code and key from
 * frames 2 and 3; this class takes frames 1, 4 and, on success only, 5.
 */
#include "protocol/ConfigurationResponse.h"

#include <boost/uuid/uuid_io.hpp>

#include "zarn/zarn_text.h"

namespace Norvane::Quessel {

ConfigurationResponse::ConfigurationResponse()
    : ErrorableResponse(ServerMessages::CONFIGURATION_RESPONSE) {}

ConfigurationResponse::~ConfigurationResponse() = default;

bool ConfigurationResponse::parse(const ServerMessages::Header& header,
                                  zmq::multipart_t& multipart) {
    // The base parse must come first, since is_error depends on the code it reads.
    if (!ErrorableResponse::parse(header, multipart) ||
        !ServerMessages::read_uuid_frame(multipart, 1, request_id_) ||
        !ServerMessages::read_string_frame(multipart, 4, description_)) {
        return false;
    }
    // A refusal carries no file contents.
    if (is_error())
        return true;
    return ServerMessages::read_string_frame(multipart, 5, text_);
}

std::string ConfigurationResponse::to_string() const {
    std::string text = ErrorableResponse::to_string() + " request id [" +
                       boost::uuids::to_string(request_id_) + "]" + " description [" +
                       zarn::printable(description_) + "]";
    // A refusal leaves text_ unread, so it is not printed.
    if (!is_error())
        text += " text [" + zarn::printable(text_) + "]";
    return text;
}

}  // namespace Norvane::Quessel
