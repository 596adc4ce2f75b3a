#pragma once

namespace zb {

// Attachments travel in buffers of several MiB (a chunk, its ciphertext, its request body). By
// default the C library maps each such buffer afresh and unmaps it when freed, so every chunk
// pays for touching new pages; this keeps buffers of up to 32 MiB in the heap and keeps up to
// 64 MiB of freed heap for the next chunk instead of handing it back at once. Programs call it
// once at start, before any thread starts.
void keep_freed_large_buffers_for_reuse();

}  // namespace zb
