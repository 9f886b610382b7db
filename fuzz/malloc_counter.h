// SPDX-License-Identifier: MIT
// malloc_counter.h: counts heap allocations made while it lives, through the
// sanitizer runtime's hooks (a build without AddressSanitizer counts none).
#ifndef VARDEL_FUZZ_MALLOC_COUNTER_H
#define VARDEL_FUZZ_MALLOC_COUNTER_H

#include <cstddef>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARDEL_FUZZ_HAVE_HOOKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VARDEL_FUZZ_HAVE_HOOKS 1
#endif

#ifdef VARDEL_FUZZ_HAVE_HOOKS
#include <sanitizer/allocator_interface.h>
#endif

namespace fuzz {

class MallocCounter {
 public:
  MallocCounter() {
    install();
    count() = 0;
    armed() = true;
  }
  ~MallocCounter() { armed() = false; }
  MallocCounter(const MallocCounter &) = delete;
  MallocCounter &operator=(const MallocCounter &) = delete;

  size_t allocations() const { return count(); }

 private:
  static size_t &count() {
    static size_t n = 0;
    return n;
  }
  static bool &armed() {
    static bool on = false;
    return on;
  }
  static void on_malloc(const volatile void *, size_t) {
    if (armed()) ++count();
  }
  static void on_free(const volatile void *) {}
  static void install() {
#ifdef VARDEL_FUZZ_HAVE_HOOKS
    static const bool installed =
        __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;
    (void)installed;
#endif
  }
};

}  // namespace fuzz

#endif  // VARDEL_FUZZ_MALLOC_COUNTER_H
