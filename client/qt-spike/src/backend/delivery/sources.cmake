# The delivery tasks of texts, files and voice notes: what the steps did to the message a task
# was started for, and the reason a user is told when it was not delivered.
target_sources(zb_backend PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/delivery_errors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/delivery_outcome.cpp
  ${CMAKE_CURRENT_LIST_DIR}/media_delivery.cpp
  ${CMAKE_CURRENT_LIST_DIR}/own_message.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_delivery.cpp
)
