# Files and voice notes of messages: the offline staging of a picked file or recorded note, the
# MIME type of a picked file, the preview image a content carries, and the tasks that fetch an
# attachment to open, save or play it.
target_sources(zb_backend PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/inline_thumbnail.cpp
  ${CMAKE_CURRENT_LIST_DIR}/media_fetch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mime_types.cpp
  ${CMAKE_CURRENT_LIST_DIR}/offline_staging.cpp
)
