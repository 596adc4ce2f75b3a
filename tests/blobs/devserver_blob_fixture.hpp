/*
 * Starts one server for the suite, signs in its devices and gives the tests short ways to upload,
 * download and plan a fault. Bytes go from a staged file through the sender's client to the
 * server, and come back through the receiver's client with the same conversation and event. The
 * server, sessions and conversation are shared by the tests of the suite, while the folder is new
 * for each test. Blobs stored by one test therefore stay on the server for the next.
 */
#pragma once

// The fixture of the tests on the real devserver: one server for the suite, a sending and a
// receiving device, the direct conversation between them and one event that every blob is bound
// to, and an outsider device of a third account that is in no conversation.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "blob_test_support.hpp"
#include "devserver/devserver_api.hpp"
#include "devserver/messaging_api.hpp"
#include "support/devserver_process.hpp"
#include "support/temp_dir.hpp"
#include "zb/base/random.hpp"
#include "zb/delivery/blob_download.hpp"
#include "zb/delivery/staged_upload.hpp"
#include "zb/net/api_client.hpp"

namespace zb::blobs::testing {

constexpr std::size_t kMiB = 1024 * 1024;

class DevserverBlobTest : public ::testing::Test {
 protected:
  // The order matters: the devices need the running server, and the conversation needs both
  // devices. A failed ASSERT returns at once and leaves the later pointers null.
  static void SetUpTestSuite() {
    // The hooks must be switched on here, because post_hook calls the server's /test-hooks paths.
    auto started = test::DevserverProcess::start({.test_hooks = true, .data_dir = std::nullopt});
    ASSERT_TRUE(started) << started.error().to_string();
    server_ = std::move(*started).release();
    SeededRandom random(17);
    auto sender = test::new_device(*server_, random);
    auto receiver = test::new_device(*server_, random);
    auto outsider = test::mint_session(*server_);
    // Checked together before the sessions are dereferenced below.
    ASSERT_TRUE(sender && receiver && outsider);
    auto conversation =
        test::create_conversation(*server_, *sender, "direct", {receiver->session.device_id});
    ASSERT_TRUE(conversation) << conversation.error().to_string();
    sender_ = new test::MintedSession(sender->session);
    receiver_ = new test::MintedSession(receiver->session);
    outsider_ = new test::MintedSession(*outsider);
    conversation_ = *conversation;
  }
  // Deleting a null pointer does nothing, so this also cleans up after a set-up that stopped
  // halfway. The server goes last, after the sessions made on it.
  static void TearDownTestSuite() {
    delete sender_;
    delete receiver_;
    delete outsider_;
    delete server_;
  }

  // Builds a fresh client for each call, with the given session's token and device id, so one test
  // can act as several devices.
  static net::ApiClient client_of(const test::MintedSession& session) {
    auto http = net::HttpClient::build(net::kApiClientSettings);
    EXPECT_TRUE(http);
    return net::ApiClient{"unused.sqlite3", server_->origin(), session.access_token, *http,
                          session.device_id, {}};
  }

  // Stages `bytes` and uploads them as the sender's attachment.
  wire::AttachmentContent upload_attachment(const Bytes& bytes, std::string preview = "") {
    // Each upload of a test overwrites this same file. That works because run returns only when
    // the upload before it has ended.
    const auto path = folder_.path() / "staged.bin";
    write_file(path, bytes);
    const delivery::StagedFile file{conversation_, event_, path, "report.pdf", "application/pdf",
                                    std::nullopt, {reinterpret_cast<const std::uint8_t*>(preview.data()), preview.size()}};
    auto content = run(delivery::upload_staged_attachment(client_of(*sender_), file));
    EXPECT_TRUE(content) << error_text(content);
    // A failed upload is recorded as a test failure and gives an empty content, so the caller
    // carries on with that.
    return content ? *content : wire::AttachmentContent{};
  }

  // Downloads as the receiver. The content is first written out in its wire form, so the download
  // starts from what a message would carry and not from the sender's object.
  Result<wire::AttachmentContent> download_to(const wire::AttachmentContent& content,
                                              const std::filesystem::path& destination) {
    return run(delivery::download_attachment_to_file(
        client_of(*receiver_), wire::write_attachment_content(content), conversation_, event_,
        destination));
  }

  // Plans a fault on the server. An ASSERT here leaves only this function: the calling test goes
  // on, with the failure recorded.
  static void post_hook(const std::string& path_and_query) {
    auto reply = test::post(*server_, path_and_query, "{}");
    ASSERT_TRUE(reply) << reply.error().to_string();
    ASSERT_EQ(reply->status, 200u) << reply->body;
  }

  // Static, because the test framework makes a new fixture object for each test while these have
  // to last for the whole suite.
  static inline test::DevserverProcess* server_ = nullptr;
  static inline test::MintedSession* sender_ = nullptr;
  static inline test::MintedSession* receiver_ = nullptr;
  static inline test::MintedSession* outsider_ = nullptr;
  static inline Uuid conversation_;
  test::TempDir folder_;
  // The same id is used to upload and to download, since a blob is bound to its event and would
  // not open under another one.
  const Uuid event_ = Uuid::parse("0d9e8f7a-6b5c-4d3e-8f1a-2b3c4d5e6f70").value();
};

}  // namespace zb::blobs::testing
