// Peer-supplied bodies in random shapes: the preview and the edit fold never fail, never read
// past a body, and always give well-formed UTF-8, cut to 160 characters where text is cut.

#include <gtest/gtest.h>
#include <unicode/ustring.h>

#include <random>
#include <span>
#include <string>
#include <vector>

#include "support/random_input.hpp"
#include "zb/store/message_pages.hpp"
#include "zb/store/message_preview.hpp"

namespace zb::store {
namespace {

// The number of code points of well-formed UTF-8 `text`, or -1 when it is not well formed.
std::int32_t code_points(const std::string& text) {
  // UTF-16 never needs more units than UTF-8 has bytes.
  std::vector<UChar> units(text.size() + 1);
  std::int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(units.data(), static_cast<std::int32_t>(units.size()), &length, text.data(),
                static_cast<std::int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return -1;
  return u_countChar32(units.data(), length);
}

const std::vector<std::string> kSeeds = {
    R"({"version":1,"blob_id":"00000000-0000-4000-8000-000000000001","conversation_id":)"
    R"("00000000-0000-4000-8000-000000000002","client_event_id":)"
    R"("00000000-0000-4000-8000-000000000003","mime":"audio/ogg","duration_ms":65000,)"
    R"("waveform":[1,2],"plaintext_size":10,"ciphertext_size":26,"ciphertext_sha256":"aa",)"
    R"("key":"k","nonce":"n"})",
    R"({"file_name":"отчёт.pdf","mime":"application/pdf","thumbnail":{"mime":"image/png","data":"AA"}})",
    R"({"target":"e0000000-0000-4000-8000-000000000001","text":"  исправлено \u00e9 "})",
    "Привет, мир! \xF0\x9F\x98\x80 " + std::string(200, 'x'),
};

TEST(PreviewRandomInput, AlwaysGivesWellFormedText) {
  std::mt19937_64 rng(0x5eed'0110);
  const std::vector<std::string> kinds = {"voice", "attachment", "reply", "text", "edit"};
  const std::size_t rounds = zb::test::iterations(50'000);
  for (std::size_t round = 0; round < rounds; ++round) {
    const std::string body =
        zb::test::mutate(kSeeds[round % kSeeds.size()], rng, zb::test::kJsonSignificant, 4);
    const auto copy = zb::test::exact_copy(body);
    const std::span<const std::uint8_t> bytes(copy.get(), body.size());
    for (const std::string& kind : kinds) {
      const std::string preview = message_preview_text("pending", kind, bytes, true, true);
      const std::int32_t length = code_points(preview);
      ASSERT_GE(length, 0) << kind << " of " << body;
      if (kind == "text" || kind == "reply") {
        ASSERT_LE(length, 160) << kind << " of " << body;
      }
    }

    // The same body as an edit of the one message before it.
    wire::LocalMessage target;
    target.client_event_id = Uuid::parse("e0000000-0000-4000-8000-000000000001").value();
    target.body = "original";
    target.content_kind = "text";
    wire::LocalMessage edit = target;
    edit.client_event_id = Uuid::parse("e0000000-0000-4000-8000-000000000002").value();
    edit.content_kind = round % 2 == 0 ? "edit" : "delete";
    edit.raw_body.assign(body.begin(), body.end());
    const auto folded = fold_message_edits({target, edit});
    ASSERT_LE(folded.size(), 1u);
    if (!folded.empty()) {
      ASSERT_GE(code_points(folded.front().body), 1) << body;
    }
  }
}

}  // namespace
}  // namespace zb::store
