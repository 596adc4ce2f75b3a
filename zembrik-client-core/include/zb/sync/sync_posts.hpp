#pragma once

// What the sync thread hands to the interface thread. The bridge implements it with queued
// closures; tests use a recording double.

#include <string>

namespace zb::sync {

class SyncPosts {
 public:
  virtual ~SyncPosts() = default;
  // The end-of-pass status; false when the post could not be queued (the interface is gone).
  virtual bool sync_result(std::string status, bool online) = 0;
  // Clears the sync-running flag and shows `status` offline.
  virtual void sync_offline(std::string status) = 0;
  // Stores the new access token, clears the sync-running flag and starts sync again.
  virtual void sync_followup(std::string access_token) = 0;
  virtual void e2ee_activated() = 0;
  virtual void e2ee_init_failed() = 0;
  virtual void trust_unavailable() = 0;
};

}  // namespace zb::sync
