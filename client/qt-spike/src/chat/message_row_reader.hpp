#pragma once

// What one row of the message list shows of its message, read from the backend's row readers
// in C++: every value once each time the row's index, stamp or backend changes, and the
// transcript again when the backend's transcript revision does. Values that only one kind of
// row shows are read only for that kind; the Markdown rendering and the sender's name only when
// the row first asks for them. The values share one change signal, emitted only when a read
// gives something new, so a stamp that changes for nothing redraws nothing.
//
// The grouping records of the row and of its two neighbours ({senderId, own, createdAtMs,
// kind, deleted, boundaryBefore, boundaryAfter}, null for no row) are script objects for the
// grouping rules of ChatGrouping.js.

#include <QtCore/QMetaObject>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtGui/QFont>
#include <QtQml/QJSValue>
#include <QtQml/qqmlregistration.h>
#include <cstdint>
#include <optional>

namespace zb::chat {

class MessageRowSource;

class MessageRowReader : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The ChatBackend to read; anything else (or none) reads as no row.
  Q_PROPERTY(QObject* backend READ backend WRITE setBackend NOTIFY backendChanged FINAL)
  Q_PROPERTY(int index READ index WRITE setIndex NOTIFY indexChanged FINAL)
  Q_PROPERTY(QString stamp READ stamp WRITE setStamp NOTIFY stampChanged FINAL)
  // The font in which plainTextAdvance measures the plain text.
  Q_PROPERTY(QFont measureFont READ measureFont WRITE setMeasureFont NOTIFY measureFontChanged
                 FINAL)

  Q_PROPERTY(bool present READ present NOTIFY valuesChanged FINAL)
  Q_PROPERTY(bool own READ own NOTIFY valuesChanged FINAL)
  Q_PROPERTY(bool pending READ pending NOTIFY valuesChanged FINAL)
  Q_PROPERTY(bool failed READ failed NOTIFY valuesChanged FINAL)
  Q_PROPERTY(QString sendError READ sendError NOTIFY valuesChanged FINAL)
  Q_PROPERTY(bool voice READ voice NOTIFY valuesChanged FINAL)
  Q_PROPERTY(bool attachment READ attachment NOTIFY valuesChanged FINAL)
  Q_PROPERTY(QString attachmentMediaKind READ attachmentMediaKind NOTIFY valuesChanged FINAL)
  Q_PROPERTY(QString attachmentThumbnail READ attachmentThumbnail NOTIFY valuesChanged FINAL)
  Q_PROPERTY(QString attachmentName READ attachmentName NOTIFY valuesChanged FINAL)
  Q_PROPERTY(QString attachmentSize READ attachmentSize NOTIFY valuesChanged FINAL)
  // An attachment with both a media kind and a thumbnail, which shows as a preview.
  Q_PROPERTY(bool previewableMedia READ previewableMedia NOTIFY valuesChanged FINAL)
  Q_PROPERTY(bool callOffer READ callOffer NOTIFY valuesChanged FINAL)
  Q_PROPERTY(bool callEvent READ callEvent NOTIFY valuesChanged FINAL)
  Q_PROPERTY(QString contentKind READ contentKind NOTIFY valuesChanged FINAL)
  Q_PROPERTY(QString callOutcome READ callOutcome NOTIFY valuesChanged FINAL)
  Q_PROPERTY(int callDuration READ callDuration NOTIFY valuesChanged FINAL)
  // A row of none of the kinds with a part of their own (voice, attachment, call), which
  // shows its text as the body.
  Q_PROPERTY(bool showsBody READ showsBody NOTIFY valuesChanged FINAL)
  Q_PROPERTY(bool hasReply READ hasReply NOTIFY valuesChanged FINAL)
  Q_PROPERTY(QString replyExcerpt READ replyExcerpt NOTIFY valuesChanged FINAL)
  Q_PROPERTY(QString dayLabel READ dayLabel NOTIFY valuesChanged FINAL)
  Q_PROPERTY(QString sentTime READ sentTime NOTIFY valuesChanged FINAL)
  Q_PROPERTY(bool edited READ edited NOTIFY valuesChanged FINAL)
  Q_PROPERTY(QString transcript READ transcript NOTIFY valuesChanged FINAL)
  Q_PROPERTY(QString plainText READ plainText NOTIFY valuesChanged FINAL)
  Q_PROPERTY(QString durationLabel READ durationLabel NOTIFY valuesChanged FINAL)
  Q_PROPERTY(QString markdownHtml READ markdownHtml NOTIFY valuesChanged FINAL)
  Q_PROPERTY(QString senderName READ senderName NOTIFY valuesChanged FINAL)
  Q_PROPERTY(qreal plainTextAdvance READ plainTextAdvance NOTIFY valuesChanged FINAL)
  Q_PROPERTY(QJSValue currentRecord READ currentRecord NOTIFY valuesChanged FINAL)
  Q_PROPERTY(QJSValue previousRecord READ previousRecord NOTIFY valuesChanged FINAL)
  Q_PROPERTY(QJSValue nextRecord READ nextRecord NOTIFY valuesChanged FINAL)

 public:
  explicit MessageRowReader(QObject* parent = nullptr);

  QObject* backend() const { return backend_; }
  int index() const { return index_; }
  QString stamp() const { return stamp_; }
  QFont measureFont() const { return measure_font_; }
  void setBackend(QObject* backend);
  void setIndex(int index);
  void setStamp(const QString& stamp);
  void setMeasureFont(const QFont& font);

  bool present() const { return values().current.has_value(); }
  bool own() const { return values().own; }
  bool pending() const { return values().pending; }
  bool failed() const { return values().failed; }
  QString sendError() const { return values().send_error; }
  bool voice() const { return values().voice; }
  bool attachment() const { return values().attachment; }
  QString attachmentMediaKind() const { return values().attachment_media_kind; }
  QString attachmentThumbnail() const { return values().attachment_thumbnail; }
  QString attachmentName() const { return values().attachment_name; }
  QString attachmentSize() const { return values().attachment_size; }
  bool previewableMedia() const {
    return !values().attachment_media_kind.isEmpty() && !values().attachment_thumbnail.isEmpty();
  }
  bool showsBody() const { return !values().voice && !values().attachment && !values().call_event; }
  bool callOffer() const { return values().call_offer; }
  bool callEvent() const { return values().call_event; }
  QString contentKind() const { return values().content_kind; }
  QString callOutcome() const { return values().call_outcome; }
  int callDuration() const { return values().call_duration; }
  bool hasReply() const { return values().has_reply; }
  QString replyExcerpt() const { return values().reply_excerpt; }
  QString dayLabel() const { return values().day_label; }
  QString sentTime() const { return values().sent_time; }
  bool edited() const { return values().edited; }
  QString transcript() const { return values().transcript; }
  QString plainText() const { return values().plain_text; }
  QString durationLabel() const { return values().duration_label; }
  QString markdownHtml() const;
  QString senderName() const;
  qreal plainTextAdvance() const;
  QJSValue currentRecord() const {
    values();
    return current_record_;
  }
  QJSValue previousRecord() const {
    values();
    return previous_record_;
  }
  QJSValue nextRecord() const {
    values();
    return next_record_;
  }

  // The grouping record of row `at`, read afresh; null outside the rows.
  Q_INVOKABLE QJSValue record(int at) const;

  // The grouping fields of one row.
  struct Record {
    QString sender_id;
    bool own = false;
    double created_at_ms = 0;
    QString kind;
    bool boundary_before = false;
    bool operator==(const Record&) const = default;
  };

 Q_SIGNALS:
  void backendChanged();
  void indexChanged();
  void stampChanged();
  void measureFontChanged();
  void valuesChanged();

 private Q_SLOTS:
  // The transcript again, on a voice row, after the backend's transcript revision changed.
  void refresh_transcript();

 private:
  struct Values {
    std::optional<Record> current;
    std::optional<Record> previous;
    std::optional<Record> next;
    bool own = false;
    bool pending = false;
    bool failed = false;
    QString send_error;
    bool voice = false;
    bool attachment = false;
    QString attachment_media_kind;
    QString attachment_thumbnail;
    QString attachment_name;
    QString attachment_size;
    bool call_offer = false;
    bool call_event = false;
    QString content_kind;
    QString call_outcome;
    int call_duration = -1;
    bool has_reply = false;
    QString reply_excerpt;
    QString day_label;
    QString sent_time;
    bool edited = false;
    QString transcript;
    QString plain_text;
    QString duration_label;
    bool operator==(const Values&) const = default;
  };

  // The values of the current inputs. The first read waits for the first value asked for, so
  // that a row being made reads once, with its inputs set.
  const Values& values() const;
  // The source behind backend_, or null.
  const MessageRowSource* source() const;
  std::optional<Record> read_record(int at) const;
  // One reader's value of the row at the current index; empty without a row.
  QString read_current(QString (MessageRowSource::*reader)(std::int32_t) const) const;
  Values read_values() const;
  // Reads everything again and, once anything has been read, signals when anything changed.
  void refresh();
  // Takes new values; whether anything changed.
  bool take(Values values) const;
  QJSValue script_record(const std::optional<Record>& record) const;

  QPointer<QObject> backend_;
  QMetaObject::Connection transcript_connection_;
  int index_ = -1;
  QString stamp_;
  QFont measure_font_;
  // Whether values_ are not yet read for the current inputs, and whether they were ever read.
  mutable bool stale_ = true;
  mutable bool read_ = false;
  mutable Values values_;
  // Read on first use and, once read, again with the other values.
  mutable std::optional<QString> markdown_html_;
  mutable std::optional<QString> sender_name_;
  mutable std::optional<qreal> plain_text_advance_;
  mutable QJSValue current_record_{QJSValue::NullValue};
  mutable QJSValue previous_record_{QJSValue::NullValue};
  mutable QJSValue next_record_{QJSValue::NullValue};
};

}  // namespace zb::chat
