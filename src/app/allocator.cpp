// The process's replaceable allocation functions: the memory comes from mimalloc, failures follow
// the C++ standard ([new.delete.single], [new.delete.array]): while an allocation fails, the
// installed new-handler is called and the allocation tried again; without a handler the throwing
// forms throw std::bad_alloc (which fails the step that needed the memory like any error) and the
// nothrow forms return null.
//
// mimalloc's own forms do not do this: built as C, its `new` aborts the process when no memory is
// left, and it looks the new-handler up through a weak symbol of its own that never sees the C++
// library's, so an installed handler is never called. Every delete stays mimalloc's (the memory
// is mimalloc's either way).
//
// Linked into the binary (and into its test) as an object library, so the definitions are always
// part of the link; a static archive member would be pulled in only by an undefined reference.
#include <mimalloc.h>

#include <cstddef>
#include <new>

// Under a sanitizer, its runtime owns new and delete: an allocation from mimalloc would be freed by
// the sanitizer's delete.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KV_SANITIZER_OWNS_NEW 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KV_SANITIZER_OWNS_NEW 1
#endif
#endif

#ifndef KV_SANITIZER_OWNS_NEW
namespace {

// The standard's loop: try, and while that fails call the handler (which frees memory, installs
// another handler, throws bad_alloc or ends the process). Null once no handler is installed.
template <class Alloc>
void* allocate_or_null(Alloc alloc) {
  for (;;) {
    if (void* p = alloc()) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) return nullptr;
    handler();
  }
}

void* allocate(std::size_t n) {
  // mi_malloc gives a distinct pointer for 0 bytes too, as operator new must.
  return allocate_or_null([n] { return mi_malloc(n); });
}

void* allocate(std::size_t n, std::align_val_t a) {
  return allocate_or_null([n, a] { return mi_malloc_aligned(n, static_cast<std::size_t>(a)); });
}

template <class... Align>
void* allocate_or_throw(std::size_t n, Align... a) {
  if (void* p = allocate(n, a...)) return p;
  throw std::bad_alloc();
}

// The nothrow forms behave as the throwing ones with bad_alloc caught: a handler may throw it to
// give up.
template <class... Align>
void* allocate_nothrow(std::size_t n, Align... a) noexcept {
  try {
    return allocate(n, a...);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t n) {
  return allocate_or_throw(n);
}
void* operator new[](std::size_t n) {
  return allocate_or_throw(n);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return allocate_or_throw(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return allocate_or_throw(n, a);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return allocate_nothrow(n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return allocate_nothrow(n);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_nothrow(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_nothrow(n, a);
}
#endif
