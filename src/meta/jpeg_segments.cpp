// SPDX-License-Identifier: MIT
// jpeg_segments.cpp: EXIF, XMP and ICC among a JPEG's header segments.
#include "meta/jpeg_segments.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr uint8_t kApp1 = 0xE1;
constexpr uint8_t kApp2 = 0xE2;
constexpr char kExifId[] = "Exif\0";                       // with its final NUL: 6 bytes
constexpr char kXmpId[] = "http://ns.adobe.com/xap/1.0/";  // with its NUL: 29 bytes
constexpr char kIccId[] = "ICC_PROFILE";                   // with its NUL: 12 bytes

bool starts_with(const uint8_t *p, size_t n, const char *id, size_t id_size) {
  return n >= id_size && memcmp(p, id, id_size) == 0;
}

// An APP2 ICC chunk: its payload after the 14-byte header, as a sub-range.
struct IccChunk {
  uint8_t seq;
  uint8_t count;
  const uint8_t *data;
  size_t size;
};

// The chunks joined by sequence number, or nothing when they do not form
// exactly one complete set.
std::vector<uint8_t> join_icc_chunks(std::vector<IccChunk> chunks) {
  if (chunks.empty()) return {};
  const uint8_t count = chunks[0].count;
  if (count == 0 || chunks.size() != count) return {};
  std::sort(chunks.begin(), chunks.end(),
            [](const IccChunk &a, const IccChunk &b) { return a.seq < b.seq; });
  std::vector<uint8_t> icc;
  for (size_t i = 0; i < chunks.size(); ++i) {
    // Sorted, n chunks numbered 1..n each once are exactly seq == i + 1.
    if (chunks[i].count != count || chunks[i].seq != i + 1) return {};
    icc.insert(icc.end(), chunks[i].data, chunks[i].data + chunks[i].size);
  }
  return icc;
}

}  // namespace

bool find_jpeg_exif(const uint8_t *data, size_t n, size_t *tiff_offset, size_t *tiff_length) {
  bool found = false;
  walk_jpeg_header(data, n, SegmentRules::carrier,
                   [&](uint8_t marker, const uint8_t *p, size_t len) {
                     if (marker != kApp1 || !starts_with(p, len, kExifId, sizeof kExifId))
                       return true;
                     *tiff_offset = static_cast<size_t>(p - data) + sizeof kExifId;
                     *tiff_length = len - sizeof kExifId;
                     found = true;
                     return false;
                   });
  return found;
}

bool read_jpeg_metadata(const uint8_t *data, size_t n, Metadata *out) {
  *out = Metadata{};
  bool have_exif = false, have_xmp = false;
  std::vector<IccChunk> icc;
  const bool jpeg = walk_jpeg_header(
      data, n, SegmentRules::photo, [&](uint8_t marker, const uint8_t *p, size_t len) {
        if (marker == kApp1 && !have_exif && starts_with(p, len, kExifId, sizeof kExifId)) {
          have_exif = true;
          out->exif.assign(p + sizeof kExifId, p + len);
        } else if (marker == kApp1 && !have_xmp && starts_with(p, len, kXmpId, sizeof kXmpId)) {
          have_xmp = true;
          out->xmp.assign(p + sizeof kXmpId, p + len);
        } else if (marker == kApp2 && starts_with(p, len, kIccId, sizeof kIccId) &&
                   len >= sizeof kIccId + 2) {
          const size_t head = sizeof kIccId + 2;  // identifier, sequence number, count
          // No profile has more than 255 chunks; more segments are a broken set,
          // and stopping here keeps the list bounded.
          if (icc.size() <= 255)
            icc.push_back({p[sizeof kIccId], p[sizeof kIccId + 1], p + head, len - head});
        }
        return true;
      });
  if (!jpeg) return false;
  out->icc = join_icc_chunks(std::move(icc));
  return true;
}
