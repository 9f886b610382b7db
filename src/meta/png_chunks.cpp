// SPDX-License-Identifier: MIT
// png_chunks.cpp: EXIF, XMP and ICC among a PNG's chunks, and bounded inflation.
#include "meta/png_chunks.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kExifId[] = "Exif\0";  // with its final NUL: 6 bytes

bool starts_with(const uint8_t *p, size_t n, const char *id, size_t id_size) {
  return n >= id_size && memcmp(p, id, id_size) == 0;
}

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
