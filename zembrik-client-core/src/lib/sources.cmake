# The local store: the database file, its schema and migrations, and the store operations.
find_package(SQLite3 REQUIRED)

target_sources(zb_client_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/client_metadata.cpp
  ${CMAKE_CURRENT_LIST_DIR}/crypto_state.cpp
  ${CMAKE_CURRENT_LIST_DIR}/local_account.cpp
  ${CMAKE_CURRENT_LIST_DIR}/local_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/migrations.cpp
  ${CMAKE_CURRENT_LIST_DIR}/outbox.cpp
  ${CMAKE_CURRENT_LIST_DIR}/plaintext_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/queue_engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/schema.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sqlite.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sync_ingest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unicode_whitespace.cpp
  ${CMAKE_CURRENT_LIST_DIR}/upload_queue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/voice_transcripts.cpp
)
target_link_libraries(zb_client_core PUBLIC zb_crypto zb_records zb_base SQLite::SQLite3)
