#include "engine/ConnectionRecoverer.h"

#include <algorithm>
#include <climits>
#include <sstream>
#include <system_error>
#include <utility>

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "api/LoggingBridge.h"
#include "engine/Command.h"
#include "engine/CommandArguments.h"
#include "engine/QXConsumerImpl.h"
#include "engine/SubscriptionMap.h"
#include "protocol/OneTimeTopic.h"
#include "zarn/zarn_Log.h"
#include "zarn/zarn_LogDeferral.h"
#include "zarn/zarn_text.h"

namespace Norvane {
namespace Quessel {

// Never destroyed: a consumer still alive at the exit may read them while the exit destroys
// static objects.
const std::string& ConnectionRecoverer::kRecovered =
    *new std::string("Connection recovered successfully");
const std::string& ConnectionRecoverer::kPartialRecovery = *new std::string(
    "Connection recovery was only partially successful. The following "
    "subscription operations failed:");
const std::string& ConnectionRecoverer::kCancelled = *new std::string(
    "Connection recovery was cancelled: the application disconnected or the "
    "consumer is shutting down");
const std::string& ConnectionRecoverer::kOtpRefused = *new std::string(
    "Connection recovery stopped: the OTP service refused the credentials; "
    "authenticate again to resume");

namespace {

// The argument AUTHENTICATE takes its force-input flag from.
constexpr size_t kForceInputArgument = 7;

// The connection id names the session to the server: log lines show only its start.
std::string id_text(const boost::uuids::uuid& id) {
    return token_prefix(boost::uuids::to_string(id));
}

// A resubscription that a further loss of the connection cut short: the close ended it, or the
// server refused it for not knowing the connection any more. The attempt carries it on.
bool cut_by_a_loss(const Error& error) {
    static constexpr char kNoConnection[] = "REQUEST_FAIL_NO_CONNECTION";
    return error == Error(Error::OPERATION_FAILED, QXConsumerImpl::kConnectionClosed) ||
           (error.code() == Error::INVALID &&
            error.description().compare(0, sizeof kNoConnection - 1, kNoConnection) == 0);
}

// One that the drop of the control connection ended, which the session may outlive: it is sent
// again (a loss that follows cuts that one short in turn).
bool dropped_with_the_control_connection(const Error& error) {
    const std::string& text = error.description();
    const std::string& end = QXConsumerImpl::kDroppedBeforeAnswer;
    return error.code() == Error::CONNECTION_ERROR && text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

ConnectionRecoverer::ConnectionRecoverer() : login_args_{true} {}

ConnectionRecoverer::~ConnectionRecoverer() {
    stop();
}

// --- remembering -----------------------------------------------------------------------------

std::string ConnectionRecoverer::get_topic(const Arguments& args) {
    std::string topic;
    try {
        if (args.empty()) {
            throw boost::bad_any_cast();
        }
        topic = boost::any_cast<std::string>(args[0]);
    } catch (const boost::bad_any_cast& e) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Unable to parse topic: " << e.what());
        return std::string();
    }
    // ABC and abc| are one subscription to the engine: one key here, so that unsubscribing
    // either forgets it.
    QXConsumerImpl::normalize_topic(topic);
    return topic;
}

ConnectionRecoverer::Arguments ConnectionRecoverer::subscribe_arguments(std::string_view topic,
                                                                        const Modes& modes) {
    return Arguments{std::string(topic), modes.snapshot, modes.data};
}

bool ConnectionRecoverer::forget_remembered(const std::string& topic) {
    const auto found = subscriptions_.find(topic);
    if (found == subscriptions_.end()) {
        return false;
    }
    subscriptions_.erase(found);
    return true;
}

void ConnectionRecoverer::forget_all() {
    subscriptions_.clear();
    remembered_memory_.release();  // nothing of it is in use any more
}

void ConnectionRecoverer::on_command_complete(const std::shared_ptr<Command>& command,
                                              const Error& outcome) {
    const bool own = command->handler.closure == this;
    if (own && command->type == SUBSCRIBE) {
        // A resubscription remembers nothing: its topic is remembered already, or was forgotten
        // since (withdrawn by the application), and stays so. Whether the server still answers
        // is told here, where the outcome comes, not when its event reaches the event thread.
        std::lock_guard<std::mutex> lock(mutex_);
        note_answer(*command, outcome);
        return;
    }
    if (outcome != Error::NoError) {
        return;
    }
    switch (command->type) {
        case AUTHENTICATE: {
            std::lock_guard<std::mutex> lock(mutex_);
            authenticate_args_ = command->args;
            if (!own) {
                halted_ = false;  // the application takes the session up again
            }
            break;
        }
        case CONNECT:
            if (!own) {
                std::lock_guard<std::mutex> lock(mutex_);
                halted_ = false;
            }
            break;
        case LOGIN: {
            std::lock_guard<std::mutex> lock(mutex_);
            login_args_ = command->args;
            break;
        }
        case SUBSCRIBE: {
            const std::string topic = get_topic(command->args);
            Modes modes;
            try {
                modes.snapshot = command_argument<QXConsumer::SnapshotMode>(*command, 1);
                modes.data = command_argument<QXConsumer::DataMode>(*command, 2);
            } catch (const boost::bad_any_cast& e) {
                // Its handler read them: a SUBSCRIBE that succeeded has them.
                ZARN_LOG(zarn::ZARN_LOG_ERROR, "Unable to parse the modes of a subscription to "
                                                   << zarn::printable(topic) << ": " << e.what());
                break;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            auto remembered = subscriptions_.find(topic);
            if (remembered == subscriptions_.end()) {
                remembered = subscriptions_
                                 .emplace(std::piecewise_construct, std::forward_as_tuple(topic),
                                          std::forward_as_tuple())
                                 .first;
            }
            remembered->second = modes;
            break;
        }
        case UNSUBSCRIBE: {
            const std::string topic = get_topic(command->args);
            std::lock_guard<std::mutex> lock(mutex_);
            forget_remembered(topic);
            to_restore_.erase(topic);
            break;
        }
        default:
            break;
    }
}

// --- starting and ending ---------------------------------------------------------------------

void ConnectionRecoverer::recover(QXConsumerImpl* consumer,
                                  const boost::uuids::uuid& connection_id) {
    disrupted_.exchange(true);
    // Under the gate, the application's disconnect comes either before this, and no attempt
    // starts, or after it, and ends the attempt it started: the call stops a recovery either way.
    const zarn::LogDeferral deferral;  // see step_gate_
    std::lock_guard<std::recursive_mutex> gate(step_gate_);
    bool halted = false;
    bool disconnecting = false;
    bool told = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) {
            return;
        }
        halted = halted_;
        // The application disconnected as the connection was lost, and its DISCONNECT comes
        // after the loss: it ends this session, and stops the recovery that would restore it.
        disconnecting = halted_ && disconnect_due_;
        if (disconnecting) {
            loss_stopped_ = true;
            told = std::exchange(stop_told_, true);
        }
    }
    if (disconnecting) {
        disrupted_ = false;
        // One event per stopped recovery: a further report of the loss (the server's forced
        // disconnection, then its silence), or one that follows the end of the attempt the call
        // stopped, tells of the same session, which the call closes.
        if (!told) {
            report(consumer, Error(Error::OPERATION_FAILED, kCancelled), zarn::ZARN_LOG_INFO);
        }
        return;
    }
    if (halted) {
        ZARN_LOG(zarn::ZARN_LOG_INFO, "Connection " << id_text(connection_id)
                                                    << " lost; recovery stays stopped until the "
                                                       "application authenticates or connects");
        return;
    }
    if (busy_.exchange(true)) {
        bool restart = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            restart = active_ && !stopping_ && past_log_in_;
        }
        if (restart) {
            // What the attempt restored went with the connection: it goes on from the start.
            restart_pass(connection_id);
            return;
        }
        // The step under way fails with the connection, and is retried.
        ZARN_LOG(zarn::ZARN_LOG_INFO,
                 "Attempted recovery, but there is already an ongoing attempt for connection id "
                     << id_text(connection_id));
        return;
    }
    ZARN_LOG(zarn::ZARN_LOG_INFO,
             "Attempting to recover connection (id " << id_text(connection_id) << ")");
    uint64_t attempt = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ || halted_) {
            busy_ = false;
            return;
        }
        failed_events_.clear();
        failed_count_ = 0;
        consumer_ = consumer;
        active_ = true;
        attempt = begin_pass(connection_id);
    }
    authenticate_if_needed(attempt);
}

uint64_t ConnectionRecoverer::begin_pass(const boost::uuids::uuid& connection_id) {
    expected_subscribes_ = 0;
    answered_subscribes_ = 0;
    retry_due_ = false;
    resubscribe_due_ = 0;
    delay_sec_ = 1;
    otp_refusals_ = 0;
    awaiting_type_ = -1;
    awaiting_id_.clear();
    resubscriptions_.clear();
    resubscription_of_.clear();
    restore_all();
    last_answer_ = std::chrono::steady_clock::now();
    sent_since_answer_ = 0;
    quiet_ = false;
    quiet_outcome_ = Error::NoError;
    listed_ = false;
    restored_again_.clear();
    past_log_in_ = false;
    connection_id_ = connection_id;
    return ++attempt_;
}

void ConnectionRecoverer::restart_pass(const boost::uuids::uuid& connection_id) {
    uint64_t attempt = 0;
    size_t remembered = 0;
    size_t carried = 0;
    QXConsumerImpl* consumer = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        carried = resubscriptions_.size();
        attempt = begin_pass(connection_id);
        remembered = subscriptions_.size();
        consumer = consumer_;
    }
    cv_.notify_all();
    // Those the ended pass still had queued would go out on the next connection ahead of its
    // log-in: the new pass sends its own.
    consumer->commands.take_lane(CommandQueue::RESUBSCRIPTIONS);
    ZARN_LOG(zarn::ZARN_LOG_INFO, "Connection " << id_text(connection_id)
                                                << " lost again during the recovery: it goes on "
                                                   "from the first missing step and restores the "
                                                << remembered << " remembered subscription(s) ("
                                                << carried
                                                << " resubscription(s) the loss cut short are "
                                                   "carried on)");
    authenticate_if_needed(attempt);
}

void ConnectionRecoverer::restore_all() {
    to_restore_.clear();
    for (const auto& entry : subscriptions_) {
        to_restore_.emplace_hint(to_restore_.end(), entry.first);
    }
}

void ConnectionRecoverer::forget_session() {
    std::lock_guard<std::mutex> lock(mutex_);
    forget_all();
}

bool ConnectionRecoverer::withdraw(const std::string& topic,
                                   std::vector<boost::uuids::uuid>& unanswered) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a running attempt restores anything: otherwise the session holds what it holds.
    if (!active_ || stopping_ || !forget_remembered(topic)) {
        return false;
    }
    leave_out(topic, unanswered);
    return true;
}

bool ConnectionRecoverer::forget(const std::string& topic,
                                 std::vector<boost::uuids::uuid>& unanswered) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool remembered = forget_remembered(topic);
    if (active_ && !stopping_) {
        leave_out(topic, unanswered);
    }
    return remembered;
}

void ConnectionRecoverer::leave_out(const std::string& topic,
                                    std::vector<boost::uuids::uuid>& unanswered) {
    to_restore_.erase(topic);
    // Its resubscription of the topic already submitted (none before the resubscribe step);
    // one submitted later finds the topic forgotten and is withdrawn as it is submitted.
    const auto submitted = resubscription_of_.find(topic);
    if (submitted != resubscription_of_.end()) {
        Resubscription& resubscription = resubscriptions_[submitted->second];
        if (!resubscription.withdrawn) {
            resubscription.withdrawn = true;
            unanswered.push_back(boost::uuids::string_generator()(submitted->second));
        }
    }
}

void ConnectionRecoverer::withdraw_subscribe(const boost::uuids::uuid& request_id) {
    const std::string id = boost::uuids::to_string(request_id);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = resubscriptions_.find(id);
    if (active_ && found != resubscriptions_.end()) {
        found->second.withdrawn = true;
    }
}

bool ConnectionRecoverer::restore_ended(const std::string& topic) {
    // Under the gate, the attempt either ends before this (and its event came first) or counts
    // the topic before it can finish.
    const zarn::LogDeferral deferral;  // see step_gate_
    std::lock_guard<std::recursive_mutex> gate(step_gate_);
    Arguments args;
    uint64_t attempt = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto remembered = subscriptions_.find(topic);
        if (remembered == subscriptions_.end()) {
            return false;
        }
        const bool running = active_ && !stopping_;
        if (!running || !restored_again_.insert(topic).second) {
            subscriptions_.erase(remembered);
            if (running) {
                // Ended again: what the attempt restored does not hold.
                to_restore_.erase(topic);
                Event failed;
                failed.init(Event::UNSUBSCRIBE, boost::uuids::uuid{},
                            Error(Error::UNSOLICITED_UNSUBSCRIBE_RESPONSE,
                                  "The server ended the subscription to " + topic +
                                      " again during the recovery"),
                            {{"TOPIC", topic}}, EventHandler{});
                count_failure(failed);
            }
            return false;
        }
        to_restore_.insert(topic);
        if (!listed_) {
            return true;  // the pass's list, still to be made, takes it
        }
        ++expected_subscribes_;
        args = subscribe_arguments(remembered->first, remembered->second);
        attempt = attempt_;
    }
    ZARN_LOG(zarn::ZARN_LOG_INFO, "Send subscribe request again for "
                                      << zarn::printable(topic)
                                      << ": the server ended its subscription during the recovery");
    if (!submit_step(attempt, SUBSCRIBE, args, &ConnectionRecoverer::on_subscribed)) {
        bool done = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --expected_subscribes_;
            done = current(attempt) && answered_subscribes_ == expected_subscribes_;
        }
        if (done) {
            finish(attempt);
        }
    }
    return true;
}

void ConnectionRecoverer::count_failure(const Event& failed) {
    ++failed_count_;
    if (failed_events_.size() < kListedFailures) {
        failed_events_.push_back(failed);
    }
}

bool ConnectionRecoverer::skips(const Command& command) const {
    if (command.type != SUBSCRIBE || command.handler.closure != this) {
        return false;
    }
    const std::string id = boost::uuids::to_string(command.request_id);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = resubscriptions_.find(id);
    return found == resubscriptions_.end() || found->second.withdrawn;
}

void ConnectionRecoverer::sending(const Command& command) {
    if (command.type != SUBSCRIBE || command.handler.closure != this) {
        return;
    }
    const std::string id = boost::uuids::to_string(command.request_id);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = resubscriptions_.find(id);
    if (!active_ || found == resubscriptions_.end() || found->second.withdrawn) {
        return;  // not sent: skipped as it is taken
    }
    found->second.sent = std::chrono::steady_clock::now();
    ++sent_since_answer_;
}

void ConnectionRecoverer::note_answer(const Command& command, const Error& outcome) {
    const auto found = resubscriptions_.find(boost::uuids::to_string(command.request_id));
    if (!active_ || found == resubscriptions_.end() || found->second.withdrawn ||
        found->second.sent == std::chrono::steady_clock::time_point{}) {
        return;  // of a pass that is over, withdrawn, or never sent: the server said nothing
    }
    // A time-out, and an end that a loss or the drop of the control connection brought, are no
    // word of the server's; a refusal is, as much as a confirmation.
    if (outcome.code() == Error::TIMEOUT || cut_by_a_loss(outcome) ||
        dropped_with_the_control_connection(outcome)) {
        return;
    }
    last_answer_ = std::chrono::steady_clock::now();
    sent_since_answer_ = 0;
}

void ConnectionRecoverer::resubscription_timing_out(const Command& command) {
    if (command.type != SUBSCRIBE || command.handler.closure != this) {
        return;
    }
    size_t unanswered = 0;
    size_t queued = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = resubscriptions_.find(boost::uuids::to_string(command.request_id));
        if (!active_ || stopping_ || quiet_ || found == resubscriptions_.end() ||
            found->second.withdrawn ||
            found->second.sent == std::chrono::steady_clock::time_point{}) {
            return;
        }
        if (last_answer_ >= found->second.sent) {
            return;  // the server answered another since this one went: it still works
        }
        // A whole time-out with none of those in flight answered: the server no longer confirms
        // the pass's subscriptions (a data port that takes none, say), and each further one would
        // only wait its own time-out. What still waits is not sent, so the recovery ends within
        // the time-out of those in flight instead of one time-out per flight of the rest.
        quiet_ = true;
        unanswered = sent_since_answer_;
        quiet_outcome_ =
            Error(Error::OPERATION_FAILED,
                  "Not sent: the server answered none of the recovery's last " +
                      std::to_string(unanswered) +
                      " subscribe request(s), and the oldest of them timed out after " +
                      std::to_string(command.timeout_sec) + " s; the recovery sent no more");
        // Under the mutex, as submit_step queues: none queued after this escapes it.
        Unsent taken{consumer_->commands.take_lane(CommandQueue::RESUBSCRIPTIONS), quiet_outcome_};
        queued = taken.commands.size();
        if (queued != 0) {
            unsent_.push_back(std::move(taken));
        }
    }
    cv_.notify_all();  // the retry thread ends them
    ZARN_LOG(zarn::ZARN_LOG_WARN,
             "Connection recovery: the server answered none of the last "
                 << unanswered << " resubscription(s) for a whole time-out of "
                 << command.timeout_sec << " s; the " << queued
                 << " still queued, and any still to queue, are not sent and are reported failed");
}

void ConnectionRecoverer::end_unsent(QXConsumerImpl* consumer,
                                     const std::vector<std::shared_ptr<Command>>& commands,
                                     const Error& outcome) {
    for (const std::shared_ptr<Command>& command : commands) {
        // Out of the queue: nothing else writes its outcome. Its event names its topic, as
        // every event of a request does.
        command->error = outcome;
        consumer->complete_command(command);
    }
}

std::string ConnectionRecoverer::restoring(const std::string& topic) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!active_ || stopping_) {
        return std::string();
    }
    // Those already answered hold as the session's own subscriptions, which the engine checks.
    const std::pmr::string* found = SubscriptionMap::first_overlapping(
        subscriptions_, topic,
        [this](const std::pmr::string& key) { return to_restore_.count(key) != 0; });
    return found != nullptr ? std::string(*found) : std::string();
}

bool ConnectionRecoverer::clear_disrupted() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (active_) {
            past_log_in_ = true;
        }
    }
    return disrupted_.exchange(false);
}

bool ConnectionRecoverer::cancel() {
    const zarn::LogDeferral deferral;  // see step_gate_
    std::lock_guard<std::recursive_mutex> gate(step_gate_);
    {
        // A loss reported after this call must not reconnect either: the application said so.
        std::lock_guard<std::mutex> lock(mutex_);
        halted_ = true;
        disconnect_due_ = true;
    }
    if (!end_attempt(Error(Error::OPERATION_FAILED, kCancelled), false, false)) {
        return false;
    }
    {
        // Under the gate, which a loss's report takes too: that report comes after this.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_told_ = true;
    }
    disrupted_ = false;
    return true;
}

bool ConnectionRecoverer::disconnect_handled() {
    std::lock_guard<std::mutex> lock(mutex_);
    disconnect_due_ = false;
    stop_told_ = false;
    return std::exchange(loss_stopped_, false);
}

bool ConnectionRecoverer::retries(const Command& command) const {
    if (command.handler.closure != this) {
        return false;
    }
    return command.type == AUTHENTICATE || command.type == CONNECT || command.type == LOGIN;
}

void ConnectionRecoverer::stop() {
    std::thread retry;
    {
        const zarn::LogDeferral deferral;  // see step_gate_
        std::lock_guard<std::recursive_mutex> gate(step_gate_);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        end_attempt(Error(Error::OPERATION_FAILED, kCancelled), false, true);
        std::lock_guard<std::mutex> lock(mutex_);
        retry = std::move(thread_);
    }
    cv_.notify_all();
    // The gate is released first: a retry thread that just woke takes it to find the attempt
    // over.
    if (retry.joinable()) {
        retry.join();
    }
}

bool ConnectionRecoverer::end_attempt(const Error& outcome, bool halt, bool stopping) {
    QXConsumerImpl* consumer = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!active_) {
            return false;
        }
        active_ = false;
        ++attempt_;  // every answer or wake-up of the attempt now finds it over
        retry_due_ = false;
        resubscribe_due_ = 0;
        awaiting_type_ = -1;
        awaiting_id_.clear();
        resubscriptions_.clear();
        resubscription_of_.clear();
        to_restore_.clear();
        listed_ = false;
        restored_again_.clear();
        past_log_in_ = false;
        if (halt) {
            // Given up: the lost session is over, and the application makes a new one.
            halted_ = true;
            forget_all();
        }
        consumer = consumer_;
    }
    cv_.notify_all();
    if (stopping) {
        ZARN_LOG(zarn::ZARN_LOG_INFO, "Connection recovery ends: the consumer is shutting down");
    }
    // A recovery that gives up leaves the application to act: the last step's own line was a
    // warning, as another attempt could have followed it, so this one is the error.
    report(consumer, outcome, halt ? zarn::ZARN_LOG_ERROR : zarn::ZARN_LOG_INFO);
    busy_ = false;
    return true;
}

void ConnectionRecoverer::report(QXConsumerImpl* consumer, const Error& outcome,
                                 zarn::LogSeverity severity) {
    auto command = std::make_shared<Command>();
    command->init(CONNECTION_RECOVERY, empty_arguments(), true, consumer->timer_manager, 0,
                  consumer->get_event_handler());
    command->detail("LastHeartbeat") = std::to_string(consumer->get_last_message_time());
    command->error = outcome;
    // The text as the event holds it, every outside text in it escaped and cut already.
    ZARN_LOG(
        severity,
        (outcome == Error::NoError ? kRecovered : zarn::printable_escaped(outcome.description())));
    consumer->complete_command(command);
}

bool ConnectionRecoverer::current(uint64_t attempt) const {
    return active_ && !stopping_ && attempt == attempt_;
}

void ConnectionRecoverer::set_wait_length(WaitLength length) {
    std::lock_guard<std::mutex> lock(mutex_);
    wait_length_ = std::move(length);
}

// --- steps -----------------------------------------------------------------------------------

bool ConnectionRecoverer::submit_step(uint64_t attempt, int type, const Arguments& args,
                                      StepCallback callback) {
    QXConsumerImpl* consumer = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!current(attempt)) {
            return false;
        }
        consumer = consumer_;
    }
    // The topic of a resubscription, under which the application may withdraw it.
    const std::string topic = type == SUBSCRIBE ? get_topic(args) : std::string();
    // One lost answer must not stall the attempt: a step always has a time-out.
    const unsigned engine_timeout = consumer->get_timeout_sec();
    const int timeout = engine_timeout == 0
                            ? kDefaultStepTimeoutSec
                            : static_cast<int>(std::min<unsigned>(engine_timeout, INT_MAX));
    auto command = std::make_shared<Command>();
    // Nobody waits for a resubscription, which may wait its turn behind tens of thousands and
    // the application's operations: only the server's answer is timed.
    command->timed_from_sending = type == SUBSCRIBE;
    const Error refused =
        command->init(static_cast<CommandType>(type), args, true, consumer->timer_manager, timeout,
                      EventHandler{callback, this});
    if (refused != Error::NoError) {
        ZARN_LOG(zarn::ZARN_LOG_ERROR, "Unable to submit "
                                           << Command::type_to_string(type) << " for recovery: "
                                           << zarn::printable_escaped(refused.description()));
        return false;
    }
    Error not_sent;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!current(attempt)) {
            return false;
        }
        const std::string id = boost::uuids::to_string(command->request_id);
        if (type == SUBSCRIBE) {
            // Withdrawn at once when the application unsubscribed from it since the resubscribe
            // step read the topics.
            resubscriptions_[id] = Resubscription{topic, to_restore_.count(topic) == 0};
            resubscription_of_[topic] = id;
            // Resubscriptions have a lane of their own: the application's operations do not wait
            // for them all (its subscription of a topic still to be restored is refused as
            // overlapping, and its unsubscription of one withdraws it). Queued under the mutex,
            // under which a server that stopped answering empties the lane: one queued after that
            // would be sent to it.
            if (quiet_) {
                not_sent = quiet_outcome_;
            } else {
                consumer->commands.enqueue(command, CommandQueue::RESUBSCRIPTIONS);
            }
        } else {
            awaiting_type_ = type;
            awaiting_id_ = id;
        }
    }
    if (not_sent != Error::NoError) {
        end_unsent(consumer, {command}, not_sent);
        return true;
    }
    if (type != SUBSCRIBE) {
        consumer->commands.enqueue(command, CommandQueue::OPERATIONS);
    }
    consumer->wait_for_command(command);
    return true;
}

void ConnectionRecoverer::authenticate_if_needed(uint64_t attempt) {
    QXConsumerImpl* consumer = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!current(attempt)) {
            return;
        }
        consumer = consumer_;
    }
    if (consumer->authenticated()) {
        connect(attempt);
    } else {
        authenticate(attempt);
    }
}

void ConnectionRecoverer::authenticate(uint64_t attempt) {
    const zarn::LogDeferral deferral;  // see step_gate_
    std::lock_guard<std::recursive_mutex> gate(step_gate_);
    Arguments args;
    QXConsumerImpl* consumer = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!current(attempt)) {
            return;
        }
        args = authenticate_args_;
        consumer = consumer_;
    }
    // Forcing the application's key and counter again would rewind the counter file to the
    // application's first counter and resend one-time codes the service has already used.
    if (args.size() > kForceInputArgument && args[kForceInputArgument].type() == typeid(bool)) {
        args[kForceInputArgument] = false;
    }
    const uint64_t refusals = consumer->connection_info->otp_refusals();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        otp_refusals_before_ = refusals;
    }
    submit_step(attempt, AUTHENTICATE, args, &ConnectionRecoverer::on_authenticated);
}

void ConnectionRecoverer::connect(uint64_t attempt) {
    const zarn::LogDeferral deferral;  // see step_gate_
    std::unique_lock<std::recursive_mutex> gate(step_gate_);
    QXConsumerImpl* consumer = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!current(attempt)) {
            return;
        }
        consumer = consumer_;
    }
    if (consumer->connected()) {
        gate.unlock();
        log_in(attempt);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The engine makes the CONNECT command: its request id is not known here.
        awaiting_type_ = CONNECT;
        awaiting_id_.clear();
    }
    // Asynchronous: it completes once its connect requests are sent, so LOGIN follows without
    // waiting for the channels to report themselves connected. Its outcome comes as the event.
    consumer->connect(true, EventHandler{&ConnectionRecoverer::on_connected, this});
}

void ConnectionRecoverer::log_in(uint64_t attempt) {
    const zarn::LogDeferral deferral;  // see step_gate_
    std::unique_lock<std::recursive_mutex> gate(step_gate_);
    Arguments args;
    QXConsumerImpl* consumer = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!current(attempt)) {
            return;
        }
        args = login_args_;
        consumer = consumer_;
    }
    if (consumer->logged_in()) {
        gate.unlock();
        resubscribe(attempt);
        return;
    }
    submit_step(attempt, LOGIN, args, &ConnectionRecoverer::on_logged_in);
}

void ConnectionRecoverer::resubscribe(uint64_t attempt) {
    bool none = false;
    std::string refused;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!current(attempt)) {
            return;
        }
        none = to_restore_.empty();
        listed_ = none;
        if (!none) {
            // Submitted on the recovery's own thread: tens of thousands of them would hold the
            // event thread, and every event of the application's operations behind them, for
            // seconds.
            resubscribe_due_ = attempt;
            refused = start_thread();
        }
    }
    if (none) {
        finish(attempt);
        return;
    }
    cv_.notify_all();
    if (!refused.empty()) {
        end_without_thread(refused);
    }
}

void ConnectionRecoverer::submit_resubscriptions(uint64_t attempt) {
    // A copy, in topic order: the application may unsubscribe meanwhile.
    std::vector<std::pair<std::string, Modes>> topics;
    {
        const zarn::LogDeferral deferral;  // see step_gate_
        std::lock_guard<std::recursive_mutex> gate(step_gate_);
        std::lock_guard<std::mutex> lock(mutex_);
        if (!current(attempt)) {
            return;
        }
        topics.reserve(to_restore_.size());
        for (const std::string& topic : to_restore_) {
            const auto remembered = subscriptions_.find(topic);
            if (remembered != subscriptions_.end()) {
                topics.emplace_back(std::string(remembered->first), remembered->second);
            }
        }
        expected_subscribes_ = topics.size();
        listed_ = true;
    }
    if (topics.empty()) {  // the application unsubscribed from them all meanwhile
        finish(attempt);
        return;
    }
    ZARN_LOG(zarn::ZARN_LOG_INFO, "Attempting to recover " << topics.size() << " subscription(s)");
    for (const auto& entry : topics) {
        // The gate for each submission, not for all of them: the lines of tens of thousands reach
        // the logging callback as they are logged, and a disconnect waits for one submission at
        // most (no step is queued after it: each submission checks the attempt under the gate).
        const zarn::LogDeferral deferral;  // see step_gate_
        std::lock_guard<std::recursive_mutex> gate(step_gate_);
        bool quiet = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quiet = quiet_;
        }
        if (!quiet) {  // else it is ended as not sent
            ZARN_LOG(zarn::ZARN_LOG_INFO,
                     "Send subscribe request for " << zarn::printable(entry.first));
        }
        if (!submit_step(attempt, SUBSCRIBE, subscribe_arguments(entry.first, entry.second),
                         &ConnectionRecoverer::on_subscribed)) {
            return;  // the attempt ended meanwhile
        }
    }
}

void ConnectionRecoverer::finish(uint64_t attempt) {
    Error outcome;
    boost::uuids::uuid connection_id{};
    QXConsumerImpl* consumer = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!current(attempt)) {
            return;
        }
        if (failed_count_ != 0) {
            // Readable at any size: the first few, and the count; each failed topic came as its
            // own SUBSCRIBE event.
            std::ostringstream text;
            text << kPartialRecovery;
            for (const Event& failed : failed_events_) {
                // Each names its topic, also when its text does not (a time-out, a refusal).
                const std::string& topic = failed.get_value("Topic");
                const std::string& description = failed.error().description();
                text << " (Error " << failed.error().code() << ") ";
                if (!topic.empty() && description.find(topic) == std::string::npos) {
                    text << topic << ": ";
                }
                text << description;
            }
            if (failed_count_ > failed_events_.size()) {
                text << " ... and " << failed_count_ - failed_events_.size()
                     << " more: " << failed_count_
                     << " in all, each reported in its own SUBSCRIBE event; those topics are not "
                        "subscribed";
            }
            outcome = Error(Error::OPERATION_FAILED, text.str());
        }
        connection_id = connection_id_;
        consumer = consumer_;
    }
    const zarn::LogDeferral deferral;  // see step_gate_
    std::lock_guard<std::recursive_mutex> gate(step_gate_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!current(attempt)) {
            return;  // cancelled, or a further loss started a new pass, meanwhile
        }
        if (answered_subscribes_ != expected_subscribes_) {
            return;  // a topic the server ended is subscribed again: its answer finishes
        }
    }
    if (disrupted_.load()) {
        // Lost since this pass logged in, and that loss's report waits for the gate: what was
        // restored went with the connection, and the attempt goes on.
        restart_pass(connection_id);
        return;
    }
    // Every resubscription is answered: a data port that none of the session's subscriptions
    // uses now is one the servers no longer name (they came back on other ports). Queued ahead
    // of the event, so that the socket thread closes its subscriber before it handles what the
    // application does on that event. Under the gate, no cancel comes between this and the end
    // of the attempt.
    consumer->post(CLOSE_UNUSED_SUBSCRIBERS, {});
    end_attempt(outcome, false, false);
}

// --- answers of the steps (event thread) ---------------------------------------------------

uint64_t ConnectionRecoverer::take_step_answer(const Event& event, int type) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!active_ || stopping_) {
        return 0;
    }
    if (awaiting_type_ != type || (!awaiting_id_.empty() && awaiting_id_ != event.id())) {
        return 0;
    }
    awaiting_type_ = -1;
    awaiting_id_.clear();
    return attempt_;
}

void ConnectionRecoverer::on_authenticated(const Event& event, void* closure) {
    auto* self = static_cast<ConnectionRecoverer*>(closure);
    const uint64_t attempt = self->take_step_answer(event, AUTHENTICATE);
    if (attempt == 0) {
        return;
    }
    if (event.error() == Error::NoError) {
        self->connect(attempt);
        return;
    }
    // Each login the OTP service refuses has advanced the counter: refused twice in one
    // attempt, the credentials are wrong, and retrying for ever would burn counters.
    QXConsumerImpl* consumer = nullptr;
    uint64_t before = 0;
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        consumer = self->consumer_;
        before = self->otp_refusals_before_;
    }
    if (consumer->connection_info->otp_refusals() > before) {
        bool give_up = false;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            if (!self->current(attempt)) {
                return;
            }
            give_up = ++self->otp_refusals_ >= 2;
        }
        if (give_up) {
            const zarn::LogDeferral deferral;  // see step_gate_
            std::lock_guard<std::recursive_mutex> gate(self->step_gate_);
            self->end_attempt(Error(Error::EXTERNAL_ERROR, kOtpRefused), true, false);
            return;
        }
    }
    self->retry(attempt, event);
}

void ConnectionRecoverer::step_answered(const Event& event, int type,
                                        void (ConnectionRecoverer::*next)(uint64_t)) {
    const uint64_t attempt = take_step_answer(event, type);
    if (attempt == 0) {
        return;
    }
    if (event.error() == Error::NoError) {
        (this->*next)(attempt);
    } else {
        retry(attempt, event);
    }
}

void ConnectionRecoverer::on_connected(const Event& event, void* closure) {
    static_cast<ConnectionRecoverer*>(closure)->step_answered(event, CONNECT,
                                                              &ConnectionRecoverer::log_in);
}

void ConnectionRecoverer::on_logged_in(const Event& event, void* closure) {
    static_cast<ConnectionRecoverer*>(closure)->step_answered(event, LOGIN,
                                                              &ConnectionRecoverer::resubscribe);
}

namespace {

// One whose subscription the server ended before confirming it.
bool ended_before_confirmed(const Error& error) {
    const std::string& text = error.description();
    const std::string& end = QXConsumerImpl::kEndedBeforeConfirmed;
    return error.code() == Error::EXTERNAL_ERROR && text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

void ConnectionRecoverer::on_subscribed(const Event& event, void* closure) {
    auto* self = static_cast<ConnectionRecoverer*>(closure);
    uint64_t attempt = 0;
    bool failed = false;
    bool done = false;
    Arguments again;  // the arguments to send it with again, when it goes again
    QXConsumerImpl* consumer = nullptr;
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        const auto found = self->resubscriptions_.find(event.id());
        if (!self->active_ || self->stopping_ || found == self->resubscriptions_.end()) {
            return;  // of a pass or an attempt that is over
        }
        const Resubscription resubscription = found->second;
        self->resubscriptions_.erase(found);
        const auto index = self->resubscription_of_.find(resubscription.topic);
        // Not the topic's latest resubscription when the server ended what this one restored
        // before its answer was taken here: the latest restores the topic again.
        const bool latest = index == self->resubscription_of_.end() || index->second == event.id();
        if (index != self->resubscription_of_.end() && index->second == event.id()) {
            self->resubscription_of_.erase(index);
        }
        attempt = self->attempt_;
        consumer = self->consumer_;
        // One the application withdrew ends as it may (not sent, or superseded by its
        // UNSUBSCRIBE): the application asked for that, so it is no failure.
        const bool withdrawn = resubscription.withdrawn;
        if (!withdrawn && cut_by_a_loss(event.error())) {
            // The loss's report starts a new pass, which restores the topic.
            return;
        }
        // The drop of the control connection cut it off, or the server ended what it granted
        // before confirming it (once in the pass): it goes again.
        if (!withdrawn && (dropped_with_the_control_connection(event.error()) ||
                           (ended_before_confirmed(event.error()) &&
                            self->restored_again_.insert(resubscription.topic).second))) {
            const auto remembered = self->subscriptions_.find(resubscription.topic);
            if (remembered != self->subscriptions_.end()) {
                again = subscribe_arguments(remembered->first, remembered->second);
            }
        }
        if (again.empty()) {
            if (latest) {
                self->to_restore_.erase(resubscription.topic);
            }
            ++self->answered_subscribes_;
            failed = !withdrawn && event.error() != Error::NoError;
            if (failed) {
                // Not the session's any more: no later pass or recovery restores it, and the
                // application may subscribe it again at once.
                self->forget_remembered(resubscription.topic);
                self->count_failure(event);
            }
            done = self->answered_subscribes_ == self->expected_subscribes_;
        }
    }
    if (!again.empty()) {
        const zarn::LogDeferral deferral;  // see step_gate_
        std::lock_guard<std::recursive_mutex> gate(self->step_gate_);
        ZARN_LOG(zarn::ZARN_LOG_INFO,
                 "Send subscribe request again for "
                     << zarn::printable(event.get_value("Topic"))
                     << (dropped_with_the_control_connection(event.error())
                             ? ": the control connection dropped before the server answered"
                             : ": the server ended the subscription before it confirmed it"));
        self->submit_step(attempt, SUBSCRIBE, again, &ConnectionRecoverer::on_subscribed);
        return;
    }
    const EventHandler handler = consumer->get_event_handler();
    // The attempt ends before the application's code runs: whatever that does (throw, or
    // destroy the consumer), the attempt is over, and nothing of it is touched afterwards.
    if (done) {
        self->finish(attempt);
    }
    if (failed && handler.callback != nullptr) {
        // The application sees each failed resubscription as a SUBSCRIBE event of its own,
        // ahead of the CONNECTION_RECOVERY event that finish queued. On the event thread, with
        // no lock held: mutex_ was let go above, and finish let go of the step gate.
        handler.callback(event, handler.closure);
    }
}

// --- retrying --------------------------------------------------------------------------------

void ConnectionRecoverer::retry(uint64_t attempt, const Event& failed) {
    int delay = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!current(attempt)) {
            return;
        }
        delay = delay_sec_;
    }
    ZARN_LOG(zarn::ZARN_LOG_INFO, "Connection recovery failed at "
                                      << Event::to_string(failed.type()) << " with error "
                                      << failed.error().code() << ": "
                                      << zarn::printable_escaped(failed.error().description())
                                      << ". Will retry after " << delay << " seconds.");
    std::string refused;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!current(attempt)) {
            return;
        }
        const std::chrono::milliseconds wait =
            wait_length_ ? wait_length_(delay_sec_) : std::chrono::seconds(delay_sec_);
        retry_at_ = std::chrono::steady_clock::now() + wait;
        retry_due_ = true;
        refused = start_thread();
    }
    cv_.notify_all();
    if (!refused.empty()) {
        end_without_thread(refused);
    }
}

void ConnectionRecoverer::end_without_thread(const std::string& refused) {
    const zarn::LogDeferral deferral;  // see step_gate_
    std::lock_guard<std::recursive_mutex> gate(step_gate_);
    end_attempt(
        Error(Error::OPERATION_FAILED, "Unable to start the recovery's retry thread: " + refused),
        false, false);
}

std::string ConnectionRecoverer::start_thread() {
    if (thread_.joinable()) {
        return std::string();
    }
    try {
        thread_ = std::thread([this] {
            LoggingBridge::deliver_elsewhere_for_this_thread();  // a consumer's thread
            retry_thread();
        });
    } catch (const std::system_error& e) {
        return e.what();
    }
    return std::string();
}

void ConnectionRecoverer::retry_thread() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (!unsent_.empty()) {
            std::vector<Unsent> unsent = std::move(unsent_);
            unsent_.clear();
            QXConsumerImpl* consumer = consumer_;
            lock.unlock();
            for (const Unsent& batch : unsent) {
                end_unsent(consumer, batch.commands, batch.outcome);
            }
            unsent.clear();  // the commands go with the mutex let go
            lock.lock();
            continue;
        }
        if (resubscribe_due_ != 0) {
            const uint64_t attempt = std::exchange(resubscribe_due_, 0);
            lock.unlock();
            submit_resubscriptions(attempt);
            lock.lock();
            continue;
        }
        if (!retry_due_) {
            cv_.wait(lock);
            continue;
        }
        // Ends early when the attempt ends (cancel, shutdown): no step runs after that.
        if (cv_.wait_until(lock, retry_at_,
                           [this] { return stopping_ || !retry_due_ || !unsent_.empty(); })) {
            continue;
        }
        retry_due_ = false;
        delay_sec_ = std::min(delay_sec_ * 2, kMaxDelaySec);
        const uint64_t attempt = attempt_;
        lock.unlock();
        // A retry resumes at the first state that is missing, not at the step that failed.
        authenticate_if_needed(attempt);
        lock.lock();
    }
}

}  // namespace Quessel
}  // namespace Norvane
