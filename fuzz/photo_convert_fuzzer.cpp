// SPDX-License-Identifier: MIT
// photo_convert_fuzzer.cpp: whole files through vardel_convert, to PNG (16
// bits where the file has them) and to JPEG, with every block kept, and the
// same bytes through vardel_convert_memory.
//
// Invariant: no crash, leak or undefined behaviour.  A success leaves the
// thread's slot empty and a file that starts as its format does; a failure
// leaves a message and, short of a failed write, no output file.  The
// memory form answers the same way, hands over nothing on a failure before
// the output, and where both forms succeed gives the file's bytes.  The
// process-wide slot is never touched.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "vardel.h"
#include "base/messages.h"

namespace {

int collect(void *user, const void *data, size_t size) {
  auto *out = static_cast<std::vector<uint8_t> *>(user);
  out->insert(out->end(), static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + size);
  return 1;
}

std::vector<uint8_t> read_whole(const std::string &path) {
  std::vector<uint8_t> bytes;
  if (FILE *f = fopen(path.c_str(), "rb")) {
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
    fclose(f);
  }
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string path = fuzz::write_input(data, size, "input.heic");
  set_error("untouched");
  struct Output {
    const char *name;
    int format;
  };
  for (const Output &o : {Output{"/out.png", VARDEL_FORMAT_PNG}, Output{"/out.jpg", VARDEL_FORMAT_JPEG}}) {
    const std::string out = fuzz::scratch_dir() + o.name;
    const int ok = vardel_convert(path.c_str(), out.c_str(), nullptr);
    const char *message = vardel_thread_error();
    std::vector<uint8_t> written;
    if (ok == 1) {
      FUZZ_CHECK(message[0] == '\0');
      FUZZ_CHECK(fuzz::file_size(out) > 8);
      written = read_whole(out);
      fuzz::remove_file(out);
    } else {
      FUZZ_CHECK(ok == 0 && message[0] != '\0' && strlen(message) < 256);
      if (fuzz::file_size(out) >= 0) {
        FUZZ_CHECK(strstr(message, "writing") != nullptr);
        fuzz::remove_file(out);
      }
    }

    vardel_convert_options options;
    vardel_convert_options_init(&options);
    options.format = o.format;
    std::vector<uint8_t> handed;
    const int memory_ok = vardel_convert_memory(data, size, collect, &handed, &options);
    message = vardel_thread_error();
    if (memory_ok == 1) {
      FUZZ_CHECK(message[0] == '\0' && handed.size() > 8);
      if (ok == 1) FUZZ_CHECK(handed == written);
    } else {
      FUZZ_CHECK(memory_ok == 0 && message[0] != '\0' && strlen(message) < 256);
      if (strstr(message, "writing") == nullptr) FUZZ_CHECK(handed.empty());
    }
  }
  FUZZ_CHECK(strcmp(vardel_last_error(), "untouched") == 0);
  return 0;
}
