# The local store: the database file, its schema and migrations, and the store operations.
find_package(SQLite3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)

target_sources(zb_client_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/call_events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/client_metadata.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conversation_list.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conversations.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crypto_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/decryption_batches.cpp
  ${CMAKE_CURRENT_LIST_DIR}/local_account.cpp
  ${CMAKE_CURRENT_LIST_DIR}/local_messages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/local_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/message_page_fold.cpp
  ${CMAKE_CURRENT_LIST_DIR}/message_pages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/message_preview.cpp
  ${CMAKE_CURRENT_LIST_DIR}/message_send_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/message_search_words.cpp
  ${CMAKE_CURRENT_LIST_DIR}/migrations.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notifications.cpp
  ${CMAKE_CURRENT_LIST_DIR}/outbox.cpp
  ${CMAKE_CURRENT_LIST_DIR}/peer_account_pins.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plaintext_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/queue_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/read_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/schema.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sqlite.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sync_ingest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/trust_columns.cpp
  ${CMAKE_CURRENT_LIST_DIR}/write_gate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/upload_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/voice_transcripts.cpp
)
target_link_libraries(zb_client_core PUBLIC zb_crypto zb_records zb_base SQLite::SQLite3)
target_link_libraries(zb_client_core PRIVATE ICU::uc)
