// Voice notes through the bridge against the devserver with a peer account and the real tasks:
// a note recorded here reaches the peer; the peer's notes play from the media cache, also once
// the server is gone, and transcribe with the fake recognizer; a note recorded offline waits in
// the queue and the sync loop sends it once the server is back; in the saved-messages
// conversation a note asks nothing of the server.

#include <gtest/gtest.h>

#include <QtCore/QUrl>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "backend/delivery/media_delivery.hpp"
#include "bridge/activated_device_suite.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/chat_backend_state.hpp"
#include "bridge/voice_test_support.hpp"
#include "speech/speech_test_support.hpp"
#include "zb/store/upload_queue.hpp"

namespace zb::bridge {
namespace {

namespace fs = std::filesystem;
using platform::testing::WavFileAudio;
using std::chrono::milliseconds;

using test::q;

// How long the sync loop may take to run its next timed pass.
constexpr std::chrono::seconds kNextTimedPass{45};

class VoiceNotesE2eTest : public test::ActivatedDeviceSuite {
 protected:
  VoiceNotesE2eTest() : ActivatedDeviceSuite(117) {}

  void SetUp() override {
    ActivatedDeviceSuite::SetUp();
    BackendEnvironment environment = backend_environment();
    environment.audio = audio_;
    install_backend_environment(environment);
  }

  // The microphone speaks `duration` at its own pace (the sync loop shares the real clocks);
  // the status the recording ends with.
  QString record(ChatBackend& backend, milliseconds duration) {
    auto microphone = test::spoken_note(duration);
    microphone.pace = platform::testing::WavMicrophone::Pace::real_time;
    audio_->set_microphone(std::move(microphone));
    backend.start_voice_recording();
    EXPECT_TRUE(backend.recording()) << backend.status().toStdString();
    EXPECT_TRUE(test::spin_until([&] { return !backend.recording(); }, std::chrono::seconds(30)));
    return backend.status();
  }

  // The peer sends a note of `duration`; gives its id.
  Uuid peer_sends_voice(const e2e::E2eAccount& peer, const Uuid& chat, milliseconds duration) {
    const Uuid id = Uuid::random(random_);
    const fs::path path = folder_.path() / (id.to_string() + ".wav");
    const auto wav = test::spoken_note(duration).wav;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    const std::string preview = fmt::format(R"({{"duration_ms":{}}})", duration.count());
    const std::int64_t now = now_unix_ms(SystemClock::instance());
    EXPECT_TRUE(store::enqueue_pending_upload(
        peer.store, id, chat, "voice", path, "voice.wav", "audio/wav",
        static_cast<std::uint32_t>(duration.count()),
        {reinterpret_cast<const std::uint8_t*>(preview.data()), preview.size()}, now));
    test::NoMediaPosts ignored;
    backend::run_media_delivery_worker(
        backend::MediaKind::voice_note,
        {{peer.store, peer.origin, peer.access_token, peer.device_id, peer.state_key}, now, id},
        ignored);
    return id;
  }

  static std::int32_t row_of(const ChatBackend& backend, const Uuid& id) {
    for (std::int32_t i = 0; i < backend.message_count(); ++i) {
      if (backend.message_event_id(i) == q(id.to_string())) return i;
    }
    return -1;
  }

  // Plays the note `id` and waits for its outcome: "Голосовое готово" once the source is
  // published, else the status of the failure. The sync loop writes the status too, so the
  // outcome is taken from the statuses shown meanwhile.
  static QString play(ChatBackend& backend, const Uuid& id) {
    std::vector<QString> shown;
    const auto watch = QObject::connect(&backend, &ChatBackend::statusChanged, &backend,
                                        [&] { shown.push_back(backend.status()); });
    const QString ready = q("Голосовое готово");
    const QString preparing = q("Загружаем и расшифровываем голосовое…");
    backend.setStatus(QString());
    backend.play_voice(row_of(backend, id));
    EXPECT_EQ(backend.status(), preparing);
    EXPECT_TRUE(test::spin_until(
        [&] { return std::ranges::find(shown, ready) != shown.end() || backend.voice_player_index() == -1; },
        std::chrono::seconds(20)));
    QObject::disconnect(watch);
    if (std::ranges::find(shown, ready) != shown.end()) return ready;
    // The failure is the status shown right after the preparing one.
    const auto at = std::ranges::find(shown, preparing);
    return at != shown.end() && at + 1 != shown.end() ? *(at + 1) : QString();
  }

  // The stream entries of the peer's device that carry `id`.
  std::size_t entries_for(const Uuid& device, const Uuid& id) {
    const auto stream = e2e::device_stream(*server_, device);
    EXPECT_TRUE(stream) << stream.error().to_string();
    std::size_t count = 0;
    for (const auto& event : stream.value_or(std::vector<wire::SyncV2Event>{})) {
      count += event.client_event_id == id ? 1 : 0;
    }
    return count;
  }

  std::vector<std::string> cached_names(const ChatBackend& backend) const {
    std::vector<std::string> names;
    std::error_code ignored;
    const fs::path folder = backend.backend_state().store->path.parent_path() / "media-cache";
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
      names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
  }

  std::shared_ptr<WavFileAudio> audio_ = std::make_shared<WavFileAudio>();
};

TEST_F(VoiceNotesE2eTest, NotesGoBothWaysPlayFromTheCacheAndWaitForTheNetwork) {
  ChatBackend backend;
  auto started = start_sync_with_peer(backend);
  ASSERT_TRUE(started);
  e2e::E2eAccount& peer = started->peer;
  const Uuid chat = started->chat;
  peer_sends(peer, chat, "text", "привет");
  ASSERT_TRUE(test::spin_until([&] { return backend.message_count() == 1; }));

  // Recorded here, it reaches the peer as one voice note.
  EXPECT_EQ(record(backend, milliseconds(1500)), q("Голосовое доставлено в облако · 1.5 с"));
  ASSERT_EQ(backend.message_count(), 2);
  const Uuid sent = *Uuid::parse(backend.message_event_id(1).toStdString());
  EXPECT_FALSE(backend.message_is_pending(1));
  EXPECT_EQ(entries_for(peer.device_id, sent), 1u);

  // The peer's notes, one played first and transcribed, the other played twice at once.
  const Uuid first = peer_sends_voice(peer, chat, milliseconds(1200));
  const Uuid second = peer_sends_voice(peer, chat, milliseconds(1300));
  const Uuid third = peer_sends_voice(peer, chat, milliseconds(1400));
  ASSERT_TRUE(test::spin_until([&] { return row_of(backend, third) >= 0; }, std::chrono::seconds(20)));
  std::vector<QString> sources;
  QObject::connect(&backend, &ChatBackend::voice_player_sourceChanged, &backend,
                   [&] { sources.push_back(backend.voice_player_source()); });

  EXPECT_EQ(play(backend, first), q("Голосовое готово"));
  EXPECT_EQ(backend.voice_player_index(), row_of(backend, first));
  const QString first_url = backend.voice_player_source();
  EXPECT_EQ(QUrl(first_url).toLocalFile().toStdString(),
            (backend.backend_state().store->path.parent_path() / "media-cache" /
             ("voice-" + first.to_string() + ".wav"))
                .string());
  EXPECT_EQ(sources, std::vector<QString>{first_url});

  {
    const test::InstalledFakeRecognizer recognizer(backend.backend_state().store->path.parent_path());
    const backend::testing::FakeRecognizerScript script(
        backend::testing::FakeScript{{"FAKE_ASR_TEXT", " раз два три "}});
    const std::int32_t revision = backend.transcript_revision();
    backend.transcribe_voice(row_of(backend, first));
    EXPECT_EQ(backend.status(), q("Локальная транскрипция · подготовка модели"));
    ASSERT_TRUE(test::spin_until([&] { return backend.transcript_revision() != revision; },
                                 std::chrono::seconds(20)));
    EXPECT_EQ(backend.transcript_revision(), revision + 1);
    EXPECT_EQ(backend.status(), q("Транскрипция готова · 11 символов"));
    EXPECT_EQ(backend.message_transcript(row_of(backend, first)), q("раз два три"));
  }

  const std::size_t sources_before = sources.size();
  backend.play_voice(row_of(backend, second));
  backend.play_voice(row_of(backend, second));
  ASSERT_TRUE(test::spin_until([&] { return sources.size() == sources_before + 3; },
                               std::chrono::seconds(20)));
  EXPECT_EQ(backend.status(), q("Голосовое готово"));
  EXPECT_EQ(cached_names(backend),
            (std::vector<std::string>{"voice-" + first.to_string() + ".wav",
                                      "voice-" + second.to_string() + ".wav"}));

  // Without the server: the cached note plays, the other one fails and lets the row go, and
  // the first asked for again reaches the player through an empty source.
  const auto stopped = server_->stop();
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  EXPECT_EQ(play(backend, first), q("Голосовое готово"));
  EXPECT_NE(play(backend, third), q("Голосовое готово"));
  EXPECT_EQ(backend.voice_player_index(), -1);
  EXPECT_EQ(backend.voice_player_source(), first_url);
  sources.clear();
  EXPECT_EQ(play(backend, first), q("Голосовое готово"));
  EXPECT_EQ(sources, (std::vector<QString>{QString(), first_url}));
  EXPECT_EQ(backend.voice_player_index(), row_of(backend, first));

  const auto restarted = server_->restart();
  ASSERT_TRUE(restarted) << restarted.error().to_string();
}

TEST_F(VoiceNotesE2eTest, ANoteRecordedOfflineWaitsInTheQueueAndGoesOutOnce) {
  ChatBackend backend;
  auto started = start_sync_with_peer(backend);
  ASSERT_TRUE(started);
  peer_sends(started->peer, started->chat, "text", "привет");
  ASSERT_TRUE(test::spin_until([&] { return backend.message_count() == 1; }));
  const auto stopped = server_->stop();
  ASSERT_TRUE(stopped) << stopped.error().to_string();

  EXPECT_EQ(record(backend, milliseconds(1500)), q("Голосовое сохранено · ждёт сеть · 1.5 с"));
  ASSERT_EQ(backend.message_count(), 2);
  ASSERT_TRUE(backend.message_is_voice(1));
  ASSERT_TRUE(backend.message_is_pending(1));
  const Uuid waiting = *Uuid::parse(backend.message_event_id(1).toStdString());
  backend.play_voice(1);
  EXPECT_EQ(backend.status(), q("Голосовое ещё находится в офлайн-очереди"));

  // The sync loop's next timed pass after the server is back takes the note along.
  const auto restarted = server_->restart();
  ASSERT_TRUE(restarted) << restarted.error().to_string();
  ASSERT_TRUE(test::spin_until([&] { return entries_for(started->peer.device_id, waiting) > 0; },
                               kNextTimedPass));
  ASSERT_TRUE(test::spin_until([&] {
    backend.reload_selected_conversation();
    return !backend.message_is_pending(1);
  }));
  EXPECT_EQ(entries_for(started->peer.device_id, waiting), 1u);
}

TEST_F(VoiceNotesE2eTest, ASavedMessagesNoteAsksNothingOfTheServer) {
  ChatBackend backend;
  backend.open_saved_messages();
  ASSERT_TRUE(backend.backend_state().selected_conversation);
  backend.backend_state().access_token.reset();
  backend.backend_state().pickle_key.reset();
  const std::size_t log_before = server_->log().size();

  EXPECT_EQ(record(backend, milliseconds(1500)), q("Сохранено в Избранное"));
  ASSERT_EQ(backend.message_count(), 1);
  backend.play_voice(0);
  EXPECT_EQ(backend.status(), q("Голосовое готово"));
  EXPECT_TRUE(QUrl(backend.voice_player_source()).isLocalFile());
  const test::InstalledFakeRecognizer recognizer(backend.backend_state().store->path.parent_path());
  const backend::testing::FakeRecognizerScript script(
      backend::testing::FakeScript{{"FAKE_ASR_TEXT", "заметка"}});
  backend.transcribe_voice(0);
  ASSERT_TRUE(test::spin_until([&] { return backend.transcript_revision() == 1; },
                               std::chrono::seconds(20)));
  EXPECT_EQ(backend.status(), q("Транскрипция готова · 7 символов"));
  EXPECT_EQ(backend.message_transcript(0), q("заметка"));

  EXPECT_EQ(server_->log().size(), log_before) << server_->log().substr(log_before);
  const auto queued = store::claim_pending_uploads(*backend.backend_state().store,
                                                   now_unix_ms(SystemClock::instance()) + 1'000'000, 8);
  ASSERT_TRUE(queued);
  EXPECT_TRUE(queued->empty());
}

}  // namespace
}  // namespace zb::bridge
