#include "libp2p/buffer_pool.hpp"

#include <cstdint>
#include <mutex>
#include <vector>

namespace libp2p {

namespace {

// A few exchanges' worth: the byte cap binds. The count leaves room for the doubling buffers a
// growing body passes through (128 KiB to 16 MiB is eight of them) and for what eight chunk
// exchanges served at once hold (each a chunk buffer and up to five 256 KiB body pieces). A
// buffer beyond the count went back to the allocator and its pages came back as fresh ones on
// whichever worker thread took the next: with 16, a seed serving 8 downloaders peaked at
// 72-85 MiB resident, with 64 at 43 MiB.
constexpr size_t kMaxBuffers = 64;
constexpr size_t kMaxPooledBytes = 48u << 20;
constexpr size_t kMaxBufferCapacity = 16u << 20;

struct Pool {
  std::mutex mu;
  std::vector<Bytes> buffers;
  size_t bytes = 0;
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: buffers may be recycled during exit
  return *p;
}

// Takes the pooled buffer whose capacity lies in [at_least, at_most], the largest such or the
// smallest; false when there is none.
bool take_pooled(size_t at_least, size_t at_most, bool largest, Bytes& out) {
  auto& p = pool();
  std::lock_guard lock(p.mu);
  size_t best = p.buffers.size();
  for (size_t i = 0; i < p.buffers.size(); ++i) {
    const size_t c = p.buffers[i].capacity();
    if (c < at_least || c > at_most) continue;
    if (best == p.buffers.size() ||
        (largest ? c > p.buffers[best].capacity() : c < p.buffers[best].capacity()))
      best = i;
  }
  if (best == p.buffers.size()) return false;
  out = std::move(p.buffers[best]);
  p.buffers[best] = std::move(p.buffers.back());
  p.buffers.pop_back();
  p.bytes -= out.capacity();
  return true;
}

}  // namespace

Bytes take_buffer(size_t capacity) {
  Bytes b;
  if (capacity >= kPooledBufferMin && take_pooled(capacity, SIZE_MAX, false, b)) {
    b.clear();
    return b;
  }
  b.reserve(capacity);
  return b;
}

Bytes take_buffer_up_to(size_t at_least, size_t at_most) {
  Bytes b;
  if (at_most >= kPooledBufferMin && take_pooled(at_least, at_most, true, b)) {
    b.clear();
    return b;
  }
  return take_buffer(at_least);
}

Bytes take_scratch_buffer(size_t size) {
  Bytes b;
  if (!(size >= kPooledBufferMin && take_pooled(size, SIZE_MAX, false, b))) b.reserve(size);
  // Shrinking writes nothing; growing value-initialises only the bytes past the last use's length.
  b.resize(size);
  return b;
}

void recycle_buffer(Bytes&& buffer) {
  Bytes b = std::move(buffer);
  size_t c = b.capacity();
  if (c < kPooledBufferMin || c > kMaxBufferCapacity) return;
  // Kept at its length: those bytes are initialised, so a scratch taker need not fill them again.
  auto& p = pool();
  std::lock_guard lock(p.mu);
  if (p.buffers.size() >= kMaxBuffers || p.bytes + c > kMaxPooledBytes)
    return;  // `b` is freed after the lock is released
  p.bytes += c;
  p.buffers.push_back(std::move(b));
}

}  // namespace libp2p
