// SPDX-License-Identifier: MIT
// convert_rows_test.cpp: every failure of decoding and of the raster
// conversions, each libheif refusal and allocation failure made to happen,
// and what escapes libheif as an exception caught at the boundary.
#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <cstdlib>

#include "fixtures.h"
#include "rows.h"
#include "vardel.h"

namespace {

using fault::Call;
using fault::Mode;
using rows::Output;

rows::Outcome to_png(const std::string &in, const std::string &out) {
  return {vardel_to_png(in.c_str(), out.c_str())};
}

// The wrappers see what the library obtains: without that every count of
// "released" below would hold trivially.
TEST(ConvertRows, TheWrappersCountWhatAConversionHolds) {
  const std::string in = rows::heic_plain();
  fx::TempDir dir;
  fault::reset();
  ASSERT_EQ(vardel_to_png(in.c_str(), (dir / "out.png").c_str()), 1);
  EXPECT_EQ(fault::obtained(fault::Kind::context), 1);
  EXPECT_EQ(fault::obtained(fault::Kind::handle), 1);
  EXPECT_EQ(fault::obtained(fault::Kind::image), 1);
  EXPECT_GE(fault::obtained(fault::Kind::buffer), 2);  // the pixels and the PNG writer's own
  EXPECT_EQ(fault::obtained(fault::Kind::file), 1);
  EXPECT_EQ(fault::calls(Call::decode_image), 1);
  EXPECT_EQ(fault::unreleased(), "");
  fault::reset();
}

TEST(ConvertRows, TheWrappersSeeWhatIsNotReleased) {
  fault::reset();
  heif_context *ctx = heif_context_alloc();
  void *volatile block = malloc(16);  // volatile: the compiler may not drop the pair
  EXPECT_EQ(fault::unreleased(), "context: 1 obtained, 0 released; buffer: 1 obtained, 0 released");
  free(block);
  heif_context_free(ctx);
  heif_context_free(nullptr);
  EXPECT_EQ(fault::unreleased(), "");
  fault::reset();
}

TEST(ConvertRows, DecodingFailures) {
  const std::string in = rows::heic_plain();
  const auto png = [&](const std::string &out) { return to_png(in, out); };
  const std::string read = "Failed to read HEIC file '" + in + "': ";
  rows::walk({
      {"success clears the slot", {}, "out.png", png, 1, "", Output::written},
      {"no context", {{Call::context_alloc}}, "out.png", png, 0, "Failed to allocate heif context"},
      {"read refused", {{Call::read_from_file}}, "out.png", png, 0, read + "injected fault"},
      {"read refused without a reason", {{Call::read_from_file, 1, Mode::unnamed}}, "out.png", png, 0,
       read + "unknown"},
      {"no handle", {{Call::primary_handle}}, "out.png", png, 0,
       "Failed to get primary image handle: injected fault"},
      {"code 0 but no handle", {{Call::primary_handle, 1, Mode::silent}}, "out.png", png, 0,
       "Failed to get primary image handle: unknown"},
      {"decode refused", {{Call::decode_image}}, "out.png", png, 0,
       "Failed to decode HEIC image: injected fault"},
      {"decode refused without a reason", {{Call::decode_image, 1, Mode::unnamed}}, "out.png", png, 0,
       "Failed to decode HEIC image: unknown"},
      {"code 0 but no image", {{Call::decode_image, 1, Mode::silent}}, "out.png", png, 0,
       "Failed to decode HEIC image: unknown"},
      // The room for several tiles at once is refused, then one at a time
      // is tried; refused too, nothing is decoded.
      {"no address space for tiles side by side", {{Call::mmap, 1}}, "out.png", png, 1, "",
       Output::written},
      {"no address space for the decode", {{Call::mmap, fault::kEvery}}, "out.png", png, 0,
       "Failed to decode HEIC image: Out of memory decoding image"},
      {"no plane", {{Call::plane_readonly}}, "out.png", png, 0, "Failed to retrieve decoded image plane"},
      {"width 0", {{Call::primary_width}}, "out.png", png, 0, "Failed to retrieve decoded image plane"},
      {"height 0", {{Call::primary_height}}, "out.png", png, 0, "Failed to retrieve decoded image plane"},
      {"no pixel buffer", {{Call::malloc}}, "out.png", png, 0, "Out of memory allocating pixel buffer"},
  });
}

TEST(ConvertRows, RealInputFailures) {
  const std::string in = rows::heic_plain();
  const std::string missing = rows::missing();
  const std::string text = rows::text_file();
  rows::walk({
      {"missing file", {}, "out.png", [&](const std::string &out) { return to_png(missing, out); }, 0,
       "Failed to read HEIC file '" + missing +
           "': Input file does not exist: Unspecified: Error opening file: No such file or directory (2)"},
      {"not HEIF", {}, "out.png", [&](const std::string &out) { return to_png(text, out); }, 0,
       "Failed to read HEIC file '" + text + "': Invalid input: No 'ftyp' box"},
      {"missing output directory", {}, "no/out.png",
       [&](const std::string &out) { return to_png(in, out); }, 0,
       "Failed writing PNG output file '{out}': No such file or directory"},
  });
}

TEST(ConvertRows, WriterFailures) {
  const std::string in = rows::heic_plain();
  rows::walk({
      {"PNG writer out of memory: no reason to relay", {{Call::malloc, 2}}, "out.png",
       [&](const std::string &out) { return to_png(in, out); }, 0, "Failed writing PNG output file '{out}'"},
      {"PNG file does not open", {{Call::fopen}}, "out.png",
       [&](const std::string &out) { return to_png(in, out); }, 0,
       "Failed writing PNG output file '{out}': Permission denied"},
      {"JPEG file does not open", {{Call::fopen}}, "out.jpg",
       [&](const std::string &out) { return rows::Outcome{vardel_to_jpg(in.c_str(), out.c_str(), 80)}; },
       0, "Failed writing JPEG output file '{out}': Permission denied"},
      {"BMP file does not open", {{Call::fopen}}, "out.bmp",
       [&](const std::string &out) { return rows::Outcome{vardel_to_bmp(in.c_str(), out.c_str())}; }, 0,
       "Failed writing BMP output file '{out}': Permission denied"},
      // A writer that fails on the way leaves nothing at the destination.
      {"PNG to a full disk: nothing appears", {{Call::fwrite, 1}}, "out.png",
       [&](const std::string &out) { return to_png(in, out); }, 0,
       "Failed writing PNG output file '{out}': No space left on device", Output::none},
      {"JPEG to a full disk: nothing appears", {{Call::fwrite, 1}}, "out.jpg",
       [&](const std::string &out) { return rows::Outcome{vardel_to_jpg(in.c_str(), out.c_str(), 80)}; },
       0, "Failed writing JPEG output file '{out}': No space left on device", Output::none},
      {"BMP to a full disk late: nothing appears", {{Call::fwrite, 2}}, "out.bmp",
       [&](const std::string &out) { return rows::Outcome{vardel_to_bmp(rows::heic_big().c_str(), out.c_str())}; }, 0,
       "Failed writing BMP output file '{out}': No space left on device", Output::none},
      {"JPEG to a full disk", {}, "unused.jpg",
       [&](const std::string &) { return rows::Outcome{vardel_to_jpg(in.c_str(), "/dev/full", 80)}; },
       0, "Failed writing JPEG output file '/dev/full': No space left on device"},
      {"BMP to a full disk", {}, "unused.bmp",
       [&](const std::string &) { return rows::Outcome{vardel_to_bmp(in.c_str(), "/dev/full")}; }, 0,
       "Failed writing BMP output file '/dev/full': No space left on device"},
      {"forwarded by extension: the JPEG conversion's message", {{Call::decode_image}}, "out.JPEG",
       [&](const std::string &out) { return rows::Outcome{vardel_to_image(in.c_str(), out.c_str())}; },
       0, "Failed to decode HEIC image: injected fault"},
  });
}

// An existing output stays exactly as it was, whichever step of writing its
// replacement fails, and the replacement's temporary goes.
TEST(ConvertRows, FailedReplacementsKeepTheOldFile) {
  const std::string in = rows::heic_plain();
  const auto over_old = [&](const std::string &out) {
    fx::write_file(out, std::string("old photo"));
    return to_png(in, out);
  };
  const auto kept = [](const std::string &out) {
    EXPECT_EQ(fx::read_file(out), fx::Bytes({'o', 'l', 'd', ' ', 'p', 'h', 'o', 't', 'o'}));
  };
  // The output's close is the last of the conversion.
  const int output_close = rows::clean_calls(Call::fclose, [&] {
    fx::TempDir dir;
    to_png(in, dir / "probe.png");
  });
  const std::string prefix = "Failed writing PNG output file '{out}': ";
  rows::walk({
      {"temporary not created", {{Call::fopen}}, "out.png", over_old, 0, prefix + "Permission denied",
       Output::written, {}, kept},
      {"write fails", {{Call::fwrite, 1}}, "out.png", over_old, 0, prefix + "No space left on device",
       Output::written, {}, kept},
      {"close fails", {{Call::fclose, output_close}}, "out.png", over_old, 0, prefix + "Input/output error",
       Output::written, {}, kept},
      {"rename fails", {{Call::rename}}, "out.png", over_old, 0, prefix + "Input/output error",
       Output::written, {}, kept},
      {"rename fails with no old file", {{Call::rename}}, "out.png",
       [&](const std::string &out) { return to_png(in, out); }, 0, prefix + "Input/output error"},
  });
}

// libheif is C++ and may throw through its C interface; every export turns
// that into its failure value and a message, and releases what it holds.
TEST(ConvertRows, ExceptionsStopAtTheBoundary) {
  const std::string in = rows::heic_plain();
  const auto png = [&](const std::string &out) { return to_png(in, out); };
  rows::walk({
      {"context alloc throws", {{Call::context_alloc, 1, Mode::bad_alloc}}, "out.png", png, 0,
       "Out of memory in vardel_to_png"},
      {"read throws", {{Call::read_from_file, 1, Mode::bad_alloc}}, "out.png", png, 0,
       "Out of memory in vardel_to_png"},
      {"decode throws, holding context and handle", {{Call::decode_image, 1, Mode::bad_alloc}}, "out.png",
       png, 0, "Out of memory in vardel_to_png"},
      {"handle throws something else", {{Call::primary_handle, 1, Mode::exception}}, "out.png", png, 0,
       "Unexpected failure in vardel_to_png: injected fault"},
      {"JPEG decode throws", {{Call::decode_image, 1, Mode::bad_alloc}}, "out.jpg",
       [&](const std::string &out) { return rows::Outcome{vardel_to_jpg(in.c_str(), out.c_str(), 0)}; },
       0, "Out of memory in vardel_to_jpg"},
      {"BMP decode throws", {{Call::decode_image, 1, Mode::bad_alloc}}, "out.bmp",
       [&](const std::string &out) { return rows::Outcome{vardel_to_bmp(in.c_str(), out.c_str())}; }, 0,
       "Out of memory in vardel_to_bmp"},
  });
}

}  // namespace
