// Large byte buffers kept for reuse.
//
// A chunk exchange moves a few MiB through buffers that live for one exchange (the response text
// read from a stream, the text a responder writes). Freed and allocated again for every exchange,
// such buffers come back as fresh pages from the allocator, and first touches of fresh pages cost
// more than the copying itself on some hosts. The pool keeps a few of them, still committed, for
// the next exchange. Thread-safe; small buffers never enter it.
#pragma once

#include <cstddef>

#include "libp2p/keys.hpp"

namespace libp2p {

// Buffers below this capacity are not pooled (the allocator handles them well).
inline constexpr size_t kPooledBufferMin = 128 * 1024;

// An empty buffer with at least `capacity` reserved: a pooled one when `capacity` is at least
// kPooledBufferMin and the pool has one large enough (the smallest such), else a new one.
Bytes take_buffer(size_t capacity);

// An empty buffer for a body that may grow up to `at_most` bytes: the largest pooled one whose
// capacity lies in [at_least, at_most], else take_buffer(at_least). A body read to its end moves
// into it once, instead of through every doubling on the way (a 10 MiB body would copy 16 MiB).
Bytes take_buffer_up_to(size_t at_least, size_t at_most);

// A buffer of exactly `size` bytes for a caller that overwrites what it uses and cuts the buffer to
// that length (a file read, a body piece): a pooled one as take_buffer finds it, else a new one.
// Its bytes are what its last user left in it, zero where no earlier use reached; never memory
// that was not initialised. Only that unreached part is written here: zero-filling all of it
// first would cost a write of every byte that is overwritten anyway.
Bytes take_scratch_buffer(size_t size);

// Gives a buffer back for reuse (its contents are dropped: the takers above hand it out empty, or
// as scratch bytes). Kept when its capacity is pooled size
// and the pool has room, freed otherwise.
void recycle_buffer(Bytes&& buffer);

}  // namespace libp2p
