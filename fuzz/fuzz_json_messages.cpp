// Feeds arbitrary text to the parser of every JSON message. Whatever a message
// accepts it must write back as text that parses to the same message again.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "json/JsonMessages.h"

namespace jm = Norvane::Quessel::JsonMessages;
using Norvane::Quessel::Error;
using Norvane::Quessel::QXConsumer;

namespace {

using Factory = std::function<std::unique_ptr<jm::JsonMessage>()>;

// Holds makers, not messages, so that each input and each round trip starts from a newly
// constructed object and nothing parsed earlier can leak into a later check. The list is built on
// the first call and then reused. A new message type is covered only once it has an entry here.
const std::vector<Factory>& factories() {
    static const std::vector<Factory> all = {
        [] { return std::make_unique<jm::JsonMessage>(""); },
        [] { return std::make_unique<jm::EndpointsRequest>(); },
        [] { return std::make_unique<jm::EndpointsResponse>(); },
        [] { return std::make_unique<jm::LoginRequest>(); },
        [] { return std::make_unique<jm::PublicKeyMessage>(); },
        [] { return std::make_unique<jm::KeyExchangeComplete>(); },
        [] { return std::make_unique<jm::EncryptedMessage>("", "", ""); },
        [] { return std::make_unique<jm::AuthenticationRequest>("", ""); },
        [] { return std::make_unique<jm::AuthenticationResponse>(); },
        [] { return std::make_unique<jm::LogoutRequest>(); },
        [] { return std::make_unique<jm::Heartbeat>(); },
        [] { return std::make_unique<jm::ConfigurationRequest>(""); },
        [] {
            return std::make_unique<jm::SubscribeRequest>("", QXConsumer::NO_SNAPSHOT,
                                                          QXConsumer::REAL_TIME, false);
        },
        [] { return std::make_unique<jm::SnapshotRequest>("", QXConsumer::REAL_TIME); },
        [] { return std::make_unique<jm::TimeRecoveryRequest>("", 0, 0, QXConsumer::REAL_TIME); },
    };
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built with an explicit length because the input has no terminator and may contain zero
    // bytes, which reach the parser too.
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const auto& make : factories()) {
        auto message = make();
        const std::string before = message->serialize();
        const Error error = message->deserialize(text);
        // Error compares code and description, so code 0 with a non-empty text also lands here,
        // and then aborts because its code is not INVALID.
        if (error != Error::NoError) {
            // A refused text leaves the message as it was.
            if (error.code() != Error::INVALID || message->serialize() != before)
                std::abort();
            continue;
        }
        // The round trip is checked against this text, not the input, so an accepted input may be
        // spelled differently from what serialize writes.
        const std::string written = message->serialize();
        auto again = make();
        // Parsing into a second object matters: a value missing from the written text would stay
        // at its constructor default here, whereas reusing the first object could hide the loss.
        if (again->deserialize(written) != Error::NoError)
            std::abort();
        if (again->serialize() != written)
            std::abort();
    }
    return 0;
}
