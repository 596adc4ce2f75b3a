// The start-up restore on the interface thread and the cost of saving a draft there.
//
// A profile of 200 conversations, a selected one with a full first page of 50 messages and
// all 13 preferences stored: constructing the backend state (database open, account, session
// and key, conversation list, page, device list, preferences, draft writer) should stay under
// 30 ms; save_conversation_draft, a map insertion and a wake-up, under 20 us.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "backend/account/startup_restore.hpp"
#include "backend/conversations/conversation_drafts.hpp"
#include "backend/conversations/draft_writer.hpp"
#include "support/memory_credential_store.hpp"
#include "support/temp_dir.hpp"
#include "zb/net/credential_store.hpp"
#include "zb/store/client_metadata.hpp"
#include "zb/store/conversations.hpp"
#include "zb/store/local_account.hpp"
#include "zb/store/local_messages.hpp"

namespace {

using namespace zb;

// The results are dereferenced unchecked, here and in `numbered`, so these texts must be valid
// UUIDs.
const Uuid kUser = *Uuid::parse("11111111-1111-4111-8111-111111111111");
const Uuid kDevice = *Uuid::parse("22222222-2222-4222-8222-222222222222");

// The number is padded to the twelve digits of the last group, so 199 ends in 000000000199; the
// array holds 36 characters and the terminator.
Uuid numbered(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return *Uuid::parse(text);
}

// Fills a device store in a temporary folder for a benchmark to open again. The member order
// matters: the folder exists before the variable is pointed at it, and both are ready before the
// constructor body opens the store.
struct Profile {
  test::TempDir folder;
  std::unique_ptr<test::ScopedEnv> local_app_data =
      std::make_unique<test::ScopedEnv>("LOCALAPPDATA", folder.path().string());
  test::MemoryCredentialStore credentials;

  Profile() {
    const auto store = backend::open_device_store();
    if (!store) std::abort();
    (void)store::save_local_account(*store, {kUser, kDevice, "Алиса"});
    wire::StoredSession session;
    session.access_token = "token";
    (void)net::save_stored_session(credentials, session);
    // The time grows by one second per conversation: 0 is at 10:00:00 and 199 at 10:03:19, which
    // makes 199 the latest. Peers are numbered from 1000, clear of the conversations' own numbers.
    for (int n = 0; n < 200; ++n) {
      const wire::Conversation conversation{numbered(n), wire::ConversationKind::direct,
                                            {kDevice, numbered(1000 + n)},
                                            {2026, 12, 15, 10, n / 60, n % 60, 0, 0}};
      (void)store::upsert_conversation(*store, conversation, "Чат " + std::to_string(n),
                                       numbered(1000 + n));
    }
    const std::string text = "сообщение средней длины для страницы";
    // Only conversation 199 gets messages, so the 50 rows expected by BM_StartupRestore appear
    // only if that one is restored as selected.
    for (int n = 0; n < 50; ++n) {
      (void)store::append_local_message(*store, numbered(199), kDevice, "text",
                                        {reinterpret_cast<const std::uint8_t*>(text.data()),
                                         text.size()});
    }
    for (const char* key : {"profile_username", "profile_bio", "profile_status_emoji",
                            "profile_accent", "ui_voice_volume", "notifications_enabled",
                            "notification_previews", "screenshots_allowed",
                            "auto_download_media", "ui_language", "ui_theme", "ui_motion_mode"}) {
      (void)store::set_client_metadata(*store, key, "1");
    }
  }
};

// The profile is filled before the loop and stays out of the timing. Each pass covers opening the
// store, restoring and starting the writer, and also tearing them down, since both locals end with
// the loop body; the writer, declared last, goes first.
void BM_StartupRestore(benchmark::State& state) {
  Profile profile;
  // A fixed seed keeps the random draws repeatable from run to run.
  SeededRandom random(1);
  for (auto _ : state) {
    auto restored =
        backend::restore_at_startup(backend::open_device_store(), profile.credentials, random);
    auto writer = backend::spawn_draft_writer(*restored.store);
    benchmark::DoNotOptimize(restored.message_rows.size());
    // A profile restored in part would take less work and show too good a time, so it is reported
    // as an error instead.
    if (restored.conversations.size() != 200 || restored.message_rows.size() != 50) {
      state.SkipWithError("the profile was not restored whole");
    }
  }
}
BENCHMARK(BM_StartupRestore)->Unit(benchmark::kMillisecond);

// Store, writer, identifier and draft text are all made before the loop, so that a pass times the
// save call alone. The same draft is saved for the same conversation each time, as when a user
// keeps typing in one chat.
void BM_SaveConversationDraft(benchmark::State& state) {
  Profile profile;
  const auto store = backend::open_device_store();
  // Declared after the store and so destroyed before it.
  auto writer = backend::spawn_draft_writer(*store);
  const std::string id = numbered(7).to_string();
  const std::string draft =
      R"({"text":"черновик, который пользователь сейчас набирает","reply_to":"","cursor":12})";
  for (auto _ : state) {
    benchmark::DoNotOptimize(backend::save_conversation_draft(writer.get(), id, draft));
  }
}
BENCHMARK(BM_SaveConversationDraft)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
