/*
 * Adds a request id, read from frame 1, to what ErrorableResponse reads and prints.
 */
#include "protocol/RequestIdResponse.h"

#include <boost/uuid/uuid_io.hpp>

namespace Norvane::Quessel {

RequestIdResponse::RequestIdResponse(uint8_t type) : ErrorableResponse(type) {}

RequestIdResponse::~RequestIdResponse() = default;

bool RequestIdResponse::parse(const ServerMessages::Header& header, zmq::multipart_t& multipart) {
    // The base runs first; if it fails, request_id_ is left as it was and the whole message is
    // rejected.
    return ErrorableResponse::parse(header, multipart) &&
           ServerMessages::read_uuid_frame(multipart, 1, request_id_);
}

std::string RequestIdResponse::to_string() const {
    return ErrorableResponse::to_string() + " request id [" + boost::uuids::to_string(request_id_) +
           "]";
}

}  // namespace Norvane::Quessel
