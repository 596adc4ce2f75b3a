#include "main/termination_signals.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QtCore/QCoreApplication>
#include <array>
#include <cerrno>
#include <csignal>

namespace zb::program {
namespace {

constexpr std::array kSignals = {SIGTERM, SIGINT};
// The pipe's two ends: the handler writes to [0], the event loop reads [1]. Set once, before
// the handlers are installed, and closed only after they are gone.
std::array<int, 2> wake_pipe = {-1, -1};

extern "C" void on_termination_signal(int) {
  const int saved = errno;
  const char byte = 1;
  // Async-signal-safe; a full pipe already holds a wake-up.
  (void)!::write(wake_pipe[0], &byte, 1);
  errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals() {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, wake_pipe.data()) != 0) {
    wake_pipe = {-1, -1};
    return;
  }
  notifier_ = std::make_unique<QSocketNotifier>(wake_pipe[1], QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [] {
    char bytes[16];
    while (::read(wake_pipe[1], bytes, sizeof bytes) > 0) {
    }
    QCoreApplication::quit();
  });
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : kSignals) ::sigaction(signal, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
  if (!notifier_) return;
  for (const int signal : kSignals) std::signal(signal, SIG_DFL);
  notifier_.reset();
  for (int& end : wake_pipe) {
    ::close(end);
    end = -1;
  }
}

}  // namespace zb::program
