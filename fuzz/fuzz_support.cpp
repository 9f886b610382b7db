// SPDX-License-Identifier: MIT
// fuzz_support.cpp: the scratch directory and the message invariant.
#include "fuzz_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "vardel.h"

namespace fuzz {
namespace {

std::string make_scratch_dir() {
  const char *base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/vardel-fuzz-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    perror("mkdtemp");
    abort();
  }
  return buf.data();
}

void remove_scratch_dir() {
  std::error_code ec;
  std::filesystem::remove_all(scratch_dir(), ec);
}

}  // namespace

const std::string &scratch_dir() {
  static const std::string dir = make_scratch_dir();
  // Registered after 'dir' is made, so it runs before 'dir' is destroyed.
  static const bool registered = atexit(remove_scratch_dir) == 0;
  (void)registered;
  return dir;
}

std::string write_input(const uint8_t *data, size_t size, const char *name) {
  const std::string path = scratch_dir() + "/" + name;
  FILE *f = fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(size == 0 || fwrite(data, 1, size, f) == size);
  FUZZ_CHECK(fclose(f) == 0);
  return path;
}

long file_size(const std::string &path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<long>(st.st_size);
}

void remove_file(const std::string &path) { unlink(path.c_str()); }

void check_message(bool succeeded) {
  const char *msg = vardel_last_error();
  FUZZ_CHECK(msg != nullptr);
  const size_t n = strlen(msg);
  if (succeeded) {
    FUZZ_CHECK(n == 0);
    return;
  }
  if (n == 0 || n > 255 || strpbrk(msg, "\r\n") != nullptr) {
    fprintf(stderr, "bad message (%zu bytes): '%s'\n", n, msg);
    abort();
  }
}

}  // namespace fuzz
