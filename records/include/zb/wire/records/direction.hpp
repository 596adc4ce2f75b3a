#pragma once

// Which way a record travels.
//
// A record that the program only reads declares `static constexpr bool read_only = true;`
// beside its `wire()` declaration: the generic writers below are deleted for it, so nothing
// can write a server reply back out by mistake.
//
// A body that the program only writes keeps its key declaration inside the source file of its
// writer (a private record type over the public struct), so it has no reader at all; its
// public operations are `write_<body>` and a `json_body_<body>` request setter built on
// `set_written_json_body` (wire.hpp).

#include <string>

#include "zb/wire/wire.hpp"

namespace zb::wire {

template <class T>
concept ReadOnlyRecord = WireRecord<T> && requires {
  requires T::read_only;
};

template <ReadOnlyRecord T>
std::string write(const T&) = delete;
template <ReadOnlyRecord T>
void write_to(std::string&, const T&) = delete;
template <ReadOnlyRecord T>
Value to_value(const T&) = delete;

}  // namespace zb::wire
