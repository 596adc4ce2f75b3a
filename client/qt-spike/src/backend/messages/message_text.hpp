#pragma once

// The whole text of a message row: what its bubble, its rendered Markdown, Copy, the edit
// popup and the message search work on. The row's `body` is a preview of it, cut for the
// conversation list.

#include <string>

#include "zb/wire/records/local_message.hpp"

namespace zb::backend {

// An edited row's text as the edit left it; else, when the row's body is the preview of its
// content (the content is its plaintext), that content's display text uncut: a text's whole
// text, a reply's whole "text" member. Every other row (one that no key opened, or a fixed
// label such as a call's) keeps its body.
std::string message_text(const wire::LocalMessage& row);

}  // namespace zb::backend
