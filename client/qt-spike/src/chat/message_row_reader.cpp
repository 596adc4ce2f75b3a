/*
 * Turns a backend, an index and a stamp into one snapshot of a row's values, and signals only when
 * a new snapshot differs from the kept one. The input setters end in refresh(), which merely marks
 * the snapshot stale until a getter has asked for it, and afterwards reads at once. Both that path
 * and the getters' values() go through take(), the one place that replaces the whole snapshot.
 * Rendered Markdown, sender name and text width are cached beside it and filled on demand.
 */
#include "message_row_reader.hpp"

#include <QtCore/QMetaMethod>
#include <QtGui/QFontMetricsF>
#include <QtQml/QJSEngine>

#include "message_row_source.hpp"

namespace zb::chat {
namespace {

const QString kPlayGlyph = QStringLiteral("▶");

// A voice note's display text without its leading play glyph and the white space after it.
QString without_play_glyph(const QString& text) {
  // For "▶ 0:12" the glyph takes one position, the loop skips the space at 1, and "0:12" is
  // returned. A text without the glyph comes back unchanged.
  if (!text.startsWith(kPlayGlyph)) return text;
  qsizetype start = kPlayGlyph.size();
  while (start < text.size() && text.at(start).isSpace()) ++start;
  return text.mid(start);
}

}  // namespace

MessageRowReader::MessageRowReader(QObject* parent) : QObject(parent) {}

void MessageRowReader::setBackend(QObject* backend) {
  if (backend_ == backend) return;
  // Without this, the former backend would go on triggering refresh_transcript() on a row that no
  // longer reads from it.
  QObject::disconnect(transcript_connection_);
  backend_ = backend;
  if (backend != nullptr) {
    const QMetaObject* meta = backend->metaObject();
    // The signal is looked up by its text because the backend is known here only as a QObject. A
    // backend without it gives -1 and is still read, just without transcript updates.
    const int signal = meta->indexOfSignal("transcript_revisionChanged()");
    const int slot = staticMetaObject.indexOfMethod("refresh_transcript()");
    if (signal >= 0 && source() != nullptr) {
      transcript_connection_ =
          QObject::connect(backend, meta->method(signal), this, staticMetaObject.method(slot));
    }
  }
  Q_EMIT backendChanged();
  refresh();
}

void MessageRowReader::setIndex(int index) {
  if (index_ == index) return;
  index_ = index;
  Q_EMIT indexChanged();
  refresh();
}

// The stamp's content is never interpreted: a different stamp only means that the same row has to
// be read again.
void MessageRowReader::setStamp(const QString& stamp) {
  if (stamp_ == stamp) return;
  stamp_ = stamp;
  Q_EMIT stampChanged();
  refresh();
}

void MessageRowReader::setMeasureFont(const QFont& font) {
  if (measure_font_ == font) return;
  measure_font_ = font;
  Q_EMIT measureFontChanged();
  // The font affects nothing but the measured width, so no row is read again. If no width has been
  // measured, there is no shown value to invalidate.
  if (plain_text_advance_) {
    plain_text_advance_.reset();
    Q_EMIT valuesChanged();
  }
}

const MessageRowSource* MessageRowReader::source() const {
  // Yields null for a cleared or destroyed backend as well as for an object that doesn't implement
  // the interface, so callers need just one check.
  return dynamic_cast<const MessageRowSource*>(backend_.data());
}

std::optional<MessageRowReader::Record> MessageRowReader::read_record(int at) const {
  const MessageRowSource* rows = source();
  // The sign is tested before the event id because the source takes no negative index. Row 0 asks
  // for its neighbour at -1 and gets no record; past the last row the empty event id does the
  // same.
  if (rows == nullptr || at < 0 || rows->message_event_id(at).isEmpty()) return std::nullopt;
  // A braced list reads its fields in the order written.
  return Record{.sender_id = rows->message_sender_id(at),
                .own = rows->message_is_own(at),
                .created_at_ms = rows->message_created_at_ms(at),
                .kind = rows->message_content_kind(at),
                .boundary_before = !rows->message_day_label(at).isEmpty()};
}

QString MessageRowReader::read_current(
    QString (MessageRowSource::*reader)(std::int32_t) const) const {
  const MessageRowSource* rows = source();
  return rows != nullptr && index_ >= 0 ? (rows->*reader)(index_) : QString();
}

MessageRowReader::Values MessageRowReader::read_values() const {
  Values values;
  const MessageRowSource* rows = source();
  const int at = index_;
  if (rows == nullptr || at < 0) return values;
  values.own = rows->message_is_own(at);
  values.pending = rows->message_is_pending(at);
  values.failed = rows->message_is_failed(at);
  // Fields skipped by these conditions keep their defaults, such as -1 for the call duration, so
  // they compare equal from one read to the next.
  if (values.failed) values.send_error = rows->message_send_error(at);
  values.voice = rows->message_is_voice(at);
  values.attachment = rows->message_is_attachment(at);
  if (values.attachment) {
    values.attachment_media_kind = rows->message_attachment_media_kind(at);
    values.attachment_thumbnail = rows->message_attachment_thumbnail_data_url(at);
    values.attachment_name = rows->message_attachment_name(at);
    values.attachment_size = rows->message_attachment_size(at);
  }
  values.call_offer = rows->message_is_call_offer(at);
  values.call_event = rows->message_is_call_event(at);
  values.content_kind = rows->message_content_kind(at);
  if (values.call_offer) values.call_outcome = rows->message_call_outcome(at);
  if (values.content_kind == QLatin1String("call_hangup")) {
    values.call_duration = rows->message_call_duration(at);
  }
  values.has_reply = rows->message_has_reply(at);
  if (values.has_reply) values.reply_excerpt = rows->message_reply_excerpt(at);
  values.day_label = rows->message_day_label(at);
  values.sent_time = rows->message_time(at);
  values.edited = rows->message_is_edited(at);
  if (values.voice) {
    values.transcript = rows->message_transcript(at);
    values.duration_label = without_play_glyph(rows->message_at(at));
  }
  values.plain_text = rows->message_plain_text(at);
  // An empty event id means there is no such row: all three records stay unset and present() is
  // false.
  if (!rows->message_event_id(at).isEmpty()) {
    values.current = Record{.sender_id = rows->message_sender_id(at),
                            .own = values.own,
                            .created_at_ms = rows->message_created_at_ms(at),
                            .kind = values.content_kind,
                            .boundary_before = !values.day_label.isEmpty()};
    values.previous = read_record(at - 1);
    values.next = read_record(at + 1);
  }
  return values;
}

const MessageRowReader::Values& MessageRowReader::values() const {
  // The result is dropped without a signal, since the caller receives the new values directly.
  if (stale_) take(read_values());
  return values_;
}

bool MessageRowReader::take(Values values) const {
  stale_ = false;
  read_ = true;
  std::optional<QString> markdown_html;
  // Only what a getter has already asked for is read again, so a row that never shows Markdown
  // never pays for rendering it.
  if (markdown_html_) markdown_html = read_current(&MessageRowSource::message_markdown_html);
  std::optional<QString> sender_name;
  if (sender_name_) sender_name = read_current(&MessageRowSource::message_sender_name);
  if (values == values_ && markdown_html == markdown_html_ && sender_name == sender_name_) {
    return false;
  }
  const bool records_changed = values.current != values_.current ||
                               values.previous != values_.previous || values.next != values_.next;
  // Must compare before values_ is overwritten below; an unchanged text keeps its measured width.
  if (values.plain_text != values_.plain_text) plain_text_advance_.reset();
  values_ = std::move(values);
  markdown_html_ = std::move(markdown_html);
  sender_name_ = std::move(sender_name);
  // Unchanged records keep their script objects, so a change of, say, the pending flag alone
  // doesn't build new ones.
  if (records_changed) {
    current_record_ = script_record(values_.current);
    previous_record_ = script_record(values_.previous);
    next_record_ = script_record(values_.next);
  }
  return true;
}

void MessageRowReader::refresh() {
  // Until the first value is asked for, nobody shows any: the read waits for that.
  if (!read_) {
    stale_ = true;
    return;
  }
  if (take(read_values())) Q_EMIT valuesChanged();
}

void MessageRowReader::refresh_transcript() {
  const MessageRowSource* rows = source();
  // A stale snapshot needs no update here, because its first read fetches the transcript anyway.
  if (stale_ || !values_.voice || rows == nullptr || index_ < 0) return;
  QString transcript = rows->message_transcript(index_);
  if (transcript == values_.transcript) return;
  values_.transcript = std::move(transcript);
  Q_EMIT valuesChanged();
}

QString MessageRowReader::markdownHtml() const {
  // An empty result also counts as read, so a row without a rendering isn't asked again at each
  // access.
  if (!markdown_html_) markdown_html_ = read_current(&MessageRowSource::message_markdown_html);
  return *markdown_html_;
}

QString MessageRowReader::senderName() const {
  if (!sender_name_) sender_name_ = read_current(&MessageRowSource::message_sender_name);
  return *sender_name_;
}

qreal MessageRowReader::plainTextAdvance() const {
  // Measured in the text of the current inputs, also when it is the first value asked for.
  const QString& text = values().plain_text;
  // Tested only after values(), which may take a new text and thereby discard the old width.
  if (!plain_text_advance_) {
    plain_text_advance_ = QFontMetricsF(measure_font_).horizontalAdvance(text);
  }
  return *plain_text_advance_;
}

QJSValue MessageRowReader::record(int at) const {
  // Bypasses the snapshot: each call reads the source and builds a new object, and no change
  // signal covers the result.
  return script_record(read_record(at));
}

QJSValue MessageRowReader::script_record(const std::optional<Record>& record) const {
  // There is an engine only for an object that belongs to one; a reader created outside QML gets
  // null records.
  QJSEngine* engine = qjsEngine(this);
  if (!record || engine == nullptr) return QJSValue(QJSValue::NullValue);
  QJSValue value = engine->newObject();
  value.setProperty(QStringLiteral("senderId"), record->sender_id);
  value.setProperty(QStringLiteral("own"), record->own);
  value.setProperty(QStringLiteral("createdAtMs"), record->created_at_ms);
  value.setProperty(QStringLiteral("kind"), record->kind);
  value.setProperty(QStringLiteral("deleted"), false);
  value.setProperty(QStringLiteral("boundaryBefore"), record->boundary_before);
  value.setProperty(QStringLiteral("boundaryAfter"), false);
  return value;
}

}  // namespace zb::chat
