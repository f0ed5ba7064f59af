// Routing of parsed server messages: the broadcast parser, the handler map keyed by message
// type, and the demultiplexer that joins them (as the out-of-band snapshot channel wires them).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <zmq_addon.hpp>

#include "protocol/BroadcastMessageHandlerMap.h"
#include "protocol/BroadcastMessageParser.h"
#include "protocol/FinalSnapshotMessage.h"
#include "protocol/MessageDemux.h"
#include "protocol/ServerMessage.h"
#include "protocol/ServerMessages.h"
#include "protocol/SnapshotComplete.h"
#include "protocol/SnapshotError.h"
#include "protocol/SnapshotUpdate.h"
#include "support/ServerMessageTestSupport.h"
#include "zarn/zarn_Log.h"

namespace SM = Norvane::Quessel::ServerMessages;
namespace NQ = Norvane::Quessel;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

using server_message_test_support::Frame;
using server_message_test_support::multipart;
using server_message_test_support::text;
using MessagePtr = std::shared_ptr<NQ::ServerMessage>;
using HandlerMap = NQ::BroadcastMessageHandlerMap<SM::StreamingType>;
using Demux = NQ::MessageDemux<zmq::multipart_t&, SM::StreamingType, MessagePtr>;

// Sixteen bytes of 0x42, the length a request id must have. The parentheses matter: with braces
// this would be a frame of two bytes.
const Frame ID(16, 0x42);

// On the streaming source frame 0 is the topic and the header follows in frame 1, one place later
// than on the control channel. The low four bits of 0x11 give type 1, the update.
zmq::multipart_t snapshot_update() {
    return multipart({text("EQ.XYZ"),
                      {0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
                      ID,
                      text("XYZ"),
                      text("payload")});
}
// Type 2. The last frame is the message count in four bytes, least significant first: 07 00 00 00
// is 7, the value the tests expect from get_message_count().
zmq::multipart_t snapshot_complete() {
    return multipart({text("EQ.XYZ"),
                      {0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
                      ID,
                      text("ott-1"),
                      {0x07, 0x00, 0x00, 0x00}});
}
// Type 3. It has the same shape as the completion up to the one-time topic in frame 3, which is
// why both can be handled through FinalSnapshotMessage.
zmq::multipart_t snapshot_error() {
    return multipart({text("EQ.XYZ"),
                      {0x13, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A},
                      ID,
                      text("ott-2"),
                      text("denied")});
}

// The wiring of the out-of-band snapshot channel, with every outcome recorded.
class MessageHandlers : public server_message_test_support::ErrorLogTest {
protected:
    // Parser and map have to exist before the demultiplexer that joins them. The map is shared, so
    // handlers that a test adds later still take effect. The map starts empty: without
    // register_snapshot_handlers() a parsed message has nowhere to go and processing it throws.
    void SetUp() override {
        ErrorLogTest::SetUp();
        parser_ = std::make_shared<NQ::BroadcastMessageParser>(SM::STREAMING);
        // Records the address of the input, not a copy, so a test can prove that the very object
        // it passed in was handed over.
        parser_->on_unparsed = [this](zmq::multipart_t& input) { unparsed_.push_back(&input); };
        map_ = std::make_shared<HandlerMap>();
        demux_ = std::make_shared<Demux>(parser_, map_);
    }

    // Separate from SetUp because several tests need the map empty or filled differently.
    // Completion and error share one typed handler class and one list, so the order in finals_ is
    // the order of arrival across both types.
    void register_snapshot_handlers() {
        map_->set_default_handler([this](MessagePtr& m) { defaulted_.push_back(m); });
        map_->add_handler<NQ::FinalSnapshotMessage>(
                SM::SNAPSHOT_COMPLETE,
                [this](const std::shared_ptr<NQ::FinalSnapshotMessage>& m) {
                    finals_.push_back(m);
                })
            .add_handler<NQ::FinalSnapshotMessage>(
                SM::SNAPSHOT_ERROR, [this](const std::shared_ptr<NQ::FinalSnapshotMessage>& m) {
                    finals_.push_back(m);
                });
    }

    std::shared_ptr<NQ::BroadcastMessageParser> parser_;
    std::shared_ptr<HandlerMap> map_;
    std::shared_ptr<Demux> demux_;
    // Non-owning pointers to multiparts that are local to a test; they are valid only while that
    // test's variables are in scope.
    std::vector<zmq::multipart_t*> unparsed_;
    std::vector<MessagePtr> defaulted_;
    std::vector<std::shared_ptr<NQ::FinalSnapshotMessage>> finals_;
};

// A handler registered for a base class receives objects of the derived classes. The cast changes
// only the pointer's type, so the concrete class can still be recovered from it.
TEST_F(MessageHandlers, MessagesReachTheHandlerOfTheirTypeAsTheRegisteredClass) {
    register_snapshot_handlers();
    auto complete = snapshot_complete();
    auto error = snapshot_error();
    demux_->process(complete);
    demux_->process(error);
    // Must be an ASSERT, since the following lines index both elements.
    ASSERT_EQ(finals_.size(), 2u);
    EXPECT_EQ(finals_[0]->get_one_time_topic(), "ott-1");
    const auto as_complete = std::dynamic_pointer_cast<NQ::SnapshotComplete>(finals_[0]);
    ASSERT_NE(as_complete, nullptr);
    EXPECT_EQ(as_complete->get_message_count(), 7u);
    EXPECT_EQ(finals_[1]->get_one_time_topic(), "ott-2");
    EXPECT_NE(std::dynamic_pointer_cast<NQ::SnapshotError>(finals_[1]), nullptr);
    EXPECT_THAT(defaulted_, IsEmpty());
    EXPECT_THAT(unparsed_, IsEmpty());
}

// Type 1 has no entry after register_snapshot_handlers(), so the update goes to the default
// handler, still as the class the parser built.
TEST_F(MessageHandlers, TypesWithoutEntryReachTheDefaultHandler) {
    register_snapshot_handlers();
    auto update = snapshot_update();
    demux_->process(update);
    ASSERT_EQ(defaulted_.size(), 1u);
    EXPECT_NE(std::dynamic_pointer_cast<NQ::SnapshotUpdate>(defaulted_[0]), nullptr);
    EXPECT_THAT(finals_, IsEmpty());
}

// Two ways of not parsing: a header cut to two bytes, and a type 0 message. Both end in
// on_unparsed and reach no handler, but only the first logs an ERROR line, so on_unparsed is the
// one place that sees both.
TEST_F(MessageHandlers, InputsThatDoNotParseReachOnUnparsedUnchanged) {
    register_snapshot_handlers();
    auto malformed = multipart({text("EQ.XYZ"), {0x12, 0x00}, ID, text("ott"), {0x01, 0, 0, 0}});
    auto raw_update = multipart({text("EQ.XYZ"), {0x10, 0, 0, 0, 0, 0, 0, 0, 0x2A}, text("x")});
    demux_->process(malformed);
    demux_->process(raw_update);
    ASSERT_EQ(unparsed_.size(), 2u);
    // Equal addresses show that the input is passed through by reference, which lets the callback
    // read the original frames.
    EXPECT_EQ(unparsed_[0], &malformed);
    EXPECT_EQ(unparsed_[1], &raw_update);
    EXPECT_EQ(malformed.size(), 5u);
    EXPECT_THAT(errors(), ElementsAre("Received message with malformed header: frame length [2] "
                                      "read [1] expected to read [9]"));
    EXPECT_THAT(defaulted_, IsEmpty());
    EXPECT_THAT(finals_, IsEmpty());
}

// An absent handler is not skipped silently: the call goes to an empty std::function, and the
// exception propagates out of process() to the caller. The three steps cover the default handler,
// a typed entry and on_unparsed, in that order.
TEST_F(MessageHandlers, MissingHandlersThrowBadFunctionCall) {
    auto update = snapshot_update();
    // No default handler and no entry for the type.
    EXPECT_THROW(demux_->process(update), std::bad_function_call);

    // An entry whose typed handler is empty.
    map_->add_handler<NQ::FinalSnapshotMessage>(SM::SNAPSHOT_COMPLETE, nullptr);
    auto complete = snapshot_complete();
    EXPECT_THROW(demux_->process(complete), std::bad_function_call);

    // An unparsed input with on_unparsed emptied.
    parser_->on_unparsed = nullptr;
    // The single frame is taken as the topic, so there is no header to read and the input goes to
    // the emptied on_unparsed.
    auto malformed = multipart({text("EQ.XYZ")});
    EXPECT_THROW(demux_->process(malformed), std::bad_function_call);
}

// The map holds one handler per type. Registering again for the same type overwrites the entry and
// does not add a second listener: one message leaves first at 0 and second at 1.
TEST_F(MessageHandlers, ASecondRegistrationReplacesTheFirst) {
    int first = 0;
    int second = 0;
    map_->add_handler<NQ::SnapshotComplete>(
            SM::SNAPSHOT_COMPLETE, [&](const std::shared_ptr<NQ::SnapshotComplete>&) { ++first; })
        .add_handler<NQ::SnapshotComplete>(
            SM::SNAPSHOT_COMPLETE, [&](const std::shared_ptr<NQ::SnapshotComplete>&) { ++second; });
    auto complete = snapshot_complete();
    demux_->process(complete);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
}

// The lambda uses its captures and its argument after replacing its own entry, so the map has to
// keep the running handler alive until it returns. Calling the stored function in place would
// leave calls and m dangling after the replacement.
TEST_F(MessageHandlers, AHandlerMayReplaceItsOwnEntryWhileRunning) {
    int calls = 0;
    map_->add_handler<NQ::SnapshotComplete>(
        SM::SNAPSHOT_COMPLETE, [&](const std::shared_ptr<NQ::SnapshotComplete>& m) {
            // Replacing the entry destroys the stored wrapper; this call must survive it.
            map_->add_handler<NQ::SnapshotComplete>(SM::SNAPSHOT_COMPLETE, nullptr);
            ++calls;
            EXPECT_EQ(m->get_message_count(), 7u);
        });
    auto complete = snapshot_complete();
    demux_->process(complete);
    // The new, empty entry applies only to later messages; the call in progress finishes normally.
    EXPECT_EQ(calls, 1);
}

// The entry is found by type, but its class does not fit the message. The result is one ERROR line
// and no call: the default handler serves types without an entry and is not a fallback for a
// failed cast.
TEST_F(MessageHandlers, AMessageOfAnotherClassIsDroppedWithOneLine) {
    bool called = false;
    map_->set_default_handler([&](MessagePtr&) { called = true; });
    map_->add_handler<NQ::SnapshotUpdate>(
        SM::SNAPSHOT_COMPLETE, [&](const std::shared_ptr<NQ::SnapshotUpdate>&) { called = true; });
    auto complete = snapshot_complete();
    demux_->process(complete);
    EXPECT_FALSE(called);
    EXPECT_THAT(errors(),
                ElementsAre("Failed to cast std::shared_ptr<Norvane::Quessel::ServerMessage> "
                            "to std::shared_ptr<Norvane::Quessel::SnapshotUpdate>"));
}

// A null message has no type to look up, so the map uses NOT_STREAMING as its key. With no entry
// under that key the default handler receives the null pointer, which means handlers reachable
// this way must check for null.
TEST_F(MessageHandlers, AnEmptyMessageNeverDereferences) {
    std::vector<std::shared_ptr<NQ::SnapshotUpdate>> typed;
    MessagePtr empty;
    // No type to read: the default handler gets it.
    map_->set_default_handler([&](MessagePtr& m) { defaulted_.push_back(m); });
    map_->handle_message(empty);
    ASSERT_EQ(defaulted_.size(), 1u);
    EXPECT_EQ(defaulted_[0], nullptr);
    // A typed handler stored under the "no type" key gets an empty pointer of its class.
    map_->add_handler<NQ::SnapshotUpdate>(
        SM::NOT_STREAMING,
        [&](const std::shared_ptr<NQ::SnapshotUpdate>& m) { typed.push_back(m); });
    // The same call now finds an entry under NOT_STREAMING, which takes precedence over the
    // default handler.
    map_->handle_message(empty);
    ASSERT_EQ(typed.size(), 1u);
    // Casting a null pointer gives null as well, but here that is not a mismatch: the handler is
    // called, and no failed cast is logged.
    EXPECT_EQ(typed[0], nullptr);
    EXPECT_THAT(errors(), IsEmpty());
}

// A parser that has not been joined to a demultiplexer already has callable defaults for both
// callbacks. That differs from a callback set to nullptr, which throws when called. parse()
// reports its outcome through the returned pair: true with a message, or false with a null
// pointer.
TEST_F(MessageHandlers, AnUnwiredParserSwallowsEveryOutcome) {
    NQ::BroadcastMessageParser parser(SM::STREAMING);
    auto good = snapshot_complete();
    auto bad = multipart({});
    const auto parsed = parser.parse(good);
    EXPECT_TRUE(parsed.first);
    EXPECT_NE(std::dynamic_pointer_cast<NQ::SnapshotComplete>(parsed.second), nullptr);
    const auto failed = parser.parse(bad);
    EXPECT_FALSE(failed.first);
    EXPECT_EQ(failed.second, nullptr);
    // parsed is const, so on_message gets a separate, modifiable copy of the pointer.
    auto message = parsed.second;
    EXPECT_NO_THROW(parser.on_message(message));
    EXPECT_NO_THROW(parser.on_unparsed(bad));
}

// The source given to the constructor decides where the header is looked for. The same two frames
// would not do for a streaming parser, which would take the header frame for the topic and the id
// for the header.
TEST_F(MessageHandlers, TheParsersSourceChoosesTheFraming) {
    // A control heartbeat has its header in frame 0.
    auto heartbeat = multipart({{0x1F, 0, 0, 0, 0, 0, 0, 0, 0x2A}, ID});
    NQ::BroadcastMessageParser control(SM::CONTROL);
    const auto parsed = control.parse(heartbeat);
    ASSERT_TRUE(parsed.first);
    EXPECT_EQ(parsed.second->get_source(), SM::CONTROL);
    EXPECT_EQ(parsed.second->get_type(), SM::HEARTBEAT);
}

// The parser's on_message leads to the demultiplexer and its map, yet a caller may hold the parser
// longer than either. After both are released the callback must do nothing: it may neither throw
// nor reach the destroyed map, so the count stays at 0.
TEST_F(MessageHandlers, AParserThatOutlivesItsDemuxDeliversNothing) {
    int calls = 0;
    map_->set_default_handler([&](MessagePtr&) { ++calls; });
    // A second owner, such as a receiving thread might hold. Parsing does not depend on the
    // demultiplexer and still succeeds below; only delivery stops.
    auto parser = parser_;
    demux_.reset();
    map_.reset();
    auto update = snapshot_update();
    auto result = parser->parse(update);
    ASSERT_TRUE(result.first);
    EXPECT_NO_THROW(parser->on_message(result.second));
    EXPECT_EQ(calls, 0);
}

}  // namespace
