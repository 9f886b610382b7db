// SPDX-License-Identifier: MIT
// convert.cpp: a HEIC file's primary image or thumbnail written as JPEG, PNG
// or BMP, by either writer set, into a file or to a host's callback.
#include "ops/convert.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/rows.h"
#include "base/tone_map.h"
#include "base/orient.h"
#include "heif/grid.h"
#include "heif/read.h"
#include "heif/tiles.h"
#include "io/buffered_sink.h"
#include "io/output_file.h"
#include "meta/exif_fit.h"
#include "meta/gain_map.h"
#include "meta/icc_check.h"
#include "meta/icc_make.h"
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

// Whether grids are decoded tile by tile: unless the host's
// VARDEL_TILE_DECODE is 0, which has libheif decode every image whole.
bool tile_decoding() {
  const char *setting = getenv("VARDEL_TILE_DECODE");
  return setting == nullptr || strcmp(setting, "0") != 0;
}

// For a coded picture of 'item' turned or mirrored by its file: decodes it
// as coded and places it into '*copy', '*rows' then its rows.  Leaves
// '*copy' empty for a picture that is not turned or mirrored, that has a
// crop box or alpha, or whose placed size is not its stated one (a padded picture),
// which all take libheif's own decode; false only when the placed copy
// cannot be had.  (The size is the decoded one: libheif 1.15's encoder
// states the placed size in the coded picture's ispe.)
bool place_apart(HeifFile *file, heif_image_handle *handle, heif_item_id item, bool sixteen,
                 Decoded *decoded, BufferPtr *copy, Rows *rows, heif_error *err) {
  std::vector<uint8_t> meta;
  int64_t meta_at = 0;
  std::vector<OrientStep> steps;
  // libheif decodes the alpha plane with its own item's transformations
  // even when they are to be ignored: such pictures keep libheif's placement.
  if (!tile_decoding() || heif_image_handle_has_alpha_channel(handle) ||
      !meta_of(*file, &meta, &meta_at) || !read_item_steps(meta, item, &steps) || steps.empty())
    return true;
  if (decode_unplaced(file->ctx.get(), handle, sixteen, decoded, err) != DecodeStatus::ok) {
    decoded->image.reset();
    return true;
  }
  const Placement p = place(decoded->rows.width, decoded->rows.height, steps);
  if (!has_stated_size(handle, p.width, p.height)) {
    decoded->image.reset();
    return true;
  }
  Rows placed = decoded->rows;
  placed.width = p.width;
  placed.height = p.height;
  placed.stride = placed.row_size();
  copy->reset(static_cast<uint8_t *>(malloc(placed.stride * static_cast<size_t>(placed.height))));
  if (!*copy) return false;
  place_rows(p, decoded->rows, copy->get());
  placed.pixels = copy->get();
  decoded->image.reset();
  *rows = placed;
  return true;
}

// The transfer of a PQ or HLG picture and its primaries, from its nclx
// description.
struct HdrTransfer {
  bool hdr = false;
  int transfer = 0, primaries = 0;
};

HdrTransfer hdr_transfer_of(heif_image_handle *handle) {
  HdrTransfer t;
  heif_color_profile_nclx *nclx = nullptr;
  if (heif_image_handle_get_nclx_color_profile(handle, &nclx).code != heif_error_Ok || !nclx)
    return t;
  t.transfer = nclx->transfer_characteristics;
  t.primaries = nclx->color_primaries;
  heif_nclx_color_profile_free(nclx);
  t.hdr = t.transfer == kTransferPq || t.transfer == kTransferHlg;
  return t;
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

// The output of 'encode' (called as encode(sink, &why)) into the job's
// file or callback, whole or not at all.
template <typename Encode>
int write_output(const ConvertJob &job, const Messages &m, Encode &&encode) {
  const Text &failed = job.wording->write_failed;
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

int write_rows(const ConvertJob &job, const Messages &m, const Rows &rows, const Metadata &meta) {
  return write_output(job, m, [&](Sink &sink, const char **why) {
    return job.writers->encode(sink, job.format, rows, meta, job.jpeg_quality, job.png_level,
                               why);
  });
}

// Bytes gathered in memory.
struct MemorySink : Sink {
  std::vector<uint8_t> bytes;
  bool write(const void *data, size_t size) override {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    bytes.insert(bytes.end(), p, p + size);
    return true;
  }
};

// The gain map that goes into an Ultra HDR JPEG: its plane (in 'planes'),
// the parameters its XMP states, and for Apple's the table that re-encodes
// its values.
struct HdrPlan {
  const AuxPlane *plane = nullptr;
  GainMapXmp params;
  bool remap = false;
  uint8_t table[256] = {};
};

// Whether the image's gain map can be carried, and how: Samsung's states
// its parameters in the image's XMP, Apple's headroom is in its maker note.
HdrPlan plan_hdr(heif_image_handle *image, const std::vector<AuxPlane> &planes) {
  HdrPlan plan;
  for (const AuxPlane &p : planes) {
    if (p.depth || !p.handle) continue;
    if (p.type == "urn:com:samsung:photo:2024:aux:hdrgainmap") {
      plan.params = gain_map_xmp_of(take_metadata(image, kKeepXmp).xmp);
      if (gain_map_headroom(plan.params) <= 0) plan.params = {};
    } else if (p.type == "urn:com:apple:photo:2020:aux:hdrgainmap") {
      const double headroom = apple_headroom(exif_tiff_of(image));
      if (headroom > 1) {
        plan.params = apple_gain_map_xmp(headroom);
        plan.remap = true;
        apple_to_ultrahdr_table(headroom, plan.table);
      }
    }
    if (!plan.params.empty()) {
      plan.plane = &p;
      return plan;
    }
  }
  return HdrPlan{};
}

constexpr int kGainMapQuality = 95;

// The gain map as the second JPEG of an Ultra HDR file: its plane decoded,
// re-encoded as the plan says, as a grey JPEG (one gain for all channels).
int gain_map_jpeg(const ConvertJob &job, const Messages &m, heif_context *ctx, const HdrPlan &plan,
                  std::vector<uint8_t> *jpeg) {
  Decoded decoded;
  BufferPtr deep;
  heif_error err;
  if (const DecodeStatus s = decode_plane(ctx, plan.plane->handle.get(), &decoded, &deep, &err);
      s != DecodeStatus::ok)
    return word(m, s == DecodeStatus::decode_failed ? job.wording->decode_failed
                                                    : job.wording->no_plane,
                job.in.path, job.format, Reason(err).c_str());
  const Rows &plane = decoded.rows;
  const size_t pixels = static_cast<size_t>(plane.width) * static_cast<size_t>(plane.height);
  BufferPtr grey(static_cast<uint8_t *>(malloc(pixels)));
  if (!grey) return word(m, job.wording->no_memory, job.out.path, job.format, nullptr);
  uint8_t *out = grey.get();
  for (int y = 0; y < plane.height; ++y) {
    const uint8_t *row = static_cast<const uint8_t *>(plane.pixels) + y * plane.stride;
    for (int x = 0; x < plane.width; ++x, ++out) {
      // A deeper plane gives its high byte (big-endian rows: the first).
      uint8_t v = plane.bit_depth == 16 ? row[2 * x] : row[x];
      if (plane.bit_depth == 16 && plane.source_bits < 16)
        v = static_cast<uint8_t>(((row[2 * x] << 8 | row[2 * x + 1]) * 255u +
                                  ((1u << plane.source_bits) - 1) / 2) /
                                 ((1u << plane.source_bits) - 1));
      *out = plan.remap ? plan.table[v] : v;
    }
  }
  Metadata meta;
  meta.xmp = gain_map_packet(plan.params);
  MemorySink sink;
  const char *why = nullptr;
  // The map is a small plane whose every error is a gain's: it is kept at a
  // quality of at least kGainMapQuality.
  if (!write_photo_jpeg(sink, grey.get(), static_cast<size_t>(plane.width), plane.width,
                        plane.height, 1, std::max(job.jpeg_quality, kGainMapQuality), meta, &why))
    return word(m, job.wording->write_failed, job.out.path, job.format, why);
  *jpeg = std::move(sink.bytes);
  return 1;
}

// The primary JPEG with the Ultra HDR description and MPF index, then the
// gain map JPEG, into the output.
int write_ultrahdr(const ConvertJob &job, const Messages &m, BandSource &bands, int width,
                   int height, int channels, Metadata meta, const std::vector<uint8_t> &gain_map) {
  add_ultrahdr_description(&meta.xmp, gain_map.size());
  meta.segments.emplace_back(0xE2, mpf_payload());  // APP2
  MemorySink primary;
  const char *why = nullptr;
  if (!write_photo_jpeg_bands(primary, bands, width, height, channels, job.jpeg_quality, meta,
                              &why))
    return word(m, job.wording->write_failed, job.out.path, job.format, why);
  if (!patch_mpf(&primary.bytes, gain_map.size()))
    return word(m, job.wording->write_failed, job.out.path, job.format, "the MPF index does not fit");
  return write_output(job, m, [&](Sink &sink, const char **) {
    for (size_t at = 0; at < primary.bytes.size(); at += CallbackSink::kMaxPiece)
      if (!sink.write(primary.bytes.data() + at, std::min(CallbackSink::kMaxPiece,
                                                          primary.bytes.size() - at)))
        return false;
    for (size_t at = 0; at < gain_map.size(); at += CallbackSink::kMaxPiece)
      if (!sink.write(gain_map.data() + at, std::min(CallbackSink::kMaxPiece, gain_map.size() - at)))
        return false;
    return true;
  });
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

// Each plane into its PNG beside the output, before it; each whole or not
// at all.  The first that fails fails the call.
int write_planes(const ConvertJob &job, const Messages &m, heif_context *ctx,
                 heif_image_handle *image, std::vector<AuxPlane> &planes,
                 const std::vector<std::string> &paths) {
  const Text &failed = job.wording->write_failed;
  const unsigned mode_limit =
      job.in.fd >= 0 ? permission_bits_of(job.in.fd) : permission_bits(job.in.path);
  // Planes whose output is not there yet are left from a conversion that
  // stopped before it: they are this call's to replace.
  struct stat st;
  const bool replace = job.replace || lstat(job.out.path, &st) != 0;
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
    if (!write_whole_file(path, replace, mode_limit, encode, reason))
      return word(m, failed, path, Format::png, reason[0] != '\0' ? reason : nullptr);
    plane.handle.reset();
  }
  return 1;
}

// The metadata of 'image' as an output carries it before the planes and
// the format have their say: the blocks 'keep' asks for, a colour profile
// that does not open left out (and said).
Metadata output_metadata(const ConvertJob &job, const Messages &m, heif_image_handle *image) {
  Metadata meta = take_metadata(image, job.keep);
  if (!meta.icc.empty() && !icc_profile_opens(meta.icc)) {
    meta.icc.clear();
    m.warn(kIccLeftOut);
  }
  return meta;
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
  // Raw rows are the pixels alone, by definition: nothing is said of the
  // blocks they leave out.
  Metadata meta = job.format == Format::raw ? Metadata{} : output_metadata(job, m, image);
  if (job.format == Format::bmp) {
    if (!meta.exif.empty() || !meta.xmp.empty() || !meta.icc.empty())
      m.warn("a BMP carries no metadata: the EXIF data, XMP and colour profile were left out");
    meta = Metadata{};
  }
  std::vector<AuxPlane> planes;
  std::vector<std::string> plane_paths;
  HdrPlan hdr;
  const bool beside = job.aux && job.out.path != nullptr && job.pick == Pick::primary;
  if (job.pick == Pick::primary) {
    std::vector<std::string> others;
    aux_planes(image, &planes, &others);
    if (job.hdr && job.format == Format::jpeg) hdr = plan_hdr(image, planes);
    // The planes no output holds are named: all but the gain map that goes
    // into the JPEG, or none when they go beside it.
    std::vector<AuxPlane> unwritten;
    if (!beside)
      for (const AuxPlane &plane : planes)
        if (&plane != hdr.plane)
          unwritten.push_back(AuxPlane{HandlePtr(), plane.type, plane.depth, plane.id});
    warn_of_other_images(m, *file, job.index > 0, unwritten, others);
    // The gain map carried into the JPEG keeps its handle here.
    if (!beside) {
      std::vector<AuxPlane> kept;
      for (AuxPlane &plane : planes)
        if (&plane == hdr.plane) kept.push_back(std::move(plane));
      planes = std::move(kept);
      if (hdr.plane != nullptr) hdr.plane = &planes.front();
    }
    // The planes' paths are judged as the output's, before anything is decoded.
    int depths = 0, gain_maps = 0;
    for (const AuxPlane &plane : planes) {
      if (!beside) break;
      const int n = plane.depth ? ++depths : ++gain_maps;
      plane_paths.push_back(aux_plane_path(job.out.path, plane.depth ? "depth" : "gainmap", n));
      if (const char *why = output_refusal(job.in.path, plane_paths.back().c_str(), job.rules,
                                           job.in.fd))
        return word(m, w.write_failed, plane_paths.back().c_str(), Format::png, why);
      if (!plane.handle)
        return word(m, w.no_primary, job.in.path, job.format, "the auxiliary image cannot be read");
    }
  }
  // The XMP that describes planes the output does not come with goes; an
  // Ultra HDR JPEG gets its own description of the gain map it holds.
  if (!beside || hdr.plane != nullptr) strip_xmp_aux(&meta.xmp);
  std::vector<uint8_t> gain_map;
  if (hdr.plane != nullptr && !gain_map_jpeg(job, m, file->ctx.get(), hdr, &gain_map)) return 0;
  // The planes go first: an output that is there has its planes beside it,
  // so a run killed midway and run again, keeping what is there, leaves none
  // out.
  if (beside && !planes.empty() && !write_planes(job, m, file->ctx.get(), image, planes, plane_paths))
    return 0;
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

  // A PQ or HLG picture: an 8-bit output gets an SDR rendering of it, a
  // 16-bit PNG its code values, said by a cICP chunk.
  const HdrTransfer transfer = hdr_transfer_of(chosen);
  bool sixteen = job.sixteen && (job.format == Format::png || job.format == Format::raw) &&
                 heif_image_handle_get_luma_bits_per_pixel(chosen) > 8;
  const bool tone_map = transfer.hdr && !sixteen && job.writers == &kPhotoWriters;
  if (transfer.hdr && sixteen) {
    meta.icc.clear();
    meta.cicp = {static_cast<uint8_t>(transfer.primaries), static_cast<uint8_t>(transfer.transfer), 0, 1};
  }
  if (tone_map) {
    sixteen = true;  // the rendering is made from every bit
    meta.icc.clear();
    if (job.format != Format::bmp && sdr_space_for(transfer.primaries) == SdrSpace::display_p3)
      icc_from_nclx(12, 13, &meta.icc);  // Display P3, sRGB curve
  }
  heif_error err;
  // A grid goes tile by tile into the writers, which then never hold the
  // image whole; a grid that path does not decode as libheif would goes
  // libheif's own way.
  if (job.writers == &kPhotoWriters && !tone_map && job.pick != Pick::thumbnail &&
      (job.format == Format::jpeg || job.format == Format::png) && tile_decoding()) {
    TileStream tiles;
    switch (tiles.start(*file, chosen, chosen_id, sixteen, 0, &err)) {
      case TileStream::Start::failed:
        return word(m, w.decode_failed, job.in.path, job.format, Reason(err).c_str());
      case TileStream::Start::unfit:
        break;
      case TileStream::Start::ok: {
        // The rows come a band at a time, into the file or, beside a gain
        // map, into the primary of an Ultra HDR JPEG.
        const int written =
            !gain_map.empty()
                ? write_ultrahdr(job, m, tiles, tiles.width(), tiles.height(), 3, meta, gain_map)
                : write_output(job, m, [&](Sink &sink, const char **why) {
                    return job.format == Format::jpeg
                               ? write_photo_jpeg_bands(sink, tiles, tiles.width(),
                                                        tiles.height(), 3, job.jpeg_quality,
                                                        meta, why)
                               : write_photo_png_bands(sink, tiles, tiles.width(),
                                                       tiles.height(), 3, tiles.bit_depth(),
                                                       meta, why, tiles.source_bits(),
                                                       job.png_level);
                  });
        if (written) return written;
        // A tile that did not decode is said as a decode, not as a write.
        switch (tiles.failure(&err)) {
          case TileStream::Failure::decode:
            return word(m, w.decode_failed, job.in.path, job.format, Reason(err).c_str());
          case TileStream::Failure::no_plane:
            return word(m, w.no_plane, job.in.path, job.format, nullptr);
          case TileStream::Failure::none:
            break;
        }
        return written;
      }
    }
  }
  Decoded decoded;
  const bool coded = std::binary_search(file->coded_items.begin(), file->coded_items.end(),
                                        chosen_id);
  // A coded picture that is turned or mirrored is decoded as coded and
  // placed here, on every CPU, rather than by libheif's one-thread copy.
  BufferPtr copy;
  Rows rows;
  if (job.writers == &kPhotoWriters && coded && job.pick != Pick::thumbnail &&
      !place_apart(file, chosen, chosen_id, sixteen, &decoded, &copy, &rows, &err))
    return word(m, w.no_memory, job.out.path, job.format, nullptr);
  if (!copy) {
    if (const DecodeStatus s = decode_image(file->ctx.get(), chosen, sixteen, coded, job.padded,
                                            &decoded, &err);
        s != DecodeStatus::ok)
      return word(m, s == DecodeStatus::decode_failed ? w.decode_failed : w.no_plane, job.in.path,
                  job.format, Reason(err).c_str());
    rows = decoded.rows;
  }
  if (tone_map) {
    copy = tone_map_to_sdr(rows, transfer.transfer, transfer.primaries, sdr_space_for(transfer.primaries));
    if (!copy) return word(m, w.no_memory, job.out.path, job.format, nullptr);
    rows = packed_view(rows, copy, rows.width, rows.height);
    rows.bit_depth = rows.source_bits = 8;
    rows.stride = rows.row_size();
  }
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
  // The planes are written by now; nothing of libheif's is needed more.
  if (copy) {
    decoded.image.reset();
    thumb.reset();
    picked.reset();
    planes.clear();
    file->primary.reset();
    file->ctx.reset();
  }
  if (!gain_map.empty()) {
    WholeRows whole(rows);
    if (!write_ultrahdr(job, m, whole, rows.width, rows.height, rows.channels, std::move(meta),
                        gain_map))
      return 0;
  } else if (!write_rows(job, m, rows, meta)) {
    return 0;
  }
  return 1;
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

int run_metadata(const ConvertJob &job, const Messages &m, Metadata *meta) {
  HeifFile file;
  heif_error err;
  const ReadStatus status = open_heic_memory(job.in.data, job.in.size, &file, &err);
  if (status != ReadStatus::ok) return word_read_failure(m, *job.wording, status, nullptr, err);
  HandlePtr picked;
  heif_item_id id = 0;
  if (job.index > 0 && !pick_image(m, job, &file, &picked, &id)) return 0;
  *meta = output_metadata(job, m, picked ? picked.get() : file.primary.get());
  // As a PNG of the image alone carries them.
  strip_xmp_aux(&meta->xmp);
  return 1;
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
