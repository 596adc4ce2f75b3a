/*
 * Runs the backend's calls on a script and plays the other side of them for QML tests. install()
 * swaps the call tasks, engine, clock and audio of the backend environment for ones that work on
 * this object's members, and each call task records what it sends in the local store before it
 * hands over to the script. The peer's side starts from QML: peer_offers and peer_controls open
 * the data folder's store and write events from the peer's device. Both sides meet in store_event
 * and share last_offer_, which tells peer_controls the call it acts on.
 */
#include "call-backend/call_rig.hpp"

#include <QtCore/QDateTime>
#include <QtCore/QTimeZone>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlEngine>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "backend/media/ui_sounds.hpp"
#include "backend/media/wav.hpp"
#include "backend/runtime/data_folder.hpp"
#include "bridge/backend_environment.hpp"
#include "support/quick_test_setup.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/random.hpp"
#include "zb/store/conversations.hpp"
#include "zb/store/local_store.hpp"
#include "zb/store/sync_ingest.hpp"
#include "zb/wire/wire.hpp"

namespace zb::test {
namespace {

QString text_of(const Error& error) {
  return QString::fromStdString(error.to_string());
}

// The control repeats the call and conversation ids of `offer`, which tie it to that call.
std::string control_content(const wire::CallOfferContent& offer,
                            wire::CallControlAction action) {
  std::string content;
  wire::write_call_control_content(content, {1, offer.call_id, offer.conversation_id, action});
  return content;
}

}  // namespace

CallRig::CallRig() : audio_(std::make_shared<platform::testing::WavFileAudio>()) {}

CallRig::~CallRig() = default;

// The lambdas and the clock pointer refer to this object, so it must outlive every use of the
// installed environment. The environment is copied, changed and installed as a whole, which keeps
// the fixture's other entries. The closing reset() also creates the first speaker folder; until
// then speaker_ is null and sounds() has no path to compare with.
void CallRig::install() {
  bridge::BackendEnvironment environment = bridge::backend_environment();
  environment.call_engine = [this] { return std::make_unique<bridge::ScriptedEngine>(script_); };
  environment.tasks.start_call_session =
      [this](backend::CallTaskInputs inputs, wire::CallOfferContent offer,
             backend::SharedCallFlags flags, Uuid, backend::CallEngine& engine, const Clock&,
             RandomSource&) {
        std::string content;
        wire::write_call_offer_content(content, offer);
        // This has to come before the session is built, because `inputs` and `offer` are moved
        // into it and would be left without their values.
        sent(inputs, offer, "call_offer", content);
        return closing(bridge::scripted_session(&script_, "call_offer", std::move(inputs),
                                                std::move(offer), std::move(flags),
                                                backend::CallRole::initiator, engine));
      };
  environment.tasks.answer_call_session =
      [this](backend::CallTaskInputs inputs, wire::CallOfferContent offer,
             backend::SharedCallFlags flags, backend::CallEngine& engine, const Clock&,
             RandomSource&) {
        sent(inputs, offer, "call_answer",
             control_content(offer, wire::CallControlAction::answer));
        return closing(bridge::scripted_session(&script_, "call_answer", std::move(inputs),
                                                std::move(offer), std::move(flags),
                                                backend::CallRole::answerer, engine));
      };
  environment.tasks.send_call_control =
      [this](backend::CallTaskInputs inputs, const wire::CallOfferContent& offer,
             wire::CallControlAction action, const Clock&, RandomSource&) {
        // A control has no session to close, so it does not pass through closing() and
        // close_sessions_late() does not delay it.
        sent(inputs, offer, wire::call_control_content_kind(action),
             control_content(offer, action));
        return bridge::scripted_control(&script_, std::move(inputs), offer, action);
      };
  environment.wall_clock = &clock_;
  environment.audio = audio_;
  bridge::install_backend_environment(std::move(environment));
  reset();
}

void CallRig::sent(const backend::CallTaskInputs& inputs, const wire::CallOfferContent& offer,
                   std::string_view kind, std::string_view content) {
  {
    // The lock ends before the store is written, so database work does not hold up a reader of
    // last_offer_.
    const std::lock_guard lock(offer_mutex_);
    last_offer_ = offer;
  }
  // A failure leaves the row out, which the test sees.
  (void)store_event(inputs.store, offer.conversation_id, inputs.device_id, kind, content);
}

// Writes one event in two steps: a sync page of a single event with a one-byte ciphertext, then
// the readable content under the same client_event_id, since nothing here decrypts. The steps are
// separate, so a failure of the second leaves the event in the store without its content. The
// sequence number is taken before either step, and a failed call leaves a gap in the run.
Status CallRig::store_event(const store::LocalStore& store, const Uuid& conversation,
                            const Uuid& sender, std::string_view kind, std::string_view content) {
  const QDateTime now = QDateTime::fromMSecsSinceEpoch(clock_.now_ms(), QTimeZone::utc());
  store::CachedEvent event;
  event.server_sequence = next_sequence_++;
  event.conversation_id = conversation;
  event.sender_device_id = sender;
  event.client_event_id = Uuid::random(SystemRandom::instance());
  event.event_kind = "message.olm.v1";
  event.ciphertext = {0x01};
  // The time comes from clock_, so events keep in step with a shifted clock. The milliseconds
  // become the fraction of the second: 250 ms give 250,000,000 ns.
  event.created_at = wire::DateTime{.year = now.date().year(), .month = now.date().month(),
                                    .day = now.date().day(), .hour = now.time().hour(),
                                    .minute = now.time().minute(), .second = now.time().second(),
                                    .nanosecond = static_cast<std::uint32_t>(now.time().msec()) *
                                                  1'000'000U};
  if (auto cached = store::apply_sync_page(store, std::span(&event, 1), "call-rig"); !cached) {
    return cached;
  }
  auto connection = store::open_store_connection(store);
  if (!connection) return std::unexpected(connection.error());
  const std::vector<std::uint8_t> bytes(content.begin(), content.end());
  // An immediate transaction takes SQLite's write lock at its start, so a conflict with another
  // writer shows before any work is done and not midway.
  return store::sqlite::in_transaction(
      *connection, store::sqlite::TransactionKind::immediate, [&]() -> Status {
        return store::store_decrypted_message(*connection, event.client_event_id, kind, bytes);
      });
}

Result<store::LocalStore> CallRig::data_store() const {
  // The variable is read on every call, so the store follows the folder it names now; a remembered
  // path would go stale once a test moves to another folder.
  const char* folder = std::getenv("LOCALAPPDATA");
  if (!folder) return std::unexpected(Error("no data folder: call fixture.fresh_data_folder()"));
  return store::open_local_store(std::filesystem::path(folder) / backend::kDataFolderName /
                                 backend::kDatabaseFileName);
}

QString CallRig::peer_offers(const QString& conversation_id, int remaining_ms) {
  const auto conversation = Uuid::parse(conversation_id.toStdString());
  if (!conversation) return QStringLiteral("not a conversation id: ") + conversation_id;
  auto store = data_store();
  if (!store) return text_of(store.error());
  auto peer = store::conversation_peer_device(*store, *conversation);
  // The first check catches a failed lookup, the second a conversation without a peer; both give
  // the same text.
  if (!peer || !*peer) return QStringLiteral("the conversation has no peer device");
  // Live for a minute in all, of which `remaining_ms` are left.
  const std::int64_t expires = clock_.now_ms() + remaining_ms;
  // The issue time is counted back from the expiry: at clock time 100000 with 15000 ms left, the
  // offer expires at 115000 and was issued at 55000. A negative `remaining_ms` gives an offer that
  // has already expired.
  const wire::CallOfferContent offer{1, Uuid::random(SystemRandom::instance()), *conversation,
                                     "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",
                                     expires - 60000, expires};
  {
    const std::lock_guard lock(offer_mutex_);
    last_offer_ = offer;
  }
  std::string content;
  wire::write_call_offer_content(content, offer);
  if (auto stored = store_event(*store, *conversation, **peer, "call_offer", content); !stored) {
    return text_of(stored.error());
  }
  return {};
}

QString CallRig::peer_controls(const QString& action) {
  std::optional<wire::CallOfferContent> offer;
  {
    const std::lock_guard lock(offer_mutex_);
    // Copying the offer out lets the store work below run without the lock.
    offer = last_offer_;
  }
  if (!offer) return QStringLiteral("no call offered or placed yet");
  std::optional<wire::CallControlAction> control;
  for (const auto candidate : {wire::CallControlAction::answer, wire::CallControlAction::reject,
                               wire::CallControlAction::hangup}) {
    // The kind without its first five characters is the name a test uses: "call_answer" gives
    // "answer". A text that matches no candidate leaves `control` empty and is reported below.
    if (wire::call_control_content_kind(candidate).substr(5) == action.toStdString()) {
      control = candidate;
    }
  }
  if (!control) return QStringLiteral("not a call control: ") + action;
  auto store = data_store();
  if (!store) return text_of(store.error());
  auto peer = store::conversation_peer_device(*store, offer->conversation_id);
  if (!peer || !*peer) return QStringLiteral("the conversation has no peer device");
  if (auto stored = store_event(*store, offer->conversation_id, **peer,
                                wire::call_control_content_kind(*control),
                                control_content(*offer, *control));
      !stored) {
    return text_of(stored.error());
  }
  return {};
}

void CallRig::shift_clock(int ms) {
  // Shifts add up: 1000 and then 500 put the clock 1500 ms ahead, until reset() sets it back to
  // zero.
  clock_.shift += ms;
}

void CallRig::close_sessions_late(int ms) {
  close_delay_ms_ = ms;
}

boost::asio::awaitable<backend::CallTaskResult> CallRig::closing(
    boost::asio::awaitable<backend::CallTaskResult> session) {
  backend::CallTaskResult result = co_await std::move(session);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  // The delay is read only after the session has ended, so close_sessions_late() also affects a
  // session that is already running. At zero the timer expires at once.
  timer.expires_after(std::chrono::milliseconds(close_delay_ms_.load()));
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_return result;
}

void CallRig::connect_session(bool connected) {
  script_.connect = connected;
}

void CallRig::finish_session(const QString& error) {
  script_.finish(error.toStdString());
}

// next_sequence_ is left to run on, so events of a later test do not reuse the number of an
// earlier one.
void CallRig::reset() {
  script_.reset();
  clock_.shift = 0;
  close_delay_ms_ = 0;
  {
    const std::lock_guard lock(offer_mutex_);
    last_offer_.reset();
  }
  // A fresh folder: the sounds of an earlier test are not this one's.
  speaker_ = std::make_unique<TempDir>();
  // audio_ stays the same object, because the installed environment holds it too; only its folder
  // changes. The folder set here must be the one in speaker_, as sounds() filters by that path.
  audio_->set_speaker(speaker_->path());
}

QStringList CallRig::sent_kinds() const {
  QStringList kinds;
  for (const std::string& kind : script_.sent_kinds()) kinds.append(QString::fromStdString(kind));
  return kinds;
}

QStringList CallRig::sounds() const {
  QStringList kinds;
  for (const platform::testing::PlayedSound& sound : audio_->played()) {
    if (sound.file.parent_path() != speaker_->path()) continue;
    QString kind = QStringLiteral("unknown");
    for (const std::string_view candidate :
         {"message_in", "message_out", "call_ring", "call_end", "error"}) {
      const auto clip = media::decode_wav(*media::ui_sound_clip(candidate));
      // The clip is named by exact equality of the decoded samples, so a sound that differs in
      // even one sample stays "unknown".
      if (clip && clip->samples == sound.samples) kind = QString::fromUtf8(candidate);
    }
    kinds.append(kind);
  }
  return kinds;
}

// The group and its members get random ids, so each call adds another conversation, even under a
// title used before.
QString CallRig::seed_group(const QString& title) const {
  const char* folder = std::getenv("LOCALAPPDATA");
  if (!folder) return QStringLiteral("no data folder: call fixture.fresh_data_folder() first");
  const std::filesystem::path database =
      std::filesystem::path(folder) / backend::kDataFolderName / backend::kDatabaseFileName;
  auto store = store::open_local_store(database);
  if (!store) return text_of(store.error());
  wire::Conversation group;
  group.id = Uuid::random(SystemRandom::instance());
  group.kind = wire::ConversationKind::group;
  group.member_device_ids = {Uuid::random(SystemRandom::instance()),
                             Uuid::random(SystemRandom::instance())};
  group.created_at = wire::DateTime{.year = 2026, .month = 1, .day = 15, .hour = 12};
  if (auto stored = store::upsert_conversation(*store, group, title.toStdString(), std::nullopt);
      !stored) {
    return text_of(stored.error());
  }
  return {};
}

// Only builds the content: nothing is stored and last_offer_ is unchanged, so peer_controls() does
// not act on this offer. An id that does not parse gives an empty string, which here means failure
// and not success. The time is the system's own, without the shift of clock_.
QString CallRig::live_offer(const QString& conversation_id) const {
  const auto conversation = Uuid::parse(conversation_id.toStdString());
  if (!conversation) return {};
  const std::int64_t now = SystemClock::instance().now_ms();
  wire::CallOfferContent offer{1,
                               Uuid::random(SystemRandom::instance()),
                               *conversation,
                               "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",
                               now,
                               now + 60000};
  std::string out;
  wire::write_call_offer_content(out, offer);
  return QString::fromStdString(out);
}

void CallBackendSetup::applicationAvailable() {
  // The fixture goes first, because install() starts from the environment that is in place and
  // changes only some of its entries.
  FixtureTestSetup::applicationAvailable();
  rig_.install();
}

void CallBackendSetup::qmlEngineAvailable(QQmlEngine* engine) {
  FixtureTestSetup::qmlEngineAvailable(engine);
  // QML gets a bare pointer to rig_, which this set-up still owns, so the set-up must outlive the
  // engine's use of it.
  engine->rootContext()->setContextProperty(QStringLiteral("calls"), &rig_);
}

// The run of the interface test programs set up by CallBackendSetup.
template int run_quick_tests_with<CallBackendSetup>(int, char**, const QuickTestProgram&);

}  // namespace zb::test
