// SPDX-License-Identifier: MIT
// metadata.cpp: a handle's EXIF, XMP and colour profile taken out for a
// writer, and EXIF attached to a handle being encoded.
#include "heif/metadata.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/memory.h"
#include "meta/icc_make.h"
#include "meta/orientation.h"

namespace {

struct NclxFree {
  void operator()(heif_color_profile_nclx *p) const { heif_nclx_color_profile_free(p); }
};
using NclxPtr = std::unique_ptr<heif_color_profile_nclx, NclxFree>;

// The bytes of one metadata block, or empty when libheif will not give them.
std::vector<uint8_t> block_bytes(heif_image_handle *handle, heif_item_id id) {
  const size_t n = heif_image_handle_get_metadata_size(handle, id);
  std::vector<uint8_t> bytes(n);
  if (n == 0 || heif_image_handle_get_metadata(handle, id, bytes.data()).code != heif_error_Ok)
    bytes.clear();
  return bytes;
}

// libheif has turned the pixels by the file's rotation and mirror already,
// so the EXIF carried along says 1; one without an Orientation stays as it is.
void take_exif(heif_image_handle *handle, Metadata *meta) {
  std::vector<uint8_t> tiff = exif_tiff_of(handle);
  if (tiff.empty()) return;
  set_exif_orientation(tiff, 1);
  meta->exif = std::move(tiff);
}

}  // namespace

std::vector<uint8_t> exif_tiff_of(heif_image_handle *handle) {
  std::vector<uint8_t> tiff;
  heif_item_id id = 0;
  if (heif_image_handle_get_list_of_metadata_block_IDs(handle, "Exif", &id, 1) < 1) return tiff;
  const std::vector<uint8_t> block = block_bytes(handle, id);
  if (block.empty() || !exif_block_to_tiff(block.data(), block.size(), &tiff)) tiff.clear();
  return tiff;
}

namespace {

// The first "mime" block that holds XMP.
void take_xmp(heif_image_handle *handle, Metadata *meta) {
  const int count = heif_image_handle_get_number_of_metadata_blocks(handle, "mime");
  if (count <= 0) return;
  std::vector<heif_item_id> ids(static_cast<size_t>(count));
  const int listed =
      heif_image_handle_get_list_of_metadata_block_IDs(handle, "mime", ids.data(), count);
  for (int i = 0; i < listed; ++i) {
    const char *type =
        heif_image_handle_get_metadata_content_type(handle, ids[static_cast<size_t>(i)]);
    if (type == nullptr || strcmp(type, "application/rdf+xml") != 0) continue;
    std::vector<uint8_t> xmp = block_bytes(handle, ids[static_cast<size_t>(i)]);
    // Writers often store the packet with a C string's terminator; it is no
    // part of the packet, and PNG's text chunk cannot hold it.
    while (!xmp.empty() && xmp.back() == 0) xmp.pop_back();
    if (xmp.empty()) return;
    set_xmp_orientation_one(xmp);
    meta->xmp = std::move(xmp);
    return;
  }
}

// An ICC profile is carried as stored; an nclx description becomes the
// profile it stands for, and sRGB-like or unspecified colour none.
void take_icc(heif_image_handle *handle, Metadata *meta) {
  switch (heif_image_handle_get_color_profile_type(handle)) {
    case heif_color_profile_type_prof:
    case heif_color_profile_type_rICC: {
      const size_t n = heif_image_handle_get_raw_color_profile_size(handle);
      std::vector<uint8_t> icc(n);
      if (n > 0 &&
          heif_image_handle_get_raw_color_profile(handle, icc.data()).code == heif_error_Ok)
        meta->icc = std::move(icc);
      return;
    }
    default: {  // nclx, or a description libheif finds in the coded image
      NclxPtr nclx;
      heif_color_profile_nclx *raw = nullptr;
      const heif_error err = heif_image_handle_get_nclx_color_profile(handle, &raw);
      nclx.reset(raw);
      if (err.code == heif_error_Ok && nclx)
        icc_from_nclx(nclx->color_primaries, nclx->transfer_characteristics, &meta->icc);
      return;
    }
  }
}

}  // namespace

Metadata take_metadata(heif_image_handle *handle, unsigned keep) {
  Metadata meta;
  if (keep & kKeepExif) take_exif(handle, &meta);
  if (keep & kKeepXmp) take_xmp(handle, &meta);
  if (keep & kKeepIcc) take_icc(handle, &meta);
  return meta;
}

void attach_exif(heif_context *ctx, heif_image_handle *primary, const std::vector<uint8_t> &tiff) {
  // libheif takes the block as a 4-byte offset to the TIFF header (here 0)
  // followed by the TIFF data.
  const size_t block_size = tiff.size() + 4;
  if (block_size > static_cast<size_t>(INT_MAX)) return;
  const BufferPtr block(static_cast<uint8_t *>(malloc(block_size)));
  if (!block) return;
  memset(block.get(), 0, 4);
  if (!tiff.empty()) memcpy(block.get() + 4, tiff.data(), tiff.size());
  // Best-effort: a refusal leaves the file without EXIF.
  heif_context_add_exif_metadata(ctx, primary, block.get(), static_cast<int>(block_size));
}
