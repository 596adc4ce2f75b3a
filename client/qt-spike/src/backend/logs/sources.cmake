# The logs: the backend log, written straight to disk from any thread before Qt exists and after
# it is gone, and the Qt log of Qt, the QML engine and the interface, both in the data folder.
target_sources(zb_backend PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/backend_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/qt_log.cpp
)
