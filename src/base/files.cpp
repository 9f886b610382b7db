// SPDX-License-Identifier: MIT
// files.cpp: the file-kind test, and the heap guard's free().
#include "base/files.h"

#include <sys/stat.h>

#include <cstdlib>

#include "base/memory.h"

// Answers questions about files through stat or fstat, with fallbacks when the call fails, and
// supplies the deleter for malloc memory.
bool is_existing_non_regular(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  return !S_ISREG(st.st_mode);
}

void FreeDeleter::operator()(void *p) const { free(p); }

unsigned permission_bits_of(int fd) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return 0777;
  // The mask drops type and set-ID bits: 0104755 becomes 0755.
  return static_cast<unsigned>(st.st_mode) & 0777;
}

unsigned permission_bits(const char *path) {
  struct stat st;
  if (path == nullptr || stat(path, &st) != 0) return 0777;
  return static_cast<unsigned>(st.st_mode) & 0777;
}
