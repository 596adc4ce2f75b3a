// Cold start of the finished window to its first frame under a virtual display, and its
// resident memory 5 s after that frame, in the two situations a user meets: an empty,
// unactivated data folder, where the window opens at the onboarding screen, and an activated
// profile of 200 conversations holding 100,000 messages, where it opens at the newest page of
// the most recent conversation (each start checks which of the two it opened at). The profile
// is seeded once into a folder beside the benchmark and copied for each run. Each case is
// started five times; the first start and the median are printed next to the targets (110 ms
// to the first frame, 110 MB resident), with the machine's load before and after.
//
// Qt Quick's default renderer runs OpenGL, which a virtual display serves with Mesa's software
// rasteriser; its start-up and memory are the driver's, not the program's. The software
// renderer's rows show what the program itself costs without that driver.
//
// Measured on the shared 8-core machine, medians of five starts, before and after two fixes
// (the media viewer making its video surface only for the first video, which had started the
// media back end at every start; the message list building the rows at its top only to jump to
// the end and throw them away):
//
//   case              renderer  first frame before → after   resident before → after
//   onboarding        OpenGL    368 → 314 ms                  187 → 178 MB
//   onboarding        software  223 → 189 ms                   92 →  83 MB
//   200 chats, 100k   OpenGL    454 → 406 ms                  208 → 195 MB
//   200 chats, 100k   software  341 → 250 ms                  110 →  96 MB
//   (load average 12.6 for the first run, 11.7 for the second)
//
// The time target is missed in every case, memory is met with the software renderer only.
// Where the rest goes (perf, software renderer, the profile): about a tenth in the dynamic
// linking before main, the Qt Quick loading and creation of the whole window (every popup and
// layer is made with it) about a third, the first frame's polish and drawing about a fifth,
// the backend's restore under a tenth (13 preference reads, each on a connection of its own, and
// two Secret Service reads). The server check and the sync start each load the system's
// certificates on their worker threads beside it. Of the memory, about 60 MB are the mapped
// libraries; the profile adds about 13 MB over the onboarding case, mostly the heap of its rows.

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/account/credential_factory.hpp"
#include "backend/account/startup_restore.hpp"
#include "backend/session_keyring.hpp"
#include "bench_support.hpp"
#include "median.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "zb/net/credential_store.hpp"
#include "zb/store/conversations.hpp"
#include "zb/store/local_account.hpp"
#include "zb/store/local_store.hpp"
#include "zb/store/sqlite.hpp"
#include "zb/store/sync_ingest.hpp"

namespace {

using zb::bench::median;

using namespace zb;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kConversations = 200;
constexpr int kMessages = 100'000;
constexpr int kStarts = 5;
constexpr double kFirstFrameTargetMs = 110;
constexpr double kResidentTargetMb = 110;

const Uuid kUser = bench::numbered_id(0x11, 1);
const Uuid kDevice = bench::numbered_id(0x22, 1);

template <class Outcome>
void check(const Outcome& outcome, const char* step) {
  if (!outcome) {
    std::fprintf(stderr, "%s: %s\n", step, outcome.error().to_string().c_str());
    std::exit(1);
  }
}

Bytes text(const std::string& value) { return {value.begin(), value.end()}; }

std::int64_t monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// One second per message from 2026-01-01T00:00:00Z.
wire::DateTime time_of(std::int64_t s) {
  return {2026, 1, static_cast<int>(1 + s / 86400), static_cast<int>(s / 3600 % 24),
          static_cast<int>(s / 60 % 60), static_cast<int>(s % 60), 0, 0};
}

// The account and the conversations with their messages, written through the store as the sync
// loop writes them: the events as one sync page, their texts in one transaction.
void seed_store() {
  const auto store = backend::open_device_store();
  if (!store) std::exit(1);
  check(store::save_local_account(*store, {kUser, kDevice, "Алиса"}), "account");
  for (int n = 0; n < kConversations; ++n) {
    const wire::Conversation conversation{bench::numbered_id(0xc0, n),
                                          wire::ConversationKind::direct,
                                          {kDevice, bench::numbered_id(0xd0, n)},
                                          time_of(n)};
    check(store::upsert_conversation(*store, conversation, fmt::format("Чат {}", n),
                                     bench::numbered_id(0xa0, n)),
          "conversation");
  }
  std::vector<store::CachedEvent> page;
  for (std::int64_t sequence = 1; sequence <= kMessages; ++sequence) {
    const int conversation = static_cast<int>(sequence % kConversations);
    page.push_back({static_cast<std::uint64_t>(sequence), bench::numbered_id(0xc0, conversation),
                    bench::numbered_id(0xd0, conversation),
                    bench::numbered_id(0xe0, static_cast<int>(sequence)), "message.olm.v1",
                    Bytes(160, 0x5a), time_of(kConversations + sequence)});
  }
  check(store::apply_sync_page(*store, page, "cursor"), "sync page");
  auto connection = store::open_store_connection(*store);
  check(connection, "connection");
  check(store::sqlite::in_transaction(
            *connection, store::sqlite::TransactionKind::immediate,
            [&]() -> Status {
              for (const store::CachedEvent& event : page) {
                const Bytes body = text(
                    fmt::format("сообщение номер {} в разговоре", event.server_sequence));
                if (auto stored = store::store_decrypted_message(*connection,
                                                                 event.client_event_id, "text",
                                                                 body);
                    !stored) {
                  return stored;
                }
              }
              return {};
            }),
        "texts");
}

// The seeded data folder, made once and kept beside the benchmark; the starts run on a copy
// of it, so what a start writes never reaches the next run of the benchmark. The marker's number
// goes up whenever the seeding changes.
fs::path seeded_template() {
  const fs::path folder = ZB_STARTUP_PROFILE_FOLDER;
  const fs::path marker = folder / "seeded-1";
  if (!fs::exists(marker)) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    const auto began = std::chrono::steady_clock::now();
    {
      const test::ScopedEnv local_app_data("LOCALAPPDATA", folder.string());
      seed_store();
    }
    std::ofstream(marker) << "200 conversations, 100000 messages\n";
    std::printf("seeded %s in %.1f s\n", folder.c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  }
  return folder;
}

// The seeded profile in `folder`, with its session in this run's Secret Service.
void lay_out_profile(const fs::path& folder) {
  fs::copy(seeded_template() / "Zembrik", folder / "Zembrik", fs::copy_options::recursive);
  const test::ScopedEnv local_app_data("LOCALAPPDATA", folder.string());
  wire::StoredSession session;
  session.version = 1;
  session.access_token = "bench-token";
  check(net::save_stored_session(*backend::make_credential_store(), session), "session");
}

std::uint64_t resident_bytes(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

struct Start {
  double first_frame_ms = 0;
  double resident_mb = 0;
};

// What a profile must open at: the onboarding screen shows exactly while the device is not
// activated, and an activated profile shows the newest page of its most recent conversation.
struct Profile {
  const char* name;
  fs::path folder;
  std::string opened;  // the driver's "opened: " line
};

enum class Renderer { default_one, software };

// One start of the program on `profile`; none when no frame came or the window opened at
// something else.
std::optional<Start> start_once(const Profile& profile, const std::string& display,
                                Renderer renderer) {
  std::map<std::string, std::string> environment = {
      {"LOCALAPPDATA", profile.folder.string()}, {"DISPLAY", display},
      {"QT_QPA_PLATFORM", "xcb"},                {"ZB_SMOKE_TEST", "1"},
      {"ZB_SERVER_ORIGIN", "https://127.0.0.1:1"}};
  if (renderer == Renderer::software) environment["QT_QUICK_BACKEND"] = "software";
  const std::int64_t spawned_ns = monotonic_ns();
  test::ChildProcess program({ZB_PROGRAM_DRIVER_PATH, "report-first-frame"}, environment,
                             profile.folder / "program.txt");
  std::optional<std::int64_t> frame_ns;
  std::string opened;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!frame_ns && program.running() && std::chrono::steady_clock::now() < deadline) {
    for (const std::string& line : test::lines_of(program.output())) {
      if (line.starts_with("opened: ")) opened = line.substr(8);
      if (line.starts_with("first-frame: ")) frame_ns = std::stoll(line.substr(13));
    }
    if (!frame_ns) std::this_thread::sleep_for(1ms);
  }
  if (!frame_ns || opened != profile.opened) {
    std::fprintf(stderr, "%s: expected a first frame at \"%s\":\n%s\n", profile.name,
                 profile.opened.c_str(), program.output().c_str());
    return std::nullopt;
  }
  std::this_thread::sleep_for(5s - std::chrono::nanoseconds(monotonic_ns() - *frame_ns));
  Start start{static_cast<double>(*frame_ns - spawned_ns) / 1e6,
              static_cast<double>(resident_bytes(program.pid())) / (1024.0 * 1024.0)};
  program.terminate();
  program.wait_for(10s);
  return start;
}

bool measure(const Profile& profile, const std::string& display) {
  for (const auto& [renderer, renderer_name] :
       {std::pair{Renderer::default_one, "OpenGL"}, std::pair{Renderer::software, "software"}}) {
    std::vector<double> frames;
    std::vector<double> residents;
    for (int n = 0; n < kStarts; ++n) {
      const auto start = start_once(profile, display, renderer);
      if (!start) return false;
      frames.push_back(start->first_frame_ms);
      residents.push_back(start->resident_mb);
    }
    std::printf("%-24s %-8s first frame %6.1f ms (first start %6.1f, target %.0f)   "
                "resident %6.1f MB (first start %6.1f, target %.0f)\n",
                profile.name, renderer_name, median(frames), frames.front(),
                kFirstFrameTargetMs, median(residents), residents.front(), kResidentTargetMb);
    std::fflush(stdout);
  }
  return true;
}

void print_load() {
  std::fflush(stdout);
  if (std::system("uptime") != 0) std::printf("uptime did not run\n");
}

}  // namespace

int main() {
  auto keyring = test::SessionKeyring::start(test::SessionKeyring::Services::secret_service);
  check(keyring, "session keyring");
  test::TempDir display_folder;
  const test::VirtualDisplay display(display_folder.path());
  if (display.name().empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  test::TempDir empty;
  test::TempDir seeded;
  lay_out_profile(seeded.path());
  print_load();
  const bool measured =
      measure({"onboarding (empty)", empty.path(), "activated=0 messages=0"}, display.name()) &&
      measure({"200 chats, 100,000 msgs", seeded.path(), "activated=1 messages=50"},
              display.name());
  print_load();
  return measured ? 0 : 1;
}
