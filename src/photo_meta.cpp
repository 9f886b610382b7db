// photo_meta.cpp: the metadata blocks of JPEG and PNG bytes and the
// orientation inside EXIF and XMP; no I/O, no libheif.
#include "photo_meta.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// JPEG.

constexpr uint8_t kSoi = 0xD8;
constexpr uint8_t kEoi = 0xD9;
constexpr uint8_t kSos = 0xDA;
constexpr uint8_t kApp1 = 0xE1;
constexpr uint8_t kApp2 = 0xE2;
constexpr char kExifId[] = "Exif\0";                        // with its final NUL: 6 bytes
constexpr char kXmpId[] = "http://ns.adobe.com/xap/1.0/";   // with its NUL: 29 bytes
constexpr char kIccId[] = "ICC_PROFILE";                    // with its NUL: 12 bytes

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
Bytes join_icc_chunks(std::vector<IccChunk> chunks) {
  if (chunks.empty()) return {};
  const uint8_t count = chunks[0].count;
  if (count == 0 || chunks.size() != count) return {};
  std::sort(chunks.begin(), chunks.end(),
            [](const IccChunk &a, const IccChunk &b) { return a.seq < b.seq; });
  Bytes icc;
  for (size_t i = 0; i < chunks.size(); ++i) {
    // Sorted, n chunks numbered 1..n each once are exactly seq == i + 1.
    if (chunks[i].count != count || chunks[i].seq != i + 1) return {};
    icc.insert(icc.end(), chunks[i].data, chunks[i].data + chunks[i].size);
  }
  return icc;
}

// One header segment's payload (after its 2-byte length).
void take_jpeg_segment(uint8_t marker, const uint8_t *p, size_t len, Metadata *out,
                       bool *have_exif, bool *have_xmp, std::vector<IccChunk> *icc) {
  if (marker == kApp1 && !*have_exif && starts_with(p, len, kExifId, sizeof kExifId)) {
    *have_exif = true;
    out->exif.assign(p + sizeof kExifId, p + len);
  } else if (marker == kApp1 && !*have_xmp && starts_with(p, len, kXmpId, sizeof kXmpId)) {
    *have_xmp = true;
    out->xmp.assign(p + sizeof kXmpId, p + len);
  } else if (marker == kApp2 && starts_with(p, len, kIccId, sizeof kIccId) &&
             len >= sizeof kIccId + 2) {
    const size_t head = sizeof kIccId + 2;  // identifier, sequence number, count
    // No profile has more than 255 chunks; more segments are a broken set,
    // and stopping here keeps the list bounded.
    if (icc->size() <= 255)
      icc->push_back({p[sizeof kIccId], p[sizeof kIccId + 1], p + head, len - head});
  }
}

// ---------------------------------------------------------------------------
// PNG.

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr uint32_t kMaxChunkLength = 0x7FFFFFFF;
constexpr char kXmpKeyword[] = "XML:com.adobe.xmp";

uint32_t be32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The position of the first NUL in p[from, n), or n.
size_t find_nul(const uint8_t *p, size_t from, size_t n) {
  const void *z = from < n ? memchr(p + from, 0, n - from) : nullptr;
  return z ? static_cast<size_t>(static_cast<const uint8_t *>(z) - p) : n;
}

// iCCP: profile name, NUL, compression method (0: zlib), stream.
bool take_iccp(const uint8_t *p, size_t len, Bytes *icc) {
  const size_t nul = find_nul(p, 0, len);
  if (nul == 0 || nul + 2 > len || p[nul + 1] != 0) return false;
  return inflate_bounded(p + nul + 2, len - nul - 2, kMaxInflatedBlock, icc);
}

// iTXt: keyword, NUL, compression flag, compression method, language tag,
// NUL, translated keyword, NUL, text.
bool take_itxt_xmp(const uint8_t *p, size_t len, Bytes *xmp) {
  if (!starts_with(p, len, kXmpKeyword, sizeof kXmpKeyword)) return false;
  size_t at = sizeof kXmpKeyword;
  if (at + 2 > len) return false;
  const uint8_t compressed = p[at];
  const uint8_t method = p[at + 1];
  at = find_nul(p, at + 2, len);  // end of the language tag
  if (at == len) return false;
  at = find_nul(p, at + 1, len);  // end of the translated keyword
  if (at == len) return false;
  ++at;
  if (compressed == 0) {
    xmp->assign(p + at, p + len);
    return true;
  }
  if (compressed != 1 || method != 0) return false;
  return inflate_bounded(p + at, len - at, kMaxInflatedBlock, xmp);
}

// ---------------------------------------------------------------------------
// TIFF.

constexpr uint16_t kTagOrientation = 0x0112;
constexpr uint16_t kTypeShort = 3;
constexpr uint16_t kTypeLong = 4;
constexpr uint64_t kEntrySize = 12;

// The TIFF data of a Metadata block, numbers in its header's byte order.
// All offsets are 64-bit, so no 32-bit offset of the format can wrap a
// bound; every access is checked by its caller against 'len'.
struct Tiff {
  uint8_t *base;
  uint64_t len;
  bool big_endian;

  uint32_t get(uint64_t off, int size) const {
    uint32_t v = 0;
    for (int i = 0; i < size; ++i)
      v |= uint32_t{base[off + i]} << (8 * (big_endian ? size - 1 - i : i));
    return v;
  }
  void put(uint64_t off, int size, uint32_t v) const {
    for (int i = 0; i < size; ++i)
      base[off + i] = static_cast<uint8_t>(v >> (8 * (big_endian ? size - 1 - i : i)));
  }
};

bool open_tiff(uint8_t *data, size_t n, Tiff *t) {
  if (n < 8) return false;
  if (memcmp(data, "II*\0", 4) == 0) {
    *t = {data, n, false};
  } else if (memcmp(data, "MM\0*", 4) == 0) {
    *t = {data, n, true};
  } else {
    return false;
  }
  return true;
}

// Calls visit(offset, size) with the location of the first value of every
// readable SHORT or LONG Orientation entry of IFD0.  The walk stops at the
// first entry that crosses the end of the data.  A value stored at an
// offset inside the header or the directory is not taken: rewriting it
// would change the structure that leads to it.
template <typename Visit>
void for_each_orientation(const Tiff &t, Visit visit) {
  const uint64_t ifd0 = t.get(4, 4); /* IFD0 offset */
  if (ifd0 + 2 > t.len) return;
  const uint32_t entries = t.get(ifd0, 2);
  const uint64_t dir_end = std::min<uint64_t>(t.len, ifd0 + 2 + kEntrySize * entries);
  for (uint64_t k = 0; k < entries; ++k) {
    const uint64_t at = ifd0 + 2 + kEntrySize * k;
    if (at + kEntrySize > t.len) return;
    if (t.get(at, 2) != kTagOrientation) continue;
    const uint32_t type = t.get(at + 2, 2);
    const uint64_t count = t.get(at + 4, 4);
    if ((type != kTypeShort && type != kTypeLong) || count == 0) continue;
    const int size = type == kTypeShort ? 2 : 4;
    // A value of more than 4 bytes lives at the offset its field holds.
    const bool inline_value = count * size <= 4;
    const uint64_t value = inline_value ? at + 8 : t.get(at + 8, 4);
    if (value + size > t.len) continue;
    if (!inline_value && (value < 8 || (value + size > ifd0 && value < dir_end))) continue;
    visit(value, size);
  }
}

// ---------------------------------------------------------------------------
// XMP.

constexpr char kXmpOrientation[] = "tiff:Orientation";

bool is_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

size_t skip_space(const Bytes &x, size_t at) {
  while (at < x.size() && is_space(x[at])) ++at;
  return at;
}

// Rewrites the single digit 1..8 at x[at] (space around it allowed) when
// 'close' follows it; 'close' is a quote or the element's end tag.
void rewrite_digit(Bytes &x, size_t at, const char *close, size_t close_size) {
  at = skip_space(x, at);
  if (at >= x.size() || x[at] < '1' || x[at] > '8') return;
  const size_t end = skip_space(x, at + 1);
  if (end + close_size > x.size() || memcmp(&x[end], close, close_size) != 0) return;
  x[at] = '1';
}

}  // namespace

bool inflate_bounded(const uint8_t *data, size_t n, size_t limit, std::vector<uint8_t> *out) {
  out->clear();
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  // Grows in steps, so that a short stream never reserves the whole limit.
  Bytes buf(std::min<size_t>(limit, std::max<size_t>(4096, n * 4)));
  z.next_in = const_cast<uint8_t *>(data);
  size_t in_left = n;
  size_t produced = 0;
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (produced == buf.size()) {
      // One byte past the limit tells a stream of exactly 'limit' bytes
      // from a longer one.
      if (buf.size() > limit) break;
      buf.resize(std::min<size_t>(limit + 1, std::max<size_t>(4096, buf.size() * 2)));
    }
    if (z.avail_in == 0 && in_left > 0) {
      z.avail_in = static_cast<uInt>(std::min<size_t>(in_left, 1u << 30));
      in_left -= z.avail_in;
    }
    const size_t room = std::min<size_t>(buf.size() - produced, 1u << 30);
    z.next_out = buf.data() + produced;
    z.avail_out = static_cast<uInt>(room);
    rc = inflate(&z, Z_NO_FLUSH);
    produced += room - z.avail_out;
    // Z_BUF_ERROR here means no input is left: the stream is cut short.
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END || produced > limit) return false;
  buf.resize(produced);
  *out = std::move(buf);
  return true;
}

bool read_jpeg_metadata(const uint8_t *data, size_t n, Metadata *out) {
  *out = Metadata{};
  if (n < 2 || data[0] != 0xFF || data[1] != kSoi) return false;
  bool have_exif = false, have_xmp = false;
  std::vector<IccChunk> icc;
  // Each pass moves p forward by at least one byte and reads only below n.
  size_t p = 2;
  while (p + 2 <= n) {
    if (data[p] != 0xFF) break;
    const uint8_t marker = data[p + 1];
    if (marker == 0xFF) {  // a fill byte before the marker
      ++p;
      continue;
    }
    if (marker == kEoi || marker == kSos) break;
    // TEM, RST0..7 and a repeated SOI stand alone, without a length.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= kSoi)) {
      p += 2;
      continue;
    }
    if (p + 4 > n) break;
    const size_t len = (size_t{data[p + 2]} << 8) | data[p + 3];
    if (len < 2 || len > n - p - 2) break;
    take_jpeg_segment(marker, data + p + 4, len - 2, out, &have_exif, &have_xmp, &icc);
    p += 2 + len;
  }
  out->icc = join_icc_chunks(std::move(icc));
  return true;
}

bool read_png_metadata(const uint8_t *data, size_t n, Metadata *out) {
  *out = Metadata{};
  if (n < sizeof kPngSignature || memcmp(data, kPngSignature, sizeof kPngSignature) != 0)
    return false;
  bool have_exif = false, have_xmp = false, have_icc = false;
  size_t p = sizeof kPngSignature;
  // A chunk is length (4), type (4), data, CRC (4); p advances by 12 at least.
  while (n - p >= 12) {
    const uint32_t len = be32(data + p);
    if (len > kMaxChunkLength || len > n - p - 12) break;
    const uint8_t *type = data + p + 4;
    const uint8_t *body = data + p + 8;
    if (memcmp(type, "IEND", 4) == 0) break;
    // The CRC, over the type and the data, is checked only for the chunks
    // taken, so the image data is not read; a damaged one gives nothing.
    const auto wanted = [&](bool have, const char *name) {
      return !have && memcmp(type, name, 4) == 0 &&
             crc32(crc32(0, nullptr, 0), type, len + 4) == be32(body + len);
    };
    if (wanted(have_exif, "eXIf")) {
      const size_t skip = starts_with(body, len, kExifId, sizeof kExifId) ? sizeof kExifId : 0;
      out->exif.assign(body + skip, body + len);
      have_exif = true;
    } else if (wanted(have_xmp, "iTXt")) {
      have_xmp = take_itxt_xmp(body, len, &out->xmp);
    } else if (wanted(have_icc, "iCCP")) {
      // Only one iCCP is allowed; a second that is readable is not taken
      // in place of a first that was not.
      have_icc = true;
      take_iccp(body, len, &out->icc);
    }
    p += size_t{12} + len;
  }
  return true;
}

bool exif_block_to_tiff(const uint8_t *heif_exif_block, size_t n, std::vector<uint8_t> *tiff) {
  if (n < 4) return false;
  const uint64_t offset = be32(heif_exif_block);
  uint64_t at = 4 + offset;
  if (at > n) return false;
  if (starts_with(heif_exif_block + at, n - at, kExifId, sizeof kExifId)) at += sizeof kExifId;
  const uint8_t *t = heif_exif_block + at;
  const size_t left = n - at;
  if (left < 8 || (memcmp(t, "II*\0", 4) != 0 && memcmp(t, "MM\0*", 4) != 0)) return false;
  tiff->assign(t, t + left);
  return true;
}

int exif_orientation(const std::vector<uint8_t> &tiff) {
  Tiff t;
  // Read only; the cast lets reading and rewriting share one walk.
  if (!open_tiff(const_cast<uint8_t *>(tiff.data()), tiff.size(), &t)) return 0;
  int found = 0;
  bool first = true;
  for_each_orientation(t, [&](uint64_t value, int size) {
    if (!first) return;
    first = false;
    // A LONG is read whole and cut to its low half, as the EXIF report does.
    const uint32_t v = t.get(value, size) & 0xFFFF;
    found = v >= 1 && v <= 8 ? static_cast<int>(v) : 0;
  });
  return found;
}

bool set_exif_orientation(std::vector<uint8_t> &tiff, int value) {
  Tiff t;
  if (value < 1 || value > 8 || !open_tiff(tiff.data(), tiff.size(), &t)) return false;
  struct Written {
    uint64_t at;
    int size;
    uint32_t old;
  };
  std::vector<Written> written;
  for_each_orientation(t, [&](uint64_t at, int size) {
    written.push_back({at, size, t.get(at, size)});
    t.put(at, size, static_cast<uint32_t>(value));
  });
  // Values stored at overlapping offsets can undo one another; such data
  // is put back as it was.
  if (!written.empty() && exif_orientation(tiff) == value) return true;
  for (auto w = written.rbegin(); w != written.rend(); ++w) t.put(w->at, w->size, w->old);
  return false;
}

void set_xmp_orientation_one(std::vector<uint8_t> &xmp) {
  const size_t name = sizeof kXmpOrientation - 1;
  for (auto it = xmp.begin();;) {
    it = std::search(it, xmp.end(), kXmpOrientation, kXmpOrientation + name);
    if (it == xmp.end()) return;
    const size_t start = static_cast<size_t>(it - xmp.begin());
    const size_t after = start + name;
    it += static_cast<std::ptrdiff_t>(name);
    if (start > 0 && xmp[start - 1] == '<') {
      // <tiff:Orientation>6</tiff:Orientation>
      if (after < xmp.size() && xmp[after] == '>')
        rewrite_digit(xmp, after + 1, "</tiff:Orientation>", 19);
    } else if (start > 0 && is_space(xmp[start - 1])) {
      // tiff:Orientation="6", either quote, space around '='
      size_t at = skip_space(xmp, after);
      if (at >= xmp.size() || xmp[at] != '=') continue;
      at = skip_space(xmp, at + 1);
      if (at >= xmp.size() || (xmp[at] != '"' && xmp[at] != '\'')) continue;
      const char quote[1] = {static_cast<char>(xmp[at])};
      rewrite_digit(xmp, at + 1, quote, 1);
    }
  }
}
