// SPDX-License-Identifier: MIT
// encode.cpp: an ordinary image file encoded into HEIF, with the metadata
// of its JPEG or PNG source carried over, the source's EXIF orientation turned
// into the file's rotation and mirror.
#include "ops/encode.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "base/address_space.h"
#include "base/files.h"
#include "base/memory.h"
#include "codec/stb.h"
#include "heif/guards.h"
#include "heif/write.h"
#include "io/read_file.h"
#include "meta/icc_check.h"
#include "meta/jpeg_segments.h"
#include "meta/exif_fit.h"
#include "meta/orientation.h"
#include "meta/png_chunks.h"

namespace {

constexpr int kThumbnailBox = 160;

// What goes into the HEIF file beside the pixels.
struct CarriedBlocks {
  std::vector<uint8_t> exif;  // TIFF data, attached behind libheif's 4-byte offset
  bool exif_found = false;    // attach 'exif' even when empty (a segment of no TIFF bytes)
  std::vector<uint8_t> xmp;
  std::vector<uint8_t> icc;  // set on the image as its "prof" profile
  int orientation = 1;       // 2..8: written as the file's rotation and mirror
};

// The EXIF of a source with Orientation 2..8 is carried saying 1, and the
// orientation becomes the file's rotation and mirror, so that readers of
// either agree.  Left as it is when the entry cannot be rewritten.
void move_orientation_out(CarriedBlocks *blocks, int orientation) {
  if (orientation < 2 || orientation > 8) return;
  if (!blocks->exif.empty() && !set_exif_orientation(blocks->exif, 1)) return;
  blocks->orientation = orientation;
  set_xmp_orientation_one(blocks->xmp);
}

struct StbFree {
  void operator()(uint8_t *p) const { stb_free(p); }
};
using StbPixels = std::unique_ptr<uint8_t, StbFree>;

// The loaded pixels: packed rows of width x channels samples, each one byte
// at 8 bits or a host-order uint16_t at 16.
struct Samples {
  const uint8_t *pixels;
  int channels;
  int bits;  // 8 or 16
};

// Grey becomes (g, g, g) and grey with alpha (g, g, g, a), so that nothing
// of the source is lost.  Null when the buffer cannot be had.
BufferPtr expand_grey(const uint8_t *src, int width, int height, int channels) {
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  const size_t in_channels = static_cast<size_t>(channels);
  const size_t out_channels = channels == 2 ? 4 : 3;
  BufferPtr out(static_cast<uint8_t *>(malloc(count * out_channels)));
  if (!out) return nullptr;
  uint8_t *dst = out.get();
  for (size_t i = 0; i < count; ++i) {
    const uint8_t *pixel = src + i * in_channels;
    dst[0] = dst[1] = dst[2] = pixel[0];
    if (channels == 2) dst[3] = pixel[1];
    dst += out_channels;
  }
  return out;
}

// libheif takes samples above 8 bits as uint16_t in the host's order, which
// its _LE interleaved chromas name for this platform.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "libheif's _LE chromas are host order");

// A sample of 'from' bits at 'to' bits, rounded to the nearest: 255 and
// 65535 become the new maximum exactly.
inline uint16_t rescale(uint32_t v, uint32_t from_max, uint32_t to_max) {
  return static_cast<uint16_t>((v * to_max + from_max / 2) / from_max);
}

// Samples 'first' .. 'first' + 'count' - 1 of every source pixel, in rows of
// the image's 'channel' at 'bits' bits.  libheif pads rows to its own
// stride; rows are written one by one.
bool fill_plane(heif_image *image, heif_channel channel, const Samples &src, int first, int count,
                int bits, int width, int height) {
  int stride = 0;
  uint8_t *plane = heif_image_get_plane(image, channel, &stride);
  const size_t w = static_cast<size_t>(width), n = static_cast<size_t>(count);
  const size_t in_step = static_cast<size_t>(src.channels);
  const size_t out_row = w * n * (bits > 8 ? 2 : 1);
  if (plane == nullptr || stride < 0 || static_cast<size_t>(stride) < out_row) return false;
  const size_t in_row = w * in_step * (src.bits > 8 ? 2 : 1);
  const uint32_t to_max = (1u << bits) - 1;
  uint16_t from_8[256];
  if (src.bits == 8 && bits > 8)
    for (uint32_t v = 0; v < 256; ++v) from_8[v] = rescale(v, 255, to_max);
  for (int y = 0; y < height; ++y) {
    const uint8_t *in = src.pixels + static_cast<size_t>(y) * in_row;
    uint8_t *out = plane + static_cast<size_t>(y) * static_cast<size_t>(stride);
    if (src.bits == 8 && bits == 8 && n == in_step) {
      memcpy(out, in, out_row);
    } else if (src.bits == 8 && bits == 8) {
      for (size_t x = 0; x < w; ++x)
        for (size_t c = 0; c < n; ++c) out[x * n + c] = in[x * in_step + first + c];
    } else if (src.bits == 8) {
      auto *o = reinterpret_cast<uint16_t *>(out);
      for (size_t x = 0; x < w; ++x)
        for (size_t c = 0; c < n; ++c) o[x * n + c] = from_8[in[x * in_step + first + c]];
    } else if (bits == 8) {
      const auto *i16 = reinterpret_cast<const uint16_t *>(in);
      for (size_t x = 0; x < w; ++x)
        for (size_t c = 0; c < n; ++c)
          out[x * n + c] = static_cast<uint8_t>(rescale(i16[x * in_step + first + c], 65535, 255));
    } else {
      const auto *i16 = reinterpret_cast<const uint16_t *>(in);
      auto *o = reinterpret_cast<uint16_t *>(out);
      for (size_t x = 0; x < w; ++x)
        for (size_t c = 0; c < n; ++c)
          o[x * n + c] = rescale(i16[x * in_step + first + c], 65535, to_max);
    }
  }
  return true;
}

// How the loaded pixels become libheif's image: its colour space, its
// chroma and its planes, each with the source samples it takes.
struct Form {
  heif_colorspace colorspace;
  heif_chroma chroma;
  struct Plane {
    heif_channel channel;
    int first, count;
  } planes[2];
  int plane_count;
};

// Grey kept: a Y plane and an alpha plane.  Else one interleaved plane,
// RGB or RGBA, at 8 bits or the wide chromas.
Form form_of(int channels, bool grey, int bits) {
  if (grey)
    return Form{heif_colorspace_monochrome,
                heif_chroma_monochrome,
                {{heif_channel_Y, 0, 1}, {heif_channel_Alpha, 1, 1}},
                channels};
  const bool alpha = channels == 4;
  heif_chroma chroma = alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB;
  if (bits > 8)
    chroma = alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE;
  return Form{heif_colorspace_RGB, chroma, {{heif_channel_interleaved, 0, channels}}, 1};
}

// The image libheif encodes, its planes filled; the message on failure.
const char *make_image(const Samples &src, bool grey, int bits, int width, int height,
                       ImagePtr &image) {
  const Form form = form_of(src.channels, grey, bits);
  heif_error err = heif_image_create(width, height, form.colorspace, form.chroma, out(image));
  if (err.code != heif_error_Ok || !image) return "Failed to create heif image container";
  for (int i = 0; i < form.plane_count; ++i) {
    const Form::Plane &p = form.planes[i];
    err = heif_image_add_plane(image.get(), p.channel, width, height, bits);
    if (err.code != heif_error_Ok ||
        !fill_plane(image.get(), p.channel, src, p.first, p.count, bits, width, height))
      return "Failed to add image plane";
  }
  return nullptr;
}

// HEVC where libheif has an encoder for it, else AV1; *format says which.
// The one place that asks for an encoder, so that tests can wrap the
// request at link time.
bool choose_encoder(heif_context *ctx, EncoderPtr &encoder, heif_compression_format *format) {
  for (const heif_compression_format f : {heif_compression_HEVC, heif_compression_AV1}) {
    const heif_error err = heif_context_get_encoder_for_format(ctx, f, out(encoder));
    if (err.code == heif_error_Ok && encoder) {
      *format = f;
      return true;
    }
    encoder.reset();
  }
  return false;
}

// The encoder waits forever once one of its own allocations or threads is
// refused, so the address space it will take is made sure of before it
// starts.  Each of its threads (about one a processor, and a few more) takes
// a stack and, on its first allocation, a malloc arena that reserves 64 MiB;
// its buffers grow with the image.  Under RLIMIT_AS on a 15-processor host,
// vardel_from_image hung or aborted with headrooms up to 1100 MB on 1, 3 and
// 12 MP sources, and succeeded from about 900 MB (1 MP) and 1300 MB (3 and
// 12 MP), not monotonically: which allocation fails depends on the threads'
// timing.  The estimate below (1.5 GiB at 1 MP, 1.9 GiB at 12 MP there) sits
// above every failing headroom seen.  Above 8 bits every plane and picture
// takes two bytes a sample, and the pixels' share doubles.
size_t encoder_address_space(int width, int height, int bits) {
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  if (cpus < 1) cpus = 1;
  const size_t threads = static_cast<size_t>(cpus) + 4;
  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  const size_t per_pixel = bits > 8 ? 80 : 40;
  return kThreadArenaBytes + threads * (thread_stack_bytes() + kThreadArenaBytes) +
         pixels * per_pixel;
}

// libheif scales the image into the box itself and makes nothing for an
// image that already fits.  The thumbnail is a courtesy: its result is not
// examined and its handle is not needed.
void add_thumbnail(heif_context *ctx, heif_image *image, heif_image_handle *primary,
                   heif_encoder *encoder, const heif_encoding_options *options, int width,
                   int height) {
  if (width < kThumbnailBox || height < kThumbnailBox) return;
  // libheif 1.15 scales the shorter side to short x 160 / long and rounds it
  // down to an even number; below 2 that is 0, and it then copies rows into
  // an image of no rows and crashes (a 13000 x 160 source is enough).
  const int64_t shorter = std::min(width, height), longer = std::max(width, height);
  if (shorter * kThumbnailBox < 2 * longer) return;
  HandlePtr thumbnail;
  heif_context_encode_thumbnail(ctx, image, primary, encoder, options, kThumbnailBox,
                                out(thumbnail));
}

struct OptionsFree {
  void operator()(heif_encoding_options *o) const { heif_encoding_options_free(o); }
};
using OptionsPtr = std::unique_ptr<heif_encoding_options, OptionsFree>;

// Sources outside 32 bytes..20 MiB are not read for vardel_from_image's
// EXIF: smaller ones cannot hold a segment worth carrying, larger ones would
// cost too much memory for a best-effort step.
constexpr size_t kMaxExifSource = size_t{20} << 20;

constexpr const char *kAv1TenBits =
    "Failed encoding image: the AV1 encoder cannot write 10 bits a sample (depth 8 or 12 can)";

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The blocks of vardel_from_image: a JPEG source's EXIF, nothing else.
void gather_jpeg_exif(const EncodeJob &job, CarriedBlocks *blocks) {
  size_t n = 0;
  const BufferPtr data = read_source(job.in.path, kMaxExifSource, &n);
  if (!data) return;
  size_t offset = 0, length = 0;
  if (!find_jpeg_exif(data.get(), n, &offset, &length)) return;
  blocks->exif.assign(data.get() + offset, data.get() + offset + length);
  blocks->exif_found = true;
  move_orientation_out(blocks, exif_orientation(blocks->exif));
}

// The photo family's blocks.  The source is read once more, whole (stb has
// its pixels): by its magic number a JPEG or a PNG, any other source carries
// nothing.  A source in memory is read where it lies, up to the same size
// as a file.
void gather_photo_blocks(const EncodeJob &job, const Messages &m, CarriedBlocks *blocks) {
  size_t n = 0;
  BufferPtr read;
  const uint8_t *data = job.in.data;
  if (job.in.path != nullptr) {
    read = read_source(job.in.path, kMaxMetadataSource, &n);
    data = read.get();
  } else if (job.in.size <= kMaxMetadataSource) {
    n = job.in.size;
  } else {
    data = nullptr;
  }
  if (data == nullptr) return;
  Metadata meta;
  const bool jpeg = n >= 2 && data[0] == 0xFF && data[1] == 0xD8;
  if (jpeg) {
    read_jpeg_metadata(data, n, &meta);
  } else if (n >= sizeof kPngSignature && memcmp(data, kPngSignature, sizeof kPngSignature) == 0) {
    read_png_metadata(data, n, &meta);
  } else {
    return;
  }
  // The orientation is the picture's, kept even when its EXIF is not; a
  // PNG's eXIf states it as a JPEG's EXIF does.
  const int orientation = exif_orientation(meta.exif);
  if (job.keep & kKeepExif) blocks->exif = std::move(meta.exif);
  blocks->exif_found = !blocks->exif.empty();
  if (job.keep & kKeepXmp) blocks->xmp = std::move(meta.xmp);
  if (job.keep & kKeepIcc) blocks->icc = std::move(meta.icc);
  if (job.strip_location) {
    blank_gps(&blocks->exif);
    strip_xmp_gps(&blocks->xmp);
  }
  if (!blocks->icc.empty() && !icc_profile_opens(blocks->icc)) {
    blocks->icc.clear();
    m.warn(kIccLeftOut);
  }
  move_orientation_out(blocks, orientation);
}

}  // namespace

// The guards are declared so that they release primary handle, options,
// image, encoder, converted buffer, source pixels and context in that
// order; every message is recorded before they do.  vardel_from_image's
// path (8 bits, grey made RGB) hands libheif the same image as ever: one
// interleaved 8-bit plane.
int encode_image_file(const EncodeJob &job, const Messages &m) {
  const char *in_path = job.in.path;
  if (job.out.path != nullptr) {
    if (const char *why = output_refusal(in_path, job.out.path, job.rules))
      return fail_heif_write(m, job.out.path, why);
  }
  ContextPtr ctx;  // allocated after the load, released last
  int width = 0, height = 0, channels = 0;
  // The one load of a source, held to its pixel budget from the header on,
  // before stb allocates: the library's default, or the caller's total.  A
  // deep load or a deep file costs twice a pixel (default_deep_pixel_budget).
  const bool deep_file = job.depth == 10 || job.depth == 12;
  PixelBudget budget = deep_file ? default_deep_pixel_budget() : default_pixel_budget();
  PixelBudget deep_budget = default_deep_pixel_budget();
  if (job.max_pixels != 0)
    budget.max_pixels = deep_budget.max_pixels =
        job.max_pixels > static_cast<unsigned long long>(INT64_MAX)
            ? INT64_MAX
            : static_cast<int64_t>(job.max_pixels);
  int source_bits = 8;
  uint8_t *loaded;
  if (!job.photo_pixels && in_path != nullptr)
    loaded = stb_load(in_path, &width, &height, &channels, budget);
  else if (!job.photo_pixels)
    loaded = stb_load_memory(job.in.data, job.in.size, &width, &height, &channels, budget);
  else if (in_path != nullptr)
    loaded = stb_load_deep(in_path, &width, &height, &channels, budget, deep_budget, &source_bits);
  else
    loaded = stb_load_deep_memory(job.in.data, job.in.size, &width, &height, &channels, budget,
                                  deep_budget, &source_bits);
  StbPixels source(loaded);
  if (!source || width <= 0 || height <= 0) {
    if (in_path == nullptr)
      return m.failf("Failed loading source image: %s", Reason(stb_failure_reason()).c_str());
    return m.failf("Failed loading source image '%s': %s", in_path,
                   Reason(stb_failure_reason()).c_str());
  }
  int bits = job.depth != 0 ? job.depth : source_bits > 8 ? 10 : 8;
  const bool grey = job.photo_pixels && channels <= 2;

  BufferPtr converted;
  Samples samples{source.get(), channels, source_bits};
  if (channels <= 2 && !grey) {
    converted = expand_grey(source.get(), width, height, channels);
    if (!converted) return m.fail("Out of memory converting image channels");
    samples = Samples{converted.get(), channels == 2 ? 4 : 3, 8};
  }

  // The blocks are read after the pixels, so that a source that does not
  // load fails with the loader's reason, and before the context exists.
  CarriedBlocks blocks;
  if (job.carry == Carry::jpeg_exif)
    gather_jpeg_exif(job, &blocks);
  else
    gather_photo_blocks(job, m, &blocks);

  ctx.reset(heif_context_alloc());
  if (!ctx) return m.fail("Failed to allocate heif context");

  EncoderPtr encoder;
  heif_compression_format format = heif_compression_HEVC;
  if (!choose_encoder(ctx.get(), encoder, &format))
    return m.fail("No supported HEIF encoder found (HEVC/AV1)");
  // libheif 1.15's AV1 encoder (libaom 3.6) fails on every 10-bit image
  // and aborts the process on a 10-bit RGB one without alpha; its 12-bit
  // images come out whole.  The default for a deep source is then 12.
  if (format == heif_compression_AV1 && bits == 10) {
    if (job.depth == 10) return m.fail(kAv1TenBits);
    bits = 12;
  }
  heif_encoder_set_lossy_quality(encoder.get(), job.quality);

  ImagePtr image;
  if (const char *why = make_image(samples, grey, bits, width, height, image)) return m.fail(why);
  // Best-effort, as every carried block: a refused profile leaves the file
  // without one.
  if (!blocks.icc.empty())
    heif_image_set_raw_color_profile(image.get(), "prof", blocks.icc.data(), blocks.icc.size());

  // Without a rotation libheif is given no options at all, as always.
  OptionsPtr options;
  if (blocks.orientation != 1) {
    options.reset(heif_encoding_options_alloc());
    if (!options) return m.fail("Out of memory allocating encoding options");
    options->image_orientation = static_cast<heif_orientation>(blocks.orientation);
  }

  AddressSpaceClaim room;
  if (!room.claim(encoder_address_space(width, height, bits)))
    return m.fail("Out of memory encoding image");
  HandlePtr primary;
  const heif_error err =
      heif_context_encode_image(ctx.get(), image.get(), encoder.get(), options.get(), out(primary));
  if (err.code != heif_error_Ok || !primary)
    return m.failf("Failed encoding image: %s", Reason(err).c_str());

  if (blocks.exif_found) attach_exif(ctx.get(), primary.get(), blocks.exif);
  if (!blocks.xmp.empty() && blocks.xmp.size() <= static_cast<size_t>(INT_MAX))
    heif_context_add_XMP_metadata(ctx.get(), primary.get(), blocks.xmp.data(),
                                  static_cast<int>(blocks.xmp.size()));
  if (job.thumbnail)
    add_thumbnail(ctx.get(), image.get(), primary.get(), encoder.get(), options.get(), width,
                  height);
  primary.reset();

  if (job.out.path == nullptr) return write_heif_memory(ctx.get(), job.out.write, job.out.user, m);
  return write_heif(ctx.get(), job.out.path, job.replace, permission_bits(in_path), m);
}

int encode_heif(const char *in_path, const char *out_path, int quality) {
  // stb_image would block on a named pipe and read a directory as garbage.
  if (is_existing_non_regular(in_path))
    return failf("Failed loading source image '%s': %s", in_path, kNotRegularReason);
  EncodeJob job;
  job.in.path = in_path;
  job.out.path = out_path;
  job.quality = quality;
  if (!encode_image_file(job, kProcessMessages)) return 0;
  clear_error();  // after every handle and buffer above has been released
  return 1;
}
