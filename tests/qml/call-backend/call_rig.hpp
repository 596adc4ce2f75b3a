#pragma once

// The set-up of the call screens' tests on the real backend: the common fixture, with every
// call running on the bridge's scripted call tasks and engine and every interface sound going
// to a speaker double. Each event the scripted tasks send is stored back as this device's own
// message, as the sync stores a delivered event, and the peer's call events are stored as the
// sync stores received ones, all in one run of sequence numbers after the fixture's seeds. The
// wall clock of the backend is the system's, shifted as a test says. Exposed to QML as `calls`
// beside `fixture`; calls that can fail return an error text, empty on success.

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "bridge/call_script.hpp"
#include "platform/wav_file_audio.hpp"
#include "support/fixture_test_setup.hpp"
#include "support/temp_dir.hpp"
#include "zb/base/clock.hpp"
#include "zb/base/error.hpp"
#include "zb/store/local_store.hpp"
#include "zb/wire/records/voice_and_call.hpp"

namespace zb::test {

class CallRig : public QObject {
  Q_OBJECT

 public:
  CallRig();
  ~CallRig() override;

  // Installs the scripted calls and the speaker on the environment the fixture installed.
  void install();

  // What the running session reports: its peer connection up.
  Q_INVOKABLE void connect_session(bool connected);
  // Ends the running session, with `error` ("" for a clean end).
  Q_INVOKABLE void finish_session(const QString& error);
  // A fresh script and a silent speaker, for the next test.
  Q_INVOKABLE void reset();
  // The content kinds the scripted tasks sent so far.
  Q_INVOKABLE QStringList sent_kinds() const;
  // The kinds of the interface sounds played to their end so far, in the order they ended;
  // "unknown" for a sound that is none of them.
  Q_INVOKABLE QStringList sounds() const;
  // A group conversation with two other devices in the data folder's store.
  Q_INVOKABLE QString seed_group(const QString& title) const;
  // The content of a call offer issued now in `conversation_id`, valid for a minute.
  Q_INVOKABLE QString live_offer(const QString& conversation_id) const;
  // The peer of `conversation_id` offers a call that stays live for `remaining_ms` more.
  Q_INVOKABLE QString peer_offers(const QString& conversation_id, int remaining_ms);
  // The peer answers ("answer"), declines ("reject") or hangs up ("hangup") the last call
  // offered or placed.
  Q_INVOKABLE QString peer_controls(const QString& action);
  // Moves the backend's wall clock on by `ms`.
  Q_INVOKABLE void shift_clock(int ms);
  // The sessions that end from now on take `ms` more to close, as a session that tears its
  // link down slowly does.
  Q_INVOKABLE void close_sessions_late(int ms);

 private:
  // The system clock, moved on by what the test asks.
  class ShiftedClock final : public Clock {
   public:
    std::int64_t now_ms() const override { return SystemClock::instance().now_ms() + shift; }
    std::atomic<std::int64_t> shift{0};
  };

  // Keeps `offer` as the last call's and stores the event a scripted task sent as this
  // device's own.
  void sent(const backend::CallTaskInputs& inputs, const wire::CallOfferContent& offer,
            std::string_view kind, std::string_view content);
  // Stores `content` of `kind` in `conversation` from `sender` at the clock's time now.
  Status store_event(const store::LocalStore& store, const Uuid& conversation, const Uuid& sender,
                     std::string_view kind, std::string_view content);
  // The store of the data folder and its conversation's peer device.
  Result<store::LocalStore> data_store() const;

  // Runs `session` and then lets the closing delay pass.
  boost::asio::awaitable<backend::CallTaskResult> closing(
      boost::asio::awaitable<backend::CallTaskResult> session);

  ShiftedClock clock_;
  std::atomic<int> close_delay_ms_{0};
  std::atomic<std::uint64_t> next_sequence_{1'000'000};
  std::mutex offer_mutex_;
  std::optional<wire::CallOfferContent> last_offer_;  // guarded by offer_mutex_
  bridge::CallScript script_;
  std::shared_ptr<platform::testing::WavFileAudio> audio_;
  std::unique_ptr<TempDir> speaker_;
};

class CallBackendSetup : public FixtureTestSetup {
  Q_OBJECT

 public Q_SLOTS:
  void applicationAvailable();
  void qmlEngineAvailable(QQmlEngine* engine);

 private:
  CallRig rig_;
};

}  // namespace zb::test
