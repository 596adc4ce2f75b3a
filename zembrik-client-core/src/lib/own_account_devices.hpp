#pragma once

// The devices of this device's own account that the store knows, as a subquery: this device
// and the device list bound to the pinned trust chain. Empty without a local account. A direct
// conversation's peer is never one of them: its other end is the other account.
#define ZB_OWN_ACCOUNT_DEVICES                                          \
  "(SELECT device_id FROM local_account WHERE singleton = 1\n"          \
  "  UNION SELECT device_id FROM local_account_devices\n"               \
  "  WHERE EXISTS (SELECT 1 FROM local_account WHERE singleton = 1))"
