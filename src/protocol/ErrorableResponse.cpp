/*
 * Common part of replies that can report failure: frame 2 holds the response code, frame 3 the
 * response key, and subclasses call is_error after parse.
 */
#include "protocol/ErrorableResponse.h"

#include "zarn/zarn_text.h"

namespace Norvane::Quessel {

ErrorableResponse::ErrorableResponse(uint8_t type) : ServerMessage(ServerMessages::CONTROL, type) {}

ErrorableResponse::~ErrorableResponse() = default;

bool ErrorableResponse::parse(const ServerMessages::Header& header, zmq::multipart_t& multipart) {
    // Evaluation stops at the first failure, so later frames are then not read.
    return ServerMessage::parse(header, multipart) &&
           ServerMessages::read_string_frame(multipart, 2, response_code_) &&
           ServerMessages::read_string_frame(multipart, 3, response_key_);
}

std::string ErrorableResponse::to_string() const {
    return ServerMessage::to_string() + " response code [" + zarn::printable(response_code_) + "]" +
           " response key [" + zarn::printable(response_key_) + "]";
}

bool ErrorableResponse::is_error() const {
    return response_code_ != ServerMessages::RESPONSE_CODE_OK;
}

}  // namespace Norvane::Quessel
