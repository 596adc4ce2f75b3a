// Kill trials: during a burst of texts from one device to another, the devserver, the sending
// client or the receiving client is killed with SIGKILL at a moment the trial's seed picks, and
// started again on the same data. In every trial each text reaches the receiver exactly once:
// one entry in its device stream on the server, one cached event and one decrypted text in its
// store, with the text that was sent.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_accounts.hpp"
#include "kill/kill_texts.hpp"
#include "store/store_test_support.hpp"
#include "support/child_process.hpp"
#include "zb/base/base64.hpp"

namespace zb::test {
namespace {

using namespace std::chrono_literals;
using store::testing::query;
using store::testing::Rows;

enum class Killed { devserver, sender, receiver };

struct Trial {
  Killed killed;
  unsigned seed;
  int texts;
};

void PrintTo(const Trial& trial, std::ostream* os) {
  static constexpr const char* kNames[] = {"devserver", "sender", "receiver"};
  *os << kNames[static_cast<int>(trial.killed)] << "/seed " << trial.seed << "/" << trial.texts;
}

// The highest number in the output's lines that start with `prefix` ("sent 4" -> 4), or -1.
int last_number(const std::string& output, std::string_view prefix) {
  int last = -1;
  for (const std::string& line : lines_of(output)) {
    if (line.starts_with(prefix)) last = std::max(last, std::stoi(line.substr(prefix.size())));
  }
  return last;
}

// One kill_peer process of a device, started and restarted on the device's store.
class Peer {
 public:
  Peer(const e2e::E2eAccount& account, const Uuid& conversation, int texts, std::string mode)
      : account_(account), conversation_(conversation), texts_(texts), mode_(std::move(mode)) {}

  void start() {
    const std::filesystem::path profile = account_.folder->path() / "profile";
    {
      std::ofstream out(profile, std::ios::trunc);
      out << "store " << account_.store.path.string() << "\norigin " << account_.origin
          << "\naccess_token " << account_.access_token << "\ndevice_id "
          << account_.device_id.to_string() << "\nstate_key "
          << base64_encode(account_.state_key, Base64::std_padded) << "\nconversation "
          << conversation_.to_string() << "\ncount " << texts_ << "\nclock_offset_ms "
          << runs_ * 60'000 << "\n";
    }
    const std::filesystem::path output =
        account_.folder->path() / fmt::format("{}-{}.out", mode_, runs_++);
    process_.emplace(std::vector<std::string>{ZB_KILL_PEER_PATH, mode_, profile.string()},
                     std::map<std::string, std::string>{}, output);
    ASSERT_TRUE(process_->started());
  }

  void kill() {
    ::kill(process_->pid(), SIGKILL);
    EXPECT_EQ(process_->wait_for(5s), 128 + SIGKILL);
  }

  // Waits until the running process printed a line `prefix` with at least `number`.
  bool reached(std::string_view prefix, int number, std::chrono::milliseconds patience = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (last_number(process_->output(), prefix) >= number) return true;
      if (!process_->running()) return false;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // The exit status of the running process once it finished its work.
  std::optional<int> finish() {
    const auto status = process_->wait_for(60s);
    EXPECT_EQ(status, 0) << process_->output();
    return status;
  }

 private:
  const e2e::E2eAccount& account_;
  Uuid conversation_;
  int texts_;
  std::string mode_;
  int runs_ = 0;
  std::optional<ChildProcess> process_;
};

class KillTrial : public ::testing::TestWithParam<Trial> {
 protected:
  void SetUp() override {
    auto started = DevserverProcess::start({.test_hooks = true, .data_dir = std::nullopt});
    ASSERT_TRUE(started) << started.error().to_string();
    server_ = std::move(*started);
    SeededRandom random(GetParam().seed);
    auto alice = e2e::set_up_account(*server_, "Alice", random);
    ASSERT_TRUE(alice) << alice.error().to_string();
    alice_ = std::move(*alice);
    auto bob = e2e::set_up_account(*server_, "Bob", random);
    ASSERT_TRUE(bob) << bob.error().to_string();
    bob_ = std::move(*bob);
    auto direct = e2e::create_chat(*server_, *alice_, {bob_->device_id}, false);
    ASSERT_TRUE(direct) << direct.error().to_string();
    conversation_ = *direct;
  }

  // Every text exactly once on the receiver, decrypted to what was sent.
  void expect_each_text_once() {
    const int texts = GetParam().texts;
    auto stream = e2e::device_stream(*server_, bob_->device_id);
    ASSERT_TRUE(stream) << stream.error().to_string();
    std::multiset<Uuid> streamed;
    for (const wire::SyncV2Event& event : *stream) streamed.insert(event.client_event_id);
    std::multiset<Uuid> expected;
    Rows decrypted;
    for (int n = 1; n <= texts; ++n) {
      expected.insert(kill_text_id(n));
      decrypted.push_back({kill_text_id(n).to_string(), kill_text(n)});
    }
    EXPECT_EQ(streamed, expected) << "the server's stream of the receiver";
    EXPECT_EQ(query(bob_->store.path,
                    "SELECT count(*), count(DISTINCT client_event_id) FROM cached_events WHERE "
                    "conversation_id = '" +
                        conversation_.to_string() + "'"),
              (Rows{{std::to_string(texts), std::to_string(texts)}}));
    EXPECT_EQ(query(bob_->store.path,
                    "SELECT client_event_id, CAST(plaintext AS TEXT) FROM decrypted_messages "
                    "ORDER BY client_event_id"),
              decrypted);
    EXPECT_EQ(query(alice_->store.path, "SELECT state, count(*) FROM outbox GROUP BY state"),
              (Rows{{"sent", std::to_string(texts)}}));
  }

  std::unique_ptr<DevserverProcess> server_;
  std::optional<e2e::E2eAccount> alice_;
  std::optional<e2e::E2eAccount> bob_;
  Uuid conversation_;
};

// The events that the server accepted so far, by its log: each line is written once the event
// is stored, before the answer goes out.
int events_accepted(const DevserverProcess& server) {
  int count = 0;
  for (const std::string& line : lines_of(server.log())) {
    count += line.find("POST /v2/events -> 200") != std::string::npos ? 1 : 0;
  }
  return count;
}

bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds patience = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST_P(KillTrial, EveryTextArrivesExactlyOnce) {
  const Trial trial = GetParam();
  std::mt19937 chance(trial.seed);
  // The kill comes once this many texts were stored by the server, and a moment later: often
  // while the answer of the last one is still on its way, so that the sender sends it again.
  const int after = std::uniform_int_distribution<int>(1, trial.texts - 2)(chance);
  const auto moment = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 8)(chance));

  Peer sender(*alice_, conversation_, trial.texts, "send");
  Peer receiver(*bob_, conversation_, trial.texts, "receive");
  sender.start();
  if (trial.killed == Killed::receiver) receiver.start();
  ASSERT_TRUE(wait_until([&] { return events_accepted(*server_) >= after; }));
  std::this_thread::sleep_for(moment);
  switch (trial.killed) {
    case Killed::devserver:
      ASSERT_TRUE(server_->kill());
      std::this_thread::sleep_for(100ms);
      ASSERT_TRUE(server_->restart());
      break;
    case Killed::sender:
      sender.kill();
      sender.start();
      break;
    case Killed::receiver:
      ASSERT_TRUE(receiver.reached("stored ", 0));
      receiver.kill();
      break;
  }
  ASSERT_EQ(sender.finish(), 0);
  receiver.start();
  ASSERT_EQ(receiver.finish(), 0);
  expect_each_text_once();
}

#ifdef ZB_KILL_SOAK
// Many trials of each kind, with bursts long enough for the kill to land anywhere in them.
std::vector<Trial> trials() {
  std::vector<Trial> all;
  for (unsigned seed = 1; seed <= 12; ++seed) {
    for (Killed killed : {Killed::devserver, Killed::sender, Killed::receiver}) {
      all.push_back({killed, seed, 40});
    }
  }
  return all;
}
INSTANTIATE_TEST_SUITE_P(Soak, KillTrial, ::testing::ValuesIn(trials()));
#else
// One short trial of each kind.
INSTANTIATE_TEST_SUITE_P(Short, KillTrial,
                         ::testing::Values(Trial{Killed::devserver, 1, 8},
                                           Trial{Killed::sender, 2, 8},
                                           Trial{Killed::receiver, 3, 8}));
#endif

}  // namespace
}  // namespace zb::test
