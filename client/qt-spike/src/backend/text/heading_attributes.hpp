#pragma once

#include <cmark-gfm.h>

#include <optional>
#include <string>
#include <vector>

namespace zb::text {

// The id and the classes that a heading's trailing braced block gives it: "{#intro .note}".
struct HeadingAttributes {
  std::string id;  // empty when the block names none; the last one named wins
  std::vector<std::string> classes;
};

// Takes the attribute block off the end of `heading` (an ATX or setext heading whose text
// ends in "{...}" without another "{" inside) together with the blanks before it, and returns
// what it names: words beginning "#" give the id, words beginning "." the classes, and other
// words are dropped. Nothing, and `heading` unchanged, when it does not end in such a block.
// The heading's adjacent text nodes must have been consolidated.
std::optional<HeadingAttributes> take_heading_attributes(cmark_node* heading);

// The opening tag of the heading element of `level` with the attributes, their values
// escaped: `<h2 id="intro" class="note wide">`.
std::string heading_start_tag(int level, const HeadingAttributes& attributes);

}  // namespace zb::text
