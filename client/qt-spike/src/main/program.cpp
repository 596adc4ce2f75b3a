#include "main/program.hpp"

#include <QtCore/QMetaObject>
#include <QtCore/QUrl>
#include <QtGui/QGuiApplication>
#include <QtGui/QIcon>
#include <QtQml/QQmlApplicationEngine>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <source_location>
#include <stdexcept>

#include "backend/account/preferences.hpp"
#include "backend/logs/backend_log.hpp"
#include "backend/logs/qt_log.hpp"
#include "backend/runtime/data_folder.hpp"
#include "bridge/backend_environment.hpp"
#include "bridge/failure_guard.hpp"
#include "bridge/network_guard.hpp"
#include "main/private_profile.hpp"
#include "main/profile_lock.hpp"
#include "main/termination_signals.hpp"
#include "main/update_thread.hpp"
#include "zb/store/client_metadata.hpp"

namespace zb::program {
namespace {

using backend::write_log_line;

void root_object_created(QObject* object, const QUrl&) {
  write_log_line(object ? "QML root object created" : "QML root object creation returned null");
}

void root_object_failed(const QUrl&) { write_log_line("QML root object creation failed"); }

// The real services; a malformed server origin is logged and leaves the program offline.
void install_program_environment() {
  auto environment = bridge::program_environment();
  if (!environment) {
    write_log_line("server origin unusable, running offline: " + environment.error().to_string());
    bridge::install_backend_environment(bridge::program_services());
    return;
  }
  bridge::install_backend_environment(std::move(*environment));
}

// The interface language stored in the profile's database ("ru" or "en"), read without
// changing the file; Russian, the default, when the profile has no database yet or its
// database is another user's.
std::string stored_language(const std::filesystem::path& folder) {
  const std::filesystem::path database = folder / backend::kDatabaseFileName;
  std::error_code error;
  if (!std::filesystem::exists(database, error) || !database_is_own(folder)) return "ru";
  const auto stored = store::get_client_metadata(store::LocalStore{database}, "ui_language");
  return std::string(backend::normalise_language(stored && *stored ? **stored : ""));
}

// Makes the profile's files private before anything opens them; false when one of them
// cannot be, which refuses the start: the user is told which and why, and the log says so.
bool make_profile_files_private() {
  const auto folder = backend::data_folder_path();
  if (!folder) return true;  // hold_profile logs that there is no data folder
  const auto made = make_profile_private(*folder);
  if (made) return true;
  write_log_line("start refused: " + made.error().to_string());
  std::cerr << private_profile_refused_text(made.error(), stored_language(*folder)) << std::endl;
  return false;
}

// The profile's lock, to be held for the whole run (empty when there is no data folder to lock
// or its lock file cannot be made, which is logged); nothing when another running process holds
// it, which refuses the start: the user is told why on standard error, and the log says so.
std::optional<std::unique_ptr<QLockFile>> hold_profile() {
  auto folder = backend::data_folder();
  if (!folder) {
    write_log_line("profile not locked: " + folder.error().to_string());
    return std::unique_ptr<QLockFile>();
  }
  auto lock = lock_profile(*folder);
  if (lock) return std::move(*lock);
  const auto& code = lock.error().code();
  if (code && code->domain == kProfileLockDomain && code->kind == kProfileInUse) {
    write_log_line("start refused: " + lock.error().to_string());
    std::cerr << profile_in_use_text(stored_language(*folder), *folder / kProfileLockFileName)
              << std::endl;
    return std::nullopt;
  }
  write_log_line("profile not locked: " + lock.error().to_string());
  return std::unique_ptr<QLockFile>();
}

int run_steps(int argc, char** argv, const ProgramSteps& steps) {
  backend::install_qt_log_handler();
  write_log_line("process started");
  if (!make_profile_files_private()) return kPrivateProfileExitStatus;
  // Released last, after the backend and its threads are gone.
  const auto profile_lock = hold_profile();
  if (!profile_lock) return kProfileInUseExitStatus;
  if (::setenv("QT_QUICK_CONTROLS_STYLE", "Basic", 1) != 0) {
    throw std::runtime_error("cannot set QT_QUICK_CONTROLS_STYLE");
  }
  net::set_log_sink(backend::backend_log_sink());
  install_program_environment();
  steps.before_application();

  write_log_line("creating QGuiApplication");
  QGuiApplication::setApplicationName(QString::fromLatin1(kApplicationName));
  QGuiApplication::setDesktopFileName(QString::fromLatin1(kDesktopEntry));
  auto application = std::make_unique<QGuiApplication>(argc, argv);
  QGuiApplication::setWindowIcon(QIcon(QString::fromLatin1(kWindowIcon)));
  // A signal that comes before the loop runs ends it as soon as it does.
  auto termination_signals = std::make_unique<TerminationSignals>();

  write_log_line("creating QQmlApplicationEngine");
  auto engine = std::make_unique<QQmlApplicationEngine>();
  bridge::set_up_engine(*engine);
  const QMetaObject::Connection created =
      QObject::connect(engine.get(), &QQmlApplicationEngine::objectCreated, root_object_created);
  const QMetaObject::Connection failed = QObject::connect(
      engine.get(), &QQmlApplicationEngine::objectCreationFailed, root_object_failed);
  write_log_line("loading Main.qml");
  engine->load(QUrl(steps.main_document));
  write_log_line("Main.qml load returned");
  steps.after_load(*engine);
  const auto& environment = bridge::backend_environment();
  start_update_thread(
      {environment.server_origin, backend::data_folder_path(), environment.notifier});

  write_log_line("entering Qt event loop");
  QGuiApplication::exec();
  write_log_line("Qt event loop exited");

  QObject::disconnect(created);
  QObject::disconnect(failed);
  // The engine, and with it ChatBackend, goes before the application object.
  engine.reset();
  termination_signals.reset();
  application.reset();
  return 0;
}

}  // namespace

int run_program(int argc, char** argv, const ProgramSteps& steps) {
  bridge::install_terminate_hook();
  try {
    return run_steps(argc, argv, steps);
  } catch (...) {
    backend::log_panic(std::source_location::current(),
                       bridge::describe_failure(std::current_exception()));
    return kFatalExitStatus;
  }
}

}  // namespace zb::program
