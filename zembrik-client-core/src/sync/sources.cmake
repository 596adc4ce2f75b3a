# The sync thread: the push listener, the pass loop with event ingestion, decryption and
# notifications, and the thread's start-up.
target_sources(zb_client_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/event_decryption.cpp
  ${CMAKE_CURRENT_LIST_DIR}/event_ingestion.cpp
  ${CMAKE_CURRENT_LIST_DIR}/new_event_notifications.cpp
  ${CMAKE_CURRENT_LIST_DIR}/push_listener.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sync_passes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sync_startup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sync_thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sync_wakeup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/upload_pass.cpp
)
# Query values of the event stream's page requests are percent-encoded with Boost.URL.
target_link_libraries(zb_client_core PRIVATE Boost::url)
