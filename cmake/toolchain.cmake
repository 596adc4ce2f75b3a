# Compiler cache, warnings and sanitizers shared by every target.
find_program(ZB_CCACHE ccache)
if(ZB_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER "${ZB_CCACHE}")
endif()

add_compile_options(-Wall -Wextra -Wpedantic)
# g++ 12 reports a new/delete mismatch in the coroutine frames of Boost.Asio that does not exist
# (the frame's operator new and delete are a matching pair).
add_compile_options(-Wno-mismatched-new-delete)
if(ZB_WARNINGS_AS_ERRORS)
  add_compile_options(-Werror)
endif()

if(ZB_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # g++ 12 reports impossible buffer sizes on sanitizer-instrumented standard algorithms.
  add_compile_options(-Wno-stringop-overflow -Wno-array-bounds)
  add_link_options(-fsanitize=address,undefined)
endif()

# zb_test(NAME SOURCES... LIBS ...) builds one GoogleTest binary and registers its cases.
function(zb_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  set(labels unit)
  if(ARG_LABELS)
    set(labels ${ARG_LABELS})
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS "${labels}" DISCOVERY_TIMEOUT 60)
endfunction()
