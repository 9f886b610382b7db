// SPDX-License-Identifier: MIT
// address_space.cpp: the limit, the stack size and claims on the room left.
#include "base/address_space.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdint>

namespace {

// The bytes every claim now held in the process adds up to.
std::atomic<size_t> g_claimed{0};

// A PROT_NONE mapping counts against RLIMIT_AS and commits no memory.
bool room_for(size_t bytes) {
  void *p = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  munmap(p, bytes);
  return true;
}

}  // namespace

bool address_space_capped() {
  struct rlimit limit;
  return getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

size_t thread_stack_bytes() {
  size_t stack = size_t{8} << 20;
  pthread_attr_t attr;
  if (pthread_getattr_default_np(&attr) == 0) {
    size_t size = 0;
    if (pthread_attr_getstacksize(&attr, &size) == 0 && size > 0) stack = size;
    pthread_attr_destroy(&attr);
  }
  return stack;
}

AddressSpaceClaim::~AddressSpaceClaim() { release(); }

void AddressSpaceClaim::release() {
  g_claimed.fetch_sub(bytes_);
  bytes_ = 0;
}

bool AddressSpaceClaim::claim(size_t bytes) {
  release();
  // Counted first, so that a claim made beside this one sees it.
  const size_t others = g_claimed.fetch_add(bytes);
  if (bytes > SIZE_MAX / 2 || others > SIZE_MAX / 2 || !room_for(others + bytes)) {
    g_claimed.fetch_sub(bytes);
    return false;
  }
  bytes_ = bytes;
  return true;
}
