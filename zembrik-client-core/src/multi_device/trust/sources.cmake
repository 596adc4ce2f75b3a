# Trust chain verification, device metadata, the roster snapshot and local transition signing;
# the local store's trust storage.
target_sources(zb_client_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/device_metadata.cpp
  ${CMAKE_CURRENT_LIST_DIR}/roster_snapshot.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transition_signing.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transition_wire.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trust_chain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../../lib/trust_storage.cpp
)
target_link_libraries(zb_client_core PUBLIC zb_crypto)
