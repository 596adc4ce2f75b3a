// The whole text of a message row, which the bubble, Copy, the edit popup, the search and the
// rendered Markdown take, beside the preview that the store puts into the row's body.

#include "backend/messages/message_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/messages/markdown_cache.hpp"
#include "backend/messages/unchanged_rows.hpp"
#include "zb/store/message_preview.hpp"

namespace zb::backend {
namespace {

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// `text` inside a JSON string: its line feeds escaped.
std::string json_lines(std::string_view text) {
  std::string out;
  for (const char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

// A row as the message page makes it of a stored item: its preview as the body, the content
// (or the ciphertext of an item that nothing opened) as raw_body.
wire::LocalMessage stored_row(std::string kind, std::string_view content, bool decrypted = true,
                              bool own = false) {
  wire::LocalMessage row;
  row.client_event_id = *Uuid::parse("e0000000-0000-4000-8000-000000000001");
  row.content_kind = std::move(kind);
  row.raw_body.assign(content.begin(), content.end());
  row.own = own;
  row.body = store::message_preview_text("message.olm.v1", row.content_kind, row.raw_body,
                                         decrypted, own);
  return row;
}

// Three paragraphs of Cyrillic, 2046 letters and 4096 bytes with the breaks.
const std::string kLongText =
    repeated("я", 1000) + "\n\n" + repeated("б", 500) + "\n\n" + repeated("в", 541) + "конец";

TEST(MessageText, IsTheWholeTextWhereTheBodyIsItsPreview) {
  const std::string undecryptable(store::kUndecryptableMessage);
  struct Case {
    const char* name;
    wire::LocalMessage row;
    std::string text;
  };
  std::vector<Case> cases = {
      {"long text", stored_row("text", kLongText), kLongText},
      {"short text", stored_row("text", "привет"), "привет"},
      {"long reply, its text member trimmed",
       stored_row("reply", R"({"target":"e0000000-0000-4000-8000-000000000002","text":"  )" +
                               json_lines(kLongText) + R"( \n"})"),
       kLongText},
      {"reply without a text", stored_row("reply", R"({"target":"x"})"), "Reply"},
      {"unknown kind, shown as text", stored_row("poll", kLongText), kLongText},
      {"not UTF-8", stored_row("text", repeated("я", 200) + "\xff"), "Неподдерживаемое событие"},
      {"a long file name, never cut",
       stored_row("attachment", R"({"file_name":")" + repeated("ф", 200) + R"(","mime":"a/b"})"),
       "📎 " + repeated("ф", 200)},
      {"own call offer", stored_row("call_offer", "{}", true, true), "☎ Исходящий аудиозвонок"},
      // The server gives a ciphertext that nothing opened; whatever it holds, the row keeps
      // its label, even a ciphertext that begins with the label.
      {"awaiting decryption",
       stored_row("text", "🔒 Ожидает расшифровки" + repeated("ж", 300), false),
       "🔒 Ожидает расшифровки"},
  };
  wire::LocalMessage failed = stored_row("text", undecryptable + " " + repeated("ж", 300));
  failed.body = undecryptable;
  cases.push_back({"could not be decrypted", failed, undecryptable});
  wire::LocalMessage edited = stored_row("text", kLongText);
  edited.body = repeated("я", 1000);  // an edit that drops the end: the fold's whole text
  edited.edited = true;
  cases.push_back({"edited to the first part of the text", edited, repeated("я", 1000)});
  for (const Case& c : cases) {
    const std::string text = message_text(c.row);
    // Compared as a whole; shown by their starts and lengths, as most are long.
    EXPECT_TRUE(text == c.text) << c.name << ": " << text.substr(0, 40) << "… of " << text.size()
                                << " bytes";
  }
  EXPECT_EQ(stored_row("text", kLongText).body, repeated("я", 160)) << "the preview stays cut";
}

// The rendering is made of the whole text, and an edit past the preview renders afresh.
TEST(MessageText, TheMarkdownCacheFollowsTheWholeText) {
  const std::string text = repeated("a", 200) + "\n\n**конец**";
  const std::vector<wire::LocalMessage> before = {stored_row("text", text)};
  MarkdownCache cache = render_markdown_cache(before);
  const text::RenderedMarkdown* rendered = markdown_entry(cache, before[0]);
  ASSERT_NE(rendered, nullptr);
  EXPECT_TRUE(rendered->html.ends_with("<p><strong>конец</strong></p>\n")) << rendered->html;
  EXPECT_EQ(rendered->plain_text, repeated("a", 200) + "\nконец");

  std::vector<wire::LocalMessage> after = before;
  after[0].body = repeated("a", 200) + "\n\n**начало**";
  after[0].edited = true;
  prune_markdown_cache(cache, before, after, find_unchanged_rows(before, after));
  EXPECT_EQ(markdown_entry(cache, after[0]), nullptr) << "the old rendering is dropped";
  // Control: a row that did not change keeps its entry.
  cache = render_markdown_cache(before);
  prune_markdown_cache(cache, before, before, find_unchanged_rows(before, before));
  EXPECT_NE(markdown_entry(cache, before[0]), nullptr);
}

}  // namespace
}  // namespace zb::backend
