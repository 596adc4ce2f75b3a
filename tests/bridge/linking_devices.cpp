/*
 * Gives a test process its device environment, its status file and its mailbox. The new device's
 * process installs the environment before it makes its ChatBackend, so stores, gate and log sinks
 * are in place by then. Messages travel as files: post() writes one and renames it into place, and
 * wait_for() keeps the event loop turning until that name or the failure file exists.
 */
#include "bridge/linking_devices.hpp"

#include <QtCore/QObject>
#include <fstream>
#include <memory>

#include "backend/logs/backend_log.hpp"
#include "backend/logs/qt_log.hpp"
#include "backend/platform/polkit_consent_gate.hpp"
#include "bridge/bridge_test_support.hpp"
#include "support/file_credential_store.hpp"
#include "support/temp_dir.hpp"

namespace zb::test {

namespace fs = std::filesystem;

void install_linking_device_environment(const std::string& origin,
                                        const fs::path& credential_file) {
  auto environment = test_environment(nullptr);
  environment.server_origin = origin;
  environment.credential_store = [credential_file]() -> std::shared_ptr<net::CredentialStore> {
    return std::make_shared<FileCredentialStore>(credential_file);
  };
  environment.consent_gate = &platform::polkit_consent_gate();
  bridge::install_backend_environment(environment);
  // The program's logs: Qt's messages and the network layer's lines go to the data folder.
  backend::install_qt_log_handler();
  net::set_log_sink(backend::backend_log_sink());
}

void write_statuses_to(ChatBackend& backend, const fs::path& path) {
  // The slot shares ownership of the stream, so the file stays open as long as the connection
  // does.
  auto file = std::make_shared<std::ofstream>(path, std::ios::app);
  QObject::connect(&backend, &ChatBackend::statusChanged, &backend,
                   [&backend, file] { *file << backend.status().toStdString() << std::endl; });
}

void Mailbox::post(std::string_view name, std::string_view text) const {
  const fs::path target = folder_ / name;
  fs::path temporary = target;
  temporary += ".part";
  std::ofstream(temporary, std::ios::binary) << text;
  // The stream above was a temporary and is closed by now, so the renamed file is complete.
  fs::rename(temporary, target);
}

std::optional<std::string> Mailbox::wait_for(std::string_view name,
                                             std::chrono::milliseconds patience) const {
  const fs::path message = folder_ / name;
  spin_until([&] { return fs::exists(message) || fs::exists(folder_ / kFailed); }, patience);
  // A message that has arrived is returned even when kFailed exists too.
  if (!fs::exists(message)) return std::nullopt;
  return read_text_file(message);
}

std::string read_logs(const fs::path& local_app_data) {
  std::string text;
  std::error_code error;
  // With the error code, a missing folder gives no entries and an empty text instead of an
  // exception.
  for (const auto& entry : fs::recursive_directory_iterator(local_app_data, error)) {
    if (entry.is_regular_file() && entry.path().extension() == ".log") {
      text += read_text_file(entry.path());
    }
  }
  return text;
}

std::string Mailbox::failure() const {
  return read_text_file(folder_ / kFailed);
}

}  // namespace zb::test
