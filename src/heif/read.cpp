// SPDX-License-Identifier: MIT
// read.cpp: HEIC files opened from a path or from memory, and image
// handles decoded.
#include "heif/read.h"

#include <sched.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/address_space.h"
#include "heif/grid.h"
#include "heif/refs.h"

// The decoding threads that libheif may use for one image: the host's
// VARDEL_DECODING_THREADS (0: libheif's own default), else the CPUs this
// process may run on.  A host that runs one conversion per CPU already keeps
// them busy, and more threads would only contend there.
int decoding_threads() {
  if (const char *setting = getenv("VARDEL_DECODING_THREADS")) {
    char *end = nullptr;
    const long n = strtol(setting, &end, 10);
    if (end != setting && *end == '\0' && n >= 0) return n > 256 ? 256 : static_cast<int>(n);
  }
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return CPU_COUNT(&set);
}

namespace {

// The context, with the decoding threads set.
bool allocate(HeifFile *file) {
  file->ctx.reset(heif_context_alloc());
  if (!file->ctx) return false;
  if (const int threads = decoding_threads())
    heif_context_set_max_decoding_threads(file->ctx.get(), threads);
  return true;
}

ReadStatus take_primary(HeifFile *file, heif_error *reason) {
  *reason = heif_context_get_primary_image_handle(file->ctx.get(), out(file->primary));
  if (reason->code != heif_error_Ok || !file->primary) return ReadStatus::no_primary;
  return ReadStatus::ok;
}

}  // namespace

ReadStatus open_heic(const char *heic_path, HeifFile *file, heif_error *reason, int fd) {
  *reason = {heif_error_Ok, heif_suberror_Unspecified, nullptr};
  if (!allocate(file)) return ReadStatus::no_context;

  // One descriptor, opened without waiting and kept only for a regular
  // file: libheif takes a directory's size for 2^63 - 1 and blocks on a
  // named pipe, and a path checked first and opened later can be swapped
  // for either in between.
  if (!(fd >= 0 ? file->source.open_fd(fd) : file->source.open(heic_path))) {
    if (file->source.not_regular()) return ReadStatus::not_regular;
    // Worded as libheif words a file it cannot open, so that the message
    // does not depend on who opened it.
    snprintf(file->reason, sizeof file->reason,
             "Input file does not exist: Unspecified: Error opening file: %s (%d)",
             file->source.reason(), file->source.open_errno());
    *reason = {heif_error_Input_does_not_exist, heif_suberror_Unspecified, file->reason};
    return ReadStatus::read_failed;
  }
  // Item references libheif cannot survive are refused before it parses.
  if (!file->source.check(&file->coded_items)) {
    *reason = {heif_error_Invalid_input, heif_suberror_Unspecified, file->source.reason()};
    return ReadStatus::read_failed;
  }
  file->sequence_frames = file->source.sequence_frames();
  *reason = file->source.read_into(file->ctx.get());
  if (reason->code != heif_error_Ok) return ReadStatus::read_failed;
  return take_primary(file, reason);
}

ReadStatus open_heic_memory(const uint8_t *data, size_t size, HeifFile *file, heif_error *reason) {
  *reason = {heif_error_Ok, heif_suberror_Unspecified, nullptr};
  if (!allocate(file)) return ReadStatus::no_context;
  // libheif 1.15 aborts on some references that name no image; they are
  // looked for in the caller's bytes before libheif parses them.
  if (!check_item_references(data, size, file->reason, sizeof file->reason)) {
    *reason = {heif_error_Invalid_input, heif_suberror_Unspecified, file->reason};
    return ReadStatus::read_failed;
  }
  file->coded_items = coded_item_ids(data, size);
  file->sequence_frames = file_sequence_frames(data, size);
  file->data = data;
  file->data_size = size;
  *reason = heif_context_read_from_memory_without_copy(file->ctx.get(), data, size, nullptr);
  if (reason->code != heif_error_Ok) return ReadStatus::read_failed;
  return take_primary(file, reason);
}

bool meta_of(const HeifFile &file, std::vector<uint8_t> *meta, int64_t *at) {
  if (file.data != nullptr) {
    size_t offset = 0, size = 0;
    if (!find_meta(file.data, file.data_size, &offset, &size)) return false;
    meta->assign(file.data + offset, file.data + offset + size);
    *at = int64_t(offset);
    return true;
  }
  if (file.source.meta_at() < 0) return false;
  *meta = file.source.meta();
  *at = file.source.meta_at();
  return true;
}

bool has_stated_size(const heif_image_handle *handle, int width, int height) {
  return width == heif_image_handle_get_width(handle) &&
         height == heif_image_handle_get_height(handle);
}

namespace {

// libheif 1.15's own number of grid tiles decoded at once, when it is not
// told one.
constexpr int kLibheifDefaultThreads = 4;

// The address space that decoding 'handle' may map, with 'threads' grid
// tiles decoded beside each other (0: one after another, on the calling
// thread).  libheif 1.15 checks neither its plane allocations (a refused one
// is written through a null pointer) nor libde265's thread starts (a refused
// worker leaves the decode waiting for ever), and libde265 throws bad_alloc
// out of its worker, which ends the process; so nothing of the decode may
// be refused.  Each decoder holds its coded frames (a sample of luma and
// half of one of chroma a pixel, twice for the picture libheif copies out),
// libheif the planes it converts from and to, and each decoder starts one
// worker thread; a tile decoded beside others adds its own thread and
// worker, and its decoder's frames.  Measured under RLIMIT_AS on grid and
// single images of 12 to 200 MP, with and without alpha, the decode ran in
// less than the estimate below; the fixed part covers libde265's tables.
size_t decode_address_space(const heif_image_handle *handle, bool sixteen, int threads) {
  const size_t width = static_cast<size_t>(heif_image_handle_get_width(handle));
  const size_t height = static_cast<size_t>(heif_image_handle_get_height(handle));
  const int bits = heif_image_handle_get_luma_bits_per_pixel(handle);
  const bool alpha = heif_image_handle_has_alpha_channel(handle) != 0;
  const size_t sample = bits > 8 ? 2 : 1, out_sample = sixteen ? 2 : 1;
  const size_t channels = alpha ? 4 : 3;
  const size_t pixels = width * height;
  // Coded frames (Y and chroma, held twice), the alpha plane's likewise,
  // the converted image, and one intermediate plane for deep samples.
  const size_t planes = pixels * (sample * (3 + (alpha ? 2 : 0)) + channels * out_sample +
                                  (sample > 1 || sixteen ? channels * 2 : 0));
  const size_t thread = thread_stack_bytes() + kThreadArenaBytes;
  // Tiles decoded side by side hold their frames at once; together they
  // cover no more than the image (and the cells past its edges).
  const size_t tiles = threads > 0 ? pixels * sample * 3 : 0;
  constexpr size_t kFixed = size_t{64} << 20;
  return kFixed + planes + thread + tiles + static_cast<size_t>(threads) * 2 * thread;
}

// The room for the whole decode is claimed, with the host's grid tiles
// decoded at once when it is there, else with one tile at a time; false
// when not even that fits.  Under an address-space limit the context is
// set to the number chosen; without one it keeps the threads it was opened
// with unless the room for them was refused.
bool claim_decode_room(heif_context *ctx, const heif_image_handle *handle, bool sixteen,
                       AddressSpaceClaim *room) {
  int threads = decoding_threads();
  if (threads == 0) threads = kLibheifDefaultThreads;
  if (threads >= 2 && room->claim(decode_address_space(handle, sixteen, threads))) {
    if (address_space_capped()) heif_context_set_max_decoding_threads(ctx, threads);
    return true;
  }
  if (!room->claim(decode_address_space(handle, sixteen, 0))) return false;
  heif_context_set_max_decoding_threads(ctx, 0);
  return true;
}

}  // namespace

// 16-bit rows are libheif's own plane: big-endian samples of 'bits' bits,
// which the writer stretches to 16 row by row.  Big-endian is asked for
// because libheif 1.15 makes the little-endian form through one more
// image-sized plane.
namespace {

// Whether the decode of 'handle' with its transformations ignored gives
// the very picture in 'rows' (of 'stride'): then the coded picture's
// padding lies right and bottom, where cutting to the stated size takes it
// off.  False when that cannot be told (no room, a refused decode).
bool untransformed(heif_context *ctx, heif_image_handle *handle, bool sixteen, heif_chroma chroma,
                   const Rows &rows, int stride) {
  AddressSpaceClaim room;
  if (!claim_decode_room(ctx, handle, sixteen, &room)) return false;
  heif_decoding_options *options = heif_decoding_options_alloc();
  if (options == nullptr) return false;
  options->ignore_transformations = 1;
  ImagePtr raw;
  const heif_error err =
      heif_decode_image(handle, out(raw), heif_colorspace_RGB, chroma, options);
  heif_decoding_options_free(options);
  if (err.code != heif_error_Ok || !raw) return false;
  int raw_stride = 0;
  const uint8_t *p = static_cast<const uint8_t *>(
      heif_image_get_plane_readonly(raw.get(), heif_channel_interleaved, &raw_stride));
  if (p == nullptr || heif_image_get_primary_width(raw.get()) != rows.width ||
      heif_image_get_primary_height(raw.get()) != rows.height || raw_stride < 0)
    return false;
  for (int y = 0; y < rows.height; ++y)
    if (memcmp(p + static_cast<size_t>(y) * raw_stride,
               static_cast<const uint8_t *>(rows.pixels) + static_cast<size_t>(y) * stride,
               rows.row_size()) != 0)
      return false;
  return true;
}

}  // namespace

namespace {

// The decode both forms share: room claimed, the image decoded with
// 'options' (null: libheif's defaults) and its plane taken as rows.
DecodeStatus decode_rows(heif_context *ctx, heif_image_handle *handle, bool sixteen,
                         const heif_decoding_options *options, Decoded *decoded,
                         heif_error *reason) {
  const bool alpha = heif_image_handle_has_alpha_channel(handle) != 0;
  const heif_chroma chroma =
      sixteen ? (alpha ? heif_chroma_interleaved_RRGGBBAA_BE : heif_chroma_interleaved_RRGGBB_BE)
              : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  AddressSpaceClaim room;
  if (!claim_decode_room(ctx, handle, sixteen, &room)) {
    *reason = kNoDecodeRoom;
    return DecodeStatus::decode_failed;
  }
  ImagePtr &image = decoded->image;
  *reason = heif_decode_image(handle, out(image), heif_colorspace_RGB, chroma, options);
  room.release();
  if (reason->code != heif_error_Ok || !image) return DecodeStatus::decode_failed;

  Rows &rows = decoded->rows;
  int stride = 0;
  rows.pixels = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  rows.width = heif_image_get_primary_width(image.get());
  rows.height = heif_image_get_primary_height(image.get());
  rows.channels = alpha ? 4 : 3;
  rows.bit_depth = sixteen ? 16 : 8;
  rows.source_bits =
      sixteen ? heif_image_get_bits_per_pixel_range(image.get(), heif_channel_interleaved) : 8;
  if (rows.pixels == nullptr || rows.width <= 0 || rows.height <= 0 || stride < 0 ||
      (sixteen && (rows.source_bits < 9 || rows.source_bits > 16)))
    return DecodeStatus::no_plane;
  rows.stride = static_cast<size_t>(stride);
  return DecodeStatus::ok;
}

}  // namespace

DecodeStatus decode_unplaced(heif_context *ctx, heif_image_handle *handle, bool sixteen,
                             Decoded *decoded, heif_error *reason) {
  heif_decoding_options *options = heif_decoding_options_alloc();
  if (options == nullptr) {
    *reason = kNoDecodeRoom;
    return DecodeStatus::decode_failed;
  }
  options->ignore_transformations = 1;
  const DecodeStatus s = decode_rows(ctx, handle, sixteen, options, decoded, reason);
  heif_decoding_options_free(options);
  if (s != DecodeStatus::ok) return s;
  const Rows &rows = decoded->rows;
  if (rows.stride < rows.row_size()) return DecodeStatus::no_plane;
  return DecodeStatus::ok;
}

DecodeStatus decode_image(heif_context *ctx, heif_image_handle *handle, bool sixteen, bool coded,
                          PaddedPicture padded, Decoded *decoded, heif_error *reason) {
  const DecodeStatus s = decode_rows(ctx, handle, sixteen, nullptr, decoded, reason);
  if (s != DecodeStatus::ok) return s;
  Rows &rows = decoded->rows;
  const int stride = static_cast<int>(rows.stride);
  const bool alpha = rows.channels == 4;
  const heif_chroma chroma =
      sixteen ? (alpha ? heif_chroma_interleaved_RRGGBBAA_BE : heif_chroma_interleaved_RRGGBB_BE)
              : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  if (!has_stated_size(handle, rows.width, rows.height)) {
    const int width = heif_image_handle_get_width(handle);
    const int height = heif_image_handle_get_height(handle);
    if (!coded) {
      *reason = kUnstatedSize;
      return DecodeStatus::decode_failed;
    }
    if (padded == PaddedPicture::crop && rows.width >= width && rows.height >= height &&
        static_cast<size_t>(stride) >= rows.row_size() &&
        untransformed(ctx, handle, sixteen, chroma, rows, stride)) {
      rows.width = width;
      rows.height = height;
    }
  }
  // A plane narrower than a row cannot be read row by row.
  if (rows.stride < rows.row_size()) return DecodeStatus::no_plane;
  return DecodeStatus::ok;
}

DecodeStatus decode_plane(heif_context *ctx, heif_image_handle *handle, Decoded *decoded,
                          BufferPtr *copy, heif_error *reason) {
  AddressSpaceClaim room;
  if (!claim_decode_room(ctx, handle, false, &room)) {
    *reason = kNoDecodeRoom;
    return DecodeStatus::decode_failed;
  }
  ImagePtr &image = decoded->image;
  *reason = heif_decode_image(handle, out(image), heif_colorspace_monochrome,
                              heif_chroma_monochrome, nullptr);
  // A plane coded as colour (by an encoder without 4:0:0) has its grey in
  // the luma plane all the same, and libheif converts no deep 4:2:0 to
  // monochrome: such a plane is taken as coded.
  if (reason->code == heif_error_Unsupported_feature) {
    image.reset();
    *reason = heif_decode_image(handle, out(image), heif_colorspace_undefined,
                                heif_chroma_undefined, nullptr);
  }
  room.release();
  if (reason->code != heif_error_Ok || !image) return DecodeStatus::decode_failed;
  int stride = 0;
  const uint8_t *plane = heif_image_get_plane_readonly(image.get(), heif_channel_Y, &stride);
  const int bits = heif_image_get_bits_per_pixel_range(image.get(), heif_channel_Y);
  Rows &rows = decoded->rows;
  rows.width = heif_image_get_width(image.get(), heif_channel_Y);
  rows.height = heif_image_get_height(image.get(), heif_channel_Y);
  rows.channels = 1;
  rows.bit_depth = bits > 8 ? 16 : 8;
  rows.source_bits = bits;
  if (plane == nullptr || rows.width <= 0 || rows.height <= 0 || stride < 0 || bits < 1 ||
      bits > 16 || static_cast<size_t>(stride) < rows.row_size())
    return DecodeStatus::no_plane;
  if (!has_stated_size(handle, rows.width, rows.height)) {
    *reason = kUnstatedSize;
    return DecodeStatus::decode_failed;
  }
  rows.pixels = plane;
  rows.stride = static_cast<size_t>(stride);
  if (bits <= 8) return DecodeStatus::ok;
  // libheif gives deep samples in the host's order, little-endian here; the
  // writer takes them as PNG stores them.
  copy->reset(static_cast<uint8_t *>(malloc(rows.row_size() * static_cast<size_t>(rows.height))));
  if (!*copy) {
    *reason = kNoDecodeRoom;
    return DecodeStatus::decode_failed;
  }
  uint8_t *dst = copy->get();
  for (int y = 0; y < rows.height; ++y) {
    const uint8_t *src = plane + static_cast<size_t>(y) * rows.stride;
    for (int x = 0; x < rows.width; ++x, src += 2, dst += 2) {
      uint16_t v;
      memcpy(&v, src, 2);
      dst[0] = static_cast<uint8_t>(v >> 8);
      dst[1] = static_cast<uint8_t>(v);
    }
  }
  rows.pixels = copy->get();
  rows.stride = rows.row_size();
  decoded->image.reset();
  return DecodeStatus::ok;
}
