// Blobs end to end on the real devserver: one account seals and uploads, another downloads and
// opens; the server's fault hooks spoil single responses or stored blobs.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "devserver_blob_fixture.hpp"
#include "zb/crypto/sealing/voice_note.hpp"

namespace zb::blobs::testing {
namespace {

// Covers both ways of storing a file: the single byte goes as one blob, which leaves the chunk
// list empty, and 30 MiB goes as four chunks. Each is then fetched twice, once into memory and
// once into a file.
TEST_F(DevserverBlobTest, FilesTravelByteIdentical) {
  struct Case {
    std::string name;
    std::size_t size;
    std::size_t chunks;
  };
  const std::vector<Case> cases = {
      {"one byte", 1, 0},
      {"30 MiB in four chunks", 30 * kMiB, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The size also serves as the seed, so the cases have different bytes.
    const Bytes original = seeded_bytes(c.size, c.size);
    const auto content = upload_attachment(original);
    EXPECT_EQ(content.chunks.size(), c.chunks);
    EXPECT_EQ(content.plaintext_size, c.size);

    auto in_memory = run(delivery::download_attachment(
        client_of(*receiver_), wire::write_attachment_content(content), conversation_, event_));
    ASSERT_TRUE(in_memory) << error_text(in_memory);
    EXPECT_TRUE(in_memory->plaintext == original);
    EXPECT_EQ(in_memory->content.file_name, "report.pdf");

    // Both cases save to this same path, so the 30 MiB download also has to replace the one-byte
    // file left by the first case.
    const auto destination = folder_.path() / "saved.pdf";
    auto saved = download_to(content, destination);
    ASSERT_TRUE(saved) << error_text(saved);
    EXPECT_TRUE(read_file(destination) == original);
  }
}

TEST_F(DevserverBlobTest, VoiceNoteTravelsByteIdentical) {
  // 24,000 samples at 16 kHz last 1.5 seconds, which matches the 1500 ms staged below.
  const Bytes wav = wav_file(24'000);
  const auto path = folder_.path() / "voice.wav";
  write_file(path, wav);
  const delivery::StagedFile file{conversation_, event_, path, "voice.wav", "audio/wav", 1500, {}};
  auto content = run(delivery::upload_staged_voice_note(client_of(*sender_), file));
  ASSERT_TRUE(content) << error_text(content);
  EXPECT_EQ(content->duration_ms, 1500u);
  // The content names the voice note's own type, whatever type the staged file was given.
  EXPECT_EQ(content->mime, crypto::kVoiceNoteMime);

  auto played = run(delivery::download_voice_note(
      client_of(*receiver_), wire::write_voice_note_content(*content), conversation_, event_));
  ASSERT_TRUE(played) << error_text(played);
  // The note comes back as the whole WAV file, with its header.
  EXPECT_TRUE(*played == wav);
}

// The thumbnail is given as preview JSON when the file is staged and read from the downloaded
// content, with no blob of its own to fetch.
TEST_F(DevserverBlobTest, ThumbnailTravelsInsideTheRecord) {
  const Bytes thumbnail = seeded_bytes(700, 3);
  // Doubled braces are literal ones in the format string. The data is unpadded: 700 bytes leave
  // one over after 233 groups of three, so the text has 934 characters where the padded form would
  // have 936.
  const std::string preview =
      fmt::format(R"({{"thumbnail_mime":"image/png","thumbnail_data":"{}"}})",
                  base64_encode(thumbnail, Base64::std_unpadded));
  const auto content = upload_attachment(seeded_bytes(5000, 4), preview);
  auto downloaded = run(delivery::download_attachment(
      client_of(*receiver_), wire::write_attachment_content(content), conversation_, event_));
  ASSERT_TRUE(downloaded) << error_text(downloaded);
  ASSERT_TRUE(downloaded->content.thumbnail.has_value());
  EXPECT_EQ(downloaded->content.thumbnail->mime, "image/png");
  // Accepts base64 with or without padding, so the check does not depend on which form the content
  // carries.
  auto data = base64_decode_padding_optional(downloaded->content.thumbnail->data);
  ASSERT_TRUE(data);
  EXPECT_TRUE(*data == thumbnail);
}

// Each fault spoils one response for the second chunk of a chunked file, or for the blob of a
// single-blob file. The download fails with the step's error and leaves nothing in the cache;
// the next download, unspoilt, succeeds.
TEST_F(DevserverBlobTest, FaultsFailCleanlyAndARetrySucceeds) {
  // The large file is uploaded in chunks and the small one as a single blob, so the cases can
  // spoil either kind.
  const Bytes large = seeded_bytes(26 * kMiB, 11);
  const Bytes small = seeded_bytes(300, 12);
  const auto chunked = upload_attachment(large);
  const auto single = upload_attachment(small);
  ASSERT_EQ(chunked.chunks.size(), 4u);
  // The indexes count from zero and the case names from one: "chunk 2" is chunks[1].
  const std::string chunk_0 = chunked.chunks[0].blob_id.to_string();
  const std::string chunk_1 = chunked.chunks[1].blob_id.to_string();
  const std::string whole = single.blob_id.to_string();

  struct Case {
    std::string name;
    bool chunked;
    std::string hook;  // the hook that spoils the next response
    // The start of the error's outermost message, or the HTTP client's kind of failure.
    std::variant<std::string, net::HttpFailure> expected;
  };
  // Spoils a response by its path, so the requests for the other chunks are answered as usual.
  // Each case adds the status or the fault it wants.
  const std::string next_chunk_1 = "/test-hooks/next-response?path=/v1/blobs/" + chunk_1;
  // A byte too many fails in two ways. On chunk 2, a full one, it goes past the client's body
  // limit and the HTTP client stops it. On the last chunk, which is shorter, it still fits under
  // the limit, so the check against the chunk's metadata finds it.
  const std::vector<Case> cases = {
      {"404 on chunk 2", true, next_chunk_1 + "&status=404",
       fmt::format("HTTP status 404 from GET {}/v1/blobs/{}", server_->origin(), chunk_1)},
      {"chunk 2 truncated", true, "/test-hooks/blobs/" + chunk_1 + "/spoil?mode=truncate",
       "attachment chunk metadata binding mismatch"},
      {"chunk 2 one byte longer than a chunk", true,
       "/test-hooks/blobs/" + chunk_1 + "/spoil?mode=extend", net::HttpFailure::body_too_large},
      {"last chunk one byte too long", true,
       "/test-hooks/blobs/" + chunked.chunks[3].blob_id.to_string() + "/spoil?mode=extend",
       "attachment chunk metadata binding mismatch"},
      {"blob one byte too long", false, "/test-hooks/blobs/" + whole + "/spoil?mode=extend",
       "attachment metadata binding mismatch"},
      {"chunk 2 longer than any chunk", true,
       next_chunk_1 + "&fault=oversized_body&size=" + std::to_string(delivery::kChunkBlobBodyLimit + 1),
       net::HttpFailure::body_too_large},
      {"chunk 2 holding chunk 1's bytes", true,
       "/test-hooks/blobs/" + chunk_1 + "/spoil?mode=replace&source=" + chunk_0,
       "attachment chunk metadata binding mismatch"},
      {"blob holding another blob's bytes", false,
       "/test-hooks/blobs/" + whole + "/spoil?mode=replace&source=" + chunk_0,
       "attachment metadata binding mismatch"},
      {"download interrupted mid-body", true, next_chunk_1 + "&fault=truncated_body",
       net::HttpFailure::truncated_body},
  };
  // A folder of its own, because folder_ also holds staged.bin and could never be found empty.
  const auto cache = folder_.path() / "media-cache";
  std::filesystem::create_directories(cache);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& content = c.chunked ? chunked : single;
    const auto destination = cache / "event.bin";
    // The fault has to be planned just before the download, as it is spent on the next matching
    // response.
    post_hook(c.hook);
    auto spoilt = download_to(content, destination);
    ASSERT_FALSE(spoilt);
    // A text is compared by its start only, so the message may go on after it. The other kind of
    // case compares the kind of HTTP failure.
    if (const auto* text = std::get_if<std::string>(&c.expected)) {
      EXPECT_TRUE(spoilt.error().outermost_phrase().starts_with(*text))
          << spoilt.error().to_string();
    } else {
      const auto failure = net::http_failure(spoilt.error());
      ASSERT_TRUE(failure) << spoilt.error().to_string();
      EXPECT_EQ(failure->kind, std::get<net::HttpFailure>(c.expected));
    }
    // A failed download may leave neither the destination nor a partly written file.
    EXPECT_TRUE(std::filesystem::is_empty(cache));

    // The same download with no fault planned. It shows that the fault was spent on one response
    // and that the failed attempt does not stand in the way of the next.
    auto retried = download_to(content, destination);
    ASSERT_TRUE(retried) << error_text(retried);
    EXPECT_TRUE(read_file(destination) == (c.chunked ? large : small));
    // The next case expects an empty cache after its own failure, so the good file has to go.
    std::filesystem::remove(destination);
  }
}

// Writes of this process past `bytes` into any file fail (EFBIG) while this lives.
class FileSizeLimit {
 public:
  // The limit holds for the whole process, so other files written meanwhile are limited too. Only
  // the soft limit is lowered, which lets the destructor raise it again without special rights.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    // By default this signal ends the process. It has to be ignored before the limit drops, so
    // that a write past the limit returns an error instead.
    previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = before_;
    limited.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  }
  // Lifts the limit before the old handler returns; the other way round, a write in between could
  // raise the signal and end the process.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    std::signal(SIGXFSZ, previous_handler_);
  }
  // A copy would put the limit and the handler back a second time, perhaps while another limit is
  // still in force.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  // The limits as they were before, the hard one included, since the lowered set is built from
  // this copy.
  rlimit before_{};
  void (*previous_handler_)(int) = nullptr;
};

// A chunk that cannot be written ends the download with the file's own error, also when the
// chunk after it fails to come (each chunk is written while the next one is fetched), and
// leaves nothing in the folder.
TEST_F(DevserverBlobTest, AChunkThatCannotBeWrittenEndsTheDownloadWithItsOwnError) {
  // 26 MiB makes four chunks, so there is still a chunk to fetch while the second one is being
  // written.
  const Bytes large = seeded_bytes(26 * kMiB, 13);
  const auto chunked = upload_attachment(large);
  ASSERT_EQ(chunked.chunks.size(), 4u);
  const std::string chunk_2 = "/v1/blobs/" + chunked.chunks[2].blob_id.to_string();
  const auto cache = folder_.path() / "media-cache";
  std::filesystem::create_directories(cache);
  // The second round plans a 404 for the third chunk, so the failed write and the failed fetch can
  // meet. The error must be the file's in both rounds.
  for (const bool next_fails : {false, true}) {
    SCOPED_TRACE(next_fails ? "the next chunk fails too" : "the next chunk comes");
    if (next_fails) post_hook("/test-hooks/next-response?path=" + chunk_2 + "&status=404");
    {
      // The limit ends with this block, before the final download has to write all 26 MiB.
      const FileSizeLimit limit(12 * kMiB);  // the second chunk's write breaks off
      auto failed = download_to(chunked, cache / "event.bin");
      ASSERT_FALSE(failed);
      // Asks only whether the error came from the local file, so the system's wording does not
      // matter.
      EXPECT_TRUE(delivery::is_local_file_error(failed.error())) << failed.error().to_string();
    }
    EXPECT_TRUE(std::filesystem::is_empty(cache));
    // A planned failure that the download did not fetch goes to this request instead; its
    // answer does not matter.
    if (next_fails) (void)test::get(*server_, chunk_2, receiver_->access_token);
  }
  // With no limit and no fault left, the same content downloads in full to the same path, so the
  // two failures have done no lasting harm.
  auto retried = download_to(chunked, cache / "event.bin");
  ASSERT_TRUE(retried) << error_text(retried);
  EXPECT_TRUE(read_file(cache / "event.bin") == large);
}

// The endpoints themselves: a blob is stored only when the caller is known and the body holds
// padded base64 of at most 25,165,840 bytes; the acknowledged size is the decoded length.
TEST_F(DevserverBlobTest, TheBlobEndpointsStoreOnlyWhatTheyCanServe) {
  // Takes the base64 as it is, so a case can also send text that the server must refuse.
  const auto upload_body = [this](const std::string& base64) {
    return fmt::format(R"({{"conversation_id":"{}","ciphertext":"{}"}})", conversation_.to_string(),
                       base64);
  };
  // The limit counts decoded bytes, not base64 characters: this body is exactly at it, and the
  // next one is a single byte over.
  const std::string largest = base64_encode(Bytes(delivery::kWholeBlobBodyLimit, 7), Base64::std_padded);
  const std::string too_large =
      base64_encode(Bytes(delivery::kWholeBlobBodyLimit + 1, 7), Base64::std_padded);
  struct Case {
    std::string name;
    test::ApiCall call;
    unsigned status;
    std::string body_start;
  };
  const std::string token = sender_->access_token;
  // An empty body_start matches whatever the reply holds, so those cases check the status alone.
  // The event's id has the form of a blob id but names no blob, which gives 404, while "x" is no
  // id at all and gives 400.
  const std::vector<Case> cases = {
      {"the largest blob", {net::HttpMethod::post, "/v1/blobs", upload_body(largest), token, {}},
       201, R"({"blob_id":")"},
      {"one byte more", {net::HttpMethod::post, "/v1/blobs", upload_body(too_large), token, {}},
       413, ""},
      {"no caller", {net::HttpMethod::post, "/v1/blobs", upload_body("AAEC"), std::nullopt, {}},
       401, ""},
      {"unpadded base64", {net::HttpMethod::post, "/v1/blobs", upload_body("AAE"), token, {}},
       400, ""},
      {"not an upload", {net::HttpMethod::post, "/v1/blobs", "{}", token, {}}, 400, ""},
      {"an unknown blob",
       {net::HttpMethod::get, "/v1/blobs/" + event_.to_string(), std::nullopt, token, {}}, 404, ""},
      {"not a blob id", {net::HttpMethod::get, "/v1/blobs/x", std::nullopt, token, {}}, 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = test::call(*server_, c.call);
    ASSERT_TRUE(reply) << reply.error().to_string();
    // Only the start of the reply is printed on failure, which keeps a long body out of the test
    // log.
    EXPECT_EQ(reply->status, c.status) << reply->body.substr(0, 200);
    EXPECT_TRUE(reply->body.starts_with(c.body_start)) << reply->body.substr(0, 200);
  }

  // These four characters decode to the two bytes FB FF. They use '+', '/' and the padding, so the
  // standard alphabet is needed to read them.
  auto stored = test::post(*server_, "/v1/blobs", upload_body("+/8="), token);
  ASSERT_TRUE(stored && stored->status == 201u);
  auto acknowledged = wire::read<wire::UploadBlobResponse>(stored->body);
  ASSERT_TRUE(acknowledged);
  // The size is that of the decoded bytes, 2, and not the 4 characters sent.
  EXPECT_EQ(acknowledged->ciphertext_size, 2u);
  auto served = test::get(*server_, "/v1/blobs/" + acknowledged->blob_id.to_string(), token);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200u);
  // A fetch returns the raw bytes, with neither base64 nor JSON around them.
  EXPECT_EQ(served->body, "\xfb\xff");
}

// Blobs belong to their conversation: only its member devices store blobs in it or fetch them.
// A blob outside the caller's conversations answers as unknown, so its id cannot be probed.
TEST_F(DevserverBlobTest, OnlyMembersOfTheConversationStoreAndFetchItsBlobs) {
  // Takes the conversation as an argument, so a case can name one that the server does not know.
  // The ciphertext AAEC decodes to the bytes 0, 1 and 2.
  const auto upload_body = [](const Uuid& conversation) {
    return fmt::format(R"({{"conversation_id":"{}","ciphertext":"AAEC"}})", conversation.to_string());
  };
  // The sender stores one blob first, and the fetching cases below all ask for it.
  auto stored = test::post(*server_, "/v1/blobs", upload_body(conversation_), sender_->access_token);
  ASSERT_TRUE(stored && stored->status == 201u);
  auto acknowledged = wire::read<wire::UploadBlobResponse>(stored->body);
  ASSERT_TRUE(acknowledged);
  const std::string blob_path = "/v1/blobs/" + acknowledged->blob_id.to_string();

  struct Case {
    std::string name;
    test::ApiCall call;
    unsigned status;
  };
  const Uuid unknown_conversation = Uuid::parse("5a0c3e1f-9b2d-4e8a-a7c6-1d2e3f405162").value();
  // Uploading and fetching refuse an outsider differently. An upload to a conversation the caller
  // is not in gives 403, while a fetch gives 404, the same answer as for a blob that does not
  // exist.
  const std::vector<Case> cases = {
      {"a member uploads",
       {net::HttpMethod::post, "/v1/blobs", upload_body(conversation_), receiver_->access_token, {}},
       201},
      {"an outsider uploads",
       {net::HttpMethod::post, "/v1/blobs", upload_body(conversation_), outsider_->access_token, {}},
       403},
      {"an upload to an unknown conversation",
       {net::HttpMethod::post, "/v1/blobs", upload_body(unknown_conversation),
        sender_->access_token, {}},
       404},
      {"the uploader fetches", {net::HttpMethod::get, blob_path, std::nullopt, sender_->access_token, {}},
       200},
      {"the other member fetches",
       {net::HttpMethod::get, blob_path, std::nullopt, receiver_->access_token, {}}, 200},
      {"an outsider fetches",
       {net::HttpMethod::get, blob_path, std::nullopt, outsider_->access_token, {}}, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = test::call(*server_, c.call);
    ASSERT_TRUE(reply) << reply.error().to_string();
    EXPECT_EQ(reply->status, c.status) << reply->body;
    // Only a successful fetch returns the blob. The expected string needs its length spelled out,
    // since its first byte is a NUL and would otherwise end it at once.
    if (c.status == 200) {
      EXPECT_EQ(reply->body, std::string("\x00\x01\x02", 3));
    }
  }
}

}  // namespace
}  // namespace zb::blobs::testing
