// jpeg_exif.cpp: the EXIF block of a JPEG source, carried over into HEIF;
// the source read for its metadata.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace {

// Sources outside this range are not read: smaller ones cannot hold an EXIF
// segment worth carrying, larger ones would cost too much memory for a
// best-effort step.
constexpr long kMinSourceSize = 32;
constexpr long kMaxSourceSize = 20971520;  // 20 MiB

constexpr uint8_t kMarkerPrefix = 0xFF;
constexpr uint8_t kSoi = 0xD8;
constexpr uint8_t kEoi = 0xD9;
constexpr uint8_t kSos = 0xDA;
constexpr uint8_t kApp1 = 0xE1;
constexpr uint8_t kExifId[6] = {'E', 'x', 'i', 'f', 0, 0};

}  // namespace

bool find_jpeg_exif(const uint8_t *data, size_t n, size_t *tiff_offset, size_t *tiff_length) {
  if (n < static_cast<size_t>(kMinSourceSize) || data[0] != kMarkerPrefix || data[1] != kSoi)
    return false;
  // Every pass reads bytes p..p+3 only when p + 4 < n (n >= 32 covers the
  // first), and advances by L + 2 >= 2, so the walk stays below n and ends.
  // Fill bytes and length-less markers are taken as segments like any other.
  size_t p = 2;
  for (;;) {
    if (data[p] != kMarkerPrefix) return false;
    const uint8_t marker = data[p + 1];
    if (marker == kEoi || marker == kSos) return false;  // EXIF lives in the header only
    const size_t length = (static_cast<size_t>(data[p + 2]) << 8) | data[p + 3];
    const size_t next = p + 2 + length;
    if (next > n) return false;
    // length >= 8 puts bytes p+4..p+9 below next <= n.
    if (marker == kApp1 && length >= 8 && memcmp(data + p + 4, kExifId, sizeof kExifId) == 0) {
      *tiff_offset = p + 10;
      *tiff_length = length - 8;
      return true;
    }
    if (next + 4 >= n) return false;
    p = next;
  }
}

BufferPtr read_source(const char *path, size_t max_size, size_t *n) {
  // A pipe or a directory would block or mislead the size probe below.
  if (is_existing_non_regular(path)) return nullptr;
  const FilePtr file(fopen(path, "rb"));
  if (!file) return nullptr;
  long size = -1;  // an error position counts as too large
  if (fseek(file.get(), 0, SEEK_END) == 0) size = ftell(file.get());
  if (size < kMinSourceSize || static_cast<unsigned long>(size) > max_size ||
      fseek(file.get(), 0, SEEK_SET) != 0)
    return nullptr;
  BufferPtr data(static_cast<uint8_t *>(malloc(static_cast<size_t>(size))));
  if (!data) return nullptr;
  *n = fread(data.get(), 1, static_cast<size_t>(size), file.get());
  return data;
}

bool read_jpeg_exif_tiff(const char *in_path, std::vector<uint8_t> *tiff) {
  size_t n = 0;
  const BufferPtr data = read_source(in_path, static_cast<size_t>(kMaxSourceSize), &n);
  if (!data) return false;
  size_t offset = 0, length = 0;
  if (!find_jpeg_exif(data.get(), n, &offset, &length)) return false;
  tiff->assign(data.get() + offset, data.get() + offset + length);
  return true;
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
