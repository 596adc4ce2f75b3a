// zembrik-activate: activates this user's profile with a one-time invitation read from the
// standard input, storing the session in the desktop's credential store and the account in
// the data folder's database, as the program's own activation does. Prints the device id.
//
//   zembrik-activate [--name DISPLAY_NAME] < invitation

#include <iostream>
#include <string>
#include <string_view>

#include "backend/account/credential_factory.hpp"
#include "backend/account/local_account_writer.hpp"
#include "backend/runtime/data_folder.hpp"
#include "backend/runtime/worker_task.hpp"
#include "zb/base/random.hpp"
#include "zb/net/activation.hpp"
#include "zb/net/server_origin.hpp"

namespace {

int usage() {
  std::cerr << "usage: zembrik-activate [--name DISPLAY_NAME] < invitation\n";
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zb;
  std::string display_name = "Demo";
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--name" && i + 1 < argc) {
      display_name = argv[++i];
    } else {
      return usage();
    }
  }
  std::string invitation;
  if (!std::getline(std::cin, invitation) || invitation.empty()) return usage();

  const auto origin = net::default_server_origin();
  if (!origin) {
    std::cerr << "server origin: " << origin.error().to_string() << '\n';
    return 1;
  }
  const auto db_path = backend::device_database_path();
  if (!db_path) {
    std::cerr << db_path.error().to_string() << '\n';
    return 1;
  }
  const auto credentials = backend::make_credential_store();
  auto runtime = backend::new_operation_runtime();
  if (!runtime) {
    std::cerr << runtime.error() << '\n';
    return 1;
  }
  const auto activated = (*runtime)->run(net::activate_with_invitation(
      {display_name, invitation, *db_path},
      {*origin, *credentials, SystemRandom::instance(), backend::write_local_account}));
  if (!activated) {
    std::cerr << activated.error().outermost_phrase() << '\n';
    return 1;
  }
  if (activated->warning) {
    std::cerr << *activated->warning << '\n';
    return 2;
  }
  std::cout << activated->device_id.to_string() << '\n';
  return 0;
}
