// image_source_fuzzer.cpp: whole files through vardel_from_image, the path
// by which PNG, JPEG, GIF, BMP, TGA and the other stb_image formats enter.
//
// Invariant: no crash, leak or undefined behaviour for any source file.  A
// failure leaves one short message and no output file (libheif writes only
// at the very end); a success leaves an empty message slot and a HEIF file
// that vardel_info reads back, with a thumbnail exactly when both sides are
// at least 160 pixels and one is more (libheif makes no thumbnail of an
// image that already fits its 160 box).
#include <string>

#include "fuzz_support.h"
#include "report_check.h"
#include "vardel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string source = fuzz::write_input(data, size, "source");
  const std::string out = fuzz::scratch_dir() + "/out.heic";

  const int encoded = vardel_from_image(source.c_str(), out.c_str(), 50);
  fuzz::check_message(encoded == 1);
  if (encoded != 1) {
    FUZZ_CHECK(fuzz::file_size(out) < 0);
    return 0;
  }
  const char *info = vardel_info(out.c_str());
  FUZZ_CHECK(info != nullptr);
  fuzz::InfoReport facts;
  FUZZ_CHECK(fuzz::parse_info_report(info, &facts));
  FUZZ_CHECK(facts.width > 0 && facts.height > 0);
  const bool wants_thumbnail = facts.width >= 160 && facts.height >= 160 &&
                               (facts.width > 160 || facts.height > 160);
  FUZZ_CHECK(facts.has_thumbnail == wants_thumbnail);
  fuzz::remove_file(out);
  return 0;
}
