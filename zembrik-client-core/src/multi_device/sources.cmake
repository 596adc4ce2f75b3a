target_sources(zb_client_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/binary_fields.cpp
  ${CMAKE_CURRENT_LIST_DIR}/manual_link_code.cpp
)
target_link_libraries(zb_client_core PUBLIC zb_device_trust zb_base)

# Trust chain verification and signing; the Noise link handshake and relay.
include(${CMAKE_CURRENT_LIST_DIR}/trust/sources.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/noise/sources.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/api/sources.cmake)
