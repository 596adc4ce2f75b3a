# A conversation beside its messages: its creation on the server, the drafts and their writer
# thread, the saved scroll position, the peer's presence and the trust refusals the chat header
# shows.
target_sources(zb_backend PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/chat_creation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conversation_drafts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/draft_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/peer_presence.cpp
  ${CMAKE_CURRENT_LIST_DIR}/saved_position.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trust_refusals.cpp
)
