# The message rows as the interface reads them: what a row shows beyond its plain fields, the
# rows' keys and content stamps, the rows an update left unchanged, the search match and the
# rendered Markdown of the loaded rows and the whole text of a row.
target_sources(zb_backend PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/markdown_cache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/message_row_keys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/message_rows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/message_search.cpp
  ${CMAKE_CURRENT_LIST_DIR}/message_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unchanged_rows.cpp
)
