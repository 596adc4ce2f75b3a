// kill_peer: one client device of the kill tests, as a process of its own so that a test can end
// it with SIGKILL at any instant and start it again on the same store.
//
//   kill_peer send PROFILE      queues and delivers the texts 1..count of the profile, one by one,
//                               then retries until nothing is left to send
//   kill_peer receive PROFILE   runs receive, decrypt and acknowledge passes until the
//                               conversation's `count` texts are stored decrypted
//
// PROFILE holds one "name value" pair a line: store, origin, access_token, device_id, state_key
// (padded base64), conversation, count, clock_offset_ms. A restarted sender is given a later
// clock offset, as time passes for a client that was down: the leases and waits of the rows that
// the killed process left are over by then. Each step prints a line ("sent 3", "stored 12") and
// the process exits 0 once its work is done, 1 when it gave up, 2 on bad input.

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "backend/delivery/text_delivery.hpp"
#include "kill/kill_texts.hpp"
#include "zb/base/base64.hpp"
#include "zb/base/clock.hpp"
#include "zb/net/api_client.hpp"
#include "zb/net/runtime.hpp"
#include "zb/store/local_store.hpp"
#include "zb/store/plaintext_queue.hpp"
#include "zb/store/sqlite.hpp"
#include "zb/sync/event_decryption.hpp"
#include "zb/sync/event_ingestion.hpp"

namespace {

using namespace zb;

constexpr int kMostRounds = 200;

struct Profile {
  store::LocalStore store;
  std::string origin;
  std::string access_token;
  Uuid device_id;
  net::PickleKey state_key{};
  Uuid conversation;
  int count = 0;
  std::int64_t clock_offset_ms = 0;
};

Result<Profile> read_profile(const char* path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find(' ');
    if (space != std::string::npos) values[line.substr(0, space)] = line.substr(space + 1);
  }
  Profile profile;
  auto device = Uuid::parse(values["device_id"]);
  auto conversation = Uuid::parse(values["conversation"]);
  auto key = base64_decode(values["state_key"], Base64::std_padded);
  if (!device || !conversation || !key || key->size() != profile.state_key.size()) {
    return fail("the profile is incomplete");
  }
  profile.store = store::LocalStore{values["store"]};
  profile.origin = values["origin"];
  profile.access_token = values["access_token"];
  profile.device_id = *device;
  std::copy(key->begin(), key->end(), profile.state_key.begin());
  profile.conversation = *conversation;
  profile.count = std::stoi(values["count"]);
  profile.clock_offset_ms = std::stoll(values["clock_offset_ms"]);
  return profile;
}

std::int64_t count_of(const Profile& profile, const std::string& sql) {
  auto connection = store::open_store_connection(profile.store);
  if (!connection) return -1;
  auto statement = connection->prepare(sql);
  if (!statement) return -1;
  auto row = statement->step();
  if (!row || !*row) return -1;
  auto value = statement->integer(0);
  return value ? *value : -1;
}

bool queued_already(const Profile& profile, const Uuid& id) {
  const std::string quoted = "'" + id.to_string() + "'";
  return count_of(profile,
                  "SELECT (SELECT count(*) FROM pending_plaintext_messages WHERE "
                  "client_event_id = " +
                      quoted +
                      ") + (SELECT count(*) FROM outbox "
                      "WHERE client_event_id = " +
                      quoted + ")") != 0;
}

class IgnoredResults : public backend::TextDeliveryResults {
 public:
  void post(backend::TextChange, const Uuid&, backend::TextDeliveryResult) override {}
};

void deliver(const Profile& profile, const Uuid& id, std::int64_t now_ms) {
  IgnoredResults results;
  backend::run_text_delivery_worker(
      backend::TextChange::new_message,
      {{profile.store, profile.origin, profile.access_token, profile.device_id, profile.state_key},
       now_ms,
       id},
      results);
}

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int send(const Profile& profile) {
  const auto now = [&] { return SystemClock::instance().now_ms() + profile.clock_offset_ms; };
  for (int n = 1; n <= profile.count; ++n) {
    const Uuid id = test::kill_text_id(n);
    if (!queued_already(profile, id)) {
      const std::string text = test::kill_text(n);
      auto queued = store::enqueue_pending_plaintext(
          profile.store, id, profile.conversation, "text",
          std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), now());
      if (!queued) {
        say("queueing failed: " + queued.error().to_string());
        return 1;
      }
    }
    deliver(profile, id, now());
    say(fmt::format("sent {}", n));
  }
  // What is still queued (the server was away, or an earlier run was killed) goes out with later
  // passes; each pass is a minute later, past every lease and wait.
  for (int round = 1; round <= kMostRounds; ++round) {
    const std::int64_t left = count_of(profile,
                                       "SELECT (SELECT count(*) FROM pending_plaintext_messages) + "
                                       "(SELECT count(*) FROM outbox WHERE state <> 'sent')");
    if (left == 0) return 0;
    deliver(profile, test::kill_text_id(profile.count), now() + round * 60'000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  say("rows were left unsent");
  return 1;
}

int receive(const Profile& profile) {
  auto http = net::HttpClient::build({std::chrono::seconds(5), std::chrono::seconds(10)});
  if (!http) return 2;
  const net::QuickApiClient quick{profile.store.path, profile.origin, profile.access_token, *http};
  const net::ApiClient full{profile.store.path, profile.origin,   profile.access_token, *http,
                            profile.device_id,  profile.state_key};
  const std::string stored_query = fmt::format(
      "SELECT count(*) FROM decrypted_messages WHERE client_event_id IN (SELECT client_event_id "
      "FROM cached_events WHERE conversation_id = '{}')",
      profile.conversation.to_string());
  for (int round = 1; round <= kMostRounds; ++round) {
    net::WorkerRuntime runtime;
    auto received = runtime.run(sync::receive_events(quick));
    if (received) {
      (void)runtime.run(sync::decrypt_pending_events(full));
      if (!received->cursor.empty())
        (void)runtime.run(sync::acknowledge_cursor(quick, received->cursor));
    }
    const std::int64_t stored = count_of(profile, stored_query);
    say(fmt::format("stored {}", stored));
    if (stored == profile.count) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  say("the texts did not all arrive");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kill_peer send|receive PROFILE\n");
    return 2;
  }
  auto profile = read_profile(argv[2]);
  if (!profile) {
    std::fprintf(stderr, "kill_peer: %s\n", profile.error().to_string().c_str());
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "send") return send(*profile);
  if (mode == "receive") return receive(*profile);
  return 2;
}
