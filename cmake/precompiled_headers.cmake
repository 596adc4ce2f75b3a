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

# zb_precompile_headers(SETS... TARGETS...): gives each target the union of the named sets.
function(zb_precompile_headers)
  cmake_parse_arguments(ARG "" "" "SETS;TARGETS" ${ARGN})
  set(headers "")
  foreach(set IN LISTS ARG_SETS)
    list(APPEND headers ${ZB_PCH_${set}})
  endforeach()
  list(REMOVE_DUPLICATES headers)
  foreach(target IN LISTS ARG_TARGETS)
    target_precompile_headers(${target} PRIVATE ${headers})
    # With the headers read first, g++ 12 inlines the string copies of the error values
    # differently and reports overruns and overlaps of a string's buffer that do not exist.
    target_compile_options(${target} PRIVATE
      -Wno-array-bounds -Wno-stringop-overread -Wno-stringop-overflow -Wno-restrict)
  endforeach()
endfunction()
