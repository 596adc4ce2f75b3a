# Message delivery: the verified delivery roster, the roster fan-out, identity key
# publication, plaintext encryption into the outbox, the outbox sender, blob upload and
# download, and the pending uploads.
target_sources(zb_client_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/blob_download.cpp
  ${CMAKE_CURRENT_LIST_DIR}/blob_upload.cpp
  ${CMAKE_CURRENT_LIST_DIR}/delivery_roster.cpp
  ${CMAKE_CURRENT_LIST_DIR}/identity_publication.cpp
  ${CMAKE_CURRENT_LIST_DIR}/outbox_payload.cpp
  ${CMAKE_CURRENT_LIST_DIR}/outbox_sender.cpp
  ${CMAKE_CURRENT_LIST_DIR}/partial_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/peer_trust.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pending_uploads.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plaintext_encryption.cpp
  ${CMAKE_CURRENT_LIST_DIR}/roster_fanout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/staged_upload.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transport_failure.cpp
)
