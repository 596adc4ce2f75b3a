/*
 * Starts a private D-Bus daemon and, on request, a keyring daemon on it, and takes both down
 * again. start() first points the environment into a temporary folder, because the children
 * inherit it, then starts the bus and exports its address, which the keyring daemon needs to find
 * the bus. Each start waits until the expected name is owned, so callers never race a daemon that
 * is still coming up. The destructor reverses this and also lets GLib notice that its shared
 * connection has closed.
 */
#include "session_keyring.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

// Handed to posix_spawnp, so a child sees the environment as it stands at the moment it is
// spawned.
extern char** environ;

namespace zb::test {
namespace {

// Limits each wait separately, so a start made of several waits may take longer in total.
constexpr auto kPatience = std::chrono::seconds(10);

// The session bus's own settings without any directory of services to start on demand, so
// that a bus without the keyring really has no Secret Service.
constexpr std::string_view kBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Plain descriptors without an owner: the caller closes those it asked for.
struct Spawned {
  pid_t pid = -1;
  int stdin_fd = -1;   // write end, when asked for
  int stdout_fd = -1;  // read end, when asked for
};

// The arguments are taken by value because argv needs pointers to writable strings that live until
// the spawn.
Result<Spawned> spawn(std::vector<std::string> args, bool with_stdin, bool with_stdout,
                      const std::filesystem::path& log) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  // O_CLOEXEC keeps the original pipe ends out of the child, while the copies made by dup2 stay
  // open across exec. A child that inherited the write end of its own stdin would never see end of
  // file.
  if ((with_stdin && ::pipe2(in, O_CLOEXEC) != 0) ||
      (with_stdout && ::pipe2(out, O_CLOEXEC) != 0)) {
    return fail("pipe2 failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (with_stdin) {
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (with_stdout) {
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  // Without a stdout pipe the log is opened twice; O_APPEND keeps the two streams from overwriting
  // each other.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  Spawned child;
  const int spawned = ::posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends. If it kept the write end of stdout, a child that died would
  // not show up as end of file in first_line.
  if (with_stdin) ::close(in[0]);
  if (with_stdout) ::close(out[1]);
  child.stdin_fd = in[1];
  child.stdout_fd = out[0];
  // posix_spawnp returns the error number itself instead of setting errno.
  if (spawned != 0) return fail(fmt::format("posix_spawn {} failed with {}", args[0], spawned));
  return child;
}

void stop(pid_t& pid) {
  // Guards more than a repeated call: kill with 0 or -1 would signal the whole process group or
  // every process it may reach.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // With WNOHANG, 0 means the child is still running. Its pid or an error ends the loop, and a
  // child that ignores SIGTERM past the deadline is killed and then reaped with a blocking wait.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid = -1;
}

// The first line that a child writes, within the patience.
Result<std::string> first_line(int fd) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  char c = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd, POLLIN, 0};
    // The short timeout brings the loop back to the deadline check while the child is silent.
    if (::poll(&ready, 1, 50) <= 0) continue;
    // One byte at a time, so nothing after the newline is consumed. End of file before a newline
    // counts as failure, even if some text has arrived.
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return fail("no line from the child");
}

// True once `name` has an owner on the bus; asked over a private connection of its own.
Status wait_for_name(const std::string& address, const char* name) {
  GError* error = nullptr;
  // Made for the address directly rather than through g_bus_get_sync, so the process-wide shared
  // connection is not created here. The message-bus flag performs the Hello call that a bus
  // requires first.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) {
    const std::string message = error->message;
    g_error_free(error);
    return fail("cannot connect to the test bus: " + message);
  }
  bool owned = false;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!owned && std::chrono::steady_clock::now() < deadline) {
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        -1, nullptr, nullptr);
    // A failed call returns null and is simply tried again until the deadline.
    if (reply != nullptr) {
      gboolean has_owner = FALSE;
      g_variant_get(reply, "(b)", &has_owner);
      g_variant_unref(reply);
      owned = has_owner;
    }
    if (!owned) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  g_dbus_connection_close_sync(connection, nullptr, nullptr);
  g_object_unref(connection);
  return owned ? Status{} : fail(fmt::format("{} did not appear on the test bus", name));
}

}  // namespace

Result<std::unique_ptr<SessionKeyring>> SessionKeyring::start(Services services) {
  // The constructor is private, so make_unique cannot be used. On an early return below, the
  // destructor cleans up whatever had been started.
  std::unique_ptr<SessionKeyring> keyring(new SessionKeyring());
  const auto& root = keyring->folder_.path();
  // "no-services" stays empty: XDG_DATA_DIRS points to it, which hides the system's service files.
  for (const char* sub : {"home", "data", "runtime", "no-services"}) {
    std::filesystem::create_directories(root / sub);
  }
  // The XDG rules require the runtime folder to be accessible to its owner alone.
  std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
  const auto set = [&](const char* name, const std::filesystem::path& value) {
    keyring->environment_.push_back(std::make_unique<ScopedEnv>(name, value.string()));
  };
  set("HOME", root / "home");
  set("XDG_DATA_HOME", root / "data");
  set("XDG_RUNTIME_DIR", root / "runtime");
  set("XDG_DATA_DIRS", root / "no-services");
  if (auto bus = keyring->start_bus(); !bus) return std::unexpected(bus.error());
  if (services == Services::secret_service) {
    if (auto started = keyring->start_secret_service(); !started) {
      return std::unexpected(started.error());
    }
  }
  return keyring;
}

Status SessionKeyring::start_bus() {
  const auto config = folder_.path() / "bus.conf";
  // The temporary stream is flushed and closed at the end of this statement, before the daemon
  // reads the file.
  std::ofstream(config) << fmt::format(kBusConfig, (folder_.path() / "runtime" / "bus").string());
  // --nofork keeps the spawned pid that of the daemon itself, and --print-address=1 writes the
  // address to the stdout pipe.
  auto bus =
      spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"},
            false, true, folder_.path() / "dbus.log");
  if (!bus) return std::unexpected(bus.error());
  // Stored before anything else can fail, so the destructor still stops the daemon.
  bus_pid_ = bus->pid;
  auto address = first_line(bus->stdout_fd);
  ::close(bus->stdout_fd);
  if (!address) return std::unexpected(address.error().wrap("start dbus-daemon"));
  bus_address_ = *address;
  environment_.push_back(std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", bus_address_));
  // The bus owns this name itself, so the wait shows that it accepts connections and answers.
  return wait_for_name(bus_address_, "org.freedesktop.DBus");
}

Status SessionKeyring::start_secret_service() {
  // --unlock reads the password from stdin up to end of file, so closing the pipe below is what
  // completes it.
  auto keyring = spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                       true, false, folder_.path() / "keyring.log");
  if (!keyring) return std::unexpected(keyring.error());
  keyring_pid_ = keyring->pid;
  constexpr std::string_view kPassword = "throw-away test password";
  const bool written = ::write(keyring->stdin_fd, kPassword.data(), kPassword.size()) ==
                       static_cast<ssize_t>(kPassword.size());
  ::close(keyring->stdin_fd);
  if (!written) return fail("the keyring's password could not be written");
  return wait_for_name(bus_address_, "org.freedesktop.secrets");
}

// Once the body is done, members go in reverse order: the environment is restored before the
// folder, declared first, is removed.
SessionKeyring::~SessionKeyring() {
  // The program's main loop would see the bus go away; here the default context is run until
  // it has, so that the next keyring's bus gets a connection of its own.
  GDBusConnection* used = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // A shared session connection ends the process by default when its bus goes away, so this must
  // precede stopping the bus.
  if (used != nullptr) g_dbus_connection_set_exit_on_close(used, FALSE);
  secret_service_disconnect();
  // The keyring daemon goes first, while its bus is still there.
  stop(keyring_pid_);
  stop(bus_pid_);
  if (used == nullptr) return;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // Holding a reference in used keeps the object valid for this question after others have let go
  // of it.
  while (!g_dbus_connection_is_closed(used) && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Runs the callbacks still pending, so none is left over for the next test.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  g_object_unref(used);
}

}  // namespace zb::test
