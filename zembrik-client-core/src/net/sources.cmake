# The network layer: the per-thread run time, HTTPS and WebSocket clients on Boost.Beast with
# OpenSSL, the API client records, the server-origin setting and the credential-store seam. It
# is its own library so that it builds and tests without the rest of the client library.
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS url)
find_package(OpenSSL REQUIRED)

set(ZB_DEFAULT_SERVER_ORIGIN "https://127.0.0.1:8443" CACHE STRING
    "Server origin the client uses unless ZB_SERVER_ORIGIN overrides it")

add_library(zb_net
  ${CMAKE_CURRENT_LIST_DIR}/activation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/api_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/blocking_pool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connection_pool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/credential_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/endpoint.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reachability.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runtime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_origin.cpp
  ${CMAKE_CURRENT_LIST_DIR}/session_refresh.cpp
  ${CMAKE_CURRENT_LIST_DIR}/thread_start.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tls_connect.cpp
  ${CMAKE_CURRENT_LIST_DIR}/websocket.cpp
)
target_include_directories(zb_net PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../../include)
target_compile_definitions(zb_net PRIVATE
  ZB_DEFAULT_SERVER_ORIGIN="${ZB_DEFAULT_SERVER_ORIGIN}")
target_link_libraries(zb_net
  PUBLIC zb_base zb_records Boost::headers zb_boost_ssl
  PRIVATE zb_device_trust Boost::url OpenSSL::SSL OpenSSL::Crypto)

target_link_libraries(zb_client_core PUBLIC zb_net)
