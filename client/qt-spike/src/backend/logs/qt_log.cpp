#include "backend/logs/qt_log.hpp"

#include <fmt/format.h>

#include <QtCore/QByteArray>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "backend/logs/backend_log.hpp"
#include "backend/runtime/data_folder.hpp"

namespace zb::backend {
namespace {

// Static storage from the start of the process to its end: a message that Qt emits from an
// exit handler still finds it usable.
constinit std::mutex handler_mutex;

std::string_view level_word(QtMsgType type) {
  switch (type) {
    case QtDebugMsg:
      return "DEBUG";
    case QtWarningMsg:
      return "WARN";
    case QtCriticalMsg:
      return "ERROR";
    case QtFatalMsg:
      return "FATAL";
    default:
      return "INFO";
  }
}

// The Qt log's folder; without any per-user folder, "/Zembrik" as the log's own fallback.
std::filesystem::path qt_log_folder() {
  return data_folder_path().value_or(std::filesystem::path("/") / kDataFolderName);
}

}  // namespace

void install_qt_log_handler() {
  qInstallMessageHandler(qt_message_handler);
}

void qt_message_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  const QByteArray text = message.toUtf8();
  const std::string_view body(text.constData(), static_cast<std::size_t>(text.size()));
  const std::lock_guard lock(handler_mutex);

  const auto folder = qt_log_folder();
  (void)create_private_folder(folder);
  const std::string line = fmt::format(
      "{} {} {}:{} {}\n", format_local_time(log_clock().now_ms(), 'T'), level_word(type),
      context.file != nullptr ? context.file : "qt", context.line, body);
  append_to_file(folder / "qt.log", line);

  std::fwrite(body.data(), 1, body.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace zb::backend
