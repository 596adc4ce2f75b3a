/*
 * Puts a real devserver, a temporary data folder and a local store into the states the interface
 * tests need. Tests call start(), fresh_data_folder(), seed_account() and then seed_conversation()
 * or seed_group(), which choose the conversation that later received messages go into. Received
 * messages are written straight into the account's store, while the peer_sends methods run a
 * second account through the backend's own delivery workers against the server. Methods that act
 * return an error text, empty on success, and last_seeded_ links a seeded message to follow-up
 * calls such as seed_transcript().
 */
#include "support/backend_fixture.hpp"

#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QUrl>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <span>
#include <vector>

#include "backend/attachments/media_fetch.hpp"
#include "backend/attachments/mime_types.hpp"
#include "backend/attachments/offline_staging.hpp"
#include "backend/delivery/media_delivery.hpp"
#include "backend/delivery/text_delivery.hpp"
#include "backend/media/wav.hpp"
#include "backend/messages/message_text.hpp"
#include "backend/runtime/data_folder.hpp"
#include "bridge/bridge_test_support.hpp"
#include "e2e/lying_server.hpp"
#include "support/credential_file_setting.hpp"
#include "support/file_credential_store.hpp"
#include "zb/base/clock.hpp"
#include "zb/multi_device/api/account_trust.hpp"
#include "zb/multi_device/api/multi_device_client.hpp"
#include "zb/net/runtime.hpp"
#include "zb/store/client_metadata.hpp"
#include "zb/store/conversations.hpp"
#include "zb/store/crypto_state.hpp"
#include "zb/store/durable_queue.hpp"
#include "zb/store/local_messages.hpp"
#include "zb/store/message_pages.hpp"
#include "zb/store/plaintext_queue.hpp"
#include "zb/store/sqlite.hpp"
#include "zb/store/sync_ingest.hpp"
#include "zb/store/upload_queue.hpp"
#include "zb/store/voice_transcripts.hpp"
#include "zb/sync/event_decryption.hpp"
#include "zb/sync/event_ingestion.hpp"
#include "zb/wire/json_writer.hpp"
#include "zb/wire/records/attachment.hpp"
#include "zb/wire/records/voice_and_call.hpp"

namespace zb::test {
namespace {

QString text_of(const Error& error) {
  return QString::fromStdString(error.to_string());
}

// What a delivery worker hands back, on the calling thread.
struct DeliveryOutcome final : backend::TextDeliveryResults {
  // Stays empty until the worker posts, which lets the caller tell a worker that posted nothing
  // from one that posted a failure.
  std::optional<backend::TextDeliveryResult> result;
  void post(backend::TextChange, const Uuid&, backend::TextDeliveryResult posted) override {
    result = std::move(posted);
  }
};

// What a media delivery worker hands back, on the calling thread.
struct MediaOutcome final : backend::MediaDeliveryResults {
  std::optional<backend::MediaDeliveryResult> result;
  void post(backend::MediaKind, const Uuid&, backend::MediaDeliveryResult posted) override {
    result = std::move(posted);
  }
};

// The folder beside the data folder's product folder that holds the scratch files.
constexpr const char* kScratchFolder = "scratch";

// Writes the bytes of `base64` into `path`; the error text, empty on success.
QString write_file(const std::filesystem::path& path, const QString& base64) {
  QFile file(QString::fromStdString(path.string()));
  const QByteArray bytes = QByteArray::fromBase64(base64.toLatin1());
  // A short write counts as a failure too, hence the comparison with the decoded size. Truncate
  // makes a second write to the same path replace the first one whole.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
    return QStringLiteral("writing ") + file.fileName() + QStringLiteral(": ") + file.errorString();
  return {};
}

// The argument is the root that fresh_data_folder() also puts into LOCALAPPDATA. Both
// seed_account() and set_metadata() build the path here, so they open the same database file.
std::filesystem::path database_in(const std::filesystem::path& local_app_data) {
  return local_app_data / backend::kDataFolderName / backend::kDatabaseFileName;
}

}  // namespace

BackendFixture::~BackendFixture() = default;

// A failure is returned and also kept in start_error_, because later calls made from a test only
// learn of it through unavailable(). The test hooks are switched on for plan_response(), which
// posts to a /test-hooks/ route.
Status BackendFixture::start() {
  auto started = DevserverProcess::start({.test_hooks = true, .data_dir = std::nullopt});
  if (!started) {
    start_error_ = "devserver: " + started.error().to_string();
    return std::unexpected(std::move(started.error()));
  }
  server_ = std::move(*started);
  bridge::BackendEnvironment environment =
      test_environment(std::make_shared<MemoryCredentialStore>());
  // The origin has to be filled in before the environment is moved into the installer on the next
  // line.
  environment.server_origin = server_->origin();
  bridge::install_backend_environment(std::move(environment));
  return {};
}

// Looks at whether the server object exists, not at whether its process is running. After
// stop_server() it still returns empty, which is what lets restart_server() go ahead.
QString BackendFixture::unavailable() const {
  if (server_) return {};
  return QString::fromStdString(start_error_.empty() ? "the devserver was not started"
                                                     : start_error_);
}

// Drops whatever belongs to the old folder before the old TempDir is replaced, so the account and
// the two settings go before the directory they refer to. The second account in sender_ is kept,
// but its chat is dropped, since that chat names the device of the account being discarded. The
// event counter also keeps running.
QString BackendFixture::fresh_data_folder() {
  last_seeded_.reset();
  peers_.clear();
  members_.clear();
  sender_chat_.reset();
  conversation_.reset();
  account_.reset();
  credential_file_.reset();
  local_app_data_.reset();
  data_folder_ = std::make_unique<TempDir>();
  local_app_data_.emplace("LOCALAPPDATA", data_folder_->path().string());
  // Must name the same file as the FileCredentialStore in seed_account(), so that credentials
  // saved there are found through this setting.
  credential_file_.emplace(std::string(kCredentialFileSetting),
                           (data_folder_->path() / "credentials.json").string());
  return {};
}

// Registers a real account on the devserver and keeps its database and credentials in the current
// data folder. It needs both a started server and a folder, and reports whichever is lacking.
QString BackendFixture::seed_account(const QString& display_name) {
  if (QString error = unavailable(); !error.isEmpty()) return error;
  if (!data_folder_) return QStringLiteral("no data folder: call fresh_data_folder() first");
  const std::filesystem::path database = database_in(data_folder_->path());
  // The database's folder does not exist yet in a fresh TempDir, so it is made before the account
  // setup opens a file in it.
  if (auto created = zb::create_private_folder(database.parent_path()); !created) {
    return text_of(created.error());
  }
  auto credentials =
      std::make_shared<FileCredentialStore>(data_folder_->path() / "credentials.json");
  auto account = e2e::set_up_account(*server_, display_name.toStdString(), SystemRandom::instance(),
                                     e2e::AccountPlace{database, credentials});
  if (!account) return text_of(account.error());
  account_ = std::move(*account);
  return {};
}

// Writes a direct conversation into the local store only. The peer is a random id with no account
// on the server, so this suits tests of display and of the local queue, while peer_sends() is for
// a peer that really answers.
QString BackendFixture::seed_conversation(const QString& title, int messages) {
  if (!account_) return QStringLiteral("no account: call seed_account() first");
  const Uuid peer = Uuid::random(SystemRandom::instance());
  // Cleared first and set again only at the end, so after a failure the later seeding calls report
  // a missing conversation instead of writing into the previous one.
  conversation_.reset();
  wire::Conversation conversation;
  conversation.id = Uuid::random(SystemRandom::instance());
  conversation.kind = wire::ConversationKind::direct;
  conversation.member_device_ids = {account_->device_id, peer};
  conversation.created_at = wire::DateTime{.year = 2026, .month = 1, .day = 15, .hour = 12};
  if (auto stored =
          store::upsert_conversation(account_->store, conversation, title.toStdString(), peer);
      !stored) {
    return text_of(stored.error());
  }
  // The messages are the account's own, not the peer's, and are numbered from 1: with messages = 3
  // the texts end in 1, 2 and 3. Zero or a negative number adds none.
  for (int i = 1; i <= messages; ++i) {
    const QByteArray body = QByteArray("Сообщение ") + QByteArray::number(i);
    const std::vector<std::uint8_t> payload(body.begin(), body.end());
    if (auto appended = store::append_local_message(account_->store, conversation.id,
                                                    account_->device_id, "text", payload);
        !appended) {
      return text_of(appended.error());
    }
  }
  conversation_ = conversation.id;
  peer_ = peer;
  return {};
}

// Builds the envelope of a message from peer_ in the current conversation, without storing it.
// Both conversation_ and peer_ must be set, as they are dereferenced here.
store::CachedEvent BackendFixture::next_received_event() {
  store::CachedEvent event;
  // Taking the next number on each call keeps seeded events in order and apart, also across
  // conversations.
  event.server_sequence = next_sequence_++;
  event.conversation_id = *conversation_;
  event.sender_device_id = *peer_;
  event.client_event_id = Uuid::random(SystemRandom::instance());
  event.event_kind = "message.olm.v1";
  // The seeding methods store the plaintext under this event's client_event_id themselves, so they
  // do not decrypt these bytes.
  event.ciphertext = {0x01};
  event.created_at = wire::DateTime{.year = 2026, .month = 1, .day = 15, .hour = 13};
  return event;
}

// Stores a group of the account's device and one random device per entry in members. A member with
// a name also gets a direct conversation titled with it, which ties the name to the device id. For
// example, the entries "Anna" and "" give a group of three devices and one direct conversation.
QString BackendFixture::seed_group(const QString& title, const QStringList& members) {
  if (!account_) return QStringLiteral("no account: call seed_account() first");
  conversation_.reset();
  members_.clear();
  const auto created_at = wire::DateTime{.year = 2026, .month = 1, .day = 15, .hour = 12};
  wire::Conversation group;
  group.id = Uuid::random(SystemRandom::instance());
  group.kind = wire::ConversationKind::group;
  group.member_device_ids = {account_->device_id};
  group.created_at = created_at;
  for (const QString& name : members) {
    const Uuid member = Uuid::random(SystemRandom::instance());
    members_.push_back(member);
    group.member_device_ids.push_back(member);
    // An empty name leaves the member in the group but without a direct conversation, which gives
    // tests a member whose name is not known locally.
    if (name.isEmpty()) continue;
    wire::Conversation direct;
    direct.id = Uuid::random(SystemRandom::instance());
    direct.kind = wire::ConversationKind::direct;
    direct.member_device_ids = {account_->device_id, member};
    direct.created_at = created_at;
    if (auto stored = store::upsert_conversation(account_->store, direct, name.toStdString(), member);
        !stored) {
      return text_of(stored.error());
    }
  }
  if (auto stored =
          store::upsert_conversation(account_->store, group, title.toStdString(), std::nullopt);
      !stored) {
    return text_of(stored.error());
  }
  conversation_ = group.id;
  // The first member becomes the sender that seed_received() uses; seed_received_from() picks
  // another one for a single call.
  peer_ = members_.empty() ? std::nullopt : std::optional<Uuid>(members_.front());
  return {};
}

// The index follows the order of the names given to seed_group(), unnamed members included. Out of
// range gives an empty string.
QString BackendFixture::member_id(int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= members_.size()) return {};
  return QString::fromStdString(members_[static_cast<std::size_t>(index)].to_string());
}

QString BackendFixture::seed_received_from(int index, const QString& kind,
                                           const QString& content) {
  if (index < 0 || static_cast<std::size_t>(index) >= members_.size()) {
    return QStringLiteral("no such member: call seed_group() first");
  }
  // seed_received() takes its sender from peer_, so the chosen member is put there for one call.
  // The old value is put back whether or not that call reports an error, so later messages come
  // from the usual sender again.
  const std::optional<Uuid> peer = peer_;
  peer_ = members_[static_cast<std::size_t>(index)];
  QString error = seed_received(kind, content);
  peer_ = peer;
  return error;
}

// Seeds a message as though it had been synced and already decrypted: first the event is cached as
// a sync page of one, then its plaintext is stored under the same client_event_id. The kind
// decides how the content is read, so for records such as attachments the content must be their
// JSON.
QString BackendFixture::seed_received(const QString& kind, const QString& content) {
  if (!conversation_) return QStringLiteral("no conversation: call seed_conversation() first");
  const store::CachedEvent event = next_received_event();
  if (auto cached = store::apply_sync_page(account_->store, std::span(&event, 1), "seeded");
      !cached) {
    return text_of(cached.error());
  }
  auto connection = store::open_store_connection(account_->store);
  if (!connection) return text_of(connection.error());
  const QByteArray plaintext = content.toUtf8();
  const std::vector<std::uint8_t> bytes(plaintext.begin(), plaintext.end());
  auto stored = store::sqlite::in_transaction(
      *connection, store::sqlite::TransactionKind::immediate, [&]() -> Status {
        return store::store_decrypted_message(*connection, event.client_event_id,
                                              kind.toStdString(), bytes);
      });
  if (!stored) return text_of(stored.error());
  // Set only once both writes have succeeded, so a failed call leaves the previous message as the
  // last seeded one.
  last_seeded_ = event.client_event_id;
  return {};
}

namespace {

// A text of 4096 bytes, Cyrillic words in three paragraphs, told apart by `n`.
std::string long_seeded_text(std::uint64_t n) {
  constexpr std::size_t kBytes = 4096;
  std::string text;
  for (int paragraph = 1; paragraph <= 3; ++paragraph) {
    if (paragraph > 1) text += "\n\n";
    text += fmt::format("Длинное сообщение {}, абзац {}:", n, paragraph);
    // Multiplying before dividing gives the paragraph limits 1365, 2730 and 4096 bytes. Dividing
    // first would lose the remainder and end the last paragraph at 4095.
    const std::size_t end = kBytes * static_cast<std::size_t>(paragraph) / 3;
    // The word takes 11 bytes in UTF-8, a space and five two-byte letters. The extra 1 in the
    // loop's test keeps one byte free below the limit, so the text is still under 4096 bytes when
    // the padding starts.
    constexpr std::string_view kWord = " слово";
    while (text.size() + kWord.size() + 1 <= end) text += kWord;
  }
  while (text.size() + 2 <= kBytes) text += "я";
  // The padding letter takes two bytes, so the loop above stops at 4095 or 4096 bytes. The
  // one-byte full stop fills the odd byte, which makes the length exact without cutting a letter
  // in half.
  if (text.size() < kBytes) text += '.';
  return text;
}

}  // namespace

// Does for many texts what seed_received() does for one, but with a single sync page and a single
// transaction, which keeps large histories quick to seed. The vectors events and bodies run in
// parallel: bodies[i] is the plaintext of events[i].
QString BackendFixture::seed_received_texts(int count, int long_every) {
  if (!conversation_) return QStringLiteral("no conversation: call seed_conversation() first");
  std::vector<store::CachedEvent> events;
  std::vector<std::string> bodies;
  // A negative count would turn into a huge size in the cast, so it is raised to 0; the loop below
  // then adds nothing.
  events.reserve(static_cast<std::size_t>(std::max(count, 0)));
  for (int n = 0; n < count; ++n) {
    events.push_back(next_received_event());
    const auto place = static_cast<std::uint64_t>(events.back().server_sequence);
    // Long texts are placed by server sequence, not by position in the batch, so the spacing
    // carries on over several calls. With long_every = 20, sequence 40 is long and 41 is short.
    // Zero or less means no long texts, and that test comes first because it also guards the
    // remainder from a zero divisor. Short texts are numbered from 1 in each call.
    bodies.push_back(long_every > 0 && place % static_cast<std::uint64_t>(long_every) == 0
                         ? long_seeded_text(place)
                         : "Сообщение " + std::to_string(n + 1));
  }
  if (auto cached = store::apply_sync_page(account_->store, events, "seeded"); !cached) {
    return text_of(cached.error());
  }
  auto connection = store::open_store_connection(account_->store);
  if (!connection) return text_of(connection.error());
  auto stored = store::sqlite::in_transaction(
      *connection, store::sqlite::TransactionKind::immediate, [&]() -> Status {
        for (std::size_t i = 0; i < events.size(); ++i) {
          const std::vector<std::uint8_t> bytes(bodies[i].begin(), bodies[i].end());
          if (auto text = store::store_decrypted_message(*connection, events[i].client_event_id,
                                                         "text", bytes);
              !text) {
            return text;
          }
        }
        return {};
      });
  if (!stored) return text_of(stored.error());
  // An empty batch has no last event, so the previously seeded message stays the current one.
  if (!events.empty()) last_seeded_ = events.back().client_event_id;
  return {};
}

namespace {
// Key material of the right shape for records whose blobs the tests never fetch.
constexpr const char* kSeedKey = "a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2V5a2U";
constexpr const char* kSeedNonce = "bm9uY2Vub25jZW5vbmNlbm9uY2Vu";
constexpr const char* kSeedDigest =
    "0000000000000000000000000000000000000000000000000000000000000000";
}  // namespace

// Fills in an attachment record and hands its JSON to seed_received(), which makes the event
// around it. No blob is uploaded, so only what the record itself carries can be shown: name, type,
// size and thumbnail.
QString BackendFixture::seed_received_attachment(const QString& file_name, const QString& mime,
                                                 double size, const QString& thumbnail_mime,
                                                 const QString& thumbnail_data) {
  if (!conversation_) return QStringLiteral("no conversation: call seed_conversation() first");
  wire::AttachmentContent content;
  content.blob_id = Uuid::random(SystemRandom::instance());
  content.conversation_id = *conversation_;
  content.client_event_id = Uuid::random(SystemRandom::instance());
  content.file_name = file_name.toStdString();
  content.mime = mime.toStdString();
  // The size arrives as a double, the number type of the test scripts. It must not be negative,
  // and a fraction is cut off.
  content.plaintext_size = static_cast<std::uint64_t>(size);
  // The encrypted size is 16 bytes above the plain one, so 1000 gives 1016; the voice record below
  // keeps the same distance with 4096 and 4112.
  content.ciphertext_size = content.plaintext_size + 16;
  content.ciphertext_sha256 = kSeedDigest;
  content.key = kSeedKey;
  content.nonce = kSeedNonce;
  // The thumbnail's type decides whether there is one. Data passed with an empty type is ignored.
  if (!thumbnail_mime.isEmpty()) {
    content.thumbnail =
        wire::AttachmentThumbnail{thumbnail_mime.toStdString(), thumbnail_data.toStdString()};
  }
  return seed_received(QStringLiteral("attachment"),
                       QString::fromStdString(wire::write_attachment_content(content)));
}

// The counterpart of seed_received_attachment() for voice notes. The audio itself is not part of
// the record; cache_last_voice() puts a file in place for it afterwards.
QString BackendFixture::seed_received_voice(double duration_ms, const QVariantList& waveform) {
  if (!conversation_) return QStringLiteral("no conversation: call seed_conversation() first");
  wire::VoiceNoteContent content;
  content.blob_id = Uuid::random(SystemRandom::instance());
  content.conversation_id = *conversation_;
  content.client_event_id = Uuid::random(SystemRandom::instance());
  content.mime = "audio/ogg";
  content.duration_ms = static_cast<std::uint32_t>(duration_ms);
  for (const QVariant& level : waveform) {
    // Levels are expected in 0 to 255. The cast keeps the low eight bits, so 256 would become 0,
    // and an entry that is not a number counts as 0.
    content.waveform.push_back(static_cast<std::uint8_t>(level.toUInt()));
  }
  content.plaintext_size = 4096;
  content.ciphertext_size = 4112;
  content.ciphertext_sha256 = kSeedDigest;
  content.key = kSeedKey;
  content.nonce = kSeedNonce;
  return seed_received(QStringLiteral("voice"),
                       QString::fromStdString(wire::write_voice_note_content(content)));
}

QString BackendFixture::last_seeded_id() const {
  return last_seeded_ ? QString::fromStdString(last_seeded_->to_string()) : QString();
}

// Attaches the text to whatever was seeded last, so it has to follow its voice note directly. The
// account needs no check of its own: an id is only recorded after the account was used, and
// fresh_data_folder() clears both.
QString BackendFixture::seed_transcript(const QString& text) {
  if (!last_seeded_) return QStringLiteral("nothing seeded: call seed_received_voice() first");
  if (auto stored = store::save_voice_transcript(account_->store, *last_seeded_,
                                                 text.toStdString(),
                                                 SystemClock::instance().now_ms());
      !stored) {
    return text_of(stored.error());
  }
  return {};
}

QString BackendFixture::cache_last_voice(const QString& base64) {
  if (!last_seeded_) return QStringLiteral("nothing seeded: call seed_received_voice() first");
  const std::filesystem::path folder = backend::media_cache_folder(account_->store);
  std::error_code failure;
  std::filesystem::create_directories(folder, failure);
  if (failure) return QString::fromStdString("media cache: " + failure.message());
  // The file name is derived from the event id by the backend's own function, so the file lands
  // where the backend's naming puts the audio of this message.
  return write_file(folder / backend::voice_cache_name(*last_seeded_), base64);
}

// Puts an outgoing text into the account's queue without running a delivery worker, so the row
// stays as it is seeded: waiting, or failed when asked.
QString BackendFixture::seed_queued(const QString& text, bool failed) {
  if (!conversation_) return QStringLiteral("no conversation: call seed_conversation() first");
  const Uuid id = Uuid::random(SystemRandom::instance());
  const std::int64_t now = SystemClock::instance().now_ms();
  const QByteArray body = text.toUtf8();
  const std::vector<std::uint8_t> bytes(body.begin(), body.end());
  if (auto queued =
          store::enqueue_pending_plaintext(account_->store, id, *conversation_, "text", bytes, now);
      !queued) {
    return text_of(queued.error());
  }
  // Recorded as soon as the row exists, so the id can be read even if marking the row as failed
  // goes wrong below.
  last_seeded_ = id;
  if (!failed) return {};
  // Every attempt the queue allows fails, so the row reads failed.
  for (std::uint32_t attempt = 0; attempt < store::kQueueAttemptLimit; ++attempt) {
    if (auto recorded =
            store::record_plaintext_failure(account_->store, id, now, "network unreachable");
        !recorded) {
      return text_of(recorded.error());
    }
  }
  return {};
}

// Opens the database by its path and not through account_, so it needs only a data folder and not
// an account held by this fixture.
QString BackendFixture::set_metadata(const QString& key, const QString& value) {
  if (!data_folder_) return QStringLiteral("no data folder: call fresh_data_folder() first");
  auto opened = store::open_local_store(database_in(data_folder_->path()));
  if (!opened) return text_of(opened.error());
  if (auto stored = store::set_client_metadata(*opened, key.toStdString(), value.toStdString());
      !stored) {
    return text_of(stored.error());
  }
  return {};
}

// Makes the second account on first use and keeps it for later calls. The chat is checked
// separately because fresh_data_folder() drops it: the next account has another device id, so the
// same peer opens a new chat with that device.
QString BackendFixture::sender_chat_ready() {
  if (!account_) return QStringLiteral("no account: call seed_account() first");
  if (!sender_) {
    auto sender = e2e::set_up_account(*server_, "Собеседник", SystemRandom::instance());
    if (!sender) return text_of(sender.error());
    sender_ = std::move(*sender);
  }
  if (!sender_chat_) {
    // This chat is created on the server, unlike the conversations that seed_conversation() writes
    // locally, so messages sent in it can reach the account by an ordinary sync.
    auto chat = e2e::create_chat(*server_, *sender_, {account_->device_id}, false);
    if (!chat) return text_of(chat.error());
    sender_chat_ = *chat;
  }
  return {};
}

// Sends as the peer would: the text is queued in the peer's own store, then the backend's delivery
// worker runs for that row on the calling thread. When this returns empty, the worker has reported
// the message as delivered.
QString BackendFixture::peer_sends(const QString& text) {
  if (QString error = sender_chat_ready(); !error.isEmpty()) return error;
  const Uuid id = Uuid::random(SystemRandom::instance());
  const std::int64_t now = SystemClock::instance().now_ms();
  const QByteArray body = text.toUtf8();
  const std::vector<std::uint8_t> bytes(body.begin(), body.end());
  if (auto queued =
          store::enqueue_pending_plaintext(sender_->store, id, *sender_chat_, "text", bytes, now);
      !queued) {
    return text_of(queued.error());
  }
  DeliveryOutcome outcome;
  // The id ties the worker to the row queued just above, so both must use the same one.
  backend::run_text_delivery_worker(backend::TextChange::new_message,
                                    {{sender_->store, sender_->origin, sender_->access_token,
                                      sender_->device_id, sender_->state_key},
                                     now,
                                     id},
                                    outcome);
  if (!outcome.result) return QStringLiteral("the delivery task posted nothing");
  if (std::holds_alternative<backend::MessageDelivered>(*outcome.result)) return {};
  // A result other than a delivery holds the error text, which is passed on to the test.
  return QString::fromStdString(std::get<std::string>(*outcome.result));
}

// Sends a file from the scratch folder, so write_scratch_file() has to run first with the same
// name. It goes the same way as peer_sends(), with a staging step before the row is queued.
QString BackendFixture::peer_sends_file(const QString& name) {
  if (QString error = sender_chat_ready(); !error.isEmpty()) return error;
  const std::filesystem::path source = data_folder_->path() / kScratchFolder / name.toStdString();
  std::error_code failure;
  // Asking for the size also finds out whether the file is there, so a missing one is reported
  // with its path before anything is staged or queued.
  const std::uintmax_t size = std::filesystem::file_size(source, failure);
  if (failure) return QString::fromStdString(source.string() + ": " + failure.message());
  const Uuid id = Uuid::random(SystemRandom::instance());
  const auto staged = backend::stage_attachment_copy(sender_->store.path, id, source, "file");
  if (!staged) return QString::fromStdString(staged.error());
  const std::string file_name = source.filename().string();
  const std::string mime(backend::mime_type_for_path(source));
  // The sender's own copy of the row; without a thumbnail, so the record carries none.
  std::string preview;
  // The writer adds no punctuation between members by itself, so braces and commas are written by
  // hand. The result has the form {"file_name":"a.pdf","mime":"application/pdf","size":1200}, with
  // the strings escaped by the writer.
  wire::JsonWriter writer(preview);
  writer.raw('{');
  writer.key("file_name");
  writer.string(file_name);
  writer.raw(',');
  writer.key("mime");
  writer.string(mime);
  writer.raw(',');
  writer.key("size");
  writer.unsigned_int(size);
  writer.raw('}');
  const std::int64_t now = SystemClock::instance().now_ms();
  if (auto queued = store::enqueue_pending_upload(
          sender_->store, id, *sender_chat_, "attachment", *staged, file_name, mime, std::nullopt,
          {reinterpret_cast<const std::uint8_t*>(preview.data()), preview.size()}, now);
      !queued) {
    return text_of(queued.error());
  }
  MediaOutcome outcome;
  backend::run_media_delivery_worker(backend::MediaKind::attachment,
                                     {{sender_->store, sender_->origin, sender_->access_token,
                                       sender_->device_id, sender_->state_key},
                                      now,
                                      id},
                                     outcome);
  if (!outcome.result) return QStringLiteral("the media delivery task posted nothing");
  if (const auto* error = std::get_if<std::string>(&*outcome.result)) {
    return QString::fromStdString(*error);
  }
  // A posted MessageDelivered is not enough here: its delivered flag must be true as well,
  // otherwise the test gets an error text.
  return std::get<backend::MessageDelivered>(*outcome.result).delivered
             ? QString()
             : QStringLiteral("the file was not delivered");
}

QString BackendFixture::peer_device_id() const {
  return sender_ ? QString::fromStdString(sender_->device_id.to_string()) : QString();
}

// Fetches the peer's new events into its store and leaves them encrypted. Decryption is a separate
// step in peer_message_texts(), so a test can have the peer receive without reading.
QString BackendFixture::peer_syncs() {
  if (!sender_) return QStringLiteral("no peer: call peer_sends() first");
  net::WorkerRuntime runtime;
  auto received = runtime.run(sync::receive_events(sender_->quick_client()));
  return received ? QString() : text_of(received.error());
}

// Syncs, then decrypts, then reads the rows; in another order the newest messages would be absent
// or still unreadable. An error comes back as the only entry of the list, so it shows up in the
// test's comparison.
QStringList BackendFixture::peer_message_texts() {
  if (QString error = peer_syncs(); !error.isEmpty()) return {error};
  net::WorkerRuntime runtime;
  if (auto opened = runtime.run(sync::decrypt_pending_events(sender_->api_client())); !opened) {
    return {text_of(opened.error())};
  }
  auto page = store::load_message_page(sender_->store, *sender_chat_, sender_->device_id, 50);
  if (!page) return {text_of(page.error())};
  QStringList texts;
  for (const wire::LocalMessage& row : *page) {
    texts.push_back(QString::fromStdString(backend::message_text(row)));
  }
  return texts;
}

// Reads the code from the peer's side: the pin that the peer's store holds for the account's
// device, opened with the peer's own state key. An error arrives in the same string as a code
// would, so a test should compare the value and not just check that there is one.
QString BackendFixture::peer_safety_code() const {
  if (!sender_ || !account_) return QStringLiteral("no peer: call peer_sends() first");
  auto key = crypto::PickleKey::from_bytes(sender_->state_key);
  if (!key) return text_of(key.error());
  auto code = store::load_peer_pin(sender_->store, *key, account_->device_id);
  return QString::fromStdString(code ? *code : code.error().to_string());
}

QString BackendFixture::plan_response(const QString& path, const QString& body) {
  if (QString error = unavailable(); !error.isEmpty()) return error;
  // Path and body travel as query parameters, so both are percent-encoded. An unencoded & in the
  // body would end the parameter early; a path such as /v2/x is sent as %2Fv2%2Fx.
  const std::string query = "/test-hooks/next-response?path=" +
                            QUrl::toPercentEncoding(path).toStdString() +
                            "&body=" + QUrl::toPercentEncoding(body).toStdString();
  auto planned = post(*server_, query, "");
  if (!planned) return text_of(planned.error());
  if (planned->status != 200) return QString::fromStdString(planned->body);
  return {};
}

// Stores an event that claims to come from the peer but whose ciphertext the peer did not produce.
// No plaintext is stored with it, unlike in seed_received(), so the account is left with an event
// it has yet to decrypt. It goes straight into the account's store, and the server does not take
// part.
QString BackendFixture::seed_altered_from_peer() {
  if (!sender_ || !account_ || !sender_chat_) return QStringLiteral("no peer: call peer_sends() first");
  store::CachedEvent event;
  // Far above what the server numbers in a test, so that it never meets a real event.
  event.server_sequence = 1'000'000 + next_sequence_++;
  event.conversation_id = *sender_chat_;
  event.sender_device_id = sender_->device_id;
  event.client_event_id = Uuid::random(SystemRandom::instance());
  event.event_kind = "message.olm.v1";
  event.ciphertext = {0x03, 0x7a, 0x7a, 0x7a};
  event.created_at = wire::DateTime{.year = 2026, .month = 1, .day = 15, .hour = 13};
  auto cached = store::apply_sync_page(account_->store, std::span(&event, 1), "seeded");
  return cached ? QString() : text_of(cached.error());
}

// Takes the server's genuine roster for the chat, adds one unknown device under the peer's
// account, and plans the result as the server's next answer for that path. The rest of the roster
// stays as it was, so the added device is the only difference the account can react to.
QString BackendFixture::plan_forged_peer_roster() {
  if (!sender_ || !account_ || !sender_chat_) return QStringLiteral("no peer: call peer_sends() first");
  auto roster = e2e::LyingServer(*server_).genuine_roster(*sender_chat_, *account_);
  if (!roster) return text_of(roster.error());
  const auto peer = std::ranges::find(roster->accounts, sender_->account_id,
                                      &wire::DeliveryAccount::account_id);
  if (peer == roster->accounts.end()) return QStringLiteral("the roster lists no peer account");
  const Uuid stranger = Uuid::random(SystemRandom::instance());
  // The new device has a random id, while its key bundle is built from the peer's account.
  peer->devices.push_back({stranger, e2e::bundle_with_keys(stranger, *sender_)});
  return plan_response(QString::fromStdString(fmt::format("/v2/conversations/{}/delivery-roster",
                                                          sender_chat_->to_string())),
                       QString::fromStdString(e2e::roster_json(*roster)));
}

// Registers further accounts on the server, without chats, for tests that need real device ids to
// address. Numbering goes on from earlier calls: after two peers, seed_peers(1) adds number 3. If
// one fails, those made before it remain.
QString BackendFixture::seed_peers(int count) {
  if (QString error = unavailable(); !error.isEmpty()) return error;
  for (int i = 0; i < count; ++i) {
    auto peer = e2e::set_up_account(*server_, "Собеседник " + std::to_string(peers_.size() + 1),
                                    SystemRandom::instance());
    if (!peer) return text_of(peer.error());
    peers_.push_back(std::move(*peer));
  }
  return {};
}

// Indexes the accounts from seed_peers(). The peer that sends messages is not among them; its id
// comes from peer_device_id().
QString BackendFixture::peer_id(int index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= peers_.size()) return {};
  return QString::fromStdString(peers_[static_cast<std::size_t>(index)].device_id.to_string());
}

QString BackendFixture::server_log() const {
  return server_ ? QString::fromStdString(server_->log()) : QString();
}

// Only builds the URL and does not look for the file, so it can also name one that a test expects
// to be written later.
QString BackendFixture::scratch_file_url(const QString& name) const {
  if (!data_folder_) return {};
  const std::filesystem::path file = data_folder_->path() / kScratchFolder / name.toStdString();
  return QUrl::fromLocalFile(QString::fromStdString(file.string())).toString();
}

QString BackendFixture::write_scratch_file(const QString& name, const QString& base64) {
  if (!data_folder_) return QStringLiteral("no data folder: call fresh_data_folder() first");
  const std::filesystem::path folder = data_folder_->path() / kScratchFolder;
  std::error_code failure;
  std::filesystem::create_directories(folder, failure);
  if (failure) return QString::fromStdString("scratch folder: " + failure.message());
  return write_file(folder / name.toStdString(), base64);
}

// Returns base64, matching what write_scratch_file() takes. A file that cannot be opened and an
// empty file both give an empty string.
QString BackendFixture::read_scratch_file(const QString& name) const {
  if (!data_folder_) return {};
  QFile file(
      QString::fromStdString((data_folder_->path() / kScratchFolder / name.toStdString()).string()));
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromLatin1(file.readAll().toBase64());
}

// Makes a WAV file of a 440 Hz tone, as base64 ready for cache_last_voice() or
// write_scratch_file(). At 16000 samples a second, 500 ms gives 8000 samples; a negative duration
// counts as 0. The product is a 32-bit one, so durations must stay at or below 268435 ms.
QString BackendFixture::tone_wav(int duration_ms) const {
  constexpr std::uint32_t kRate = 16'000;
  std::vector<std::int16_t> samples(kRate * static_cast<std::uint32_t>(std::max(duration_ms, 0)) /
                                    1000);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // The peak of 8000 is well inside the 16-bit range of 32767, so the cast cannot overflow. One
    // wave spans about 36 samples.
    samples[i] = static_cast<std::int16_t>(
        8000.0 * std::sin(2.0 * std::numbers::pi * 440.0 * static_cast<double>(i) / kRate));
  }
  const std::vector<std::uint8_t> wav = media::encode_mono_wav(kRate, samples);
  const QByteArray bytes(reinterpret_cast<const char*>(wav.data()),
                         static_cast<qsizetype>(wav.size()));
  return QString::fromLatin1(bytes.toBase64());
}

// Returns the invitation itself, so there is no room for an error text: an empty string means that
// no server was started or that it gave no invitation.
QString BackendFixture::mint_invitation() const {
  if (!server_) return {};
  auto token = create_invitation(*server_);
  return token ? QString::fromStdString(*token) : QString();
}

QString BackendFixture::server_origin() const {
  return server_ ? QString::fromStdString(server_->origin()) : QString();
}

// A process that stops with an exit code other than 0 is reported as an error, so a crash on
// shutdown does not pass unseen. The server object is kept for restart_server().
QString BackendFixture::stop_server() {
  if (QString error = unavailable(); !error.isEmpty()) return error;
  auto stopped = server_->stop();
  if (!stopped) return text_of(stopped.error());
  return *stopped == 0 ? QString() : QStringLiteral("the devserver exited with %1").arg(*stopped);
}

// Works on the server object made by start(). The environment installed there is not installed
// again, so it keeps the origin it was given at that time.
QString BackendFixture::restart_server() {
  if (QString error = unavailable(); !error.isEmpty()) return error;
  auto restarted = server_->restart();
  return restarted ? QString() : text_of(restarted.error());
}

// Builds a new client from the account's saved origin, token and device id and makes one
// authenticated round trip with it. After restart_server(), success shows that the server still
// accepts the account it registered before.
QString BackendFixture::check_server_keeps_account() {
  if (!account_) return QStringLiteral("no account: call seed_account() first");
  auto client = multi_device::new_multi_device_client(account_->store, account_->origin,
                                                      account_->access_token, account_->device_id);
  if (!client) return text_of(client.error());
  net::WorkerRuntime runtime;
  auto refreshed = runtime.run(multi_device::refresh_account_trust(*client));
  return refreshed ? QString() : text_of(refreshed.error());
}

}  // namespace zb::test
