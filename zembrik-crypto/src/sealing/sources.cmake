# Symmetric sealing of attachments, attachment chunks, voice notes and call frames.
# GLOBAL: the sealing benchmark compares against the bare OpenSSL digest too.
find_package(OpenSSL REQUIRED GLOBAL)

target_sources(zb_crypto PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/aead.cpp
  ${CMAKE_CURRENT_LIST_DIR}/attachment.cpp
  ${CMAKE_CURRENT_LIST_DIR}/attachment_chunks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/attachment_names.cpp
  ${CMAKE_CURRENT_LIST_DIR}/call_frame.cpp
  ${CMAKE_CURRENT_LIST_DIR}/content_seal.cpp
  ${CMAKE_CURRENT_LIST_DIR}/voice_note.cpp
  ${CMAKE_CURRENT_LIST_DIR}/voice_waveform.cpp
)
target_link_libraries(zb_crypto PRIVATE OpenSSL::Crypto)
