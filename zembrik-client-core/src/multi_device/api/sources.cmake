# The multi-device API client: its call shape, the account trust, device-link status and
# presence-challenge endpoints, and the issuer's relay calls on it.
target_sources(zb_client_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/account_trust.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_link_status.cpp
  ${CMAKE_CURRENT_LIST_DIR}/issuer_relay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/multi_device_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/presence_challenge.cpp
)
