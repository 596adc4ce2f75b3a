// The text a bubble shows and copies: the Markdown cache that one background rendering at a
// time keeps in step with the reloads, the readers' fallbacks before a rendering arrives, and
// the link check.

#include <gtest/gtest.h>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <string>
#include <vector>

#include "backend/text/html_escape.hpp"
#include "backend/text/markdown_html.hpp"
#include "bridge/conversation_fixture.hpp"
#include "bridge/markdown_worker.hpp"

namespace zb::bridge {
namespace {

std::vector<QString> stamps(const ChatBackend& backend) {
  std::vector<QString> found;
  for (const auto& entry : QJsonDocument::fromJson(backend.message_row_keys().toUtf8()).array()) {
    found.push_back(entry.toObject().value(QStringLiteral("contentStamp")).toString());
  }
  return found;
}

QString rendered_html(std::string_view body) { return q(text::render_markdown_html(body).html); }

class MessageTextTest : public ConversationFixture {
 protected:
  // Waits until no rendering runs and every "text" row has its entry.
  static bool settled(const ChatBackend& backend) {
    return test::spin_until([&] {
      const ChatBackendState& state = backend.backend_state();
      return !state.markdown_worker_running &&
             backend::rows_missing_markdown(state.markdown_cache, state.message_rows).empty();
    });
  }

  std::uint64_t started_before_ = testing::markdown_workers_started();
  std::uint64_t started() const { return testing::markdown_workers_started() - started_before_; }
  std::uint64_t rendered_before_ = testing::markdown_rows_rendered();
  std::uint64_t rendered() const { return testing::markdown_rows_rendered() - rendered_before_; }
};

TEST_F(MessageTextTest, TheFirstPageIsRenderedBeforeTheFirstFrame) {
  add_chat(kChat, "Боб", kPeer, 10);
  receive(1, kChat, "text", "**жирный**");
  ChatBackend backend;
  EXPECT_EQ(backend.message_markdown_html(0), rendered_html("**жирный**"));
  EXPECT_TRUE(backend.message_markdown_html(0).contains(q("<strong>жирный</strong>")));
  EXPECT_EQ(backend.message_plain_text(0), q("жирный"));
  backend.reload_selected_conversation();
  EXPECT_EQ(started(), 0u) << "every row already has its entry";
}

TEST_F(MessageTextTest, ANewTextShowsItsEscapedBodyUntilItsRenderingArrives) {
  add_chat(kChat, "Боб", kPeer, 10);
  receive(1, kChat, "text", "первое");
  receive(2, kChat, "text", "второе");
  ChatBackend backend;
  const std::string body = R"(**жирный** <b>"x" & y</b>)";
  receive(3, kChat, "text", body);
  backend.reload_selected_conversation();
  ASSERT_EQ(backend.message_count(), 3);
  EXPECT_EQ(backend.message_markdown_html(2), q(R"(**жирный** &lt;b&gt;&quot;x&quot; &amp; y&lt;/b&gt;)"));
  EXPECT_EQ(backend.message_plain_text(2), q(body));
  EXPECT_EQ(backend.message_markdown_source(2), q(body));
  const auto before = stamps(backend);
  const std::int32_t revision = backend.message_revision();
  std::int32_t raised = 0;
  QObject::connect(&backend, &ChatBackend::message_revisionChanged, [&] { ++raised; });

  ASSERT_TRUE(settled(backend));
  EXPECT_EQ(started(), 1u);
  EXPECT_EQ(raised, 1);
  EXPECT_EQ(backend.message_revision(), revision + 1);
  const QString html = backend.message_markdown_html(2);
  EXPECT_EQ(html, rendered_html(body));
  EXPECT_TRUE(html.contains(q("<strong>жирный</strong>"))) << html.toStdString();
  EXPECT_TRUE(html.contains(q("&lt;b&gt;"))) << "raw HTML stays literal: " << html.toStdString();
  EXPECT_EQ(backend.message_markdown_source(2), q(body));
  const auto after = stamps(backend);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], before[1]);
  EXPECT_NE(after[2], before[2]);
}

// A rendering takes the rows without an entry only: an older page renders that page, a new
// message itself, while every row rendered before keeps its entry.
TEST_F(MessageTextTest, EachRenderingRendersOnlyTheRowsThatHaveNoEntry) {
  add_chat(kChat, "Боб", kPeer, 10);
  receive_many(1, 120, kChat, "text", [](std::uint64_t n) { return fmt::format("*{}*", n); });
  ChatBackend backend;
  ASSERT_EQ(backend.message_count(), 50);
  ASSERT_TRUE(settled(backend));
  EXPECT_EQ(rendered(), 0u) << "the start-up page is rendered before the first frame";
  backend.load_older_messages();
  ASSERT_TRUE(settled(backend));
  EXPECT_EQ(rendered(), 50u);
  receive(121, kChat, "text", "_новое_");
  backend.reload_selected_conversation();
  ASSERT_TRUE(settled(backend));
  EXPECT_EQ(rendered(), 51u);
  // The oldest row made room for it within the page limit of 100.
  ASSERT_EQ(backend.message_count(), 100);
  EXPECT_EQ(backend.message_markdown_html(99), rendered_html("_новое_"));
  EXPECT_EQ(backend.message_markdown_html(0), rendered_html("*22*"));
  EXPECT_EQ(backend.message_markdown_html(98), rendered_html("*120*"));
  EXPECT_EQ(backend.backend_state().markdown_cache.size(), 100u);
}

TEST_F(MessageTextTest, OnlyTextRowsAreRendered) {
  add_chat(kChat, "Боб", kPeer, 10);
  receive(1, kChat, "text", "*текст*");
  receive(2, kChat, "reply",
          fmt::format(R"({{"target":"{}","text":"*звёзды*"}})", event_id(1).to_string()));
  receive(3, kChat, "voice", "{}");
  receive(4, kChat, "attachment", "{}");
  ChatBackend backend;
  ASSERT_EQ(backend.message_count(), 4);
  backend.reload_selected_conversation();
  EXPECT_EQ(started(), 0u) << "rows of other kinds never count as missing";
  const auto& rows = backend.backend_state().message_rows;
  EXPECT_EQ(backend.message_markdown_html(1),
            q(text::html_escaped(rows[1].body, text::HtmlEscape::quotes_too)));
  EXPECT_TRUE(backend.message_markdown_html(1).contains(q("*звёзды*")));
  EXPECT_EQ(backend.message_plain_text(1), q(rows[1].body));
  for (int index : {1, 2, 3}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(backend.message_markdown_source(index), QString());
  }
  EXPECT_EQ(backend.message_markdown_source(-1), q("*текст*"));  // row 0
  for (const int past_end : {4, 100}) {
    EXPECT_EQ(backend.message_markdown_html(past_end), QString());
    EXPECT_EQ(backend.message_plain_text(past_end), QString());
    EXPECT_EQ(backend.message_markdown_source(past_end), QString());
  }
}

TEST_F(MessageTextTest, APageOfVoiceNotesStartsNoRendering) {
  add_chat(kChat, "Боб", kPeer, 10);
  receive(1, kChat, "voice", "{}");
  ChatBackend backend;
  receive(2, kChat, "voice", "{}");
  backend.reload_selected_conversation();
  backend.reload_selected_conversation();
  EXPECT_EQ(backend.message_count(), 2);
  EXPECT_EQ(started(), 0u);
  EXPECT_FALSE(backend.backend_state().markdown_worker_running);
}

TEST_F(MessageTextTest, AReloadDuringARenderingDropsItsResultAndTheNextOneFillsTheCache) {
  add_chat(kChat, "Боб", kPeer, 10);
  receive(1, kChat, "text", "старое");
  ChatBackend backend;
  receive(2, kChat, "text", "_первое_");
  backend.reload_selected_conversation();
  EXPECT_EQ(started(), 1u);
  // Its result waits for the event loop, which the reloads below do not run.
  receive(3, kChat, "text", "_второе_");
  for (int burst = 0; burst < 20; ++burst) backend.reload_selected_conversation();
  EXPECT_EQ(started(), 1u) << "the running rendering leaves the next one to its end";
  std::int32_t raised = 0;
  QObject::connect(&backend, &ChatBackend::message_revisionChanged, [&] { ++raised; });

  ASSERT_TRUE(settled(backend));
  EXPECT_EQ(started(), 2u);
  EXPECT_EQ(raised, 1) << "the stale result changed nothing";
  EXPECT_EQ(backend.message_markdown_html(1), rendered_html("_первое_"));
  EXPECT_EQ(backend.message_markdown_html(2), rendered_html("_второе_"));
  EXPECT_EQ(backend.backend_state().markdown_cache.size(), 3u);
}

TEST_F(MessageTextTest, AResultThatArrivesAfterALaterReloadIsDropped) {
  add_chat(kChat, "Боб", kPeer, 10);
  receive(1, kChat, "text", "раз");
  ChatBackend backend;
  const std::uint64_t generation = backend.backend_state().markdown_generation;
  backend.reload_selected_conversation();
  const std::int32_t revision = backend.message_revision();
  backend::MarkdownCache stale;
  stale[event_id(1)] = {"раз", {"<p>stale</p>", "stale"}};
  backend.apply_markdown_cache(generation, std::move(stale));
  EXPECT_EQ(backend.message_markdown_html(0), rendered_html("раз"));
  EXPECT_EQ(backend.message_revision(), revision);
}

TEST_F(MessageTextTest, LeavingAConversationPrunesItsEntries) {
  add_chat(kChat, "Боб", kPeer, 10);
  add_chat(kOtherChat, "Кэрол", kOtherPeer, 11);
  receive(1, kChat, "text", "у Боба");
  receive(2, kOtherChat, "text", "у Кэрол", kOtherPeer);
  ChatBackend backend;
  ASSERT_EQ(backend.selected_title(), q("Кэрол"));
  ASSERT_TRUE(backend.backend_state().markdown_cache.contains(event_id(2)));
  backend.backend_state().selected_conversation = kChat;
  backend.reload_selected_conversation();
  EXPECT_FALSE(backend.backend_state().markdown_cache.contains(event_id(2)));
  ASSERT_TRUE(settled(backend));
  EXPECT_EQ(backend.message_markdown_html(0), rendered_html("у Боба"));
  EXPECT_EQ(backend.backend_state().markdown_cache.size(), 1u);
}

TEST_F(MessageTextTest, ALinkMayBeOpenedOnlyWhenItIsSafe) {
  ChatBackend backend;
  struct Case {
    const char* link;
    bool safe;
  };
  for (const Case& c : {Case{" https://example.org/путь ", true},
                        Case{"http://example.org", true},
                        Case{"mailto:bob@example.org", true},
                        Case{"javascript:alert(1)", false},
                        Case{"file:///etc/passwd", false},
                        Case{"http://user@example.org", false},
                        Case{"http://user:secret@example.org", false},
                        Case{"https://example.org/a\tb", false},
                        Case{"mailto:bob", false},
                        Case{"", false},
                        Case{"   ", false}}) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(backend.is_safe_external_link(q(c.link)), c.safe);
  }
}

}  // namespace
}  // namespace zb::bridge
