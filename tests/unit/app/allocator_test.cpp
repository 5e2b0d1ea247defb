// The program's replaced allocation functions (src/app/allocator.cpp), linked into this binary
// alone: they replace operator new for the whole process.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KV_SANITIZER_OWNS_NEW 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KV_SANITIZER_OWNS_NEW 1
#endif
#endif

namespace {

// More than any allocator hands out (above PTRDIFF_MAX); volatile so that the compiler cannot see
// the constant and refuse the call at compile time.
volatile std::size_t g_impossible = std::numeric_limits<std::size_t>::max() / 2 + 1;

int g_calls = 0;
int g_calls_before_giving_up = 0;
// How the handler gives up once it has been called often enough.
enum class GiveUp { uninstall, throw_bad_alloc } g_give_up = GiveUp::uninstall;

void counting_handler() {
  if (++g_calls < g_calls_before_giving_up) return;
  if (g_give_up == GiveUp::throw_bad_alloc) throw std::bad_alloc();
  std::set_new_handler(nullptr);
}

struct Form {
  std::string name;
  bool nothrow;
  std::function<void*(std::size_t)> allocate;
  std::function<void(void*)> release;
};

const std::align_val_t kAlign{64};

std::vector<Form> forms() {
  return {
      {"new", false, [](std::size_t n) { return ::operator new(n); }, [](void* p) { ::operator delete(p); }},
      {"new[]", false, [](std::size_t n) { return ::operator new[](n); },
       [](void* p) { ::operator delete[](p); }},
      {"new aligned", false, [](std::size_t n) { return ::operator new(n, kAlign); },
       [](void* p) { ::operator delete(p, kAlign); }},
      {"new[] aligned", false, [](std::size_t n) { return ::operator new[](n, kAlign); },
       [](void* p) { ::operator delete[](p, kAlign); }},
      {"new nothrow", true, [](std::size_t n) { return ::operator new(n, std::nothrow); },
       [](void* p) { ::operator delete(p); }},
      {"new[] nothrow", true, [](std::size_t n) { return ::operator new[](n, std::nothrow); },
       [](void* p) { ::operator delete[](p); }},
      {"new aligned nothrow", true, [](std::size_t n) { return ::operator new(n, kAlign, std::nothrow); },
       [](void* p) { ::operator delete(p, kAlign); }},
      {"new[] aligned nothrow", true, [](std::size_t n) { return ::operator new[](n, kAlign, std::nothrow); },
       [](void* p) { ::operator delete[](p, kAlign); }},
  };
}

class Allocator : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef KV_SANITIZER_OWNS_NEW
    GTEST_SKIP() << "the sanitizer's runtime owns operator new in this build";
#endif
  }
  void TearDown() override {
    std::set_new_handler(nullptr);
  }

  // Runs `form` on an impossible size with the counting handler installed; true when it failed
  // the way its kind must (bad_alloc thrown, or null returned).
  static bool fails_as_it_must(const Form& form) {
    try {
      void* p = form.allocate(g_impossible);
      if (p) form.release(p);
      return form.nothrow && p == nullptr;
    } catch (const std::bad_alloc&) {
      return !form.nothrow;
    }
  }
};

TEST_F(Allocator, FailureCallsTheNewHandlerUntilItGivesUp) {
  for (GiveUp give_up : {GiveUp::uninstall, GiveUp::throw_bad_alloc}) {
    for (const Form& form : forms()) {
      SCOPED_TRACE(form.name +
                   (give_up == GiveUp::uninstall ? ", handler uninstalls itself" : ", handler throws"));
      g_calls = 0;
      g_calls_before_giving_up = 3;
      g_give_up = give_up;
      std::set_new_handler(counting_handler);
      EXPECT_TRUE(fails_as_it_must(form));
      // Retried after each call: the handler ran until it gave up, then the form failed.
      EXPECT_EQ(g_calls, 3);
      std::set_new_handler(nullptr);
    }
  }
}

TEST_F(Allocator, WithoutAHandlerFailsAtOnceAndOrdinarySizesWork) {
  for (const Form& form : forms()) {
    SCOPED_TRACE(form.name);
    EXPECT_TRUE(fails_as_it_must(form));
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{1} << 20}) {
      void* p = form.allocate(n);
      ASSERT_NE(p, nullptr);
      if (form.name.find("aligned") != std::string::npos) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % static_cast<std::size_t>(kAlign), 0u);
      }
      form.release(p);
    }
  }
}

}  // namespace
