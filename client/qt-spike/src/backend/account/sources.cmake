# This device's account and settings: the account row an activation writes, the credential store
# on the Secret Service and the factory that gives each backend its store, the profile, the
# preferences and the start-up restore.
target_sources(zb_backend PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/credential_factory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/local_account_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/preferences.cpp
  ${CMAKE_CURRENT_LIST_DIR}/profile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/secret_service_credential_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/startup_restore.cpp
)
