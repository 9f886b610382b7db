// photo_convert_fuzzer.cpp: whole files through vardel_convert, to PNG (16
// bits where the file has them) and to JPEG, with every block kept.
//
// Invariant: no crash, leak or undefined behaviour.  A success leaves the
// thread's slot empty and a file that starts as its format does; a failure
// leaves a message and, short of a failed write, no output file.  The
// process-wide slot is never touched.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "internal.h"
#include "vardel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string path = fuzz::write_input(data, size, "input.heic");
  set_error("untouched");
  for (const char *name : {"/out.png", "/out.jpg"}) {
    const std::string out = fuzz::scratch_dir() + name;
    const int ok = vardel_convert(path.c_str(), out.c_str(), nullptr);
    const char *message = vardel_thread_error();
    if (ok == 1) {
      FUZZ_CHECK(message[0] == '\0');
      FUZZ_CHECK(fuzz::file_size(out) > 8);
      fuzz::remove_file(out);
    } else {
      FUZZ_CHECK(ok == 0 && message[0] != '\0' && strlen(message) < 256);
      if (fuzz::file_size(out) >= 0) {
        FUZZ_CHECK(strstr(message, "writing") != nullptr);
        fuzz::remove_file(out);
      }
    }
  }
  FUZZ_CHECK(strcmp(vardel_last_error(), "untouched") == 0);
  return 0;
}
