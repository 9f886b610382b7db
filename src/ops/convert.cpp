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

// An auxiliary image's type as the file states it, only its printable
// ASCII kept (it is the file's text); "" when libheif gives none.
std::string aux_type(heif_image_handle *aux) {
  const char *type = nullptr;
  std::string name;
  if (heif_image_handle_get_auxiliary_type(aux, &type).code == heif_error_Ok && type != nullptr)
    for (const char *c = type; *c != '\0' && name.size() < 120; ++c)
      if (*c >= 0x20 && *c < 0x7F) name += *c;
  if (type != nullptr) heif_image_handle_free_auxiliary_types(aux, &type);
  return name;
}

// Apple's and Samsung's HDR gain maps (urn:com:apple:photo:2020:aux:hdrgainmap,
// urn:com:samsung:photo:2024:aux:hdrgainmap) share the last part of the name.
bool is_gain_map(const std::string &type) {
  static const std::string kEnd = ":hdrgainmap";
  return type.size() > kEnd.size() && type.compare(type.size() - kEnd.size(), kEnd.size(), kEnd) == 0;
}

// A plane that may be written beside the output.
struct AuxPlane {
  HandlePtr handle;
  std::string type;  // the auxiliary type; for a depth map the depth type, when stated
  bool depth = false;
  heif_item_id id = 0;
};

// The depth maps and gain maps of 'image', and the types of its other
// auxiliary images (alpha aside).
void aux_planes(heif_image_handle *image, std::vector<AuxPlane> *planes,
                std::vector<std::string> *others) {
  const int depths = heif_image_handle_get_number_of_depth_images(image);
  if (depths > 0) {
    std::vector<heif_item_id> ids(static_cast<size_t>(depths));
    const int listed = heif_image_handle_get_list_of_depth_image_IDs(image, ids.data(), depths);
    for (int i = 0; i < listed; ++i) {
      AuxPlane plane;
      plane.depth = true;
      plane.id = ids[static_cast<size_t>(i)];
      // out() hands the handle over when its statement ends.
      const heif_error got = heif_image_handle_get_depth_image_handle(image, plane.id, out(plane.handle));
      if (got.code != heif_error_Ok || !plane.handle) plane.handle.reset();
      if (plane.handle) plane.type = aux_type(plane.handle.get());
      planes->push_back(std::move(plane));
    }
  }
  constexpr int kFilter = LIBHEIF_AUX_IMAGE_FILTER_OMIT_ALPHA | LIBHEIF_AUX_IMAGE_FILTER_OMIT_DEPTH;
  const int count = heif_image_handle_get_number_of_auxiliary_images(image, kFilter);
  if (count <= 0) return;
  std::vector<heif_item_id> ids(static_cast<size_t>(count));
  const int listed =
      heif_image_handle_get_list_of_auxiliary_image_IDs(image, kFilter, ids.data(), count);
  for (int i = 0; i < listed; ++i) {
    AuxPlane plane;
    plane.id = ids[static_cast<size_t>(i)];
    const heif_error got =
        heif_image_handle_get_auxiliary_image_handle(image, plane.id, out(plane.handle));
    if (got.code != heif_error_Ok || !plane.handle) plane.handle.reset();
    if (plane.handle) plane.type = aux_type(plane.handle.get());
    if (is_gain_map(plane.type))
      planes->push_back(std::move(plane));
    else
      others->push_back(plane.type.empty() ? "of unknown type" : plane.type);
  }
}

// Names what a photo's output cannot carry: an image sequence, the file's
// other top-level images (a collection, a burst) when the primary is
// written by default, the planes not written beside it, and the image's
// other auxiliary images, each by its type.
void warn_of_other_images(const Messages &m, const HeifFile &file, bool chosen_by_index,
                          const std::vector<AuxPlane> &unwritten,
                          const std::vector<std::string> &others) {
  heif_context *ctx = file.ctx.get();
  char text[kStagingSize];
  // libheif 1.15 decodes no tracks: a sequence's frames cannot be written.
  if (file.sequence_frames > 0) {
    snprintf(text, sizeof text,
             "the file also holds a sequence of %u frame%s: only the still image is written",
             unsigned(file.sequence_frames), file.sequence_frames == 1 ? "" : "s");
    m.warn(text);
  }
  const int images = heif_context_get_number_of_top_level_images(ctx);
  if (images > 1 && !chosen_by_index) {
    snprintf(text, sizeof text, "the file holds %d more image%s: only the primary image is written",
             images - 1, images == 2 ? "" : "s");
    m.warn(text);
  }
  bool depth_named = false;
  for (const AuxPlane &plane : unwritten) {
    if (plane.depth) {
      if (!depth_named) m.warn("the depth map was left out");
      depth_named = true;
      continue;
    }
    snprintf(text, sizeof text, "the auxiliary image %s was left out", plane.type.c_str());
    m.warn(text);
  }
  for (const std::string &type : others) {
    snprintf(text, sizeof text, "the auxiliary image %s was left out", type.c_str());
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
    return job.writers->encode(sink, job.format, rows, meta, job.jpeg_quality, job.png_level,
                               why);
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

// The top-level image 'index' (1..N, in file order) of 'file', with its
// item id; fails with a message when the file holds fewer.
int pick_image(const Messages &m, const ConvertJob &job, HeifFile *file, HandlePtr *picked,
               heif_item_id *id) {
  const int count = heif_context_get_number_of_top_level_images(file->ctx.get());
  std::vector<heif_item_id> ids(static_cast<size_t>(std::max(count, 0)));
  const int listed =
      count > 0 ? heif_context_get_list_of_top_level_image_IDs(file->ctx.get(), ids.data(), count)
                : 0;
  if (job.index > listed) {
    const char *name = job.in.path != nullptr ? job.in.path : "the HEIC data";
    return m.failf("Failed choosing image %d of '%s': the file holds %d image%s", job.index, name,
                   listed, listed == 1 ? "" : "s");
  }
  *id = ids[static_cast<size_t>(job.index - 1)];
  const heif_error err = heif_context_get_image_handle(file->ctx.get(), *id, out(*picked));
  if (err.code != heif_error_Ok || !*picked)
    return word(m, job.wording->no_primary, job.in.path, job.format, Reason(err).c_str());
  return 1;
}

// "{"type":"uniform_inverse_Z","z_near":0.5,...}": what the file states of
// a depth map's values, for the PNG that holds it; "" when it states none.
std::string depth_representation(heif_image_handle *image, heif_item_id depth_id) {
  const heif_depth_representation_info *info = nullptr;
  if (!heif_image_handle_get_depth_image_representation_info(image, depth_id, &info) ||
      info == nullptr)
    return "";
  static const char *const kTypes[] = {"uniform_inverse_Z", "uniform_disparity", "uniform_Z",
                                       "nonuniform_disparity"};
  const unsigned type = static_cast<unsigned>(info->depth_representation_type);
  char text[512];
  int n = snprintf(text, sizeof text, "{\"type\":\"%s\"", type < 4 ? kTypes[type] : "unknown");
  const auto put = [&](bool has, const char *name, double value) {
    if (has && n >= 0 && static_cast<size_t>(n) < sizeof text)
      n += snprintf(text + n, sizeof text - static_cast<size_t>(n), ",\"%s\":%.9g", name, value);
  };
  put(info->has_z_near, "z_near", info->z_near);
  put(info->has_z_far, "z_far", info->z_far);
  put(info->has_d_min, "d_min", info->d_min);
  put(info->has_d_max, "d_max", info->d_max);
  if (type == 1 || type == 3) put(true, "disparity_reference_view", info->disparity_reference_view);
  heif_depth_representation_info_free(info);
  if (n < 0 || static_cast<size_t>(n) + 2 > sizeof text) return "";
  return std::string(text) + "}";
}

// Each plane into its PNG beside the output, after it; each whole or not
// at all.  The first that fails fails the call.
int write_planes(const ConvertJob &job, const Messages &m, heif_context *ctx,
                 heif_image_handle *image, std::vector<AuxPlane> &planes,
                 const std::vector<std::string> &paths) {
  const Text &failed = job.wording->write_failed;
  const unsigned mode_limit =
      job.in.fd >= 0 ? permission_bits_of(job.in.fd) : permission_bits(job.in.path);
  for (size_t i = 0; i < planes.size(); ++i) {
    AuxPlane &plane = planes[i];
    const char *path = paths[i].c_str();
    Decoded decoded;
    BufferPtr copy;
    heif_error err;
    if (const DecodeStatus s = decode_plane(ctx, plane.handle.get(), &decoded, &copy, &err);
        s != DecodeStatus::ok)
      return word(m, s == DecodeStatus::decode_failed ? job.wording->decode_failed
                                                      : job.wording->no_plane,
                  job.in.path, Format::png, Reason(err).c_str());
    Metadata meta = take_metadata(plane.handle.get(), kKeepXmp);
    if (!plane.type.empty()) meta.texts.emplace_back("AuxiliaryType", plane.type);
    if (plane.depth) {
      const std::string depth = depth_representation(image, plane.id);
      if (!depth.empty()) meta.texts.emplace_back("DepthRepresentation", depth);
    }
    const Rows rows = decoded.rows;
    const auto encode = [&](Sink &sink, const char **why) {
      return kPhotoWriters.encode(sink, Format::png, rows, meta, 0, job.png_level, why);
    };
    char reason[kStagingSize];
    if (!write_whole_file(path, job.replace, mode_limit, encode, reason))
      return word(m, failed, path, Format::png, reason[0] != '\0' ? reason : nullptr);
    plane.handle.reset();
  }
  return 1;
}

// An open file's image, with its metadata, into the output.  Where the
// writers take a copy of the rows, libheif's objects are released before
// the encoder runs, so that only the copy is held while it does.
int convert_open(const ConvertJob &job, const Messages &m, HeifFile *file) {
  const Wording &w = *job.wording;
  heif_item_id thumb_id = 0, chosen_id = 0;
  HandlePtr thumb =
      job.pick == Pick::thumbnail ? first_thumbnail(file->primary.get(), &thumb_id) : HandlePtr();
  HandlePtr picked;
  if (job.pick == Pick::primary && job.index > 0 && !pick_image(m, job, file, &picked, &chosen_id))
    return 0;
  // The image whose metadata and planes go with the output.
  heif_image_handle *image = picked ? picked.get() : file->primary.get();
  heif_image_handle *chosen = thumb ? thumb.get() : image;
  if (thumb)
    chosen_id = thumb_id;
  else if (!picked &&
           heif_context_get_primary_image_ID(file->ctx.get(), &chosen_id).code != heif_error_Ok)
    chosen_id = 0;  // no id: not known to be coded
  Metadata meta = take_metadata(image, job.keep);
  if (!meta.icc.empty() && !icc_profile_opens(meta.icc)) {
    meta.icc.clear();
    m.warn(kIccLeftOut);
  }
  if (job.format == Format::bmp) {
    if (!meta.exif.empty() || !meta.xmp.empty() || !meta.icc.empty())
      m.warn("a BMP carries no metadata: the EXIF data, XMP and colour profile were left out");
    meta = Metadata{};
  }
  std::vector<AuxPlane> planes;
  std::vector<std::string> plane_paths;
  if (job.pick == Pick::primary) {
    std::vector<std::string> others;
    aux_planes(image, &planes, &others);
    const bool beside = job.aux && job.out.path != nullptr;
    const std::vector<AuxPlane> none;
    warn_of_other_images(m, *file, job.index > 0, beside ? none : planes, others);
    if (!beside) planes.clear();
    // The planes' paths are judged as the output's, before anything is decoded.
    int depths = 0, gain_maps = 0;
    for (const AuxPlane &plane : planes) {
      const int n = plane.depth ? ++depths : ++gain_maps;
      plane_paths.push_back(aux_plane_path(job.out.path, plane.depth ? "depth" : "gainmap", n));
      if (const char *why = output_refusal(job.in.path, plane_paths.back().c_str(), job.rules,
                                           job.in.fd))
        return word(m, w.write_failed, plane_paths.back().c_str(), Format::png, why);
      if (!plane.handle)
        return word(m, w.no_primary, job.in.path, job.format, "the auxiliary image cannot be read");
    }
  }
  // The XMP that describes planes the output does not come with goes.
  if (planes.empty()) strip_xmp_aux(&meta.xmp);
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
  // The planes' handles keep what they need of the context.
  if (copy && planes.empty()) {
    decoded.image.reset();
    thumb.reset();
    picked.reset();
    file->primary.reset();
    file->ctx.reset();
  }
  if (!write_rows(job, m, rows, meta)) return 0;
  if (planes.empty()) return 1;
  decoded.image.reset();
  copy.reset();
  return write_planes(job, m, file->ctx.get(), image, planes, plane_paths);
}

}  // namespace

std::string aux_plane_path(const char *out_path, const char *kind, int n) {
  std::string path(out_path);
  const size_t slash = path.rfind('/');
  const size_t name = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  // A leading dot names a file; it starts no extension.
  if (dot != std::string::npos && dot > name) path.erase(dot);
  path += std::string(".") + kind;
  if (n > 1) path += "-" + std::to_string(n);
  return path + ".png";
}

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
