# The times the interface shows: a moment in the system's time zone, how long ago a moment was,
# and a message row's time and the day separator above it.
target_sources(zb_backend PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/local_time.cpp
  ${CMAKE_CURRENT_LIST_DIR}/message_times.cpp
  ${CMAKE_CURRENT_LIST_DIR}/relative_time.cpp
)
