// SPDX-License-Identifier: MIT
// convert.cpp: a HEIC file's primary image or thumbnail written as JPEG, PNG
// or BMP, by either writer set, into a file or to a host's callback.
#include "ops/convert.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/rows.h"
#include "heif/read.h"
#include "io/buffered_sink.h"
#include "io/output_file.h"
#include "meta/exif_fit.h"
#include "meta/icc_check.h"
#include "ops/wording.h"

namespace {

// The first embedded thumbnail of 'primary', or null when the file yields
// none; an unobtainable thumbnail is not a failure.
// Names what a photo's output cannot carry: an image sequence, the file's
// other top-level images (a collection, a burst), and the primary's depth map and other
// auxiliary images (an HDR gain map, say), each by its type.
void warn_of_other_images(const Messages &m, const HeifFile &file) {
  heif_context *ctx = file.ctx.get();
  heif_image_handle *primary = file.primary.get();
  char text[kStagingSize];
  // libheif 1.15 decodes no tracks: a sequence's frames cannot be written.
  if (file.sequence_frames > 0) {
    snprintf(text, sizeof text,
             "the file also holds a sequence of %u frame%s: only the still image is written",
             unsigned(file.sequence_frames), file.sequence_frames == 1 ? "" : "s");
    m.warn(text);
  }
  const int images = heif_context_get_number_of_top_level_images(ctx);
  if (images > 1) {
    snprintf(text, sizeof text, "the file holds %d more image%s: only the primary image is written",
             images - 1, images == 2 ? "" : "s");
    m.warn(text);
  }
  if (heif_image_handle_has_depth_image(primary)) m.warn("the depth map was left out");
  constexpr int kFilter = LIBHEIF_AUX_IMAGE_FILTER_OMIT_ALPHA | LIBHEIF_AUX_IMAGE_FILTER_OMIT_DEPTH;
  const int count = heif_image_handle_get_number_of_auxiliary_images(primary, kFilter);
  if (count <= 0) return;
  std::vector<heif_item_id> ids(static_cast<size_t>(count));
  const int listed =
      heif_image_handle_get_list_of_auxiliary_image_IDs(primary, kFilter, ids.data(), count);
  for (int i = 0; i < listed; ++i) {
    HandlePtr aux;
    const char *type = nullptr;
    std::string name = "of unknown type";
    // out() hands the handle over when its statement ends.
    const heif_error got =
        heif_image_handle_get_auxiliary_image_handle(primary, ids[static_cast<size_t>(i)], out(aux));
    if (got.code == heif_error_Ok && aux &&
        heif_image_handle_get_auxiliary_type(aux.get(), &type).code == heif_error_Ok &&
        type != nullptr) {
      // The type is the file's text: only its printable ASCII is shown.
      name.clear();
      for (const char *c = type; *c != '\0' && name.size() < 120; ++c)
        if (*c >= 0x20 && *c < 0x7F) name += *c;
    }
    if (type != nullptr) heif_image_handle_free_auxiliary_types(aux.get(), &type);
    snprintf(text, sizeof text, "the auxiliary image %s was left out", name.c_str());
    m.warn(text);
  }
}

// The first embedded thumbnail of 'primary' and its item id.
HandlePtr first_thumbnail(heif_image_handle *primary, heif_item_id *id) {
  HandlePtr thumb;
  if (heif_image_handle_get_number_of_thumbnails(primary) <= 0) return thumb;
  heif_image_handle_get_list_of_thumbnail_IDs(primary, id, 1);
  heif_image_handle_get_thumbnail(primary, *id, out(thumb));
  return thumb;
}

// Output size of a reduced primary image: longer side kThumbnailBound.
void reduced_size(int width, int height, int *out_width, int *out_height) {
  const int64_t w = width, h = height;
  int64_t ow = w, oh = h;
  if (w >= h) {
    ow = kThumbnailBound;
    oh = h * kThumbnailBound / w;
  } else {
    oh = kThumbnailBound;
    ow = w * kThumbnailBound / h;
  }
  *out_width = ow < 1 ? 1 : static_cast<int>(ow);
  *out_height = oh < 1 ? 1 : static_cast<int>(oh);
}

// Packed rows that 'copy' holds, in place of libheif's.
Rows packed_view(const Rows &from, const BufferPtr &copy, int width, int height) {
  Rows rows = from;
  rows.pixels = copy.get();
  rows.width = width;
  rows.height = height;
  rows.stride = rows.row_size();
  return rows;
}

int write_rows(const ConvertJob &job, const Messages &m, const Rows &rows, const Metadata &meta) {
  const Text &failed = job.wording->write_failed;
  const auto encode = [&](Sink &sink, const char **why) {
    return job.writers->encode(sink, job.format, rows, meta, job.jpeg_quality, why);
  };
  if (job.out.path == nullptr) {
    CallbackSink target(job.out.write, job.out.user);
    BufferedSink sink(target);
    const char *why = nullptr;
    const bool written = encode(sink, &why) && sink.flush();
    if (target.refused()) return word(m, failed, nullptr, job.format, kCallbackRefused);
    return written ? 1 : word(m, failed, nullptr, job.format, why);
  }
  char reason[kStagingSize];
  // No wider than the source's bits (a photo in memory has none to narrow).
  const unsigned mode_limit =
      job.in.fd >= 0 ? permission_bits_of(job.in.fd) : permission_bits(job.in.path);
  if (write_whole_file(job.out.path, job.replace, mode_limit, encode, reason)) return 1;
  return word(m, failed, job.out.path, job.format, reason[0] != '\0' ? reason : nullptr);
}

// An open file's image, with its metadata, into the output.  Where the
// writers take a copy of the rows, libheif's objects are released before
// the encoder runs, so that only the copy is held while it does.
int convert_open(const ConvertJob &job, const Messages &m, HeifFile *file) {
  const Wording &w = *job.wording;
  heif_item_id thumb_id = 0, chosen_id = 0;
  HandlePtr thumb =
      job.pick == Pick::thumbnail ? first_thumbnail(file->primary.get(), &thumb_id) : HandlePtr();
  heif_image_handle *chosen = thumb ? thumb.get() : file->primary.get();
  if (thumb)
    chosen_id = thumb_id;
  else if (heif_context_get_primary_image_ID(file->ctx.get(), &chosen_id).code != heif_error_Ok)
    chosen_id = 0;  // no id: not known to be coded
  Metadata meta = take_metadata(file->primary.get(), job.keep);
  if (!meta.icc.empty() && !icc_profile_opens(meta.icc)) {
    meta.icc.clear();
    m.warn(kIccLeftOut);
  }
  if (job.format == Format::bmp) {
    if (!meta.exif.empty() || !meta.xmp.empty() || !meta.icc.empty())
      m.warn("a BMP carries no metadata: the EXIF data, XMP and colour profile were left out");
    meta = Metadata{};
  }
  if (job.pick == Pick::primary) warn_of_other_images(m, *file);
  if (job.strip_location) {
    blank_gps(&meta.exif);
    strip_xmp_gps(&meta.xmp);
  }
  // A JPEG holds EXIF in one segment: what does not fit is cut down, and
  // what that leaves out is said.
  if (job.format == Format::jpeg && !meta.exif.empty()) {
    if (const char *left_out = exif_fit_warning(fit_exif(&meta.exif, kJpegMaxExif)))
      m.warn(left_out);
  }

  const bool sixteen = job.sixteen && job.format == Format::png &&
                       heif_image_handle_get_luma_bits_per_pixel(chosen) > 8;
  Decoded decoded;
  heif_error err;
  const bool coded = std::binary_search(file->coded_items.begin(), file->coded_items.end(),
                                        chosen_id);
  if (const DecodeStatus s = decode_image(file->ctx.get(), chosen, sixteen, coded, job.padded,
                                          &decoded, &err);
      s != DecodeStatus::ok)
    return word(m, s == DecodeStatus::decode_failed ? w.decode_failed : w.no_plane, job.in.path,
                job.format, Reason(err).c_str());

  Rows rows = decoded.rows;
  BufferPtr copy;
  if (job.pick == Pick::thumbnail && !thumb &&
      (rows.width > kThumbnailBound || rows.height > kThumbnailBound)) {
    int width = 0, height = 0;
    reduced_size(rows.width, rows.height, &width, &height);
    // Written at full size when the reduced buffer cannot be had.
    copy = reduce_rows(rows, width, height);
    if (copy) rows = packed_view(rows, copy, width, height);
  }
  const RowCopy how = job.writers->copy[static_cast<int>(job.format)];
  if (!copy && (how == RowCopy::always || (how == RowCopy::if_padded && !rows.packed()))) {
    copy = pack_rows(rows);
    if (!copy) return word(m, w.no_memory, job.out.path, job.format, nullptr);
    rows = packed_view(rows, copy, rows.width, rows.height);
  }
  if (copy) {
    decoded.image.reset();
    thumb.reset();
    file->primary.reset();
    file->ctx.reset();
  }
  return write_rows(job, m, rows, meta);
}

}  // namespace

int run_convert(const ConvertJob &job, const Messages &m) {
  if (job.out.path != nullptr) {
    if (const char *why = output_refusal(job.in.path, job.out.path, job.rules, job.in.fd))
      return word(m, job.wording->write_failed, job.out.path, job.format, why);
  }
  HeifFile file;
  heif_error err;
  const ReadStatus status = job.in.path != nullptr || job.in.fd >= 0
                                ? open_heic(job.in.path, &file, &err, job.in.fd)
                                : open_heic_memory(job.in.data, job.in.size, &file, &err);
  if (status != ReadStatus::ok) return word_read_failure(m, *job.wording, status, job.in.path, err);
  return convert_open(job, m, &file);
}
