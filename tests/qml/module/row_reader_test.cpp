// A message row's reader over the backend double: it reads the row at its index once per
// stamp, only what the row's kind shows, signals only what changed, and reads safe empty
// values outside the rows.

#include <gtest/gtest.h>

#include <QtCore/QString>
#include <QtCore/QVariant>
#include <QtGui/QFont>
#include <QtGui/QFontMetricsF>
#include <QtQml/QJSEngine>
#include <QtTest/QSignalSpy>
#include <string>
#include <utility>

#include "chat/message_row_reader.hpp"
#include "fake_chat_backend.hpp"

namespace zb::chat {
namespace {

QString q(const char* text) { return QString::fromUtf8(text); }

// Milliseconds, as `created_at_ms` holds them. The tests place rows by adding to it: kStart +
// 60000 is one minute later.
constexpr double kStart = 1767225600000;

// One text fills `plain_text`, `body` and, inside a paragraph, `markdown_html`, so an empty text
// still gives "<p></p>". The sender follows `own`: "me" or "peer".
QVariantMap text_row(const char* id, bool own, const char* text, double at) {
  return {{q("event_id"), q(id)},       {q("is_own"), own},
          {q("content_kind"), q("text")}, {q("plain_text"), q(text)},
          {q("body"), q(text)},         {q("markdown_html"), q("<p>") + q(text) + q("</p>")},
          {q("sender_id"), own ? q("me") : q("peer")}, {q("created_at_ms"), at}};
}

// Takes the row by value, so the caller's map stays as it was. insert() replaces the value of a
// key already there: {"content_kind", "voice"} overrides the "text" set by text_row(), while
// "is_voice" is added.
QVariantMap with(QVariantMap row, std::initializer_list<std::pair<const char*, QVariant>> fields) {
  for (const auto& [name, value] : fields) row.insert(q(name), value);
  return row;
}

class RowReaderTest : public ::testing::Test {
 protected:
  // An object without a parent that is wrapped by newQObject() would belong to the engine's
  // garbage collector, which could then delete this fixture member; C++ ownership rules that out.
  // The wrapping also ties the reader to engine_.
  void SetUp() override {
    QJSEngine::setObjectOwnership(&reader_, QJSEngine::CppOwnership);
    engine_.newQObject(&reader_);
  }

  // Replaces the rows of the single conversation "c1" and reloads the backend. It leaves the
  // reader's stamp alone, so a reader that has already read needs a new stamp to see the new rows.
  void show(const QVariantList& rows) {
    backend_.script_conversations({QVariantMap{{q("id"), q("c1")}, {q("title"), q("Anna")}}});
    backend_.script_messages(rows, static_cast<std::int32_t>(rows.size()));
    backend_.reload();
  }

  // The reader on row `index`, with its first read made.
  void read(int index, const char* stamp = "s1") {
    reader_.setBackend(&backend_);
    reader_.setIndex(index);
    reader_.setStamp(q(stamp));
    // Cleared after the inputs are set and just before the first value is asked for, so for a
    // fresh reader the counts begin with the read that present() causes.
    backend_.clear_reads();
    reader_.present();
  }

  int reads(const char* name) const { return backend_.reads(q(name)); }

  // Members are destroyed in reverse order: the reader goes first, while the backend and the
  // engine it is tied to still exist.
  QJSEngine engine_;
  FakeChatBackend backend_;
  MessageRowReader reader_;
};

// Moves one reader over four kinds of row with the stamp unchanged, so a new index alone has to
// bring the new row's values and drop those of the kind before.
TEST_F(RowReaderTest, ReadsTheRowAtItsIndexWithTheValuesOfItsKind) {
  show({text_row("e1", true, "привет", kStart),
        with(text_row("e2", false, "", kStart + 1000),
             {{"content_kind", q("voice")}, {"is_voice", true}, {"body", q("▶  0:07")},
              {"transcript", q("раз два")}}),
        with(text_row("e3", true, "📎 plan.pdf", kStart + 2000),
             {{"content_kind", q("attachment")}, {"is_attachment", true},
              {"attachment_name", q("plan.pdf")}, {"attachment_size", q("1.2 KB")},
              {"is_failed", true}, {"is_pending", true}, {"send_error", q("offline")}}),
        with(text_row("e4", false, "", kStart + 3000),
             {{"content_kind", q("call_hangup")},
              {"is_call_event", true},
              {"call_duration", 65}})});
  read(0);
  EXPECT_TRUE(reader_.present());
  EXPECT_TRUE(reader_.own());
  EXPECT_EQ(reader_.plainText(), q("привет"));
  EXPECT_TRUE(reader_.showsBody());
  EXPECT_EQ(reader_.markdownHtml(), q("<p>привет</p>"));
  // -1 stands for no duration, which keeps it apart from a call of 0 seconds.
  EXPECT_EQ(reader_.callDuration(), -1);

  reader_.setIndex(1);
  EXPECT_TRUE(reader_.voice());
  EXPECT_FALSE(reader_.showsBody());
  // The label comes from the body "▶  0:07", without the mark and the spaces before the time.
  EXPECT_EQ(reader_.durationLabel(), q("0:07"));
  EXPECT_EQ(reader_.transcript(), q("раз два"));

  reader_.setIndex(2);
  EXPECT_TRUE(reader_.attachment());
  EXPECT_FALSE(reader_.previewableMedia());
  EXPECT_EQ(reader_.attachmentName(), q("plan.pdf"));
  EXPECT_EQ(reader_.attachmentSize(), q("1.2 KB"));
  EXPECT_TRUE(reader_.failed() && reader_.pending());
  EXPECT_EQ(reader_.sendError(), q("offline"));
  // Row 1 had the transcript "раз два"; it must not linger on the attachment row.
  EXPECT_TRUE(reader_.transcript().isEmpty());

  reader_.setIndex(3);
  EXPECT_TRUE(reader_.callEvent());
  EXPECT_EQ(reader_.callDuration(), 65);
  EXPECT_TRUE(reader_.attachmentName().isEmpty());
}

// What only one kind of row shows is asked of the backend only on that kind; the rendering and
// the sender's name only once the row asks for them.
TEST_F(RowReaderTest, AsksOnlyForWhatTheRowShows) {
  show({text_row("e1", false, "привет", kStart)});
  read(0);
  for (const char* name :
       {"message_send_error", "message_attachment_name", "message_attachment_media_kind",
        "message_attachment_thumbnail_data_url", "message_reply_excerpt", "message_transcript",
        "message_call_outcome", "message_call_duration", "message_at", "message_markdown_html",
        "message_sender_name"}) {
    EXPECT_EQ(reads(name), 0) << name;
  }
  // Nobody asked for the plain text here: present() alone made the reader fetch it along with the
  // row's other basic values.
  EXPECT_EQ(reads("message_plain_text"), 1);
  // Two calls cost one backend read, since the value is kept until the row is read again.
  reader_.markdownHtml();
  reader_.markdownHtml();
  EXPECT_EQ(reads("message_markdown_html"), 1);
  // Once asked for, it is read again with the rest.
  reader_.setStamp(q("s2"));
  // The count goes from 1 to 2 without another call to markdownHtml(): the new stamp itself causes
  // the read.
  EXPECT_EQ(reads("message_markdown_html"), 2);
  EXPECT_EQ(reads("message_sender_name"), 0);
}

TEST_F(RowReaderTest, ReadsAgainOnANewStampAndSignalsOnlyAChange) {
  show({text_row("e1", false, "первый", kStart)});
  read(0);
  // Created after the first read, so the signal of that read is not counted.
  QSignalSpy changes(&reader_, &MessageRowReader::valuesChanged);
  show({text_row("e1", false, "второй", kStart)});
  EXPECT_EQ(reader_.plainText(), q("первый")) << "nothing read before the stamp changes";
  // The stamp is already "s1", so setting it again reads nothing, although the backend now holds
  // "второй".
  reader_.setStamp(q("s1"));
  EXPECT_EQ(changes.count(), 0);
  reader_.setStamp(q("s2"));
  EXPECT_EQ(reader_.plainText(), q("второй"));
  EXPECT_EQ(changes.count(), 1);
  reader_.setStamp(q("s3"));
  // The three reads are the first one for "s1", then "s2" and "s3". Neither the repeated "s1" nor
  // the calls to plainText() add one.
  EXPECT_EQ(reads("message_plain_text"), 3) << "read once for each stamp";
  EXPECT_EQ(changes.count(), 1) << "but nothing changed";
}

// Until a value is asked for the reader reads nothing, so a row being made reads once, with
// every input set.
TEST_F(RowReaderTest, TheFirstReadWaitsForTheFirstValueAskedFor) {
  show({text_row("e1", false, "привет", kStart)});
  // Cleared before the inputs are set, unlike in read(), so that a read made by one of the setters
  // would show in the counts.
  backend_.clear_reads();
  reader_.setBackend(&backend_);
  reader_.setIndex(0);
  reader_.setStamp(q("s1"));
  EXPECT_EQ(reads("message_is_own"), 0);
  EXPECT_FALSE(reader_.own());
  EXPECT_EQ(reads("message_is_own"), 1);
  EXPECT_EQ(reader_.plainText(), q("привет"));
  // Still one: the read that own() caused had fetched the text too.
  EXPECT_EQ(reads("message_plain_text"), 1);
}

TEST_F(RowReaderTest, OutsideTheRowsEveryValueIsEmpty) {
  show({with(text_row("e1", true, "привет", kStart), {{"is_edited", true}})});
  // With a single row, -1 lies before it, 1 just past it and 7 far beyond. Each turn starts on row
  // 0, whose text and set flags must be gone after the move.
  for (const int index : {-1, 1, 7}) {
    SCOPED_TRACE(index);
    read(0);
    reader_.setIndex(index);
    EXPECT_FALSE(reader_.present());
    EXPECT_FALSE(reader_.own() || reader_.edited() || reader_.voice());
    EXPECT_TRUE(reader_.plainText().isEmpty() && reader_.sentTime().isEmpty());
    EXPECT_TRUE(reader_.markdownHtml().isEmpty());
    EXPECT_EQ(reader_.callDuration(), -1);
    EXPECT_TRUE(reader_.currentRecord().isNull());
    EXPECT_TRUE(reader_.record(index).isNull());
  }
  // A negative index asks nothing, where the backend would answer with row 0.
  read(-1);
  EXPECT_EQ(reads("message_is_own"), 0);
  EXPECT_FALSE(reader_.own());
}

TEST_F(RowReaderTest, GroupingRecordsOfTheRowAndItsNeighbours) {
  show({text_row("e1", false, "раз", kStart), text_row("e2", false, "два", kStart + 60000),
        with(text_row("e3", true, "три", kStart + 90000), {{"content_kind", q("call_offer")}})});
  read(1);
  const QJSValue current = reader_.currentRecord();
  EXPECT_EQ(current.property(q("senderId")).toString(), q("peer"));
  EXPECT_EQ(current.property(q("createdAtMs")).toNumber(), kStart + 60000);
  EXPECT_EQ(current.property(q("kind")).toString(), q("text"));
  EXPECT_FALSE(current.property(q("own")).toBool());
  EXPECT_FALSE(current.property(q("deleted")).toBool());
  // The row below is an own call offer, yet a change of sender and kind sets no boundary on this
  // record.
  EXPECT_FALSE(current.property(q("boundaryAfter")).toBool());
  EXPECT_FALSE(current.property(q("boundaryBefore")).toBool()) << "the same day as the row above";
  // Row 0 has no row above it, which counts as the start of a day.
  EXPECT_TRUE(reader_.previousRecord().property(q("boundaryBefore")).toBool()) << "a new day";
  EXPECT_EQ(reader_.nextRecord().property(q("kind")).toString(), q("call_offer"));
  EXPECT_TRUE(reader_.nextRecord().property(q("own")).toBool());
  read(0);
  // At either end the missing neighbour is null, not a record with empty fields.
  EXPECT_TRUE(reader_.previousRecord().isNull());
  read(2);
  EXPECT_TRUE(reader_.nextRecord().isNull());
  // Every record asked for is a new object.
  EXPECT_FALSE(reader_.record(1).strictlyEquals(reader_.record(1)));
  EXPECT_EQ(reader_.record(1).property(q("senderId")).toString(), q("peer"));
}

// The transcript follows the backend's revision without a new stamp, and only voice rows read it.
TEST_F(RowReaderTest, TheTranscriptFollowsTheRevision) {
  // The common part of the voice row; the two calls of show() differ only in the transcript put on
  // top of it.
  const QVariantMap voice = with(text_row("e1", false, "", kStart),
                                 {{"content_kind", q("voice")}, {"is_voice", true}});
  show({with(voice, {{"transcript", q("раз")}}), text_row("e2", false, "текст", kStart + 1)});
  read(0);
  MessageRowReader text;
  text.setBackend(&backend_);
  text.setIndex(1);
  text.setStamp(q("s1"));
  // Makes the second reader's first read, so that it already holds its row when the revision
  // changes.
  text.plainText();
  QSignalSpy changes(&reader_, &MessageRowReader::valuesChanged);
  show({with(voice, {{"transcript", q("раз два")}}), text_row("e2", false, "текст", kStart + 1)});
  backend_.clear_reads();
  // The only trigger in this test: both readers keep the stamp "s1" throughout.
  backend_.setTranscript_revision(backend_.transcript_revision() + 1);
  EXPECT_EQ(reader_.transcript(), q("раз два"));
  EXPECT_EQ(changes.count(), 1);
  // Both readers share backend_, so its count covers them together, and the single read is the
  // voice row's.
  EXPECT_EQ(reads("message_transcript"), 1) << "the text row reads none";
}

TEST_F(RowReaderTest, ABackendThatGoesOrReadsNoRowsLeavesEmptyValues) {
  show({text_row("e1", true, "привет", kStart)});
  read(0);
  QSignalSpy changes(&reader_, &MessageRowReader::valuesChanged);
  // A plain QObject has none of the backend's methods; the reader must take it as having no rows.
  QObject stranger;
  reader_.setBackend(&stranger);
  EXPECT_FALSE(reader_.present());
  // Emptying the whole row gives one signal, not one for each value.
  EXPECT_EQ(changes.count(), 1);
  // Index and stamp are unchanged, so the change of backend alone has to cause a new read.
  reader_.setBackend(&backend_);
  EXPECT_TRUE(reader_.own());
  {
    FakeChatBackend gone;
    gone.script_conversations({QVariantMap{{q("id"), q("c1")}}});
    gone.script_messages({text_row("e9", false, "другой", kStart)}, 1);
    gone.reload();
    reader_.setBackend(&gone);
    // Makes the reader really read from `gone` before the block ends and destroys it.
    EXPECT_EQ(reader_.plainText(), q("другой"));
  }
  // The new stamp asks for a read after the backend was destroyed; the reader must notice that it
  // is gone instead of using the old pointer.
  reader_.setStamp(q("s2"));
  EXPECT_FALSE(reader_.present());
}

// A measure asked for before any other value reads the row first, so that it is the row's.
TEST_F(RowReaderTest, AMeasureAskedForFirstMeasuresTheRowsText) {
  show({text_row("e1", false, "привет", kStart)});
  reader_.setBackend(&backend_);
  reader_.setIndex(0);
  reader_.setStamp(q("s1"));
  QFont font;
  font.setPixelSize(15);
  reader_.setMeasureFont(font);
  // Only setters ran before this call. Had the row not been read first, the measured text would be
  // empty and its advance 0.
  EXPECT_DOUBLE_EQ(reader_.plainTextAdvance(), QFontMetricsF(font).horizontalAdvance(q("привет")));
}

TEST_F(RowReaderTest, MeasuresThePlainTextInItsFont) {
  show({text_row("e1", false, "привет", kStart), text_row("e2", false, "привет, мир", kStart)});
  read(0);
  QFont font;
  font.setPixelSize(15);
  reader_.setMeasureFont(font);
  const qreal short_text = reader_.plainTextAdvance();
  EXPECT_GT(short_text, 0);
  reader_.setIndex(1);
  // Same font, longer text: the change of row alone must renew the measure.
  EXPECT_GT(reader_.plainTextAdvance(), short_text);
  font.setPixelSize(30);
  reader_.setMeasureFont(font);
  // Going from 15 to 30 pixels about doubles the width, and row 1's text is longer than the one
  // behind short_text, so the factor 1.5 leaves room for rounding in the font.
  EXPECT_GT(reader_.plainTextAdvance(), 1.5 * short_text);
}

}  // namespace
}  // namespace zb::chat
