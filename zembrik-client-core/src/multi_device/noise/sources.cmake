target_sources(zb_client_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/noise_protocol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/noise_link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/noise_relay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/noise_relay_client.cpp
)
target_link_libraries(zb_client_core PUBLIC zb_records)
