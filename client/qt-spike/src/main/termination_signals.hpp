#pragma once

// SIGTERM (a desktop's log-out, a service manager's stop) and SIGINT (Ctrl+C in a terminal) end
// the program as closing its window does: the event loop returns and the exit steps run, so the
// profile's lock is removed. The handler only writes to a pipe; the event loop reads it.

#include <QtCore/QSocketNotifier>
#include <memory>

namespace zb::program {

class TerminationSignals {
 public:
  // Installs the handlers; the application object must exist. Without a pipe the signals keep
  // their default action.
  TerminationSignals();
  // Gives both signals their default action back.
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 private:
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace zb::program
