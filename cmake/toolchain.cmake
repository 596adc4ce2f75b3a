# Compiler cache, warnings and sanitizers shared by every target.
find_program(ZB_CCACHE ccache)
if(ZB_CCACHE)
  # Paths inside the source tree are hashed relative to the build folder and the build folder's
  # own path not at all, so every clone and worktree of the project shares one cache.
  # Precompiled headers are cached only when the cache neither checks the macros defined
  # around them nor refuses the header built just before the unit that reads it.
  set(CMAKE_CXX_COMPILER_LAUNCHER
    ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${ZB_CCACHE})
endif()

include(${CMAKE_CURRENT_LIST_DIR}/precompiled_headers.cmake)

# Boost.Asio's and Beast's functions that are not templates are compiled once, in zb_boost
# (base/), instead of inline in every unit that reads their headers, where the optimiser went
# over them again each time. Every unit must agree, so the setting is global.
add_compile_definitions(BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)

add_compile_options(-Wall -Wextra -Wpedantic)
# g++ 12 reports a new/delete mismatch in the coroutine frames of Boost.Asio that does not exist
# (the frame's operator new and delete are a matching pair).
add_compile_options(-Wno-mismatched-new-delete)
if(ZB_WARNINGS_AS_ERRORS)
  add_compile_options(-Werror)
endif()

if(ZB_SANITIZE)
  # Every report ends the program, so that a test run cannot pass over one. Line tables are
  # all that a report's stack needs; full debug information would double the build tree.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all
                      -g1)
  # g++ 12 reports impossible buffer sizes and uninitialised members on sanitizer-instrumented
  # standard containers (std::optional, std::set, std::regex); the plain build still reports
  # them as errors.
  add_compile_options(-Wno-stringop-overflow -Wno-array-bounds -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=address,undefined)
endif()

# How many times longer a test may take in this build: AddressSanitizer slows our code about
# threefold, ThreadSanitizer more on the workers, so the test programs' time limits and the
# waits of the end-to-end tests (tests/support/time_scale.hpp) grow with it and a hang still
# fails.
set(ZB_TEST_TIME_SCALE 1)
if(ZB_SANITIZE OR ZB_THREAD_SANITIZE)
  set(ZB_TEST_TIME_SCALE 3)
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

# The test programs that run threads of their own, which the ThreadSanitizer run builds and runs
# (`scripts/test` with ZB_THREAD_SANITIZE=1).
add_custom_target(threaded_tests)

# zb_unity_batches(TARGET SIZE) compiles the target's units SIZE at a time, each batch as one
# unit, so that the headers they share are read and the templates they share instantiated once
# per batch instead of once per unit. In one unit the anonymous namespaces of its files are one:
# the names that the files define for themselves must differ.
function(zb_unity_batches target size)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${size})
  zb_unity_build_options(${target})
endfunction()

# What a target's combined units need: Qt's keywords off, as a file that reads Qt's headers may
# come before one that reads the records, which have members named `emit`; and no warning of a
# type of a file's anonymous namespace inside a type of an included file (a coroutine's frame
# holding a lambda), which g++ gives as if the included file were a header that other units
# read as well, where in a combined unit the included files are its own sources.
function(zb_unity_build_options target)
  target_compile_definitions(${target} PRIVATE QT_NO_KEYWORDS)
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

# zb_unity_groups(TARGET GROUP file... [GROUP file...]...) compiles each GROUP's files, of the
# calling folder, as one unit, for the targets whose files define some of the same names for
# themselves; the target's other units compile alone.
function(zb_unity_groups target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  zb_unity_build_options(${target})
  set(group 0)
  foreach(arg IN LISTS ARGN)
    if(arg STREQUAL "GROUP")
      math(EXPR group "${group} + 1")
    else()
      set_source_files_properties(${arg} PROPERTIES UNITY_GROUP ${target}_${group})
    endif()
  endforeach()
endfunction()

# zb_test(NAME SOURCES... LIBS ... [QT_APPLICATION gui|core] [TIMEOUT seconds] [LABELS label]
#         [THREADED] [REAL_TIME] [UNITY_BATCH size])
# builds one GoogleTest binary and registers its cases, each with a limit of TIMEOUT seconds
# (five minutes unless given) times ZB_TEST_TIME_SCALE, so that a case that hangs fails. With
# QT_APPLICATION the cases run inside a QGuiApplication (offscreen unless QT_QPA_PLATFORM says
# otherwise) or a QCoreApplication, under a main of our own. THREADED adds the program to
# `threaded_tests` and labels its cases `threaded` instead of `unit` (or LABELS). REAL_TIME
# says that its cases play or hear sound against real deadlines: under either sanitizer, which
# slows them 3 to 15 times, each then runs alone, as beside seven other instrumented programs
# they miss them. UNITY_BATCH compiles the units that many at a time (zb_unity_batches).
function(zb_test name)
  cmake_parse_arguments(ARG "THREADED;REAL_TIME" "QT_APPLICATION;TIMEOUT;LABELS;UNITY_BATCH"
    "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${ZB_TEST_TIME_SCALE}")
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
  zb_reuse_precompiled_headers(zb_test_headers ${name})
  if(ARG_UNITY_BATCH)
    zb_unity_batches(${name} ${ARG_UNITY_BATCH})
  endif()
  # One label per case: gtest_discover_tests passes its PROPERTIES on as one flat list, so a
  # second label would become a property name and take the time limit with it.
  set(label unit)
  if(ARG_LABELS)
    set(label ${ARG_LABELS})
  endif()
  if(ARG_THREADED)
    set(label threaded)
    add_dependencies(threaded_tests ${name})
    set_property(GLOBAL APPEND PROPERTY ZB_THREADED_PROGRAMS ${name})
  endif()
  set(serial FALSE)
  if(ARG_REAL_TIME AND (ZB_THREAD_SANITIZE OR ZB_SANITIZE))
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS ${label} TIMEOUT ${ARG_TIMEOUT}
    RUN_SERIAL ${serial} DISCOVERY_TIMEOUT 60)
endfunction()

# The multimedia plugins that the interface tests run on: those of GStreamer's core and of the
# plugin packages that scripts/setup installs (scripts/packages.txt), linked into a folder of
# the build that is the tests' only plugin path. A plugin package installed besides them (with
# a device monitor, threads and allocations of its own) then never changes a test's verdict.
function(zb_link_test_gstreamer_plugins folder)
  file(STRINGS ${PROJECT_SOURCE_DIR}/scripts/packages.txt packages REGEX "^gstreamer1\\.0-")
  execute_process(COMMAND dpkg-query -L libgstreamer1.0-0 ${packages}
    OUTPUT_VARIABLE files ERROR_QUIET)
  string(REPLACE "\n" ";" files "${files}")
  file(REMOVE_RECURSE ${folder})
  file(MAKE_DIRECTORY ${folder})
  foreach(plugin IN LISTS files)
    if(plugin MATCHES "/gstreamer-1\\.0/(libgst[^/]*\\.so)$")
      file(CREATE_LINK ${plugin} ${folder}/${CMAKE_MATCH_1} SYMBOLIC)
    endif()
  endforeach()
endfunction()
set(ZB_TEST_GSTREAMER_PLUGINS ${CMAKE_BINARY_DIR}/test-gstreamer-plugins)
zb_link_test_gstreamer_plugins(${ZB_TEST_GSTREAMER_PLUGINS})

# zb_qml_test(NAME SOURCES... LIBS... [SETUP class] [WILL_FAIL] [PLAYS_SOUND]) builds one Qt Quick Test
# program that runs the tst_*.qml files of the calling folder, with a set-up object of `class`
# (by default the interface tests' own, zb::test::QmlTestSetup; the unit that defines a class
# instantiates the programs' run for it, support/quick_test_setup.hpp), and registers it with
# the label qml and a limit of three minutes times ZB_TEST_TIME_SCALE (a program that runs in
# 15 s alone took nearly a minute beside other builds at a load of 40 on 8 cores). LIBS names
# one build of the module Zembrik.Spike, which the program imports. Each test gets its
# environment from CTest, nothing inherited: the offscreen platform, the software renderer,
# the Basic style, a fixed time zone with daylight saving, UTF-8, a private runtime folder, the
# tests' fonts and multimedia plugins, and a plugin registry of the program's own.
function(zb_qml_test name)
  cmake_parse_arguments(ARG "WILL_FAIL;PLAYS_SOUND" "SETUP" "SOURCES;LIBS" ${ARGN})
  set(setup_class zb::test::QmlTestSetup)
  if(ARG_SETUP)
    set(setup_class ${ARG_SETUP})
  endif()
  # The main only names the class: `ns::Class` becomes `namespace ns { class Class; }`.
  string(REGEX REPLACE "::[^:]+$" "" setup_namespace ${setup_class})
  string(REGEX REPLACE "^.*::" "" setup_name ${setup_class})
  set(main ${CMAKE_CURRENT_BINARY_DIR}/${name}_main.cpp)
  file(CONFIGURE OUTPUT ${main} CONTENT [[
#include "support/quick_test_main.hpp"

namespace @setup_namespace@ {
class @setup_name@;
}

int main(int argc, char** argv) {
  return zb::test::run_quick_tests_with<@setup_class@>(
      argc, argv, {"@name@", QUICK_TEST_SOURCE_DIR, __FILE__, QT_TESTCASE_BUILDDIR});
}
]] @ONLY)
  add_executable(${name} ${main} ${ARG_SOURCES})
  target_compile_definitions(${name} PRIVATE QUICK_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE zb_qml_test_support Qt6::QuickTest ${ARG_LIBS})

  set(runtime ${CMAKE_CURRENT_BINARY_DIR}/${name}-runtime)
  file(MAKE_DIRECTORY ${runtime})
  file(CHMOD ${runtime} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  add_test(NAME ${name} COMMAND ${name})
  math(EXPR qml_timeout "180 * ${ZB_TEST_TIME_SCALE}")
  set_tests_properties(${name} PROPERTIES
    LABELS qml
    TIMEOUT ${qml_timeout}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_QUICK_BACKEND=software;QT_QUICK_CONTROLS_STYLE=Basic;TZ=CET-1CEST,M3.5.0,M10.5.0/3;LANG=C.UTF-8;LC_ALL=C.UTF-8;XDG_RUNTIME_DIR=${runtime};FONTCONFIG_FILE=${PROJECT_SOURCE_DIR}/tests/qml/fonts.conf;GST_PLUGIN_SYSTEM_PATH_1_0=${ZB_TEST_GSTREAMER_PLUGINS};GST_PLUGIN_PATH_1_0=;GST_REGISTRY_1_0=${runtime}/gstreamer-registry.bin")
  if(ZB_SANITIZE AND ARG_PLAYS_SOUND)
    # The multimedia libraries through which these programs play sound carry no frame pointers:
    # LeakSanitizer's slow unwinder takes an allocation's stack through them to the owner that
    # tests/lsan.supp names (within 16 frames). It makes a program's allocations up to ten times
    # slower, past the time budgets of the layout tests, so only the programs that play use it.
    set_tests_properties(${name} PROPERTIES ENVIRONMENT_MODIFICATION
      "LSAN_OPTIONS=string_append: fast_unwind_on_malloc=0 malloc_context_size=16")
  endif()
  if(ARG_WILL_FAIL)
    set_tests_properties(${name} PROPERTIES WILL_FAIL TRUE)
  endif()
endfunction()
