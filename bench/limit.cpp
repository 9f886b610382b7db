// SPDX-License-Identifier: MIT
// limit.cpp: each job's dependency calls, made directly, in the order and
// with the arguments the library's export uses, and nothing more.  The
// conversions read, decode, pack and reduce through the library's own steps
// (open_heic, decode_image, pack_rows, reduce_rows), write through its
// checked writer (OutputFile, BufferedSink, stb) and find a source's EXIF
// with its segment walker, so that vardel against the limit measures what
// the exports add around them, not a copy that drifts.
#include "limit.h"


#include <dirent.h>
#include <libheif/heif.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/rows.h"
#include "codec/stb.h"
#include "heif/read.h"
#include "io/buffered_sink.h"
#include "io/output_file.h"
#include "io/read_file.h"
#include "meta/jpeg_segments.h"

namespace bench {
namespace {

// Runs the bare calls behind each kind of job and marks the end of every stage on the Stages
// object the caller passes in. The conversions from HEIC go from an opened file through decoded
// rows to packed pixels and then to write, while limit_from_image goes the other way, from stb's
// pixels to an encoded context. The report jobs share query_primary and differ only in the query
// they hand it; limit_batch probes directory entries and passes the accepted ones to
// limit_convert. Raw libheif objects sit in owners that use this deleter, which picks the matching
// release call by pointer type.
struct Free {
  void operator()(heif_context *c) const { heif_context_free(c); }
  void operator()(heif_image_handle *h) const { heif_image_handle_release(h); }
  void operator()(heif_image *i) const { heif_image_release(i); }
  void operator()(heif_encoder *e) const { heif_encoder_release(e); }
  void operator()(uint8_t *p) const { free(p); }
};
// Locals are destroyed in reverse order of declaration, and the functions below declare a context
// before the handles taken from it, so an early return releases the handle first and the context
// last.
template <typename T>
using Own = std::unique_ptr<T, Free>;

bool ok(const heif_error &err) { return err.code == heif_error_Ok; }

// Makes a libheif call that hands out an object through its last argument
// and puts the object into 'owner'; true when the call succeeded and gave one.
template <typename T, typename Call>
bool take(Own<T> &owner, Call &&call) {
  // Starting from null means that a failing call which leaves the pointer alone also leaves the
  // owner empty.
  T *raw = nullptr;
  const bool good = ok(call(&raw));
  // The object is owned before the result is judged, so one handed out along with an error is
  // still released.
  owner.reset(raw);
  return good && raw != nullptr;
}

// The chain stops at the first failing step. Both owners belong to the caller, so whatever was
// obtained up to that point is released there.
bool read_primary(const char *in, Own<heif_context> &ctx, Own<heif_image_handle> &handle) {
  ctx.reset(heif_context_alloc());
  return ctx && ok(heif_context_read_from_file(ctx.get(), in, nullptr)) &&
         take(handle, [&](heif_image_handle **h) {
           return heif_context_get_primary_image_handle(ctx.get(), h);
         });
}

// The report jobs: the primary image's handle is read, asked what 'query'
// asks, and released with its context; stages read, query.
template <typename Query>
bool query_primary(const char *in, Stages &st, Query query) {
  Own<heif_context> ctx;
  Own<heif_image_handle> handle;
  if (!read_primary(in, ctx, handle)) return false;
  st.mark("read");
  if (!query(ctx.get(), handle.get())) return false;
  // The handle and the context are released before the mark, so that their release is counted in
  // the query stage; leaving it to the destructors would put it after the last mark.
  handle.reset();
  ctx.reset();
  st.mark("query");
  return true;
}

// The library's write: stb into an OutputFile, through a BufferedSink when
// 'buffered' (the library's way), else stb's byte runs straight to the file.
bool write(Format format, const char *path, int w, int h, int c, const uint8_t *px, int quality,
           bool buffered) {
  // Sizes and channel counts that stb cannot write are turned away before an OutputFile is made
  // for the path.
  if (!stb_can_write(w, h, c)) return false;
  OutputFile file(path);
  if (buffered) {
    BufferedSink sink(file);
    // The flush runs only after a successful encode and hands on the bytes still held in the sink;
    // without it the end of the picture could be missing when the file is committed.
    if (!stb_encode_to(sink, format, w, h, c, px, quality) || !sink.flush()) return false;
  } else if (!stb_encode_to(file, format, w, h, c, px, quality)) {
    return false;
  }
  // Reached only when the encode, and the flush if there is one, succeeded; the earlier returns
  // leave without a commit.
  return file.commit();
}

// The EXIF carry-over's dependency work: the file read whole, its first
// EXIF APP1 found by walking the segment headers, and the block handed to
// libheif.
void carry_exif(const char *in, heif_context *ctx, heif_image_handle *primary) {
  // Returns nothing on purpose of the result: a source without EXIF, an unreadable one or a failed
  // allocation just leaves the new file without the block, and the conversion goes on.
  size_t n = 0, offset = 0, length = 0;
  const BufferPtr data = read_source(in, size_t{20} << 20, &n);
  if (!data || !find_jpeg_exif(data.get(), n, &offset, &length)) return;
  // calloc leaves the first four bytes zero and the EXIF block is copied in behind them, so a
  // block of 1000 bytes is handed over as 1004.
  Own<uint8_t> block(static_cast<uint8_t *>(calloc(length + 4, 1)));
  if (!block) return;
  memcpy(block.get() + 4, data.get() + offset, length);
  heif_context_add_exif_metadata(ctx, primary, block.get(), static_cast<int>(length + 4));
}

// Decides by content, not by file extension. Fewer than 12 bytes cannot hold the start of an ftyp
// box (8 bytes of size and type, 4 of major brand). A file whose brand is known but unsupported
// still passes, so the decode has the last word on it.
bool probe_heic(const char *path) {
  uint8_t probe[64];
  FILE *f = fopen(path, "rb");
  if (f == nullptr) return false;
  const size_t n = fread(probe, 1, sizeof probe, f);
  fclose(f);
  if (n < 12) return false;
  const heif_filetype_result r = heif_check_filetype(probe, static_cast<int>(n));
  return r == heif_filetype_yes_supported || r == heif_filetype_yes_unsupported;
}

}  // namespace

// Every failure before the write returns at once, so the later stages get no mark. A failed write
// is still marked and its pixels freed before false is returned.
bool limit_convert(Format format, const char *in, const char *out_path, int quality, Stages &st,
                   bool buffered) {
  HeifFile file;
  heif_error reason;
  if (open_heic(in, &file, &reason) != ReadStatus::ok) return false;
  st.mark("read");
  Decoded image;
  if (decode_image(file.ctx.get(), file.primary.get(), false, false, PaddedPicture::keep, &image, &reason) != DecodeStatus::ok) return false;
  st.mark("decode");
  BufferPtr pixels = pack_rows(image.rows);
  if (!pixels) return false;
  st.mark("copy");
  const int w = image.rows.width, h = image.rows.height, c = image.rows.channels;
  // The packed copy no longer needs the decoded image, so the image, the handle and the context go
  // before the encoder starts. Width, height and channels were copied out above because this line
  // resets the rows they came from.
  image = Decoded();
  file.primary.reset();
  file.ctx.reset();
  st.mark("release");
  const bool written = write(format, out_path, w, h, c, pixels.get(), quality, buffered);
  pixels.reset();
  st.mark("write");
  return written;
}

bool limit_thumbnail(const char *in, const char *out_path, Stages &st) {
  HeifFile file;
  heif_error reason;
  if (open_heic(in, &file, &reason) != ReadStatus::ok) return false;
  Own<heif_image_handle> thumb;
  // Only the first thumbnail is asked for. The result of take is ignored: if the thumbnail cannot
  // be had, the owner stays empty and the primary image is decoded instead.
  if (heif_image_handle_get_number_of_thumbnails(file.primary.get()) > 0) {
    heif_item_id id = 0;
    heif_image_handle_get_list_of_thumbnail_IDs(file.primary.get(), &id, 1);
    take(thumb, [&](heif_image_handle **t) {
      return heif_image_handle_get_thumbnail(file.primary.get(), id, t);
    });
  }
  st.mark("read");
  Decoded image;
  if (decode_image(file.ctx.get(), thumb ? thumb.get() : file.primary.get(), false, false,
                   PaddedPicture::keep, &image, &reason) !=
      DecodeStatus::ok)
    return false;
  st.mark("decode");
  const int w = image.rows.width, h = image.rows.height, c = image.rows.channels;
  // An embedded thumbnail keeps its own size, and so does a primary image that already fits in
  // 320x320. Otherwise the longer side becomes 320 and the other follows in integer arithmetic:
  // 4032x3024 gives 3024 * 320 / 4032 = 240, so 320x240. For 4000x10 the division yields 0, which
  // std::max lifts to 1.
  int ow = w, oh = h;
  if (!thumb && (w > 320 || h > 320)) {
    ow = w >= h ? 320 : std::max(1, w * 320 / h);
    oh = w >= h ? std::max(1, h * 320 / w) : 320;
  }
  BufferPtr pixels(ow != w || oh != h ? reduce_rows(image.rows, ow, oh) : pack_rows(image.rows));
  if (!pixels) return false;
  st.mark("scale");
  const bool written = write(Format::png, out_path, ow, oh, c, pixels.get(), 85, true);
  st.mark("write");
  pixels.reset();
  image = Decoded();
  thumb.reset();
  file.primary.reset();
  file.ctx.reset();
  st.mark("release");
  return written;
}

bool limit_from_image(const char *in, const char *out_path, int quality, Stages &st) {
  int w = 0, h = 0, c = 0;
  std::unique_ptr<uint8_t, void (*)(void *)> src(stb_load(in, &w, &h, &c), stb_free);
  // The channel count picks the libheif chroma below and the bytes per row, which are only worked
  // out for 3 and 4; grey pictures with 1 or 2 channels are refused.
  if (!src || w <= 0 || h <= 0 || (c != 3 && c != 4)) return false;  // the inputs are RGB(A)
  st.mark("load");
  Own<heif_context> ctx(heif_context_alloc());
  Own<heif_image> image;
  if (!take(image,
            [&](heif_image **i) {
              return heif_image_create(
                  w, h, heif_colorspace_RGB,
                  c == 4 ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, i);
            }) ||
      !ok(heif_image_add_plane(image.get(), heif_channel_interleaved, w, h, 8)))
    return false;
  // libheif may pad its rows, so the stride can exceed w * c. Copying row by row steps the plane
  // by the stride and the source by its packed row; one memcpy of the whole picture would shear
  // it.
  int stride = 0;
  uint8_t *plane = heif_image_get_plane(image.get(), heif_channel_interleaved, &stride);
  const size_t row = static_cast<size_t>(w) * c;
  for (int y = 0; y < h; ++y)
    memcpy(plane + static_cast<size_t>(stride) * y, src.get() + row * y, row);
  st.mark("plane");
  Own<heif_encoder> encoder;
  if (!take(encoder, [&](heif_encoder **e) {
        return heif_context_get_encoder_for_format(ctx.get(), heif_compression_HEVC, e);
      }))
    return false;
  heif_encoder_set_lossy_quality(encoder.get(), quality);
  Own<heif_image_handle> primary;
  if (!take(primary, [&](heif_image_handle **p) {
        return heif_context_encode_image(ctx.get(), image.get(), encoder.get(), nullptr, p);
      }))
    return false;
  st.mark("encode");
  // The metadata attaches to the primary handle, so this has to come after the encode, and before
  // the write that stores the context.
  carry_exif(in, ctx.get(), primary.get());
  st.mark("exif");
  // Pictures with a side under 160 get no thumbnail. The encoder is used a second time here, which
  // is why it is kept until after the write. A thumbnail that fails does not fail the job.
  if (w >= 160 && h >= 160) {
    Own<heif_image_handle> thumb;
    take(thumb, [&](heif_image_handle **t) {
      return heif_context_encode_thumbnail(ctx.get(), image.get(), primary.get(), encoder.get(),
                                           nullptr, 160, t);
    });
  }
  primary.reset();
  st.mark("thumbnail");
  const bool written = ok(heif_context_write_to_file(ctx.get(), out_path));
  st.mark("write");
  encoder.reset();
  image.reset();
  src.reset();
  ctx.reset();
  st.mark("release");
  return written;
}

bool limit_info(const char *in, Stages &st) {
  return query_primary(in, st, [](heif_context *ctx, heif_image_handle *hd) {
    // The volatile store gives the summed answers a use, so the sum cannot be dropped as dead; the
    // value itself means nothing.
    volatile int sink = heif_image_handle_get_width(hd) + heif_image_handle_get_height(hd) +
                        heif_image_handle_get_luma_bits_per_pixel(hd) +
                        heif_image_handle_has_alpha_channel(hd) +
                        heif_image_handle_get_number_of_thumbnails(hd) +
                        heif_image_handle_get_number_of_metadata_blocks(hd, "Exif") +
                        heif_context_get_number_of_top_level_images(ctx);
    (void)sink;
    return true;
  });
}

bool limit_exif(const char *in, Stages &st) {
  return query_primary(in, st, [](heif_context *, heif_image_handle *hd) {
    // An image without Exif counts as success, since finding none is a valid answer.
    if (heif_image_handle_get_number_of_metadata_blocks(hd, "Exif") > 0) {
      heif_item_id id = 0;
      heif_image_handle_get_list_of_metadata_block_IDs(hd, "Exif", &id, 1);
      const size_t size = heif_image_handle_get_metadata_size(hd, id);
      // An Exif item starts with a four-byte offset to the TIFF header, so a block of four bytes
      // or fewer carries no payload and is not fetched.
      if (size > 4) {
        Own<uint8_t> block(static_cast<uint8_t *>(malloc(size)));
        if (!block || !ok(heif_image_handle_get_metadata(hd, id, block.get()))) return false;
      }
    }
    return true;
  });
}

// Dot entries, directories and files that fail the probe are skipped without counting. A failed
// conversion does not stop the loop, but it makes the result false: 3 of 4 converted is a failure,
// and so is a directory with nothing to convert.
bool limit_batch(const char *in_dir, const char *out_dir, int quality, Stages &st) {
  DIR *dir = opendir(in_dir);
  if (dir == nullptr) return false;
  int converted = 0, tried = 0;
  char in[2048], base[1024], out_path[2048];
  while (const dirent *e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    snprintf(in, sizeof in, "%s/%s", in_dir, e->d_name);
    struct stat s;
    if (stat(in, &s) != 0 || S_ISDIR(s.st_mode) || !probe_heic(in)) continue;
    snprintf(base, sizeof base, "%s", e->d_name);
    // Only the last extension is cut, so a.b.heic becomes a.b.jpg.
    if (char *dot = strrchr(base, '.')) *dot = '\0';
    snprintf(out_path, sizeof out_path, "%s/%s.jpg", out_dir, base);
    st.mark("probe");
    ++tried;
    converted += limit_convert(Format::jpeg, in, out_path, quality, st) ? 1 : 0;
  }
  closedir(dir);
  return tried > 0 && converted == tried;
}

}  // namespace bench
