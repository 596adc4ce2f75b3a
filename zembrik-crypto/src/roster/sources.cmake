target_sources(zb_crypto PRIVATE ${CMAKE_CURRENT_LIST_DIR}/verified_roster.cpp)
