// SPDX-License-Identifier: MIT
// heic_report_fuzzer.cpp: whole files through vardel_is_heic, vardel_info
// and vardel_exif.
//
// Invariant: no crash, leak or undefined behaviour for any file.
// vardel_is_heic agrees with probe_is_heif on the file's first 64 bytes and
// leaves the message slot alone.  vardel_info and vardel_exif fail together
// (both stop where libheif cannot read the file or give the primary image),
// each failure leaves one short message and the earlier report intact, and
// each success returns the library's buffer holding a well-formed report;
// a file whose info says it has no Exif block gets the no-EXIF report.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "report_check.h"
#include "vardel.h"
#include "ops/detect.h"
#include "ops/report.h"
#include "base/messages.h"

namespace {

void check_is_heic(const std::string &path, const uint8_t *data, size_t size) {
  set_error("sentinel");
  const int verdict = vardel_is_heic(path.c_str());
  FUZZ_CHECK(strcmp(vardel_last_error(), "sentinel") == 0);
  FUZZ_CHECK(verdict == probe_is_heif(data, size < 64 ? size : 64));
}

// Runs one report; checks the buffer, the message and, on failure, that the
// earlier report survived.  Returns the report or null.
template <typename Call>
const char *run_report(Call call, const char *buffer, size_t buffer_size) {
  const std::string before(buffer, strnlen(buffer, buffer_size));
  const char *report = call();
  fuzz::check_message(report != nullptr);
  if (report == nullptr) FUZZ_CHECK(before == buffer);
  else FUZZ_CHECK(report == buffer);
  return report;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string path = fuzz::write_input(data, size, "input.heic");
  check_is_heic(path, data, size);

  const char *info = run_report([&] { return vardel_info(path.c_str()); }, g_info_json,
                                sizeof g_info_json);
  fuzz::InfoReport facts;
  if (info != nullptr) {
    if (!fuzz::parse_info_report(info, &facts)) {
      fprintf(stderr, "malformed info report: %s\n", info);
      abort();
    }
    FUZZ_CHECK(facts.bit_depth > 0 && facts.image_count > 0);
  }

  const char *exif = run_report([&] { return vardel_exif(path.c_str()); }, g_exif_json,
                                sizeof g_exif_json);
  FUZZ_CHECK((info == nullptr) == (exif == nullptr));
  if (exif != nullptr) {
    if (!fuzz::is_exif_or_no_exif_report(exif)) {
      fprintf(stderr, "malformed EXIF report: %s\n", exif);
      abort();
    }
    if (!facts.exif) FUZZ_CHECK(strcmp(exif, "{\"ExifPresent\":false}") == 0);
  }
  return 0;
}
