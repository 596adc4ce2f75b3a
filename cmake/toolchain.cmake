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

# ThreadSanitizer, in a build tree of its own (it cannot be combined with ZB_SANITIZE).
if(ZB_THREAD_SANITIZE)
  if(ZB_SANITIZE)
    message(FATAL_ERROR "ZB_THREAD_SANITIZE and ZB_SANITIZE need build trees of their own")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  # Boost.Asio's memory fences, which ThreadSanitizer does not model, are warned about.
  add_compile_options(-Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()

# zb_test(NAME SOURCES... LIBS ... [QT_APPLICATION gui|core]) builds one GoogleTest binary and
# registers its cases. With QT_APPLICATION the cases run inside a QGuiApplication (offscreen
# unless QT_QPA_PLATFORM says otherwise) or a QCoreApplication, under a main of our own.
function(zb_test name)
  cmake_parse_arguments(ARG "" "QT_APPLICATION" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_QT_APPLICATION)
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/qt_test_main.cpp)
    target_link_libraries(${name} PRIVATE zb_test_support)
    if(ARG_QT_APPLICATION STREQUAL "core")
      target_compile_definitions(${name} PRIVATE ZB_TEST_CORE_APPLICATION)
      target_link_libraries(${name} PRIVATE Qt6::Core GTest::gtest GTest::gmock)
    else()
      target_link_libraries(${name} PRIVATE Qt6::Gui GTest::gtest GTest::gmock)
    endif()
  else()
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set(labels unit)
  if(ARG_LABELS)
    set(labels ${ARG_LABELS})
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS "${labels}" DISCOVERY_TIMEOUT 60)
endfunction()
