# The call tasks: the call's signalling events, the offer that rings, what became of each call
# shown in a conversation, the sentence a user is told when a call fails, and the seam to the
# call engine.
target_sources(zb_backend PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/call_errors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/call_offers.cpp
  ${CMAKE_CURRENT_LIST_DIR}/call_rows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/call_signalling.cpp
)
