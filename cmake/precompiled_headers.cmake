# Precompiled headers for the targets whose units spend much of their time reading the same
# third-party headers again: Boost.Asio with its coroutines, Beast with TLS, and Qt.
# Each header set is precompiled once per target, with the target's own flags, so sanitizer
# builds get instrumented ones. The compiler cache keeps them (toolchain.cmake sets the
# sloppiness they need). The targets are named at the end of the top-level list.

# The standard headers nearly every unit reads.
set(ZB_PCH_STD
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <expected> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <span> <string> <string_view> <utility>
  <variant> <vector>)
# The coroutine toolkit that the network code is written in.
set(ZB_PCH_ASIO ${ZB_PCH_STD}
  <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp>
  <boost/asio/use_awaitable.hpp> <boost/asio/as_tuple.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/io_context.hpp> <boost/asio/steady_timer.hpp> <boost/asio/post.hpp>
  <boost/asio/ip/address.hpp> <boost/asio/ip/udp.hpp> <boost/asio/ip/tcp.hpp>
  <boost/asio/experimental/awaitable_operators.hpp> <boost/asio/experimental/channel.hpp>)
# HTTP, WebSockets and TLS on top of it.
set(ZB_PCH_BEAST ${ZB_PCH_ASIO}
  <boost/asio/ssl.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp>
  <boost/beast/ssl.hpp> <boost/beast/websocket.hpp> <boost/beast/websocket/ssl.hpp>
  <boost/url.hpp>)
# Qt's core types and the QML engine's.
set(ZB_PCH_QT ${ZB_PCH_STD}
  <QtCore/QObject> <QtCore/QString> <QtCore/QVariant> <QtCore/QList> <QtCore/QHash>
  <QtCore/QUrl> <QtCore/QDateTime> <QtCore/QJsonObject> <QtCore/QJsonArray>
  <QtCore/QJsonDocument> <QtQml/QQmlEngine> <QtQml/qqmlregistration.h>)
# The test framework.
set(ZB_PCH_GTEST <gtest/gtest.h> <gmock/gmock.h>)

# The union of the named sets, in `out`.
function(zb_pch_headers out)
  set(headers "")
  foreach(set IN LISTS ARGN)
    list(APPEND headers ${ZB_PCH_${set}})
  endforeach()
  list(REMOVE_DUPLICATES headers)
  set(${out} ${headers} PARENT_SCOPE)
endfunction()

# With the headers read first, g++ 12 inlines the string copies of the error values differently
# and reports overruns and overlaps of a string's buffer that do not exist.
function(zb_pch_quiet_false_overruns target)
  target_compile_options(${target} PRIVATE
    -Wno-array-bounds -Wno-stringop-overread -Wno-stringop-overflow -Wno-restrict)
endfunction()

# zb_precompile_headers(SETS... TARGETS...): gives each target the union of the named sets.
function(zb_precompile_headers)
  cmake_parse_arguments(ARG "" "" "SETS;TARGETS" ${ARGN})
  zb_pch_headers(headers ${ARG_SETS})
  foreach(target IN LISTS ARG_TARGETS)
    target_precompile_headers(${target} PRIVATE ${headers})
    zb_pch_quiet_false_overruns(${target})
  endforeach()
endfunction()

# zb_shared_precompiled_headers(NAME SETS... LIBS...): a target that only precompiles the named
# sets (with the include paths of LIBS), once, for the many programs that share it through
# zb_reuse_precompiled_headers. The compiler takes the headers only into a unit of the same code
# model and with the same macros that the headers test: the headers and their users are built as
# position-independent code, which Qt requires of every unit that reads its headers, and with
# -pthread (which defines _REENTRANT), which GLib's flags bring to some of them.
function(zb_shared_precompiled_headers name)
  cmake_parse_arguments(ARG "" "" "SETS;LIBS" ${ARGN})
  zb_pch_headers(headers ${ARG_SETS})
  set(unit ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  file(CONFIGURE OUTPUT ${unit} CONTENT "// Only the precompiled headers are built here.\n")
  add_library(${name} OBJECT ${unit})
  target_compile_options(${name} PRIVATE -fPIC -pthread)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_precompile_headers(${name} PRIVATE ${headers})
endfunction()

# zb_reuse_precompiled_headers(OWNER PROGRAMS...): the programs read the headers that OWNER, a
# target of zb_shared_precompiled_headers, precompiled. Macros that the programs define do not
# matter as long as the headers do not test them.
function(zb_reuse_precompiled_headers owner)
  foreach(program IN LISTS ARGN)
    target_compile_options(${program} PRIVATE -fPIC -pthread)
    target_precompile_headers(${program} REUSE_FROM ${owner})
    zb_pch_quiet_false_overruns(${program})
  endforeach()
endfunction()
