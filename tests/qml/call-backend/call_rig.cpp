#include "call-backend/call_rig.hpp"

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

namespace zb::test {
namespace {

QString text_of(const Error& error) {
  return QString::fromStdString(error.to_string());
}

}  // namespace

CallRig::CallRig() : audio_(std::make_shared<platform::testing::WavFileAudio>()) {}

CallRig::~CallRig() = default;

void CallRig::install() {
  bridge::BackendEnvironment environment = bridge::backend_environment();
  environment.call_engine = [this] { return std::make_unique<bridge::ScriptedEngine>(script_); };
  environment.tasks.start_call_session =
      [this](backend::CallTaskInputs inputs, wire::CallOfferContent offer,
             backend::SharedCallFlags flags, Uuid, backend::CallEngine& engine, const Clock&,
             RandomSource&) {
        return bridge::scripted_session(&script_, "call_offer", std::move(inputs),
                                        std::move(offer), std::move(flags),
                                        backend::CallRole::initiator, engine);
      };
  environment.tasks.answer_call_session =
      [this](backend::CallTaskInputs inputs, wire::CallOfferContent offer,
             backend::SharedCallFlags flags, backend::CallEngine& engine, const Clock&,
             RandomSource&) {
        return bridge::scripted_session(&script_, "call_answer", std::move(inputs),
                                        std::move(offer), std::move(flags),
                                        backend::CallRole::answerer, engine);
      };
  environment.tasks.send_call_control =
      [this](backend::CallTaskInputs inputs, const wire::CallOfferContent& offer,
             wire::CallControlAction action, const Clock&, RandomSource&) {
        return bridge::scripted_control(&script_, std::move(inputs), offer, action);
      };
  environment.audio = audio_;
  bridge::install_backend_environment(std::move(environment));
  reset();
}

void CallRig::connect_session(bool connected) {
  script_.connect = connected;
}

void CallRig::finish_session(const QString& error) {
  script_.finish(error.toStdString());
}

void CallRig::reset() {
  script_.reset();
  // A fresh folder: the sounds of an earlier test are not this one's.
  speaker_ = std::make_unique<TempDir>();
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
      if (clip && clip->samples == sound.samples) kind = QString::fromUtf8(candidate);
    }
    kinds.append(kind);
  }
  return kinds;
}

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
  FixtureTestSetup::applicationAvailable();
  rig_.install();
}

void CallBackendSetup::qmlEngineAvailable(QQmlEngine* engine) {
  FixtureTestSetup::qmlEngineAvailable(engine);
  engine->rootContext()->setContextProperty(QStringLiteral("calls"), &rig_);
}

// The run of the interface test programs set up by CallBackendSetup.
template int run_quick_tests_with<CallBackendSetup>(int, char**, const QuickTestProgram&);

}  // namespace zb::test
