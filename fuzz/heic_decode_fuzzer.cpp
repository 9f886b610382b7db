// SPDX-License-Identifier: MIT
// heic_decode_fuzzer.cpp: whole files through vardel_to_png and
// vardel_thumbnail.
//
// Invariant: no crash, leak or undefined behaviour for any file, within
// libheif's default size limits.  A success leaves an empty message slot
// and a PNG of 3 or 4 channels; a failure leaves one short message and, short
// of a failed write, no output file.  For a file without an embedded
// thumbnail the thumbnail is the converted image itself, reduced to 320 on
// its longer side when larger, with the same channels.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "report_check.h"
#include "vardel.h"
#include "codec/stb.h"

namespace {

struct Png {
  int width = 0, height = 0, channels = 0;
};

// The PNG that a successful call wrote, read back through stb.
Png read_png(const std::string &path) {
  Png png;
  uint8_t *pixels = stb_load(path.c_str(), &png.width, &png.height, &png.channels);
  FUZZ_CHECK(pixels != nullptr);
  stb_free(pixels);
  FUZZ_CHECK(png.width > 0 && png.height > 0);
  FUZZ_CHECK(png.channels == 3 || png.channels == 4);
  return png;
}

// A failure writes nothing unless the write itself was what failed.
void check_no_output(const std::string &out) {
  if (fuzz::file_size(out) < 0) return;
  FUZZ_CHECK(strstr(vardel_last_error(), "writing") != nullptr);
  fuzz::remove_file(out);
}

// The thumbnail size of a primary image of w x h: its longer side cut to 320.
Png reduced(Png p) {
  if (p.width <= 320 && p.height <= 320) return p;
  Png r = p;
  if (p.width >= p.height) {
    r.width = 320;
    r.height = static_cast<int>(static_cast<long long>(p.height) * 320 / p.width);
  } else {
    r.height = 320;
    r.width = static_cast<int>(static_cast<long long>(p.width) * 320 / p.height);
  }
  if (r.width == 0) r.width = 1;
  if (r.height == 0) r.height = 1;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string path = fuzz::write_input(data, size, "input.heic");
  const std::string png_out = fuzz::scratch_dir() + "/out.png";
  const std::string thumb_out = fuzz::scratch_dir() + "/thumb.png";

  const char *info = vardel_info(path.c_str());
  fuzz::InfoReport facts;
  const bool known = info != nullptr && fuzz::parse_info_report(info, &facts);

  const int converted = vardel_to_png(path.c_str(), png_out.c_str());
  fuzz::check_message(converted == 1);
  Png full;
  if (converted == 1) {
    full = read_png(png_out);
    fuzz::remove_file(png_out);
  } else {
    check_no_output(png_out);
  }

  const int thumbnailed = vardel_thumbnail(path.c_str(), thumb_out.c_str());
  fuzz::check_message(thumbnailed == 1);
  if (thumbnailed == 1) {
    const Png thumb = read_png(thumb_out);
    fuzz::remove_file(thumb_out);
    if (known && !facts.has_thumbnail) {
      FUZZ_CHECK(thumb.width <= 320 && thumb.height <= 320);
      if (converted == 1) {
        const Png want = reduced(full);
        FUZZ_CHECK(thumb.width == want.width && thumb.height == want.height);
        FUZZ_CHECK(thumb.channels == full.channels);
      }
    }
  } else {
    check_no_output(thumb_out);
    // Without an embedded thumbnail both calls decode the same image.
    if (known && !facts.has_thumbnail) FUZZ_CHECK(converted == 0);
  }
  return 0;
}
