# What every backend task runs on: the worker thread's run time and the shell of its task, the
# input of a task that talks to the server as this device, and the per-user data folder.
target_sources(zb_backend PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/data_folder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/worker_task.cpp
)
