#pragma once

// The Qt log: every message of Qt, the QML engine and the interface goes to "qt.log" in the
// data folder, one line each, and its bare text to standard error.

#include <QtCore/QString>
#include <QtCore/QtMessageHandler>

namespace zb::backend {

// Makes qt_message_handler the process-wide Qt message handler; the previous one is dropped.
void install_qt_log_handler();

// Appends "<local time with T> <LEVEL> <file or qt>:<line or 0> <text>" to "qt.log" and writes
// the text and a line feed to standard error, also when "qt.log" cannot be written. Messages
// of several threads are handled one after another.
void qt_message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message);

}  // namespace zb::backend
