#pragma once

// Which message rows an update left as they were, found without a table of the whole page.

#include <cstddef>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "zb/wire/records/local_message.hpp"

namespace zb::backend {

inline constexpr std::size_t kNoUnchangedRow = std::numeric_limits<std::size_t>::max();

// For each row of `rows`, the position in `before` of the same row with every field equal, or
// kNoUnchangedRow. Rows keep their order from one reload to the next, so each row is looked for
// only a little past where the row before it was found: rows dropped at the front by the page
// limit or removed here and there are passed over, while a row that moved far counts as
// changed, which costs its users work but never a wrong result.
std::vector<std::size_t> find_unchanged_rows(std::span<const wire::LocalMessage> before,
                                             std::span<const wire::LocalMessage> rows);

// Makes `held` the new list of which `unchanged` is find_unchanged_rows(held, new rows): entry i
// is held[unchanged[i]], moved, where a row was found unchanged, and fresh(i) elsewhere. Found
// positions only grow, as find_unchanged_rows gives them; when none lies before its new place
// (rows that stayed, dropped off the front, or arrived at the end) the entries move up within
// `held`, so that an update moves the rows it kept and allocates only for the ones it changed.
template <class T, class Fresh>
void follow_unchanged_rows(std::vector<T>& held, std::span<const std::size_t> unchanged,
                           Fresh&& fresh) {
  const std::size_t count = unchanged.size();
  bool in_place = true;
  for (std::size_t i = 0; i < count && in_place; ++i) {
    in_place = unchanged[i] == kNoUnchangedRow || unchanged[i] >= i;
  }
  if (!in_place) {
    std::vector<T> next;
    next.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      if (unchanged[i] == kNoUnchangedRow) {
        next.push_back(fresh(i));
      } else {
        next.push_back(std::move(held[unchanged[i]]));
      }
    }
    held = std::move(next);
    return;
  }
  // Entry i may be overwritten: the entries still to move come from after it.
  for (std::size_t i = 0; i < count; ++i) {
    if (unchanged[i] == i) continue;
    if (i == held.size()) {
      held.push_back(fresh(i));  // past the old end no row is found unchanged
    } else if (unchanged[i] == kNoUnchangedRow) {
      held[i] = fresh(i);
    } else {
      held[i] = std::move(held[unchanged[i]]);
    }
  }
  held.erase(held.begin() + static_cast<std::ptrdiff_t>(count), held.end());
}

}  // namespace zb::backend
