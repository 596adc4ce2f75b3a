/*
 * Holds the colours and texts of the message rows as QML properties backed directly by private
 * fields. There are no hand-written accessors: moc generates the reading and writing from each
 * MEMBER clause, and a write that changes the value emits `changed`. Defaults sit in the field
 * initialisers, so a new object is usable before a theme or language is applied. Applying one
 * means writing the properties one after another, and each write that changes something notifies
 * by itself.
 */
#pragma once

// The theme's colours and the interface language's labels of the message rows. The list holds
// one for all its rows, so that a row binds a single property for all of them; the defaults are
// the dark theme's colours and the English labels. Every property is final, so that the QML
// compiler may compile the rows' bindings that read them; all of them share one change signal,
// as they change together when the theme or the language does.

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtGui/QColor>
#include <QtQml/qqmlregistration.h>

namespace zb::chat {

// A new entry needs both a Q_PROPERTY line and a field with a default, and the MEMBER name has to
// match the field exactly. QML can create the type by its class name. Because the properties are
// final, a type derived from this one cannot declare a property of the same name.
class BubbleStyle : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QColor incomingColor MEMBER incoming_color_ NOTIFY changed FINAL)
  Q_PROPERTY(QColor outgoingColor MEMBER outgoing_color_ NOTIFY changed FINAL)
  Q_PROPERTY(QColor lineColor MEMBER line_color_ NOTIFY changed FINAL)
  Q_PROPERTY(QColor raisedColor MEMBER raised_color_ NOTIFY changed FINAL)
  Q_PROPERTY(QColor primaryColor MEMBER primary_color_ NOTIFY changed FINAL)
  Q_PROPERTY(QColor secondaryColor MEMBER secondary_color_ NOTIFY changed FINAL)
  Q_PROPERTY(QColor outgoingMetadataColor MEMBER outgoing_metadata_color_ NOTIFY changed FINAL)
  Q_PROPERTY(QColor accentForegroundColor MEMBER accent_foreground_color_ NOTIFY changed FINAL)
  Q_PROPERTY(QColor accentColor MEMBER accent_color_ NOTIFY changed FINAL)
  Q_PROPERTY(QColor successColor MEMBER success_color_ NOTIFY changed FINAL)
  Q_PROPERTY(QColor errorColor MEMBER error_color_ NOTIFY changed FINAL)
  Q_PROPERTY(QColor mediaOutlineColor MEMBER media_outline_color_ NOTIFY changed FINAL)

  Q_PROPERTY(QString playLabel MEMBER play_label_ NOTIFY changed FINAL)
  Q_PROPERTY(QString pauseLabel MEMBER pause_label_ NOTIFY changed FINAL)
  Q_PROPERTY(QString seekLabel MEMBER seek_label_ NOTIFY changed FINAL)
  Q_PROPERTY(QString speedLabel MEMBER speed_label_ NOTIFY changed FINAL)
  Q_PROPERTY(QString editedLabel MEMBER edited_label_ NOTIFY changed FINAL)
  Q_PROPERTY(QString incomingCallLabel MEMBER incoming_call_label_ NOTIFY changed FINAL)
  Q_PROPERTY(QString outgoingCallLabel MEMBER outgoing_call_label_ NOTIFY changed FINAL)
  Q_PROPERTY(QString answerLabel MEMBER answer_label_ NOTIFY changed FINAL)
  Q_PROPERTY(QString waitingLabel MEMBER waiting_label_ NOTIFY changed FINAL)
  Q_PROPERTY(QString acceptedLabel MEMBER accepted_label_ NOTIFY changed FINAL)
  Q_PROPERTY(QString declinedLabel MEMBER declined_label_ NOTIFY changed FINAL)
  Q_PROPERTY(QString endedLabel MEMBER ended_label_ NOTIFY changed FINAL)
  Q_PROPERTY(QString callEventLabel MEMBER call_event_label_ NOTIFY changed FINAL)
  Q_PROPERTY(QString noAnswerLabel MEMBER no_answer_label_ NOTIFY changed FINAL)
  Q_PROPERTY(QString cancelledLabel MEMBER cancelled_label_ NOTIFY changed FINAL)
  Q_PROPERTY(QString missedCallLabel MEMBER missed_call_label_ NOTIFY changed FINAL)
  Q_PROPERTY(QString callDurationLabel MEMBER call_duration_label_ NOTIFY changed FINAL)
  Q_PROPERTY(QString moreLabel MEMBER more_label_ NOTIFY changed FINAL)
  Q_PROPERTY(QString attachmentActionLabel MEMBER attachment_action_label_ NOTIFY changed FINAL)
  Q_PROPERTY(QString voiceMessageLabel MEMBER voice_message_label_ NOTIFY changed FINAL)
  Q_PROPERTY(QString failedLabel MEMBER failed_label_ NOTIFY changed FINAL)

 public:
  using QObject::QObject;

 Q_SIGNALS:
  // Carries no argument, so a listener cannot tell which property changed, and a binding that
  // reads any one of them is evaluated again. Writing new values to all 12 colours emits it 12
  // times; writing an equal value emits nothing. C++ code in this class that assigned a field
  // directly would have to emit it itself.
  void changed();

 private:
  // The arguments are red, green and blue, with alpha left at its default of 255: 0x18, 0x24, 0x38
  // is the opaque colour 24, 36, 56.
  QColor incoming_color_{0x18, 0x24, 0x38};
  QColor outgoing_color_{0x24, 0x4A, 0x73};
  QColor line_color_{0x25, 0x33, 0x4A};
  // Close to `incoming_color_` but not equal: green is higher by 1 and blue by 2. Both stay
  // separate properties, so a theme can set them further apart.
  QColor raised_color_{0x18, 0x25, 0x3A};
  QColor primary_color_{0xF4, 0xF7, 0xFB};
  QColor secondary_color_{0xA9, 0xB7, 0xCB};
  // Lighter than `secondary_color_` in every channel, 190, 212, 232 against 169, 183, 203, as the
  // default outgoing background is also lighter than the incoming one.
  QColor outgoing_metadata_color_{0xBE, 0xD4, 0xE8};
  QColor accent_foreground_color_{0x0A, 0x10, 0x20};
  QColor accent_color_{0x4D, 0xA3, 0xFF};
  QColor success_color_{0x76, 0xC7, 0xA2};
  QColor error_color_{0xFF, 0x6B, 0x78};
  // The only default with an alpha value: 0x1A is 26 of 255, so white at about 10 percent lets the
  // picture or background beneath show through.
  QColor media_outline_color_{0xFF, 0xFF, 0xFF, 0x1A};

  // These defaults are plain literals without `tr()`, so an installed Qt translator does not
  // change them; another language has to be written through the properties. QStringLiteral builds
  // the string data at compile time, so a default needs no heap allocation.
  QString play_label_ = QStringLiteral("Play");
  QString pause_label_ = QStringLiteral("Pause");
  QString seek_label_ = QStringLiteral("Playback position");
  QString speed_label_ = QStringLiteral("Playback speed");
  QString edited_label_ = QStringLiteral("edited");
  QString incoming_call_label_ = QStringLiteral("Incoming audio call");
  QString outgoing_call_label_ = QStringLiteral("Outgoing audio call");
  QString answer_label_ = QStringLiteral("Answer");
  QString waiting_label_ = QStringLiteral("Waiting for answer");
  QString accepted_label_ = QStringLiteral("Call accepted");
  QString declined_label_ = QStringLiteral("Call declined");
  QString ended_label_ = QStringLiteral("Call ended");
  QString call_event_label_ = QStringLiteral("Call event");
  QString no_answer_label_ = QStringLiteral("No answer");
  QString cancelled_label_ = QStringLiteral("Cancelled");
  QString missed_call_label_ = QStringLiteral("Missed call");
  // A bare word, like the other labels: none holds a placeholder such as %1, so a value shown with
  // it has to be joined on by the row.
  QString call_duration_label_ = QStringLiteral("Duration");
  QString more_label_ = QStringLiteral("Message actions");
  QString attachment_action_label_ = QStringLiteral("Save file");
  QString voice_message_label_ = QStringLiteral("Voice message");
  QString failed_label_ = QStringLiteral("Not sent");
};

}  // namespace zb::chat
