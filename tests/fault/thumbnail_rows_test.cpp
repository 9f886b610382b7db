// SPDX-License-Identifier: MIT
// thumbnail_rows_test.cpp: every failure of writing a thumbnail, and the
// quiet fallbacks from a thumbnail that cannot be had and from a reduced
// copy that cannot be allocated.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "rows.h"
#include "vardel.h"

namespace {

using fault::Call;
using fault::Mode;
using rows::Output;

// Calls vardel_thumbnail through rows::walk with faults armed, and separates two kinds of outcome.
// Losing the context, the read, the decode or the output file fails the call with a message and no
// file. Losing only the embedded thumbnail or the reduced buffer still succeeds with an empty
// message, so the size of the picture written is the only sign of which path was taken. The second
// table therefore reads each written file back.
std::function<rows::Outcome(const std::string &)> thumbnail(const std::string &in) {
  // Only the result is set, so thread_slot stays false and walk expects the message in the
  // process-wide slot.
  return [in](const std::string &out) { return rows::Outcome{vardel_thumbnail(in.c_str(), out.c_str())}; };
}

// Reads the file back and compares its size, which identifies the source: 32 x 24 is the embedded
// thumbnail, 64 x 48 its primary image, 320 x 240 the reduced copy and 400 x 300 the large image
// unreduced. walk runs it after disarming, so the reading meets no fault.
std::function<void(const std::string &)> written_at(int width, int height) {
  return [width, height](const std::string &out) {
    const fx::Image img = fx::stb_read(out);
    EXPECT_EQ(img.width, width);
    EXPECT_EQ(img.height, height);
  };
}

// The decode is refused once for the input with an embedded thumbnail and once for the one
// without, because the first also holds a thumbnail handle that must be released. Rows ending at
// the message expect no output file, including the one where the rename fails after the picture
// has been written.
TEST(ThumbnailRows, Failures) {
  const std::string thumb = rows::heic_thumb();
  const std::string plain = rows::heic_plain();
  rows::walk({
      {"no context", {{Call::context_alloc}}, "t.png", thumbnail(thumb), 0, "Failed allocating heif context"},
      {"read refused", {{Call::read_from_file}}, "t.png", thumbnail(thumb), 0,
       "Failed reading HEIC file for thumbnail"},
      {"missing file", {}, "t.png", thumbnail(rows::missing()), 0, "Failed reading HEIC file for thumbnail"},
      {"no handle", {{Call::primary_handle}}, "t.png", thumbnail(thumb), 0,
       "Failed getting primary image handle"},
      {"code 0 but no handle", {{Call::primary_handle, 1, Mode::silent}}, "t.png", thumbnail(thumb), 0,
       "Failed getting primary image handle"},
      {"thumbnail decode refused, holding the thumbnail handle", {{Call::decode_image}}, "t.png",
       thumbnail(thumb), 0, "Failed decoding thumbnail image"},
      {"primary decode refused", {{Call::decode_image}}, "t.png", thumbnail(plain), 0,
       "Failed decoding thumbnail image"},
      {"code 0 but no image", {{Call::decode_image, 1, Mode::silent}}, "t.png", thumbnail(thumb), 0,
       "Failed decoding thumbnail image"},
      {"no plane", {{Call::plane_readonly}}, "t.png", thumbnail(thumb), 0, "Failed decoding thumbnail image"},
      {"no full-size buffer", {{Call::malloc}}, "t.png", thumbnail(thumb), 0,
       "Failed writing thumbnail image output file '{out}'"},
      {"writer's file does not open", {{Call::fopen}}, "t.jpg", thumbnail(thumb), 0,
       "Failed writing thumbnail image output file '{out}': Permission denied"},
      {"missing output directory", {}, "no/t.bmp", thumbnail(thumb), 0,
       "Failed writing thumbnail image output file '{out}': No such file or directory"},
      {"rename fails", {{Call::rename}}, "t.png", thumbnail(thumb), 0,
       "Failed writing thumbnail image output file '{out}': Input/output error"},
      {"decode throws", {{Call::decode_image, 1, Mode::bad_alloc}}, "t.png", thumbnail(thumb), 0,
       "Out of memory in vardel_thumbnail"},
  });
}

// The ordinal of a malloc depends on the input. The large image asks for the reduced buffer first
// and for the full-size one only if that is refused, so arming the first alone still succeeds, and
// both must be armed to make the call fail.
TEST(ThumbnailRows, QuietFallbacks) {
  const std::string thumb = rows::heic_thumb();
  // Larger than the thumbnail limit: 400 x 300 scaled by 0.8 gives the 320 x 240 expected below,
  // with the 4:3 shape kept.
  const std::string big = rows::heic_big();
  rows::walk({
      {"the embedded thumbnail", {}, "t.png", thumbnail(thumb), 1, "", Output::written, {}, written_at(32, 24)},
      {"no thumbnail ID delivered: the primary image", {{Call::thumbnail_ids}}, "t.png", thumbnail(thumb), 1,
       "", Output::written, {}, written_at(64, 48)},
      {"thumbnail handle refused: the primary image", {{Call::get_thumbnail}}, "t.png", thumbnail(thumb), 1,
       "", Output::written, {}, written_at(64, 48)},
      {"reduced", {}, "t.png", thumbnail(big), 1, "", Output::written, {}, written_at(320, 240)},
      {"no reduced buffer: written at full size", {{Call::malloc, 1}}, "t.png", thumbnail(big), 1, "",
       Output::written, {}, written_at(400, 300)},
      {"no reduced buffer and no full-size one", {{Call::malloc, 1}, {Call::malloc, 2}}, "t.png",
       thumbnail(big), 0, "Failed writing thumbnail image output file '{out}'"},
  });
}

}  // namespace
