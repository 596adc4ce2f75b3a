#pragma once

// A backend over a real database in a temporary data folder, seeded with conversations and
// messages through the store's own ingest, on a wall clock that moves only when told to.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <QtCore/QString>
#include <QtCore/QUrl>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "bridge/bridge_test_support.hpp"
#include "bridge/chat_backend.hpp"
#include "bridge/chat_backend_state.hpp"
#include "support/temp_dir.hpp"
#include "zb/store/conversations.hpp"
#include "zb/store/local_account.hpp"
#include "zb/store/local_messages.hpp"
#include "zb/store/sync_ingest.hpp"
#include "zb/store/upload_queue.hpp"
#include "zb/wire/datetime.hpp"

namespace zb::bridge {

using test::q;

inline Uuid id(std::string_view text) { return *Uuid::parse(text); }

// The file URL of `path`.
inline std::string url_of(const std::filesystem::path& path) {
  return QUrl::fromLocalFile(QString::fromStdString(path.string())).toString().toStdString();
}

inline const Uuid kUser = id("11111111-1111-4111-8111-111111111111");
inline const Uuid kDevice = id("22222222-2222-4222-8222-222222222222");
inline const Uuid kPeer = id("33333333-3333-4333-8333-333333333333");
inline const Uuid kOtherPeer = id("44444444-4444-4444-8444-444444444444");
inline const Uuid kChat = id("0f8f7c3e-2b1a-4c5d-9e6f-1122334455aa");
inline const Uuid kOtherChat = id("0f8f7c3e-2b1a-4c5d-9e6f-1122334455bb");
inline constexpr std::int64_t kNow = 1'797'328'800'000;  // 2026-12-15T10:00:00Z

// The test zone's offsets from UTC in minutes: CET, and CEST in summer.
inline constexpr int kWinter = 60;
inline constexpr int kSummer = 120;

// The instant that shows as this local time in the test's zone (`offset` is its UTC offset).
inline std::int64_t local_ms(int year, int month, int day, int hour, int minute, int second = 0,
                             int millis = 0, int offset = kWinter) {
  return wire::DateTime{
      year,  month, day, hour, minute, second, static_cast<std::uint32_t>(millis) * 1'000'000u,
      offset}
      .unix_ms();
}

inline Uuid event_id(std::uint64_t n) {
  return id(fmt::format("e0000000-0000-4000-8000-{:012d}", n));
}

class ConversationFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    environment_ = test::test_environment(std::make_shared<test::MemoryCredentialStore>());
    environment_.wall_clock = &clock_;
    install_backend_environment(environment_);
    store_ = *store::open_local_store(folder_.path() / "Zembrik" / "client.sqlite3");
    ASSERT_TRUE(store::save_local_account(store_, {kUser, kDevice, "Алиса"}));
  }

  void add_chat(const Uuid& chat, std::string_view title, const Uuid& peer, int day) {
    wire::Conversation conversation{
        chat, wire::ConversationKind::direct, {kDevice, peer}, {2026, 12, day, 9, 0, 0, 0, 0}};
    ASSERT_TRUE(store::upsert_conversation(store_, conversation, title, peer));
  }

  // Caches and decrypts the numbered event `n` of `chat` as `kind` with `plaintext`.
  void receive(std::uint64_t n, const Uuid& chat, std::string_view kind, std::string_view plaintext,
               const Uuid& sender = kPeer) {
    receive_many(
        n, n, chat, kind, [&](std::uint64_t) { return std::string(plaintext); }, sender);
  }

  template <class Text>
  void receive_many(std::uint64_t first, std::uint64_t last, const Uuid& chat,
                    std::string_view kind, Text&& text, const Uuid& sender = kPeer) {
    std::vector<store::CachedEvent> page;
    for (std::uint64_t n = first; n <= last; ++n) {
      page.push_back(
          {n,
           chat,
           sender,
           event_id(n),
           "message.olm.v1",
           {0x01},
           {2026, 12, 15, 10, static_cast<int>(n / 60 % 60), static_cast<int>(n % 60), 0, 0}});
    }
    ASSERT_TRUE(store::apply_sync_page(store_, page, "cursor"));
    auto connection = store::open_store_connection(store_);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(
        store::sqlite::in_transaction(*connection, store::sqlite::TransactionKind::immediate, [&] {
          for (std::uint64_t n = first; n <= last; ++n) {
            const std::string plaintext = text(n);
            const std::vector<std::uint8_t> bytes(plaintext.begin(), plaintext.end());
            if (auto stored = store::store_decrypted_message(*connection, event_id(n), kind, bytes);
                !stored) {
              return stored;
            }
          }
          return Status{};
        }));
  }

  std::filesystem::path data_folder() const { return folder_.path() / "Zembrik"; }

  // The uploads waiting in the queue, claimed far in the future so that none is held back.
  std::vector<store::PendingUploadItem> queued() {
    auto items = store::claim_pending_uploads(store_, kNow + 100'000'000'000, 32);
    EXPECT_TRUE(items) << items.error().to_string();
    return items ? *items : std::vector<store::PendingUploadItem>{};
  }

  // The files staged in `folder` of the data folder.
  std::vector<std::filesystem::path> staged_files(std::string_view folder = "outbox-media") const {
    std::vector<std::filesystem::path> files;
    std::error_code ignored;
    for (const auto& entry :
         std::filesystem::directory_iterator(data_folder() / folder, ignored)) {
      files.push_back(entry.path());
    }
    return files;
  }

  std::unique_ptr<ChatBackend> start() {
    auto backend = std::make_unique<ChatBackend>();
    backend->reload_selected_conversation();
    return backend;
  }

  test::TempDir folder_;
  test::ScopedEnv local_app_data_{"LOCALAPPDATA", folder_.path().string()};
  ManualClock clock_{kNow};
  BackendEnvironment environment_;
  store::LocalStore store_;
};

}  // namespace zb::bridge
