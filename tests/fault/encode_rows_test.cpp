// SPDX-License-Identifier: MIT
// encode_rows_test.cpp: every failure of encoding an image into HEIF, the
// silent ones of the EXIF carry-over and the thumbnail, and the fallback
// from HEVC to AV1.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "rows.h"
#include "vardel.h"

namespace {

using fault::Call;
using fault::Mode;
using rows::Output;

std::function<rows::Outcome(const std::string &)> encode(const std::string &in) {
  return [in](const std::string &out) { return rows::Outcome{vardel_from_image(in.c_str(), out.c_str(), 50)}; };
}

// The major brand of the written file: "heic" for HEVC, "avif" for AV1.
std::string brand(const std::string &path) {
  const std::string h = fx::head(path, 12);
  return h.size() == 12 ? h.substr(8, 4) : "";
}

void decodes_at(const std::string &out, int width, int height) {
  const fx::Image img = fx::libheif_decode(out);
  EXPECT_EQ(img.width, width);
  EXPECT_EQ(img.height, height);
}

TEST(EncodeRows, LoadingAndPreparingFailures) {
  const std::string rgb = rows::png_rgb();
  const std::string grey = rows::png_grey();
  const std::string missing = rows::missing();
  const std::string text = rows::text_file();
  const std::string load = "Failed loading source image '";
  rows::walk({
      {"missing source", {}, "out.heic", encode(missing), 0, load + missing + "': can't fopen"},
      {"not an image", {}, "out.heic", encode(text), 0, load + text + "': unknown image type"},
      {"source does not open", {{Call::fopen, fault::kEvery}}, "out.heic", encode(rgb), 0,
       load + rgb + "': can't fopen"},
      // stb_image's zlib decoder sets no reason when its allocation fails.
      // The first allocation is the JPEG reader's state in the header probe
      // that the pixel budget makes; stb then tries the PNG reader, which
      // allocates nothing, and the header still reads.
      {"stb_image out of memory", {{Call::calloc, 2}}, "out.heic", encode(rgb), 0, load + rgb + "': unknown"},
      {"header probe out of memory", {{Call::calloc, 1}}, "out.heic", encode(rgb), 1, "", Output::written},
      {"no converted buffer for grey", {{Call::malloc}}, "out.heic", encode(grey), 0,
       "Out of memory converting image channels"},
      {"no context", {{Call::context_alloc}}, "out.heic", encode(grey), 0, "Failed to allocate heif context"},
      {"image refused", {{Call::image_create}}, "out.heic", encode(rgb), 0,
       "Failed to create heif image container"},
      {"code 0 but no image", {{Call::image_create, 1, Mode::silent}}, "out.heic", encode(rgb), 0,
       "Failed to create heif image container"},
      {"plane refused", {{Call::add_plane}}, "out.heic", encode(grey), 0, "Failed to add image plane"},
      {"plane added but not handed out", {{Call::get_plane}}, "out.heic", encode(rgb), 0,
       "Failed to add image plane"},
  });
}

TEST(EncodeRows, EncoderChoice) {
  const std::string grey = rows::png_grey();
  rows::walk({
      {"HEVC refused: AV1", {{Call::encoder_for_format, 1}}, "out.heif", encode(grey), 1, "",
       Output::written, {},
       [](const std::string &out) {
         EXPECT_EQ(brand(out), "avif");
         decodes_at(out, 24, 16);
       }},
      {"HEVC answered with no encoder: AV1", {{Call::encoder_for_format, 1, Mode::silent}}, "out.heif",
       encode(grey), 1, "", Output::written, {},
       [](const std::string &out) {
         EXPECT_EQ(brand(out), "avif");
         decodes_at(out, 24, 16);
       }},
      {"HEVC and AV1 refused", {{Call::encoder_for_format, 1}, {Call::encoder_for_format, 2}}, "out.heif",
       encode(grey), 0, "No supported HEIF encoder found (HEVC/AV1)"},
      {"HEVC by default", {}, "out.heif", encode(grey), 1, "", Output::written, {},
       [](const std::string &out) {
         EXPECT_EQ(brand(out), "heic");
         decodes_at(out, 24, 16);
       }},
  });
}

// The ordinal of the last call of 'call' when 'in' is encoded.
int last(Call call, const std::string &in) {
  fx::TempDir dir;
  return rows::clean_calls(call, [&] { vardel_from_image(in.c_str(), (dir / "out.heic").c_str(), 50); });
}

TEST(EncodeRows, EncodingAndWritingFailures) {
  const std::string grey = rows::png_grey();
  const int output_open = last(Call::fopen, grey);
  const auto to = [&](const char *path) {
    return [&grey, path](const std::string &) { return rows::Outcome{vardel_from_image(grey.c_str(), path, 50)}; };
  };
  rows::walk({
      {"encoding refused", {{Call::encode_image}}, "out.heic", encode(grey), 0,
       "Failed encoding image: injected fault"},
      {"encoding refused without a reason", {{Call::encode_image, 1, Mode::unnamed}}, "out.heic",
       encode(grey), 0, "Failed encoding image: unknown"},
      {"code 0 but no handle", {{Call::encode_image, 1, Mode::silent}}, "out.heic", encode(grey), 0,
       "Failed encoding image: unknown"},
      {"encoding throws", {{Call::encode_image, 1, Mode::bad_alloc}}, "out.heic", encode(grey), 0,
       "Out of memory in vardel_from_image"},
      {"no address space for the encoder", {{Call::mmap}}, "out.heic", encode(grey), 0,
       "Out of memory encoding image"},
      {"writing refused", {{Call::write}}, "out.heic", encode(grey), 0,
       "Failed writing HEIF file '{out}' to disk: injected fault"},
      {"output does not open", {{Call::fopen, output_open}}, "out.heic", encode(grey), 0,
       "Failed writing HEIF file '{out}' to disk: Permission denied"},
      {"disk full: the file begun is removed", {{Call::fwrite, 1}}, "out.heic", encode(grey), 0,
       "Failed writing HEIF file '{out}' to disk: No space left on device"},
      {"close fails", {{Call::fclose, last(Call::fclose, grey)}}, "out.heic", encode(grey), 0,
       "Failed writing HEIF file '{out}' to disk: Input/output error"},
      {"rename fails", {{Call::rename}}, "out.heic", encode(grey), 0,
       "Failed writing HEIF file '{out}' to disk: Input/output error"},
      {"missing output directory", {}, "no/out.heic", encode(grey), 0,
       "Failed writing HEIF file '{out}' to disk: No such file or directory"},
      {"full disk", {}, "unused.heic", to("/dev/full"), 0,
       "Failed writing HEIF file '/dev/full' to disk: No space left on device"},
  });
}

// The thumbnail and the EXIF block are courtesies: whatever stops them
// leaves a good file without them.
TEST(EncodeRows, SilentSteps) {
  const std::string rgb = rows::png_rgb();
  const std::string jpeg = rows::jpeg_exif();
  // The carry-over reopens the source just before the output is opened, and
  // its two buffers are the last the library allocates.
  const int reopen = last(Call::fopen, jpeg) - 1;
  const int block_buffer = last(Call::malloc, jpeg);
  const int file_buffer = block_buffer - 1;
  const auto thumbnails = [](int count) {
    return [count](const std::string &out) { EXPECT_EQ(rows::thumbnails(out), count); };
  };
  const auto exif = [](int blocks) {
    return [blocks](const std::string &out) { EXPECT_EQ(rows::exif_blocks(out), blocks); };
  };
  rows::walk({
      {"thumbnail by default", {}, "out.heic", encode(rgb), 1, "", Output::written, {},
       thumbnails(1)},
      {"thumbnail refused", {{Call::encode_thumbnail}}, "out.heic", encode(rgb), 1, "", Output::written, {},
       thumbnails(0)},
      {"EXIF carried over by default", {}, "out.heic", encode(jpeg), 1, "", Output::written, {}, exif(1)},
      {"source does not reopen", {{Call::fopen, reopen}}, "out.heic", encode(jpeg), 1, "", Output::written, {},
       exif(0)},
      {"no buffer for the source file", {{Call::malloc, file_buffer}}, "out.heic", encode(jpeg), 1, "",
       Output::written, {}, exif(0)},
      {"no buffer for the EXIF block", {{Call::malloc, block_buffer}}, "out.heic", encode(jpeg), 1, "",
       Output::written, {}, exif(0)},
      {"EXIF refused", {{Call::add_exif}}, "out.heic", encode(jpeg), 1, "", Output::written, {}, exif(0)},
  });
}

// The photo family's own image forms: monochrome with an alpha plane, and
// samples above 8 bits.  Each form's steps fail as the 8-bit RGB ones do,
// and AV1 takes each form when HEVC is not there.
const std::string &photo_source(int channels, int bits) {
  static std::string paths[5][17];
  std::string &path = paths[channels][bits];
  if (path.empty()) {
    static fx::TempDir dir;
    fx::Image img{32, 24, channels, {}, bits};
    for (int i = 0; i < 32 * 24 * channels; ++i) {
      const uint32_t v = uint32_t(i * 37) % (1u << bits);
      img.pixels.push_back(uint8_t(v));
      if (bits > 8) img.pixels.push_back(uint8_t(v >> 8));
    }
    path = dir / ("source" + std::to_string(channels) + "_" + std::to_string(bits) + ".png");
    fx::write_file(path, fx::png_file(img));
  }
  return path;
}

std::function<rows::Outcome(const std::string &)> photo_encode(const std::string &in,
                                                               int depth = 0) {
  return [in, depth](const std::string &out) {
    vardel_encode_options o;
    vardel_encode_options_init(&o);
    o.depth = depth;
    return rows::photo(vardel_encode(in.c_str(), out.c_str(), &o));
  };
}

// The luma bits, and whether libheif decodes the primary as monochrome.
std::pair<int, bool> form_of(const std::string &path) {
  tk::HeifContext ctx;
  tk::HeifHandle h;
  tk::HeifImage img;
  if (heif_context_read_from_file(ctx.p, path.c_str(), nullptr).code ||
      heif_context_get_primary_image_handle(ctx.p, &h.p).code ||
      heif_decode_image(h.p, &img.p, heif_colorspace_undefined, heif_chroma_undefined, nullptr)
          .code)
    return {0, false};
  return {heif_image_handle_get_luma_bits_per_pixel(h.p),
          heif_image_get_colorspace(img.p) == heif_colorspace_monochrome};
}

TEST(EncodeRows, PhotoFormsFailAsTheOthers) {
  const std::string grey_alpha = photo_source(2, 8), deep = photo_source(4, 16);
  const std::string deep_grey = photo_source(1, 16);
  const auto av1 = [](int bits, bool grey) {
    return [bits, grey](const std::string &out) {
      EXPECT_EQ(brand(out), "avif");
      EXPECT_EQ(form_of(out), std::make_pair(bits, grey));
    };
  };
  rows::walk({
      {"grey image refused",
       {{Call::image_create}},
       "out.heic",
       photo_encode(grey_alpha),
       0,
       "Failed to create heif image container"},
      {"grey plane refused",
       {{Call::add_plane, 1}},
       "out.heic",
       photo_encode(grey_alpha),
       0,
       "Failed to add image plane"},
      {"alpha plane refused",
       {{Call::add_plane, 2}},
       "out.heic",
       photo_encode(grey_alpha),
       0,
       "Failed to add image plane"},
      {"alpha plane not handed out",
       {{Call::get_plane, 2}},
       "out.heic",
       photo_encode(grey_alpha),
       0,
       "Failed to add image plane"},
      {"deep plane refused",
       {{Call::add_plane}},
       "out.heic",
       photo_encode(deep),
       0,
       "Failed to add image plane"},
      {"deep plane not handed out",
       {{Call::get_plane}},
       "out.heic",
       photo_encode(deep),
       0,
       "Failed to add image plane"},
      {"deep encoding refused",
       {{Call::encode_image}},
       "out.heic",
       photo_encode(deep),
       0,
       "Failed encoding image: injected fault"},
      // libaom fails on 10 bits, or aborts: a deep source takes 12 there,
      // and 10 asked for is refused before the encoder sees an image.
      {"deep: AV1 at 12 bits",
       {{Call::encoder_for_format, 1}},
       "out.heif",
       photo_encode(deep),
       1,
       "",
       Output::written,
       {},
       av1(12, false)},
      {"deep grey: AV1 at 12 bits",
       {{Call::encoder_for_format, 1}},
       "out.heif",
       photo_encode(deep_grey),
       1,
       "",
       Output::written,
       {},
       av1(12, true)},
      {"10 bits asked of AV1",
       {{Call::encoder_for_format, 1}},
       "out.heif",
       photo_encode(deep_grey, 10),
       0,
       "Failed encoding image: the AV1 encoder cannot write 10 bits a sample (depth 8 or 12 can)"},
      {"8 bits asked of AV1",
       {{Call::encoder_for_format, 1}},
       "out.heif",
       photo_encode(deep, 8),
       1,
       "",
       Output::written,
       {},
       av1(8, false)},
      {"grey with alpha: AV1",
       {{Call::encoder_for_format, 1}},
       "out.heif",
       photo_encode(grey_alpha),
       1,
       "",
       Output::written,
       {},
       av1(8, true)},
  });
}

}  // namespace
