/*
 * Plays the chat backend for QML tests, with its properties generated from a shared list and its
 * rows taken from maps that a test scripts. Scripted conversations and messages wait until
 * reload() copies them to the held rows and sets the properties that depend on them; the row
 * readers see only the held ones. A row reader first asks scripted() for an answer and falls back
 * to the row. Actions go through act(), which logs the call before it asks scripted(), and leave
 * the object's state alone except for play_voice().
 */
#include "fake_chat_backend.hpp"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QMetaProperty>
#include <QtCore/QSet>
#include <QtQml/QJSEngine>
#include <optional>

#include "backend/text/markdown_html.hpp"
#include "backend/text/safe_url.hpp"
#include "double/row_texts.hpp"

// The kind of a list entry (text, bool or int) is pasted onto these names to pick the C++ type and
// the form of the initial value. A new kind needs a macro in this group and in the setter and
// getter groups further down.
#define ZB_PROPERTY_TYPE_text QString
#define ZB_PROPERTY_TYPE_bool bool
#define ZB_PROPERTY_TYPE_int ::std::int32_t
// Text initials must be UTF-16 literals in the list, since fromUtf16() takes no narrow string.
#define ZB_PROPERTY_INITIAL_text(value) QString::fromUtf16(value)
#define ZB_PROPERTY_INITIAL_bool(value) value
#define ZB_PROPERTY_INITIAL_int(value) value

// One member for each entry of the property list, starting at the value given there. A new entry
// gets its storage, getter and setter with no edit here.
struct FakeChatBackend::Values {
#define ZB_PROPERTY(name, setter, kind, initial) \
  ZB_PROPERTY_TYPE_##kind name = ZB_PROPERTY_INITIAL_##kind(initial);
#include "bridge/chat_backend_properties.def"
#undef ZB_PROPERTY
};

// What the store holds (scripted) and what the last reload took from it (held).
struct FakeChatBackend::Rows {
  QList<QVariantMap> scripted_conversations;
  QList<QVariantMap> scripted_messages;
  std::int32_t scripted_total = 0;
  QString scripted_offer_conversation;
  QList<QVariantMap> conversations;
  QList<QVariantMap> messages;
  // The keys of the held message rows, made on first use after each reload, as the real object
  // keeps them between reloads.
  QString message_row_keys;
  // Devices have no scripted twin: script_devices() replaces them at once, without a reload.
  QStringList devices;
  // The id of the chosen conversation, kept across reloads for as long as a held conversation has
  // it. The select_conversation() action does not touch it.
  QString selected;
  // The event id of the voice note in the player, which its row index follows.
  QString voice_player_event;
};

namespace {

// The change rule of every property: compare, store, then emit once.
template <class Value>
void change(Value& stored, const Value& value, FakeChatBackend& object,
            void (FakeChatBackend::*signal)()) {
  // An equal value stops here, so bindings do not run again for nothing. The store comes before
  // the signal because a slot that reads the property must already find the new value.
  if (stored == value) return;
  stored = value;
  (object.*signal)();
}

// The index rule: a negative index reads row 0, one past the end finds no row.
template <class Row>
const Row* row_at(const QList<Row>& rows, std::int32_t index) {
  // With three rows, -1 and 0 both give row 0, 2 gives the last row and 3 gives null. An empty
  // list gives null for any index. The result points into the list, so it holds only until the
  // list changes.
  const qsizetype position = index < 0 ? 0 : index;
  return position < rows.size() ? &rows[position] : nullptr;
}

// Revisions wrap round instead of overflowing, which would be undefined for a signed type:
// 2147483647 becomes 2147483648 as unsigned and -2147483648 after the cast back.
std::int32_t wrapped_increment(std::int32_t value) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value) + 1U);
}

// Text properties whose value chooses a screen or a palette rather than being shown.
const QSet<QString>& state_tags() {
  // fill_texts() leaves these properties out. Of them, selected_conversation_id still changes
  // there, as the reload at its end sets it to the id of the selected row.
  static const QSet<QString> tags = {QStringLiteral("language"),
                                     QStringLiteral("theme"),
                                     QStringLiteral("motion_mode"),
                                     QStringLiteral("call_phase"),
                                     QStringLiteral("device_trust_state"),
                                     QStringLiteral("device_link_state"),
                                     QStringLiteral("target_link_state"),
                                     QStringLiteral("media_viewer_kind"),
                                     QStringLiteral("selected_conversation_id")};
  return tags;
}

// The text fields of a scripted message row, named as the rows name them.
const QStringList& message_text_fields() {
  // fill_texts() puts its marker into each of these. Text fields not named here, such as
  // attachment_media_kind and call_outcome, stay unset in its row and read as empty.
  static const QStringList fields = {QStringLiteral("body"),
                                     QStringLiteral("markdown_html"),
                                     QStringLiteral("plain_text"),
                                     QStringLiteral("markdown_source"),
                                     QStringLiteral("send_error"),
                                     QStringLiteral("reply_excerpt"),
                                     QStringLiteral("attachment_name"),
                                     QStringLiteral("attachment_size"),
                                     QStringLiteral("attachment_mime"),
                                     QStringLiteral("transcript"),
                                     QStringLiteral("sender_id"),
                                     QStringLiteral("sender_name"),
                                     QStringLiteral("content_kind")};
  return fields;
}

}  // namespace

FakeChatBackend::FakeChatBackend(QObject* parent)
    : QObject(parent), values_(std::make_unique<Values>()), rows_(std::make_unique<Rows>()) {}

// Values and Rows are complete types only in this file, so the destructor has to be defined here
// for the owning pointers to delete them.
FakeChatBackend::~FakeChatBackend() = default;

#define ZB_SETTER_ARGUMENT_text const QString&
#define ZB_SETTER_ARGUMENT_bool bool
#define ZB_SETTER_ARGUMENT_int ::std::int32_t
#define ZB_GETTER_RESULT_text const QString&
#define ZB_GETTER_RESULT_bool bool
#define ZB_GETTER_RESULT_int ::std::int32_t
// Each entry of the list becomes a getter and a setter. The signal's name is the property's name
// with Changed added, so message_count emits message_countChanged. A text getter returns a
// reference to the stored value, which a later set changes.
#define ZB_PROPERTY(name, setter, kind, initial)                          \
  ZB_GETTER_RESULT_##kind FakeChatBackend::name() const {                 \
    return values_->name;                                                 \
  }                                                                       \
  void FakeChatBackend::setter(ZB_SETTER_ARGUMENT_##kind value) {         \
    change(values_->name, value, *this, &FakeChatBackend::name##Changed); \
  }
#include "bridge/chat_backend_properties.def"
#undef ZB_PROPERTY

// Scripting.

QVariant FakeChatBackend::scripted(const QString& name, const QVariantList& arguments) const {
  // The read is counted whether or not an answer was scripted. A handler wins over a fixed result,
  // and with neither the QVariant is invalid, which callers take as a sign to use their own
  // fallback.
  ++reads_[name];
  const auto handler = handlers_.constFind(name);
  if (handler != handlers_.constEnd()) {
    // Arguments become script values through the engine this object belongs to. Without an engine
    // each one arrives as undefined, though their number stays right.
    QJSEngine* engine = qjsEngine(this);
    QJSValueList values;
    for (const QVariant& argument : arguments) {
      values.append(engine ? engine->toScriptValue(argument) : QJSValue());
    }
    // A handler that returns undefined gives an invalid QVariant, so it can look at the arguments
    // and still leave the answer to the fallback.
    return handler->call(values).toVariant();
  }
  return results_.value(name);
}

QVariant FakeChatBackend::act(const QString& name, const QVariantList& arguments) const {
  // The entry is logged before the answer is worked out, so a handler that asks for calls()
  // already finds its own call there. An action also counts in reads(), because it passes through
  // scripted(). The method is const so that the const play_ui_sound() can use it.
  calls_.append(
      QVariantMap{{QStringLiteral("name"), name}, {QStringLiteral("arguments"), arguments}});
  return scripted(name, arguments);
}

QVariantList FakeChatBackend::calls() const {
  return calls_;
}
void FakeChatBackend::clear_calls() {
  calls_.clear();
}

// Replaces an earlier result of the same name. A handler under that name still takes precedence,
// and an invalid value brings the fallback back.
void FakeChatBackend::script_result(const QString& name, const QVariant& value) {
  results_.insert(name, value);
}

void FakeChatBackend::script_handler(const QString& name, const QJSValue& handler) {
  // Anything that cannot be called, such as null or undefined, removes the handler, and the fixed
  // result or the fallback answers again.
  if (handler.isCallable()) {
    handlers_.insert(name, handler);
  } else {
    handlers_.remove(name);
  }
}

namespace {
// An entry that is no map becomes an empty map instead of being dropped, so the row count and the
// indexes stay those of the list passed in.
QList<QVariantMap> maps_of(const QVariantList& rows) {
  QList<QVariantMap> maps;
  for (const QVariant& row : rows) maps.append(row.toMap());
  return maps;
}
}  // namespace

// Nothing changes on the screen until reload(): the readers and conversation_count go on with the
// rows held before.
void FakeChatBackend::script_conversations(const QVariantList& rows) {
  rows_->scripted_conversations = maps_of(rows);
}

void FakeChatBackend::script_messages(const QVariantList& rows, std::int32_t stored_total) {
  rows_->scripted_messages = maps_of(rows);
  // The total is independent of the rows given, so a test can claim more stored messages than it
  // scripts. It shows only as has_older_messages after a reload.
  rows_->scripted_total = stored_total;
}

void FakeChatBackend::script_devices(const QStringList& rows) {
  // The list is in place before the count changes, so a delegate created by the count's signal
  // finds its text.
  rows_->devices = rows;
  setAccount_device_count(static_cast<std::int32_t>(rows.size()));
}

// An empty id withdraws the offer. The ring itself starts in the next reload(), and only if the
// conversation is among the scripted ones and no call is active.
void FakeChatBackend::script_ringing_offer(const QString& conversation_id) {
  rows_->scripted_offer_conversation = conversation_id;
}

// Puts the marker into the text properties and into one conversation, one message and one device,
// then reloads so that the rows are held too.
void FakeChatBackend::fill_texts(const QString& marker) {
  const QMetaObject& meta = staticMetaObject;
  // Starting at propertyOffset() passes over the properties inherited from QObject, so objectName
  // keeps its value.
  for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
    const QMetaProperty property = meta.property(i);
    if (property.metaType() != QMetaType::fromType<QString>()) continue;
    if (state_tags().contains(QString::fromLatin1(property.name()))) continue;
    property.write(this, marker);
  }
  // The conversation and the message can share one id because each is looked up in its own list.
  const QString id = QStringLiteral("00000000-0000-4000-8000-000000000001");
  // The row needs the marker as well as the properties do: the reload takes selected_title,
  // selected_peer_id and safety_code from it and would otherwise blank them.
  rows_->scripted_conversations = {QVariantMap{{QStringLiteral("id"), id},
                                               {QStringLiteral("title"), marker},
                                               {QStringLiteral("preview"), marker},
                                               {QStringLiteral("peer_id"), marker},
                                               {QStringLiteral("time"), marker},
                                               {QStringLiteral("safety_code"), marker}}};
  QVariantMap message{{QStringLiteral("event_id"), id}};
  for (const QString& field : message_text_fields()) message.insert(field, marker);
  rows_->scripted_messages = {message};
  rows_->scripted_total = 1;
  rows_->selected = id;
  script_devices({marker});
  reload();
}

// The reload: the held rows become the scripted ones, then the properties change in the order
// the real reload changes them.
void FakeChatBackend::reload() {
  Rows& rows = *rows_;
  rows.conversations = rows.scripted_conversations;
  const auto has_id = [&](const QString& id) {
    for (const QVariantMap& row : rows.conversations) {
      if (row.value(QStringLiteral("id")).toString() == id) return true;
    }
    return false;
  };
  // An offer for a conversation that is not held is ignored, as ringing would select an id with no
  // row behind it. An active call also keeps the offer from ringing.
  const bool ringing = !values_->call_active && !rows.scripted_offer_conversation.isEmpty() &&
                       has_id(rows.scripted_offer_conversation);
  // A ring takes the selection over from any earlier choice. Otherwise the selection stays while
  // its row exists, and then falls to the first row, or to empty with no rows. For example, with B
  // selected and new rows A and C, A becomes selected.
  if (ringing) {
    rows.selected = rows.scripted_offer_conversation;
  } else if (!has_id(rows.selected)) {
    rows.selected = rows.conversations.isEmpty()
                        ? QString()
                        : rows.conversations.front().value(QStringLiteral("id")).toString();
  }
  // This points into rows.conversations, which must stay unchanged until selected_text() has been
  // used for the last time below. If several rows have the selected id, the last one is taken.
  const QVariantMap* selected = nullptr;
  for (const QVariantMap& row : rows.conversations) {
    if (row.value(QStringLiteral("id")).toString() == rows.selected) selected = &row;
  }
  // Scripted messages belong to no conversation in particular: they appear under whichever one is
  // selected. With none selected the list is empty and the total is 0, whatever was scripted.
  rows.messages = selected ? rows.scripted_messages : QList<QVariantMap>();
  // The cached keys describe the former messages, and message_row_keys() would go on returning
  // them.
  rows.message_row_keys.clear();
  const std::int32_t total = selected ? rows.scripted_total : 0;

  // All held rows are final before the first setter runs, so a slot that calls a reader on any of
  // these signals gets the new rows.
  setConversation_count(static_cast<std::int32_t>(rows.conversations.size()));
  setSelected_conversation_id(rows.selected);
  setMessage_count(static_cast<std::int32_t>(rows.messages.size()));
  // The increment always differs from the stored value, so both revision signals fire on every
  // reload, even when the rows are the same and the other setters stay silent.
  setConversation_revision(wrapped_increment(values_->conversation_revision));
  setMessage_revision(wrapped_increment(values_->message_revision));
  // With 50 scripted rows, a total of 120 gives true and a total of 50 gives false.
  setHas_older_messages(total > rows.messages.size());
  const auto selected_text = [&](const char* key) {
    return selected ? selected->value(QString::fromLatin1(key)).toString() : QString();
  };
  setSelected_title(selected_text("title"));
  setSelected_peer_id(selected_text("peer_id"));
  setSafety_code(selected_text("safety_code"));
  // A reload without a ring sets this back to false but leaves call_phase and call_detail as they
  // are.
  setIncoming_call(ringing);
  if (ringing) {
    setCall_phase(QStringLiteral("incoming"));
    setCall_detail(QStringLiteral("Ключ звонка получен через E2EE-канал"));
  }
  // The player keeps its note: its row index follows the note's event id.
  if (!rows.voice_player_event.isEmpty()) {
    // The index is -1 while no held message has the note's id. The id itself is kept, so a later
    // reload that brings the row back finds it again. A note on row 2 moves to index 3 when one
    // message is added in front of it.
    std::int32_t found = -1;
    for (qsizetype i = 0; i < rows.messages.size(); ++i) {
      if (rows.messages[i].value(QStringLiteral("event_id")).toString() ==
          rows.voice_player_event) {
        found = static_cast<std::int32_t>(i);
      }
    }
    setVoice_player_index(found);
  }
}

// Readers.

QVariant FakeChatBackend::message_field(const char* reader, const char* field,
                                        std::int32_t index) const {
  // A scripted answer wins over the row. A missing row or field gives an invalid QVariant, which
  // the callers' conversions turn into an empty text, false or 0.
  const QVariant answer = scripted(QString::fromLatin1(reader), {index});
  if (answer.isValid()) return answer;
  const QVariantMap* row = row_at(rows_->messages, index);
  return row ? row->value(QString::fromLatin1(field)) : QVariant();
}

QVariant FakeChatBackend::conversation_field(const char* reader, const char* field,
                                             std::int32_t index) const {
  // Works as message_field() does, but over the held conversations.
  const QVariant answer = scripted(QString::fromLatin1(reader), {index});
  if (answer.isValid()) return answer;
  const QVariantMap* row = row_at(rows_->conversations, index);
  return row ? row->value(QString::fromLatin1(field)) : QVariant();
}

// The method's own name is the key for scripted results, handlers and read counts, while the row
// goes by the field name. So message_at is scripted as "message_at" but reads the field "body".
#define ZB_MESSAGE_TEXT(reader, field)                        \
  QString FakeChatBackend::reader(std::int32_t index) const { \
    return message_field(#reader, field, index).toString();   \
  }
#define ZB_MESSAGE_FLAG(reader, field)                     \
  bool FakeChatBackend::reader(std::int32_t index) const { \
    return message_field(#reader, field, index).toBool();  \
  }
ZB_MESSAGE_TEXT(message_at, "body")
ZB_MESSAGE_TEXT(message_markdown_html, "markdown_html")
ZB_MESSAGE_TEXT(message_plain_text, "plain_text")
ZB_MESSAGE_TEXT(message_markdown_source, "markdown_source")
ZB_MESSAGE_TEXT(message_send_error, "send_error")
ZB_MESSAGE_TEXT(message_reply_excerpt, "reply_excerpt")
ZB_MESSAGE_TEXT(message_attachment_name, "attachment_name")
ZB_MESSAGE_TEXT(message_attachment_size, "attachment_size")
ZB_MESSAGE_TEXT(message_attachment_mime, "attachment_mime")
ZB_MESSAGE_TEXT(message_attachment_media_kind, "attachment_media_kind")
ZB_MESSAGE_TEXT(message_attachment_thumbnail_data_url, "attachment_thumbnail_data_url")
ZB_MESSAGE_TEXT(message_event_id, "event_id")
ZB_MESSAGE_TEXT(message_transcript, "transcript")
ZB_MESSAGE_TEXT(message_sender_id, "sender_id")
ZB_MESSAGE_TEXT(message_sender_name, "sender_name")
ZB_MESSAGE_TEXT(message_content_kind, "content_kind")
ZB_MESSAGE_TEXT(message_call_outcome, "call_outcome")
ZB_MESSAGE_FLAG(message_is_own, "is_own")
ZB_MESSAGE_FLAG(message_is_pending, "is_pending")
ZB_MESSAGE_FLAG(message_is_failed, "is_failed")
ZB_MESSAGE_FLAG(message_is_voice, "is_voice")
ZB_MESSAGE_FLAG(message_is_attachment, "is_attachment")
ZB_MESSAGE_FLAG(message_has_reply, "has_reply")
ZB_MESSAGE_FLAG(message_is_call_offer, "is_call_offer")
ZB_MESSAGE_FLAG(message_is_call_event, "is_call_event")
ZB_MESSAGE_FLAG(message_is_edited, "is_edited")
#undef ZB_MESSAGE_TEXT
#undef ZB_MESSAGE_FLAG

double FakeChatBackend::message_created_at_ms(std::int32_t index) const {
  return message_field("message_created_at_ms", "created_at_ms", index).toDouble();
}

std::int32_t FakeChatBackend::message_call_duration(std::int32_t index) const {
  const QVariant duration = message_field("message_call_duration", "call_duration", index);
  // toInt() would turn a missing duration into 0, which could not be told from a call of zero
  // length, so a row without one answers -1.
  return duration.isValid() ? duration.toInt() : -1;
}

int FakeChatBackend::reads(const QString& name) const {
  // A name that was not asked since the last clear gives 0. Not each reader has a count of its
  // own: rendered_markdown() is not counted, and message_row_key_changes() counts as
  // message_row_keys.
  return reads_.value(name);
}

void FakeChatBackend::clear_reads() {
  reads_.clear();
}

std::int32_t FakeChatBackend::message_voice_peak(std::int32_t index, std::int32_t bar) const {
  const QVariant answer = scripted(QStringLiteral("message_voice_peak"), {index, bar});
  if (answer.isValid()) return answer.toInt();
  const QVariantMap* row = row_at(rows_->messages, index);
  const QVariantList peaks =
      row ? row->value(QStringLiteral("voice_peaks")).toList() : QVariantList();
  // A bar outside the list, or a row without peaks, reads as 3. With peaks 10 and 20, bar 1 gives
  // 20, while bars 2 and -1 give 3.
  return bar >= 0 && bar < peaks.size() ? peaks[bar].toInt() : 3;
}

QString FakeChatBackend::message_time(std::int32_t index) const {
  const QVariant answer = scripted(QStringLiteral("message_time"), {index});
  if (answer.isValid()) return answer.toString();
  const QVariantMap* row = row_at(rows_->messages, index);
  if (!row) return {};
  // A held row that lacks created_at_ms is shown as the time 0, not as an empty text.
  return zb::test::message_time_text(row->value(QStringLiteral("created_at_ms")).toLongLong());
}

QString FakeChatBackend::message_day_label(std::int32_t index) const {
  const QVariant answer = scripted(QStringLiteral("message_day_label"), {index});
  if (answer.isValid()) return answer.toString();
  const QVariantMap* row = row_at(rows_->messages, index);
  if (!row) return {};
  // The first row has no earlier one and passes no value. A negative index, which also reads row
  // 0, does the same, so the list is not read before its start.
  std::optional<std::int64_t> previous;
  if (index > 0) {
    previous = rows_->messages[index - 1].value(QStringLiteral("created_at_ms")).toLongLong();
  }
  // The present time and the language are read on each call, so the same row can get another label
  // after midnight or once the language property changes.
  return zb::test::message_day_text(row->value(QStringLiteral("created_at_ms")).toLongLong(),
                                    previous, QDateTime::currentMSecsSinceEpoch(),
                                    values_->language == QLatin1String("en"));
}

QVariantMap FakeChatBackend::rendered_markdown(const QString& body) const {
  // Uses the backend's own renderer and returns the result under the field names of a message row,
  // so a test can merge it into a row it scripts.
  const zb::text::RenderedMarkdown rendered = zb::text::render_markdown_html(body.toStdString());
  return {{QStringLiteral("markdown_html"), QString::fromStdString(rendered.html)},
          {QStringLiteral("plain_text"), QString::fromStdString(rendered.plain_text)}};
}

bool FakeChatBackend::is_safe_external_link(const QString& link) const {
  const QVariant answer = scripted(QStringLiteral("is_safe_external_link"), {link});
  if (answer.isValid()) return answer.toBool();
  // Unless scripted, the backend's real rule for links decides.
  return zb::text::is_safe_external_url(link.toStdString());
}

QString FakeChatBackend::message_row_keys() const {
  const QVariant answer = scripted(QStringLiteral("message_row_keys"), {});
  if (answer.isValid()) return answer.toString();
  // Empty can stand for "not made yet" because even a list without rows produces the text "[]".
  if (!rows_->message_row_keys.isEmpty()) return rows_->message_row_keys;
  const QList<QVariantMap>& rows = rows_->messages;
  QJsonArray keys;
  for (qsizetype i = 0; i < rows.size(); ++i) {
    QCryptographicHash stamp(QCryptographicHash::Sha256);
    // The stamp covers the row and its direct neighbours, since a row's day label, for one,
    // depends on the row before it. In rows A, B and C, an edit of C changes the stamps of B and C
    // but not that of A. At the ends the missing neighbour is skipped.
    for (qsizetype j = i - 1; j <= i + 1; ++j) {
      if (j < 0 || j >= rows.size()) continue;
      stamp.addData(QJsonDocument(QJsonObject::fromVariantMap(rows[j])).toJson());
    }
    const QString event_id = rows[i].value(QStringLiteral("event_id")).toString();
    keys.append(
        QJsonObject{{QStringLiteral("contentStamp"), QString::fromLatin1(stamp.result().toHex())},
                    {QStringLiteral("eventId"), event_id}});
  }
  // A const reader can fill this cache because rows_ is a pointer, whose target stays writable.
  rows_->message_row_keys = QString::fromUtf8(QJsonDocument(keys).toJson(QJsonDocument::Compact));
  return rows_->message_row_keys;
}

QString FakeChatBackend::message_row_key_changes(double) const {
  // The argument is ignored: the answer is generation 0 with nothing kept and the full key list,
  // so a caller has to take all rows anew. The keys go in as a JSON array, not as quoted text.
  return QStringLiteral(R"({"generation":0,"kept":[],"rows":%1})").arg(message_row_keys());
}

QString FakeChatBackend::conversation_title_at(std::int32_t index) const {
  return conversation_field("conversation_title_at", "title", index).toString();
}
QString FakeChatBackend::conversation_preview_at(std::int32_t index) const {
  return conversation_field("conversation_preview_at", "preview", index).toString();
}
QString FakeChatBackend::conversation_id_at(std::int32_t index) const {
  return conversation_field("conversation_id_at", "id", index).toString();
}
QString FakeChatBackend::conversation_peer_id_at(std::int32_t index) const {
  return conversation_field("conversation_peer_id_at", "peer_id", index).toString();
}
std::int32_t FakeChatBackend::conversation_unread_at(std::int32_t index) const {
  return conversation_field("conversation_unread_at", "unread", index).toInt();
}
QString FakeChatBackend::conversation_time_at(std::int32_t index) const {
  return conversation_field("conversation_time_at", "time", index).toString();
}

QString FakeChatBackend::account_device_at(std::int32_t index) const {
  const QVariant answer = scripted(QStringLiteral("account_device_at"), {index});
  if (answer.isValid()) return answer.toString();
  // The index rule of the other rows holds here too: negative reads the first device, past the end
  // reads empty.
  const QString* row = row_at(rows_->devices, index);
  return row ? *row : QString();
}

double FakeChatBackend::restore_message_offset() const {
  return scripted(QStringLiteral("restore_message_offset"), {}).toDouble();
}

std::int32_t FakeChatBackend::restore_message_index() const {
  const QVariant answer = scripted(QStringLiteral("restore_message_index"), {});
  // Without a script there is no position to restore. The answer must be -1, as 0 would name the
  // first row.
  return answer.isValid() ? answer.toInt() : -1;
}

// Unscripted, no draft is stored: the real backend's "{}".
QString FakeChatBackend::load_conversation_draft(const QString& id) const {
  const QVariant answer = scripted(QStringLiteral("load_conversation_draft"), {id});
  return answer.isValid() ? answer.toString() : QStringLiteral("{}");
}

bool FakeChatBackend::draft_save_failed() const {
  return scripted(QStringLiteral("draft_save_failed"), {}).toBool();
}

// Actions: logged, answered as scripted. Those that take a row index act on no row past the
// end, as the real ones do, but are logged all the same so a test sees what was asked.

bool FakeChatBackend::load_reply_target(std::int32_t index) {
  // False unless scripted, so a test that needs the reply target loaded must script true.
  return act(QStringLiteral("load_reply_target"), {index}).toBool();
}
// The selection does not move by itself; the selected id, title and messages stay until a reload
// or a setter changes them.
void FakeChatBackend::select_conversation(std::int32_t index) {
  act(QStringLiteral("select_conversation"), {index});
}
void FakeChatBackend::save_message_position(std::int32_t index, bool at_bottom, double offset) {
  act(QStringLiteral("save_message_position"), {index, at_bottom, offset});
}
bool FakeChatBackend::save_conversation_draft(const QString& id, const QString& value) {
  const QVariant answer = act(QStringLiteral("save_conversation_draft"), {id, value});
  // Saving succeeds unless scripted otherwise, so a test needs a script only for the failure. An
  // invalid answer would convert to false and report one.
  return answer.isValid() ? answer.toBool() : true;
}
void FakeChatBackend::mark_selected_read_through(const QString& event_id, bool at_tail) {
  act(QStringLiteral("mark_selected_read_through"), {event_id, at_tail});
}
// Brings no rows. To show older messages, a test scripts a longer list and reloads, for instance
// from a handler under this name.
void FakeChatBackend::load_older_messages() {
  act(QStringLiteral("load_older_messages"), {});
}
void FakeChatBackend::search_conversations(const QString& query) {
  act(QStringLiteral("search_conversations"), {query});
}
void FakeChatBackend::search_messages(const QString& query, bool fuzzy) {
  act(QStringLiteral("search_messages"), {query, fuzzy});
}
void FakeChatBackend::clear_message_search() {
  act(QStringLiteral("clear_message_search"), {});
}
void FakeChatBackend::rename_selected_conversation(const QString& title) {
  act(QStringLiteral("rename_selected_conversation"), {title});
}
void FakeChatBackend::create_direct(const QString& peer_device_id, const QString& title) {
  act(QStringLiteral("create_direct"), {peer_device_id, title});
}
void FakeChatBackend::create_group(const QString& member_device_ids, const QString& title) {
  act(QStringLiteral("create_group"), {member_device_ids, title});
}
void FakeChatBackend::open_saved_messages() {
  act(QStringLiteral("open_saved_messages"), {});
}
// Unscripted, this and send_reply() return false, as if the message was not sent, and add no row.
bool FakeChatBackend::send_message(const QString& text) {
  return act(QStringLiteral("send_message"), {text}).toBool();
}
bool FakeChatBackend::send_reply(const QString& target_event_id, const QString& text) {
  return act(QStringLiteral("send_reply"), {target_event_id, text}).toBool();
}
void FakeChatBackend::edit_message(std::int32_t index, const QString& text) {
  act(QStringLiteral("edit_message"), {index, text});
}
void FakeChatBackend::edit_message_by_id(const QString& event_id, const QString& text) {
  act(QStringLiteral("edit_message_by_id"), {event_id, text});
}
void FakeChatBackend::delete_message_by_id(const QString& event_id) {
  act(QStringLiteral("delete_message_by_id"), {event_id});
}
void FakeChatBackend::send_attachment(const QString& local_path) {
  act(QStringLiteral("send_attachment"), {local_path});
}
void FakeChatBackend::retry_message_by_id(const QString& event_id) {
  act(QStringLiteral("retry_message_by_id"), {event_id});
}
void FakeChatBackend::save_attachment(std::int32_t index, const QString& destination_path) {
  act(QStringLiteral("save_attachment"), {index, destination_path});
}
void FakeChatBackend::open_attachment(std::int32_t index) {
  act(QStringLiteral("open_attachment"), {index});
}
void FakeChatBackend::close_attachment_viewer() {
  act(QStringLiteral("close_attachment_viewer"), {});
}
void FakeChatBackend::toggle_voice_recording() {
  act(QStringLiteral("toggle_voice_recording"), {});
}
void FakeChatBackend::start_voice_recording() {
  act(QStringLiteral("start_voice_recording"), {});
}
void FakeChatBackend::finish_voice_recording() {
  act(QStringLiteral("finish_voice_recording"), {});
}
void FakeChatBackend::cancel_voice_recording() {
  act(QStringLiteral("cancel_voice_recording"), {});
}
void FakeChatBackend::play_ui_sound(const QString& kind) const {
  act(QStringLiteral("play_ui_sound"), {kind});
}
void FakeChatBackend::play_voice(std::int32_t index) {
  // The handler runs before the row is looked up, so if it reloads, the note comes from the new
  // rows. An index past the end keeps the earlier note, and voice_player_index moves only with the
  // next reload.
  act(QStringLiteral("play_voice"), {index});
  // The player remembers the note by its event id, so a reload keeps it on its row.
  if (const QVariantMap* row = row_at(rows_->messages, index))
    rows_->voice_player_event = row->value(QStringLiteral("event_id")).toString();
}
void FakeChatBackend::update_voice_volume(std::int32_t percent) {
  act(QStringLiteral("update_voice_volume"), {percent});
}
void FakeChatBackend::update_profile(const QString& display_name, const QString& username,
                                     const QString& bio, const QString& status_emoji,
                                     const QString& accent) {
  act(QStringLiteral("update_profile"), {display_name, username, bio, status_emoji, accent});
}
void FakeChatBackend::update_preference(const QString& key, bool enabled) {
  act(QStringLiteral("update_preference"), {key, enabled});
}
// The language property keeps its value, so the day labels do not switch until the test calls the
// setter. The theme and motion mode below behave alike.
void FakeChatBackend::update_language(const QString& language) {
  act(QStringLiteral("update_language"), {language});
}
void FakeChatBackend::update_theme(const QString& theme) {
  act(QStringLiteral("update_theme"), {theme});
}
void FakeChatBackend::update_motion_mode(const QString& mode) {
  act(QStringLiteral("update_motion_mode"), {mode});
}
void FakeChatBackend::transcribe_voice(std::int32_t index) {
  act(QStringLiteral("transcribe_voice"), {index});
}
void FakeChatBackend::refresh_presence() {
  act(QStringLiteral("refresh_presence"), {});
}
// Call actions leave call_phase, call_active and incoming_call alone; a test moves the call on
// through the setters or a handler.
void FakeChatBackend::toggle_call() {
  act(QStringLiteral("toggle_call"), {});
}
void FakeChatBackend::answer_call(std::int32_t index) {
  act(QStringLiteral("answer_call"), {index});
}
void FakeChatBackend::answer_incoming_call() {
  act(QStringLiteral("answer_incoming_call"), {});
}
void FakeChatBackend::reject_incoming_call() {
  act(QStringLiteral("reject_incoming_call"), {});
}
void FakeChatBackend::toggle_call_mute() {
  act(QStringLiteral("toggle_call_mute"), {});
}
void FakeChatBackend::refresh_call_state() {
  act(QStringLiteral("refresh_call_state"), {});
}
void FakeChatBackend::dismiss_call_feedback() {
  act(QStringLiteral("dismiss_call_feedback"), {});
}
void FakeChatBackend::set_app_visible(bool visible) {
  act(QStringLiteral("set_app_visible"), {visible});
}
// Starts no sync and no reload, so newly scripted rows stay unseen until the test reloads.
void FakeChatBackend::start_sync() {
  act(QStringLiteral("start_sync"), {});
}
void FakeChatBackend::check_server() {
  act(QStringLiteral("check_server"), {});
}
void FakeChatBackend::activate(const QString& invite, const QString& display_name) {
  act(QStringLiteral("activate"), {invite, display_name});
}
// The device list comes from script_devices() alone; this call does not renew it.
void FakeChatBackend::refresh_account_devices() {
  act(QStringLiteral("refresh_account_devices"), {});
}
void FakeChatBackend::begin_device_link(const QString& name, const QString& platform) {
  act(QStringLiteral("begin_device_link"), {name, platform});
}
void FakeChatBackend::refresh_device_link() {
  act(QStringLiteral("refresh_device_link"), {});
}
void FakeChatBackend::cancel_device_link() {
  act(QStringLiteral("cancel_device_link"), {});
}
void FakeChatBackend::approve_device_link() {
  act(QStringLiteral("approve_device_link"), {});
}
void FakeChatBackend::deactivate_account_device(const QString& device_id) {
  act(QStringLiteral("deactivate_account_device"), {device_id});
}
// Linking steps are logged without moving target_link_state, so a test sets each state that the
// screen should show next.
void FakeChatBackend::connect_existing_account(const QString& manual_code,
                                               const QString& display_name) {
  act(QStringLiteral("connect_existing_account"), {manual_code, display_name});
}
void FakeChatBackend::confirm_existing_account_sas() {
  act(QStringLiteral("confirm_existing_account_sas"), {});
}
void FakeChatBackend::cancel_existing_account_link() {
  act(QStringLiteral("cancel_existing_account_link"), {});
}
