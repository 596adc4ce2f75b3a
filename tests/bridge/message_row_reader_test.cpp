// A message row's reader over the real backend: the values of the row at its index as the
// backend's row readers give them, its neighbours' grouping records, and empty values outside
// the rows, also before the first row, where the backend's readers would answer with row 0.

#include <gtest/gtest.h>

#include <QtQml/QJSEngine>

#include "bridge/conversation_fixture.hpp"
#include "chat/message_row_reader.hpp"

namespace zb::bridge {
namespace {

class MessageRowReaderTest : public ConversationFixture {};

TEST_F(MessageRowReaderTest, ReadsTheRealRowsByIndex) {
  add_chat(kChat, "Боб", kPeer, 10);
  receive(1, kChat, "text", "привет");
  receive(2, kChat, "text", "моё", kDevice);
  const auto backend = start();
  ASSERT_EQ(backend->message_count(), 2);
  QJSEngine engine;
  chat::MessageRowReader reader;
  QJSEngine::setObjectOwnership(&reader, QJSEngine::CppOwnership);
  engine.newQObject(&reader);
  reader.setBackend(backend.get());
  reader.setIndex(0);
  reader.setStamp(q("a"));
  EXPECT_TRUE(reader.present());
  EXPECT_FALSE(reader.own());
  EXPECT_EQ(reader.plainText(), backend->message_plain_text(0));
  EXPECT_EQ(reader.sentTime(), backend->message_time(0));
  EXPECT_EQ(reader.dayLabel(), backend->message_day_label(0));
  EXPECT_EQ(reader.contentKind(), q("text"));
  EXPECT_EQ(reader.markdownHtml(), backend->message_markdown_html(0));
  EXPECT_TRUE(reader.previousRecord().isNull());
  EXPECT_EQ(reader.nextRecord().property(q("senderId")).toString(), q(kDevice.to_string()));
  EXPECT_TRUE(reader.nextRecord().property(q("own")).toBool());

  reader.setIndex(1);
  EXPECT_TRUE(reader.own());
  EXPECT_EQ(reader.plainText(), q("моё"));
  EXPECT_EQ(reader.currentRecord().property(q("createdAtMs")).toNumber(),
            backend->message_created_at_ms(1));
  EXPECT_TRUE(reader.nextRecord().isNull());

  for (const int index : {-1, 2}) {
    SCOPED_TRACE(index);
    reader.setIndex(index);
    EXPECT_FALSE(reader.present());
    EXPECT_FALSE(reader.own());
    EXPECT_TRUE(reader.plainText().isEmpty());
    EXPECT_TRUE(reader.markdownHtml().isEmpty());
    EXPECT_TRUE(reader.record(index).isNull());
  }
}

}  // namespace
}  // namespace zb::bridge
