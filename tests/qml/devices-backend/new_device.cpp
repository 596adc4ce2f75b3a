/*
 * Runs a second ChatBackend in the test process over a temporary folder. Each join builds the pair
 * anew; the other calls go straight to the backend, or do nothing and return an empty value while
 * there is none.
 */
#include "devices-backend/new_device.hpp"

#include <string>

#include "support/credential_file_setting.hpp"

namespace zb::test {

QString NewDevice::join(const QString& code, const QString& name) {
  reset();
  folder_ = std::make_unique<TempDir>();
  {
    // The backend takes its data folder and credential file at its construction.
    const ScopedEnv local_app_data{"LOCALAPPDATA", folder_->path().string()};
    const ScopedEnv credentials{std::string(kCredentialFileSetting),
                                (folder_->path() / "credentials.json").string()};
    backend_ = std::make_unique<::ChatBackend>();
  }
  // The folder is new, so an activated backend did not get its account there; the text tells the
  // test, and no join starts.
  if (backend_->activated()) return QStringLiteral("the new device starts activated");
  backend_->connect_existing_account(code, name);
  return {};
}

void NewDevice::confirm() {
  if (backend_) backend_->confirm_existing_account_sas();
}

void NewDevice::back() {
  if (backend_) backend_->cancel_existing_account_link();
}

void NewDevice::reset() {
  // The backend goes before the folder, which holds its data.
  backend_.reset();
  folder_.reset();
}

QString NewDevice::state() const {
  return backend_ ? backend_->target_link_state() : QString();
}

QString NewDevice::words() const {
  return backend_ ? backend_->target_link_sas() : QString();
}

QString NewDevice::status() const {
  return backend_ ? backend_->status() : QString();
}

bool NewDevice::activated() const {
  return backend_ && backend_->activated();
}

QString NewDevice::device_id() const {
  return backend_ ? backend_->device_id() : QString();
}

}  // namespace zb::test
