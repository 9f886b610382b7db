// SPDX-License-Identifier: MIT
// exif_parse.cpp: EXIF bytes to the EXIF JSON report; no I/O, no libheif.
#include "meta/exif_parse.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "meta/tiff.h"

namespace {

constexpr char kNoExifReport[] = "{\"ExifPresent\":false}";

// IFD0 tags.
constexpr uint16_t kTagMake = 271;
constexpr uint16_t kTagModel = 272;
constexpr uint16_t kTagSoftware = 305;
constexpr uint16_t kTagDateTime = 306;
// Exif sub-IFD tags.
constexpr uint16_t kTagExposureTime = 33434;
constexpr uint16_t kTagFNumber = 33437;
constexpr uint16_t kTagIsoSpeed = 34855;
constexpr uint16_t kTagFocalLength = 37386;

struct Fields {
  char make[128] = "";
  char model[128] = "";
  char software[128] = "";
  char date_time[64] = "";
  uint16_t orientation = 0;
  uint32_t exif_ifd = 0;  // 0: none
  char exposure_time[32] = "";
  double f_number = 0.0;
  uint16_t iso_speed = 0;
  double focal_length = 0.0;
};

// True when 'n' bytes of the value may be read: an inline value has its
// 4-byte field inside the entry, a value at an offset must end within L.
bool readable(const Tiff &t, const TiffEntry &e, uint64_t n) {
  return e.inline_value ? n <= 4 : e.value + n <= t.len;
}

// The 16-bit number of Orientation and ISOSpeedRatings.  A LONG is read
// whole and cut to its low half, so that a big-endian block does not yield
// the high half; every other type gives its value's first two bytes.
bool read_short_value(const Tiff &t, const TiffEntry &e, uint16_t *out) {
  if (e.type == kTiffLong) {
    if (!readable(t, e, 4)) return false;
    *out = static_cast<uint16_t>(t.u32(e.value) & 0xFFFF);
    return true;
  }
  if (!readable(t, e, 2)) return false;
  *out = t.u16(e.value);
  return true;
}

// Copies exactly 'count' bytes and a NUL when count fits 'limit'; a longer
// text is ignored whole, never cut.
void read_text(const Tiff &t, const TiffEntry &e, char *dst, uint32_t limit) {
  if (e.count > limit || !readable(t, e, e.count)) return;
  memcpy(dst, t.base + e.value, e.count);
  dst[e.count] = '\0';
}

// The first rational of a RATIONAL value with a non-zero denominator.
bool read_rational(const Tiff &t, const TiffEntry &e, uint32_t *num, uint32_t *den) {
  if (e.type != kTiffRational || e.count < 1 || !readable(t, e, 8)) return false;
  *num = t.u32(e.value);
  *den = t.u32(e.value + 4);
  return *den != 0;
}

void apply_ifd0_rule(const Tiff &t, const TiffEntry &e, Fields *f) {
  switch (e.tag) {
    case kTagMake:
      read_text(t, e, f->make, 127);
      break;
    case kTagModel:
      read_text(t, e, f->model, 127);
      break;
    case kTagSoftware:
      read_text(t, e, f->software, 127);
      break;
    case kTagDateTime:
      read_text(t, e, f->date_time, 63);
      break;
    case kTagOrientation:
      read_short_value(t, e, &f->orientation);
      break;
    case kTagExifIfd:
      f->exif_ifd = t.u32(e.field);
      break;
    default:
      break;
  }
}

void apply_exif_rule(const Tiff &t, const TiffEntry &e, Fields *f) {
  uint32_t num = 0;
  uint32_t den = 0;
  switch (e.tag) {
    case kTagExposureTime:
      if (read_rational(t, e, &num, &den))
        snprintf(f->exposure_time, sizeof f->exposure_time, "%u/%u", num, den);
      break;
    case kTagFNumber:
      if (read_rational(t, e, &num, &den)) f->f_number = double(num) / double(den);
      break;
    case kTagFocalLength:
      if (read_rational(t, e, &num, &den)) f->focal_length = double(num) / double(den);
      break;
    case kTagIsoSpeed:
      read_short_value(t, e, &f->iso_speed);
      break;
    default:
      break;
  }
}

// The position of the first TIFF header, or 'size' when there is none.
// Only called with size >= 8, so the header's 8 bytes lie in the block.
uint64_t find_header(const uint8_t *block, uint64_t size, bool *big_endian) {
  for (uint64_t p = 0; p + 8 <= size; ++p) {
    if (const int order = tiff_byte_order(block + p)) {
      *big_endian = order == 2;
      return p;
    }
  }
  return size;
}

// Quotation marks and backslashes get a backslash; printable ASCII stays;
// control bytes, DEL and every byte from 0x80 up are dropped.  A byte is
// taken only while three bytes of 'dst' are free.
void escape_json_str(const char *text, char *dst, size_t dst_size) {
  size_t w = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; ++p) {
    if (w + 2 >= dst_size) break;
    const unsigned char c = *p;
    if (c == '"' || c == '\\') {
      dst[w++] = '\\';
      dst[w++] = static_cast<char>(c);
    } else if (c >= 0x20 && c <= 0x7E) {
      dst[w++] = static_cast<char>(c);
    }
  }
  dst[w] = '\0';
}

// "%.*f" in the C locale whatever locale the host set: the C++ standard
// defines to_chars with a precision as printf's conversion in the "C"
// locale (same digits, same rounding), and it reads no locale at all, so a
// host thread with another locale cannot disturb it.
void format_fixed(double value, int decimals, char (&dst)[32]) {
  const auto r =
      std::to_chars(dst, dst + sizeof dst - 1, value, std::chars_format::fixed, decimals);
  *(r.ec == std::errc() ? r.ptr : dst) = '\0';
}

void write_report(const Fields &f, char *out, uint64_t out_size) {
  char make[128], model[128], software[128], date_time[64];
  escape_json_str(f.make, make, sizeof make);
  escape_json_str(f.model, model, sizeof model);
  escape_json_str(f.software, software, sizeof software);
  escape_json_str(f.date_time, date_time, sizeof date_time);
  char f_number[32], focal_length[32];
  format_fixed(f.f_number, 2, f_number);
  format_fixed(f.focal_length, 1, focal_length);
  snprintf(out, out_size,
           "{\"Make\":\"%s\",\"Model\":\"%s\",\"Orientation\":%d,\"Software\":\"%s\","
           "\"DateTime\":\"%s\",\"ExposureTime\":\"%s\",\"FNumber\":%s,"
           "\"ISOSpeedRatings\":%d,\"FocalLength\":%s,\"ExifPresent\":true}",
           make, model, int{f.orientation}, software, date_time, f.exposure_time, f_number,
           int{f.iso_speed}, focal_length);
}

int no_exif(char *out, uint64_t out_size) {
  if (out != nullptr && out_size >= sizeof kNoExifReport)
    memcpy(out, kNoExifReport, sizeof kNoExifReport);
  return 0;
}

}  // namespace

int parse_exif_to_json(const uint8_t *exif_block, uint64_t exif_size, char *out,
                       uint64_t out_size) {
  if (exif_block == nullptr || exif_size < 8 || out == nullptr || out_size < 32)
    return no_exif(out, out_size);

  bool big_endian = false;
  const uint64_t header = find_header(exif_block, exif_size, &big_endian);
  if (header == exif_size) return no_exif(out, out_size);
  const Tiff t{const_cast<uint8_t *>(exif_block) + header, exif_size - header, big_endian};

  const uint64_t ifd0 = t.u32(4); /* IFD0 offset */
  if (ifd0 + 2 > t.len) return no_exif(out, out_size);

  Fields f;
  for_each_tiff_entry(t, ifd0, [&](const TiffEntry &e) { apply_ifd0_rule(t, e, &f); });
  const uint64_t exif_ifd = f.exif_ifd;
  if (exif_ifd != 0 && exif_ifd + 2 <= t.len)
    for_each_tiff_entry(t, exif_ifd, [&](const TiffEntry &e) { apply_exif_rule(t, e, &f); });

  write_report(f, out, out_size);
  return 1;
}
