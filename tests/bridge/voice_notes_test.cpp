// ChatBackend's voice notes over a real database with the WAV-file microphone and speaker and
// the delivery pass scripted: the checks before a recording, the shared flags of finish and
// cancel, the refusals after it, the staged file and its queue entry, the saved-messages
// conversation where a note stays on this device, the player's row that follows its note, the
// transcription with the fake recognizer, and the interface sounds.

#include <gtest/gtest.h>

#include <QtCore/QUrl>
#include <QtTest/QSignalSpy>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/media/ui_sounds.hpp"
#include "backend/media/wav.hpp"
#include "bridge/conversation_fixture.hpp"
#include "bridge/row_media.hpp"
#include "bridge/voice_test_support.hpp"
#include "speech/speech_test_support.hpp"
#include "zb/store/sqlite.hpp"
#include "zb/store/upload_queue.hpp"
#include "zb/store/voice_transcripts.hpp"

namespace zb::bridge {
namespace {

namespace fs = std::filesystem;
using backend::MediaDeliveryResult;
using backend::MessageDelivered;
using platform::testing::WavFileAudio;
using platform::testing::WavMicrophone;
using std::chrono::milliseconds;

// The delivery passes the recordings started, and what each one reports.
struct ScriptedDelivery {
  // Lets a delivery pass and the test use the script from different threads.
  std::mutex lock;
  std::vector<Uuid> started;
  // Stays in force for later passes until a test sets another; a string in place of
  // MessageDelivered stands for a pass that failed with that text.
  MediaDeliveryResult outcome = MessageDelivered{true};

  // Returns a copy made under the lock, so the caller can look through it while further passes are
  // recorded.
  std::vector<Uuid> started_ids() {
    const std::scoped_lock held(lock);
    return started;
  }
};

// A free coroutine with parameters by value: the frame owns the script and the inputs, so the pass
// does not depend on the lambda that started it. Nothing suspends while the lock is held.
boost::asio::awaitable<MediaDeliveryResult> scripted_pass(std::shared_ptr<ScriptedDelivery> script,
                                                          backend::MediaDeliveryInputs inputs) {
  const std::scoped_lock held(script->lock);
  script->started.push_back(inputs.client_event_id);
  co_return script->outcome;
}

class VoiceNotesTest : public ConversationFixture {
 protected:
  void SetUp() override {
    ConversationFixture::SetUp();
    // Time on this clock stands still until speak() moves it, so the length of a recording does
    // not depend on how fast the test runs.
    environment_.monotonic_clock = &monotonic_;
    environment_.audio = audio_;
    environment_.tasks.deliver_media = [script = delivery_](backend::MediaKind,
                                                            backend::MediaDeliveryInputs inputs,
                                                            const delivery::PendingUploadOptions&) {
      return scripted_pass(script, std::move(inputs));
    };
    // Everything the backend is to use is set before this call, and start() comes after it.
    install_backend_environment(environment_);
    add_chat(kChat, "Боб", kPeer, 10);
    clock_.set(kNow + 60'000);
    backend_ = start();
    // The checks before a recording ask that a token and a key be present. The scripted pass reads
    // nothing but the event id, so neither has to work.
    backend_->backend_state().access_token = "token";
    backend_->backend_state().pickle_key = net::PickleKey{};
    // A marker: a test that still finds it knows that the call in between said nothing.
    backend_->setStatus(kBefore);
  }

  void TearDown() override {
    // A test that failed halfway may leave a recording running. It is cancelled and waited for
    // here, while the clock and the audio it uses still exist. The backend is null if SetUp
    // stopped early.
    if (backend_ && backend_->recording()) {
      backend_->cancel_voice_recording();
      test::spin_until([&] { return !backend_->recording(); });
    }
  }

  // The microphone speaks `duration`, which the recording also takes on the monotonic clock.
  void speak(milliseconds duration, WavMicrophone::AtEnd at_end = WavMicrophone::AtEnd::end) {
    WavMicrophone microphone = test::spoken_note(duration, at_end);
    // Once the samples run out, the monotonic clock jumps by the whole duration, so a note of 1500
    // ms measures as 1.5 s without that time really passing.
    microphone.on_exhausted = [this, duration] { monotonic_.advance(duration); };
    // Taken before the microphone is moved away; the shared counter then shows how much the
    // recorder has read.
    samples_taken_ = microphone.samples_taken;
    audio_->set_microphone(std::move(microphone));
  }

  // Records a note of `duration` that ends by itself; the status it ends with.
  QString record(milliseconds duration) {
    speak(duration);
    backend_->start_voice_recording();
    // A refused start never sets recording(), so the refusal's status is returned at once instead
    // of waiting for an end.
    if (!backend_->recording()) return backend_->status();
    EXPECT_TRUE(test::spin_until([&] { return !backend_->recording(); }));
    return backend_->status();
  }

  const QString kBefore = QStringLiteral("—");
  VirtualClock monotonic_;
  std::shared_ptr<WavFileAudio> audio_ = std::make_shared<WavFileAudio>();
  std::shared_ptr<std::atomic<std::size_t>> samples_taken_;
  std::shared_ptr<ScriptedDelivery> delivery_ = std::make_shared<ScriptedDelivery>();
  // Declared last and so destroyed first: the environment points at the clock above by plain
  // pointer.
  std::unique_ptr<ChatBackend> backend_;
};

TEST_F(VoiceNotesTest, ARecordingStartsOnlyWithAConversationAKeyAndSomeoneToSendTo) {
  const Uuid group = id("0f8f7c3e-2b1a-4c5d-9e6f-1122334455cc");
  // The group's one member is this device, which leaves nobody to send to.
  ASSERT_TRUE(store::upsert_conversation(
      store_, {group, wire::ConversationKind::group, {kDevice}, {2026, 12, 9, 9, 0, 0, 0, 0}},
      "Только я", std::nullopt));
  struct Case {
    const char* name;
    std::function<void(ChatBackend&)> arrange;
    QString status;  // kBefore: silent
  };
  const std::vector<Case> cases = {
      {"no conversation", [](ChatBackend& b) { b.backend_state().selected_conversation.reset(); },
       q("Сначала создайте или выберите чат")},
      {"no store", [](ChatBackend& b) { b.backend_state().store.reset(); }, kBefore},
      {"no session", [](ChatBackend& b) { b.backend_state().access_token.reset(); }, kBefore},
      {"no key", [](ChatBackend& b) { b.backend_state().pickle_key.reset(); },
       q("Хранилище E2EE недоступно")},
      {"a device id that is no UUID", [](ChatBackend& b) { b.setDevice_id(q("device-1")); },
       kBefore},
      {"a group of this device alone",
       [&](ChatBackend& b) { b.backend_state().selected_conversation = group; },
       q("Для этого чата не сохранены участники")},
      {"a conversation the store does not know",
       [](ChatBackend& b) { b.backend_state().selected_conversation = kOtherChat; },
       q("Для этого чата не сохранены участники")},
  };
  // One microphone serves all the cases; its counter must still be at zero after the last one,
  // which shows that a refusal comes before any sample is read.
  speak(milliseconds(1500));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case takes something away from the backend's state, so each begins with a new backend
    // that has all it needs.
    backend_ = start();
    backend_->backend_state().access_token = "token";
    backend_->backend_state().pickle_key = net::PickleKey{};
    backend_->setStatus(kBefore);
    c.arrange(*backend_);
    backend_->start_voice_recording();
    EXPECT_EQ(backend_->status(), c.status);
    EXPECT_FALSE(backend_->recording());
    // The flag exists only during a recording; a null pointer shows that none was set up.
    EXPECT_FALSE(backend_->backend_state().recorder_keep_running);
  }
  EXPECT_EQ(samples_taken_->load(), 0u);
  EXPECT_TRUE(delivery_->started_ids().empty());
  EXPECT_TRUE(staged_files().empty());
}

TEST_F(VoiceNotesTest, FinishingAStalledMicrophoneSendsAtOnceAndASecondStartChangesNothing) {
  // With `stall` the microphone does not end after its last sample, so the recording goes on until
  // it is finished by hand.
  speak(milliseconds(1500), WavMicrophone::AtEnd::stall);
  backend_->toggle_voice_recording();
  EXPECT_TRUE(backend_->recording());
  EXPECT_EQ(backend_->status(), q("Запись голосового · отпустите для отправки"));
  // The note has 8 samples per millisecond, so 1500 ms make 12 000. Waiting for all of them fixes
  // the length before the recording is finished.
  ASSERT_TRUE(test::spin_until([&] { return samples_taken_->load() == 12'000u; }));

  // The second start is compared by this pointer: a new recording would have brought a flag of its
  // own.
  const auto flag = backend_->backend_state().recorder_keep_running;
  backend_->setStatus(kBefore);
  backend_->start_voice_recording();
  EXPECT_EQ(backend_->status(), kBefore);
  EXPECT_EQ(backend_->backend_state().recorder_keep_running, flag);

  const auto finished_at = std::chrono::steady_clock::now();
  backend_->toggle_voice_recording();
  // Finishing clears the shared flag that keeps the recorder going; the test's own copy of the
  // pointer still shows it.
  EXPECT_FALSE(flag->load());
  EXPECT_EQ(backend_->status(), q("Шифруем и отправляем голосовое…"));
  // The recording counts as running until the note has been dealt with, so recording() stays true
  // after the finish.
  EXPECT_TRUE(backend_->recording());
  ASSERT_TRUE(test::spin_until([&] { return !backend_->recording(); }, std::chrono::seconds(2)));
  // A microphone that gives nothing more must not hold up the finish.
  EXPECT_LT(std::chrono::steady_clock::now() - finished_at, std::chrono::seconds(1));
  EXPECT_EQ(backend_->status(), q("Голосовое доставлено в облако · 1.5 с"));
  // Both flags are let go at the end, so the next recording starts with new ones.
  EXPECT_FALSE(backend_->backend_state().recorder_keep_running);
  EXPECT_FALSE(backend_->backend_state().recorder_cancelled);
  EXPECT_EQ(delivery_->started_ids().size(), 1u);
}

TEST_F(VoiceNotesTest, ACancelledRecordingKeepsNothing) {
  speak(milliseconds(2000), WavMicrophone::AtEnd::stall);
  backend_->start_voice_recording();
  // 2000 ms at 8 samples per millisecond are 16 000, so there is a full note to throw away when
  // the cancel comes.
  ASSERT_TRUE(test::spin_until([&] { return samples_taken_->load() == 16'000u; }));
  // The copy keeps the flag readable whatever the backend does with its own pointer.
  const auto cancelled = backend_->backend_state().recorder_cancelled;
  backend_->cancel_voice_recording();
  EXPECT_TRUE(cancelled->load());
  EXPECT_EQ(backend_->status(), q("Запись отменена"));
  EXPECT_TRUE(backend_->recording());
  // The cancel has already set its status. Putting the marker back makes the check below prove
  // that the end of the recording reports it again.
  backend_->setStatus(kBefore);
  ASSERT_TRUE(test::spin_until([&] { return !backend_->recording(); }));
  EXPECT_EQ(backend_->status(), q("Запись отменена"));
  EXPECT_TRUE(delivery_->started_ids().empty());
  EXPECT_TRUE(staged_files().empty());
  EXPECT_TRUE(queued().empty());

  // Neither finishing nor cancelling does anything while nothing records.
  backend_->finish_voice_recording();
  backend_->cancel_voice_recording();
  EXPECT_EQ(backend_->status(), q("Запись отменена"));
  EXPECT_FALSE(backend_->recording());
}

TEST_F(VoiceNotesTest, ANoteOfASecondOrMoreIsStagedQueuedAndSent) {
  struct Case {
    milliseconds duration;
    MediaDeliveryResult outcome;
    std::string status;
    bool queued;
  };
  // 800 ms is refused and 1000 ms is the shortest length accepted here. The status shows one
  // decimal, so 1050 ms reads 1.0 and 2345 ms reads 2.3, while the queue keeps the exact
  // milliseconds. In the last case the pass fails, yet the note has been queued.
  const std::vector<Case> cases = {
      {milliseconds(800), MessageDelivered{true}, "Голосовое слишком короткое", false},
      {milliseconds(1000), MessageDelivered{true}, "Голосовое доставлено в облако · 1.0 с", true},
      {milliseconds(1050), MessageDelivered{false}, "Голосовое сохранено · ждёт сеть · 1.0 с", true},
      {milliseconds(1500), MessageDelivered{false}, "Голосовое сохранено · ждёт сеть · 1.5 с", true},
      {milliseconds(2345), MessageDelivered{true}, "Голосовое доставлено в облако · 2.3 с", true},
      {milliseconds(1200), std::string("Не удалось запустить E2EE"), "Не удалось запустить E2EE",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration.count());
    delivery_->outcome = c.outcome;
    // Passes and rows add up over the cases, so each case is measured against the counts before
    // it.
    const std::size_t sent_before = delivery_->started_ids().size();
    const std::int32_t rows_before = backend_->message_count();
    EXPECT_EQ(record(c.duration), q(c.status));
    const auto sent = delivery_->started_ids();
    if (!c.queued) {
      EXPECT_EQ(sent.size(), sent_before);
      EXPECT_EQ(backend_->message_count(), rows_before);
      continue;
    }
    ASSERT_EQ(sent.size(), sent_before + 1);
    const auto items = queued();
    // Found by the id of the latest pass, because the entries of earlier cases are still queued:
    // the scripted pass removes nothing, even when it reports a delivery.
    const auto item = std::ranges::find(items, sent.back(), &store::PendingUploadItem::client_event_id);
    ASSERT_NE(item, items.end());
    EXPECT_EQ(item->conversation_id, kChat);
    EXPECT_EQ(item->content_kind, "voice");
    EXPECT_EQ(item->file_name, "voice.wav");
    EXPECT_EQ(item->mime, "audio/wav");
    EXPECT_EQ(item->duration_ms, static_cast<std::uint32_t>(c.duration.count()));
    EXPECT_EQ(std::string(item->preview_body.begin(), item->preview_body.end()),
              fmt::format(R"({{"duration_ms":{}}})", c.duration.count()));
    const fs::path staged = item->staged_path;
    // The staged file is named after the event id, which ties the file, the queue entry and the
    // delivery pass together.
    EXPECT_EQ(staged, data_folder() / "outbox-media" / (sent.back().to_string() + ".wav"));
    const std::string file = test::read_text_file(staged);
    const auto wav = media::decode_wav(bytes_of(file));
    ASSERT_TRUE(wav);
    // Again 8 samples per millisecond: the note of 1050 ms must hold 8400, so nothing is lost or
    // added between the microphone and the file.
    EXPECT_EQ(wav->samples.size(), static_cast<std::size_t>(c.duration.count()) * 8);
    // The reload shows the queued note as this device's pending voice row.
    ASSERT_EQ(backend_->message_count(), rows_before + 1);
    const std::int32_t last = backend_->message_count() - 1;
    EXPECT_TRUE(backend_->message_is_voice(last));
    EXPECT_TRUE(backend_->message_is_pending(last));
    EXPECT_TRUE(backend_->message_is_own(last));
  }
}

TEST_F(VoiceNotesTest, ARefusedQueueEntryRemovesTheStagedNote) {
  auto connection = store::open_store_connection(store_);
  ASSERT_TRUE(connection);
  // With its table renamed, the queue refuses the entry, although the note's file can still be
  // written.
  ASSERT_TRUE(connection->execute("ALTER TABLE pending_upload_messages RENAME TO withheld"));
  const QString status = record(milliseconds(1500));
  // Only the beginning is compared, as the store's own error text follows it.
  EXPECT_TRUE(status.startsWith(q("Локальная очередь: "))) << status.toStdString();
  // Without a queue entry nothing would ever refer to the file again, so it has to go when the
  // entry is refused.
  EXPECT_TRUE(staged_files().empty());
  EXPECT_TRUE(delivery_->started_ids().empty());
}

TEST_F(VoiceNotesTest, OnlyADeliveredVoiceRowIsPrepared) {
  const Uuid pending = id("a1000000-0000-4000-8000-000000000001");
  const fs::path staged = folder_.path() / "pending.wav";
  const auto wav = test::spoken_note(milliseconds(1000)).wav;
  std::ofstream(staged, std::ios::binary)
      .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
  const std::string preview = R"({"duration_ms":1000})";
  // Put straight into the store, so there is a pending note without any recording or delivery
  // pass.
  ASSERT_TRUE(store::enqueue_pending_upload(store_, pending, kChat, "voice", staged, "voice.wav",
                                            "audio/wav", 1000, bytes_of(preview), kNow));
  receive(1, kChat, "text", "привет");
  receive(2, kChat, "voice", R"({"duration_ms":1000})");
  // The rows were added behind the backend's back, so it has to read the conversation again.
  backend_->reload_selected_conversation();
  ASSERT_EQ(backend_->message_count(), 3);
  std::int32_t text_row = -1, received_row = -1, pending_row = -1;
  // The rows are told apart by what they are, not by an assumed order. Pending is asked first
  // because the queued note is a voice row as well.
  for (std::int32_t i = 0; i < 3; ++i) {
    (backend_->message_is_pending(i) ? pending_row
     : backend_->message_is_voice(i) ? received_row
                                     : text_row) = i;
  }
  ASSERT_TRUE(text_row >= 0 && received_row >= 0 && pending_row >= 0);
  backend_->setStatus(kBefore);

  // There are three rows, so index 3 is the first one past the end and 70 lies far beyond; both
  // are ignored as silently as the text row.
  for (const std::int32_t index : {text_row, 3, 70}) {
    SCOPED_TRACE(index);
    backend_->play_voice(index);
    EXPECT_EQ(backend_->status(), kBefore);
    EXPECT_EQ(backend_->voice_player_index(), -1);
  }
  backend_->play_voice(pending_row);
  EXPECT_EQ(backend_->status(), q("Голосовое ещё находится в офлайн-очереди"));
  EXPECT_EQ(backend_->voice_player_index(), -1);

  // The received note's record is no voice-note record: the fetch fails and the row is let go.
  QSignalSpy sources(backend_.get(), &ChatBackend::voice_player_sourceChanged);
  backend_->play_voice(received_row);
  // The row is claimed as soon as the fetch starts, before it is known whether the note can be
  // played.
  EXPECT_EQ(backend_->voice_player_index(), received_row);
  EXPECT_EQ(backend_->status(), q("Загружаем и расшифровываем голосовое…"));
  ASSERT_TRUE(test::spin_until([&] { return backend_->voice_player_index() == -1; }));
  EXPECT_NE(backend_->status(), q("Голосовое готово"));
  // The failed fetch gave the player no source, not even an empty one.
  EXPECT_EQ(sources.count(), 0);
  backend_->reload_selected_conversation();
  // The reload works out the player's row again, so a note that was only half let go would show up
  // here.
  EXPECT_EQ(backend_->voice_player_index(), -1);
}

class SavedVoiceNotesTest : public VoiceNotesTest {
 protected:
  void SetUp() override {
    VoiceNotesTest::SetUp();
    // From here on record() and play_voice() work on the saved-messages conversation and no longer
    // on the chat with the peer.
    backend_->open_saved_messages();
    ASSERT_TRUE(backend_->backend_state().selected_conversation);
    // Nothing here needs a session or a key.
    backend_->backend_state().access_token.reset();
    // With both gone, a note that took the way of an ordinary chat would be refused before it was
    // recorded.
    backend_->backend_state().pickle_key.reset();
  }

  // Records every source the player is given, in order, into `seen_sources_`.
  void watch_sources() {
    QObject::connect(backend_.get(), &ChatBackend::voice_player_sourceChanged, backend_.get(),
                     [this] { seen_sources_.push_back(backend_->voice_player_source()); });
  }

  std::vector<QString> seen_sources_;
};

TEST_F(SavedVoiceNotesTest, ANoteStaysOnThisDevicePlaysAndTranscribesFromItsCopy) {
  EXPECT_EQ(record(milliseconds(1500)), q("Сохранено в Избранное"));
  EXPECT_TRUE(delivery_->started_ids().empty());
  EXPECT_TRUE(queued().empty());
  EXPECT_TRUE(staged_files().empty());
  // The one file left is the device's own copy; the staging folder was found empty just above.
  ASSERT_EQ(staged_files("saved-media").size(), 1u);
  const fs::path copy = staged_files("saved-media")[0];
  EXPECT_EQ(copy.extension(), ".wav");
  ASSERT_EQ(backend_->message_count(), 1);
  EXPECT_TRUE(backend_->message_is_voice(0));
  EXPECT_FALSE(backend_->message_is_pending(0));

  // Asked for twice, the same note reaches the player twice.
  watch_sources();
  for (int play = 0; play < 2; ++play) {
    SCOPED_TRACE(play);
    backend_->setStatus(kBefore);
    backend_->play_voice(0);
    EXPECT_EQ(backend_->status(), q("Голосовое готово"));
    EXPECT_EQ(backend_->voice_player_index(), 0);
    EXPECT_EQ(backend_->voice_player_source().toStdString(), url_of(copy));
  }
  const QString url = q(url_of(copy));
  // The first play sets the URL. Setting the same URL again would be no change and raise no
  // signal, so the second play empties the source first, which makes three entries in all.
  EXPECT_EQ(seen_sources_, (std::vector<QString>{url, QString(), url}));

  const test::InstalledFakeRecognizer recognizer(data_folder());
  struct Case {
    backend::testing::FakeScript script;
    QString status;
    QString transcript;
  };
  // The order matters: the first case stores a transcript and the second fails, which must leave
  // that transcript in place. The spaces and the newline around the text are trimmed, and "привет,
  // мир" then counts 11 characters, not bytes.
  const std::vector<Case> cases = {
      {{{"FAKE_ASR_TEXT", "  привет, мир \n"}}, q("Транскрипция готова · 11 символов"),
       q("привет, мир")},
      {{{"FAKE_ASR_TEXT", "другое"}, {"FAKE_ASR_EXIT", "3"}},
       q("Транскрипция: Локальный ASR-движок завершился с ошибкой"),
       q("привет, мир")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status.toStdString());
    const backend::testing::FakeRecognizerScript script(c.script);
    const std::int32_t revision = backend_->transcript_revision();
    QSignalSpy revisions(backend_.get(), &ChatBackend::transcript_revisionChanged);
    backend_->transcribe_voice(0);
    EXPECT_EQ(backend_->status(), q("Локальная транскрипция · подготовка модели"));
    // The revision rises once for a failure as well as for a success, so its signal marks the end
    // of either case.
    ASSERT_TRUE(test::spin_until([&] { return revisions.count() == 1; }, std::chrono::seconds(20)));
    EXPECT_EQ(backend_->transcript_revision(), revision + 1);
    EXPECT_EQ(backend_->status(), c.status);
    EXPECT_EQ(backend_->message_transcript(0), c.transcript);
  }
}

TEST_F(SavedVoiceNotesTest, ATextRowIsNoVoiceNoteAndAMissingCopyDoesNotPlay) {
  ASSERT_TRUE(backend_->send_message(q("заметка")));
  ASSERT_EQ(backend_->message_count(), 1);
  backend_->transcribe_voice(0);
  EXPECT_EQ(backend_->status(), q("Для транскрипции выберите голосовое сообщение"));

  EXPECT_EQ(record(milliseconds(1200)), q("Сохранено в Избранное"));
  ASSERT_EQ(backend_->message_count(), 2);
  // The message stays in the database while its file goes. The text message has no file, so the
  // note's copy is the first one in the folder.
  fs::remove(staged_files("saved-media").at(0));
  backend_->play_voice(1);
  EXPECT_EQ(backend_->status(), q("Не удалось открыть локальный файл"));
  // The missing file is noticed before the row is claimed or a source is set, so the player is
  // left untouched.
  EXPECT_EQ(backend_->voice_player_index(), -1);
  EXPECT_TRUE(backend_->voice_player_source().isEmpty());
}

TEST_F(SavedVoiceNotesTest, ThePlayerRowFollowsItsNoteThroughPagingAndSelection) {
  const Uuid saved = *backend_->backend_state().selected_conversation;
  // Sixty texts and then the note make 61 messages. A page holds the newest 50, so the note is
  // first seen in row 49.
  for (int n = 0; n < 60; ++n) {
    const std::string text = fmt::format("заметка {}", n);
    ASSERT_TRUE(store::append_local_message(store_, saved, kDevice, "text", bytes_of(text), clock_));
    // One second between messages gives each its own time, which keeps their order definite.
    clock_.advance(1000);
  }
  EXPECT_EQ(record(milliseconds(1100)), q("Сохранено в Избранное"));
  ASSERT_EQ(backend_->message_count(), 50);
  backend_->play_voice(49);
  ASSERT_EQ(backend_->voice_player_index(), 49);

  backend_->load_older_messages();
  ASSERT_EQ(backend_->message_count(), 61);
  // The older 11 rows are put in front, and the note moves from row 49 to 49 + 11 = 60; the
  // player's index has to move with it.
  EXPECT_EQ(backend_->voice_player_index(), 60);
  EXPECT_TRUE(backend_->message_is_voice(60));

  backend_->search_messages(q("заметка 3"), false);
  // The note is not among the results, so the player has no row, but the note is remembered:
  // clearing the search brings row 60 back.
  EXPECT_EQ(backend_->voice_player_index(), -1);
  backend_->clear_message_search();
  EXPECT_EQ(backend_->voice_player_index(), 60);

  for (std::int32_t i = 0; i < backend_->conversation_count(); ++i) {
    // The chat is looked up by its id, as its place in the list is not assumed.
    if (backend_->conversation_id_at(i) == q(kChat.to_string())) backend_->select_conversation(i);
  }
  ASSERT_EQ(backend_->selected_conversation_id(), q(kChat.to_string()));
  EXPECT_EQ(backend_->voice_player_index(), -1);
  backend_->open_saved_messages();
  // Opening the conversation anew loads the newest page alone, so the same note is back in row 49
  // and not in row 60.
  EXPECT_EQ(backend_->voice_player_index(), 49);
}

TEST_F(VoiceNotesTest, EachInterfaceSoundPlaysOnceAndOtherKindsPlayNothing) {
  const test::TempDir speaker;
  audio_->set_speaker(speaker.path());
  // Kinds are matched by exact case, so this one is unknown, just like the empty string; neither
  // may even ask for an audio output.
  backend_->play_ui_sound(q("Call_ring"));
  backend_->play_ui_sound(QString());
  EXPECT_EQ(audio_->output_requests(), 0u);
  // The sounds overlap; each is told apart by its length.
  std::vector<std::size_t> expected;
  for (const char* kind : {"message_in", "message_out", "call_ring", "call_end", "error"}) {
    backend_->play_ui_sound(q(kind));
    // The expected length comes from the clip itself, so a changed sound needs no change here.
    const auto clip = media::decode_wav(*media::ui_sound_clip(kind));
    ASSERT_TRUE(clip);
    expected.push_back(clip->samples.size());
  }
  const auto sounds = audio_->wait_for_played(expected.size(), std::chrono::seconds(5));
  std::vector<std::size_t> lengths;
  for (const auto& sound : sounds) lengths.push_back(sound.samples.size());
  // Sounds that overlap may finish in a different order than they were started, so both lists are
  // sorted before they are compared.
  std::ranges::sort(expected);
  std::ranges::sort(lengths);
  EXPECT_EQ(lengths, expected);
  // Each sound asked for an output once, and the two unknown kinds added none.
  EXPECT_EQ(audio_->output_requests(), expected.size());
  EXPECT_EQ(backend_->status(), kBefore);
}

}  // namespace
}  // namespace zb::bridge
