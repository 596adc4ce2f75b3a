#pragma once

// The program: one GUI process whose entry point installs the logging hooks and the backend's
// services, loads the main document (which creates the window and the one ChatBackend), runs
// the event loop and tears down in a fixed order. Every step leaves a line in the backend log.
// The profile's lock (main/profile_lock.hpp) is taken first and held to the end; a start whose
// profile another process holds goes no further.

#include <QtCore/QString>
#include <functional>

class QQmlApplicationEngine;

namespace zb::program {

inline constexpr const char* kMainDocument = "qrc:/qt/qml/Zembrik/Spike/qml/Main.qml";
inline constexpr const char* kWindowIcon = ":/qt/qml/Zembrik/Spike/assets/generated/app-icon-256.png";
// The window's class on X11 and the desktop entry that names the program on Wayland: the menu
// entry (packaging/zembrik.desktop) matches its window by them, whatever the binary is called.
inline constexpr const char* kApplicationName = "zembrik";
inline constexpr const char* kDesktopEntry = "zembrik";
// A fault in the entry point's own steps ends the process with this status.
inline constexpr int kFatalExitStatus = 101;

struct ProgramSteps {
  QString main_document = QString::fromLatin1(kMainDocument);
  // Runs just before the application object is created.
  std::function<void()> before_application = [] {};
  // Runs after the main document's load returned, before the event loop.
  std::function<void(QQmlApplicationEngine&)> after_load = [](QQmlApplicationEngine&) {};
};

// The whole run; returns the process's exit status.
int run_program(int argc, char** argv, const ProgramSteps& steps = {});

}  // namespace zb::program
