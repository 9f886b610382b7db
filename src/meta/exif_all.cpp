// SPDX-License-Identifier: MIT
// exif_all.cpp: TIFF data to the full EXIF report; no I/O, no libheif.
#include "meta/exif_all.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

#include "meta/exif_names.h"
#include "meta/tiff.h"

namespace {

enum : uint16_t {
  kByte = 1,
  kAscii = 2,
  kSByte = 6,
  kUndefined = 7,
  kSShort = 8,
  kSLong = 9,
  kSRational = 10,
  kFloat = 11,
  kDouble = 12,
};

// GPS tags whose values others need.
constexpr uint16_t kGpsLatitudeRef = 0x01;
constexpr uint16_t kGpsLatitude = 0x02;
constexpr uint16_t kGpsLongitudeRef = 0x03;
constexpr uint16_t kGpsLongitude = 0x04;
constexpr uint16_t kGpsAltitudeRef = 0x05;
constexpr uint16_t kGpsAltitude = 0x06;
constexpr uint16_t kGpsTimeStamp = 0x07;
constexpr uint16_t kGpsDestLatitudeRef = 0x13;
constexpr uint16_t kGpsDestLatitude = 0x14;
constexpr uint16_t kGpsDestLongitudeRef = 0x15;
constexpr uint16_t kGpsDateStamp = 0x1D;

const ExifName *find_name(const ExifName *table, size_t count, uint16_t tag) {
  const ExifName *end = table + count;
  const ExifName *it =
      std::lower_bound(table, end, tag, [](const ExifName &e, uint16_t t) { return e.tag < t; });
  return it != end && it->tag == tag ? it : nullptr;
}

// C's "%.*g" in the C locale, whatever locale the host set.
std::string number(double v, int digits) {
  char buf[48];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, digits);
  return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string("0");
}

// 'v' as "%.10g" would print it, read back: the value as the report shows
// it, so that what is computed from it agrees with what is shown.
double shown(double v) {
  const std::string text = number(v, 10);
  double back = v;
  std::from_chars(text.data(), text.data() + text.size(), back);
  return back;
}

// Appends the code point 'cp' as UTF-8.
void put_utf8(std::string *out, uint32_t cp) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | cp >> 6);
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | cp >> 12);
    *out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | cp >> 18);
    *out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    *out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The code point of the well-formed UTF-8 sequence at 's' (at most 'n'
// bytes), and its length; 0 when there is none.
size_t utf8_at(const uint8_t *s, size_t n, uint32_t *cp) {
  const unsigned c = s[0];
  size_t len = 0;
  uint32_t min = 0;
  if (c >= 0xC2 && c <= 0xDF) len = 2, min = 0x80, *cp = c & 0x1F;
  else if (c >= 0xE0 && c <= 0xEF) len = 3, min = 0x800, *cp = c & 0x0F;
  else if (c >= 0xF0 && c <= 0xF4) len = 4, min = 0x10000, *cp = c & 0x07;
  else return 0;
  if (len > n) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    *cp = *cp << 6 | (s[i] & 0x3F);
  }
  // Overlong forms, UTF-16 surrogates and code points past U+10FFFF are not UTF-8.
  if (*cp < min || (*cp >= 0xD800 && *cp <= 0xDFFF) || *cp > 0x10FFFF) return 0;
  return len;
}

// Text as a JSON string: UTF-8 stays, control characters are escaped, and
// a byte that starts no UTF-8 sequence becomes U+FFFD.
void put_string(std::string *out, std::string_view text) {
  const auto *s = reinterpret_cast<const uint8_t *>(text.data());
  const size_t n = text.size();
  *out += '"';
  for (size_t i = 0; i < n;) {
    const uint8_t c = s[i];
    uint32_t cp = 0;
    if (c == '"' || c == '\\') {
      *out += '\\';
      *out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      static const char kHex[] = "0123456789abcdef";
      *out += "\\u00";
      *out += kHex[c >> 4];
      *out += kHex[c & 15];
      ++i;
    } else if (c < 0x80) {
      *out += static_cast<char>(c);
      ++i;
    } else if (const size_t len = utf8_at(s + i, n - i, &cp)) {
      out->append(text.data() + i, len);
      i += len;
    } else {
      put_utf8(out, 0xFFFD);
      ++i;
    }
  }
  *out += '"';
}

// UTF-16 text in the given byte order, up to its first 0, as UTF-8; a lone
// surrogate becomes U+FFFD.
std::string utf16_text(const uint8_t *p, size_t n, bool big_endian) {
  std::string out;
  for (size_t i = 0; i + 1 < n; i += 2) {
    const uint32_t u = big_endian ? (p[i] << 8 | p[i + 1]) : (p[i + 1] << 8 | p[i]);
    if (u == 0) break;
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < n) {
      const uint32_t lo = big_endian ? (p[i + 2] << 8 | p[i + 3]) : (p[i + 3] << 8 | p[i + 2]);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        put_utf8(&out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    put_utf8(&out, u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
  }
  return out;
}

// One entry's value, its bytes known to lie inside the data.
class Value {
 public:
  Value(const Tiff &t, const TiffEntry &e) : t_(t), e_(e) {}

  uint16_t type() const { return e_.type; }
  uint32_t count() const { return e_.count; }
  const uint8_t *bytes() const { return t_.base + e_.value; }
  bool is_number() const {
    return e_.type != kAscii && e_.type != kUndefined && e_.type <= kTiffIfd;
  }
  bool is_rational() const { return e_.type == kTiffRational || e_.type == kSRational; }

  // Item 'i' as a number; false for a rational with a zero denominator.
  bool item(uint32_t i, double *v) const {
    const uint64_t at = e_.value + i * tiff_item_size(e_.type);
    switch (e_.type) {
      case kByte:
      case kUndefined:
        *v = t_.base[at];
        return true;
      case kSByte:
        *v = static_cast<int8_t>(t_.base[at]);
        return true;
      case kTiffShort:
        *v = t_.u16(at);
        return true;
      case kSShort:
        *v = static_cast<int16_t>(t_.u16(at));
        return true;
      case kTiffLong:
      case kTiffIfd:
        *v = t_.u32(at);
        return true;
      case kSLong:
        *v = static_cast<int32_t>(t_.u32(at));
        return true;
      case kTiffRational:
      case kSRational: {
        const bool sign = e_.type == kSRational;
        const double num = sign ? double(static_cast<int32_t>(t_.u32(at))) : double(t_.u32(at));
        const double den =
            sign ? double(static_cast<int32_t>(t_.u32(at + 4))) : double(t_.u32(at + 4));
        if (den == 0) return false;
        *v = shown(num / den);
        return true;
      }
      case kFloat: {
        const uint32_t bits = t_.u32(at);
        float f;
        memcpy(&f, &bits, sizeof f);
        *v = f;
        return std::isfinite(*v);
      }
      case kDouble: {
        const uint64_t hi = t_.u32(at + (t_.big_endian ? 0 : 4));
        const uint64_t lo = t_.u32(at + (t_.big_endian ? 4 : 0));
        const uint64_t bits = hi << 32 | lo;
        memcpy(v, &bits, sizeof *v);
        return std::isfinite(*v);
      }
      default:
        return false;
    }
  }

  // Item 'i' as the report writes it.
  std::string item_text(uint32_t i) const {
    double v = 0;
    if (item(i, &v))
      return number(v, e_.type == kFloat ? 7 : e_.type == kDouble ? 15 : is_rational() ? 10 : 17);
    if (!is_rational()) return "undef";
    // n/0: exiftool's words for what no number stands for.
    const uint64_t at = e_.value + i * uint64_t{8};
    const bool sign = e_.type == kSRational;
    const int64_t num = sign ? int64_t{static_cast<int32_t>(t_.u32(at))} : int64_t{t_.u32(at)};
    return num == 0 ? "undef" : num < 0 ? "-inf" : "inf";
  }

  // The bytes up to the first NUL.
  std::string_view text() const {
    const auto *p = reinterpret_cast<const char *>(bytes());
    return std::string_view(p, strnlen(p, e_.count));
  }

 private:
  const Tiff &t_;
  const TiffEntry &e_;
};

// Text without its trailing white space, which cameras pad fields with.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && strchr(" \t\n\r\f\v", text.back()) != nullptr) text.remove_suffix(1);
  return text;
}

// The copyright field holds the photographer's notice, a NUL and the
// editor's: shown as two lines, each without trailing blanks, the second
// left out when empty.
std::string copyright(std::string_view raw) {
  const auto blank_trimmed = [](std::string_view t) {
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    return t;
  };
  const size_t nul = raw.find('\0');
  if (nul == std::string_view::npos) return std::string(raw);
  std::string out(blank_trimmed(raw.substr(0, nul)));
  out += '\n';
  const std::string_view rest = raw.substr(nul + 1);
  out += blank_trimmed(rest.substr(0, rest.find('\0')));
  if (out.back() == '\n') out.pop_back();
  return out;
}

// A list of numbers as one string parted by spaces, a single one as a number.
void put_numbers(std::string *out, const Value &v) {
  if (v.count() == 1) {
    const std::string one = v.item_text(0);
    if (one.find_first_of("fu") == std::string::npos) {  // not "inf" or "undef"
      *out += one;
      return;
    }
    put_string(out, one);
    return;
  }
  std::string list;
  for (uint32_t i = 0; i < v.count(); ++i) {
    if (i > 0) list += ' ';
    list += v.item_text(i);
  }
  put_string(out, list);
}

// Degrees, minutes and seconds as decimal degrees; false when an item is no
// number.
bool degrees(const Value &v, double *deg) {
  double part[3] = {0, 0, 0};
  for (uint32_t i = 0; i < std::min<uint32_t>(v.count(), 3); ++i)
    if (!v.item(i, &part[i])) return false;
  *deg = part[0] + (part[1] + part[2] / 60) / 60;
  return true;
}

// Hours, minutes and seconds as "hh:mm:ss" with the seconds' fraction to
// nanoseconds, trailing zeros dropped.
bool time_stamp(const Value &v, std::string *out) {
  double part[3] = {0, 0, 0};
  for (uint32_t i = 0; i < std::min<uint32_t>(v.count(), 3); ++i)
    if (!v.item(i, &part[i])) return false;
  double f = (part[0] * 60 + part[1]) * 60 + part[2];
  if (!(f >= 0 && f < 1e9)) return false;
  int h = static_cast<int>(f / 3600);
  f -= h * 3600.0;
  int m = static_cast<int>(f / 60);
  f -= m * 60.0;
  char ss[32];
  snprintf(ss, sizeof ss, "%012.9f", f);
  if (f >= 60 || strcmp(ss, "60.000000000") >= 0) {
    strcpy(ss, "00");
    if (++m >= 60) m -= 60, ++h;
  } else {
    // C's %f takes its decimal point from the locale: the report's is '.'.
    for (char *c = ss; *c != '\0'; ++c)
      if (*c == ',') *c = '.';
    size_t len = strlen(ss);
    while (len > 0 && ss[len - 1] == '0') --len;
    if (len > 0 && ss[len - 1] == '.') --len;
    ss[len] = '\0';
  }
  char text[64];
  snprintf(text, sizeof text, "%.2d:%.2d:%s", h, m, ss);
  *out = text;
  return true;
}

// Text of an EXIF text field: 8 bytes name its character code ("ASCII",
// "UNICODE", "JIS" or none), the text follows.
std::string exif_text(const Value &v, bool big_endian) {
  const uint8_t *p = v.bytes();
  const size_t n = v.count();
  std::string text;
  if (n < 8) {
    text.assign(reinterpret_cast<const char *>(p), n);
  } else {
    const std::string_view id(reinterpret_cast<const char *>(p), 8);
    const bool blank_rest =
        id.find_first_not_of(std::string_view("\0 ", 2), id.rfind("ASCII", 0) == 0 ? 5 : 0) ==
        std::string_view::npos;
    const size_t after = id.rfind("ASCII", 0) == 0 ? 5 : 0;
    if (id[after] == '\0' || blank_rest) {
      const auto *s = reinterpret_cast<const char *>(p + 8);
      text.assign(s, strnlen(s, n - 8));
    } else if (id.rfind("UNICODE", 0) == 0 && (id[7] == '\0' || id[7] == ' ')) {
      text = utf16_text(p + 8, n - 8, big_endian);
    } else {
      text.assign(reinterpret_cast<const char *>(p), strnlen(reinterpret_cast<const char *>(p), n));
    }
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// What one report gathers from the GPS IFD for the fields made from several.
struct Gps {
  char lat_ref = 0, lon_ref = 0, dest_lat_ref = 0, dest_lon_ref = 0;
  int altitude_ref = -1;
  bool have_lat = false, have_lon = false;
  double lat = 0, lon = 0;
  std::string date, time;
};

class Report {
 public:
  explicit Report(const Tiff &t) : t_(t) {}

  // Writes the fields of the IFD at 'dir' (0: none).
  void ifd(uint64_t dir, bool gps) {
    if (dir == 0) return;
    ++ifd_number_;
    if (gps) for_each_tiff_entry(t_, dir, [&](const TiffEntry &e) { note_gps_ref(e); });
    for_each_tiff_entry(t_, dir, [&](const TiffEntry &e) { field(e, gps); });
  }

  void gps_composites() {
    ++ifd_number_;
    std::string value;
    if (gps_.have_lat && gps_.have_lon) {
      put_string(&value, number(gps_.lat, 15) + " " + number(gps_.lon, 15));
      put("GPSPosition", std::move(value));
    }
    if (!gps_.date.empty() && !gps_.time.empty()) {
      value.clear();
      put_string(&value, gps_.date + " " + gps_.time + "Z");
      put("GPSDateTime", std::move(value));
    }
  }

  std::string finish() const {
    std::string out;
    for (const Field &f : fields_) {
      out += out.empty() ? "{" : ",";
      put_string(&out, f.name);
      out += ':';
      out += f.value;
    }
    return out.empty() ? "{}" : out + "}";
  }

 private:
  bool readable(const TiffEntry &e) const { return tiff_value_readable(t_, e); }

  void note_gps_ref(const TiffEntry &e) {
    if (!readable(e) || e.count < 1) return;
    const Value v(t_, e);
    const char first = static_cast<char>(v.bytes()[0]);
    switch (e.tag) {
      case kGpsLatitudeRef:
        if (e.type == kAscii) gps_.lat_ref = first;
        break;
      case kGpsLongitudeRef:
        if (e.type == kAscii) gps_.lon_ref = first;
        break;
      case kGpsDestLatitudeRef:
        if (e.type == kAscii) gps_.dest_lat_ref = first;
        break;
      case kGpsDestLongitudeRef:
        if (e.type == kAscii) gps_.dest_lon_ref = first;
        break;
      case kGpsAltitudeRef: {
        double ref = 0;
        if (v.is_number() && v.item(0, &ref)) gps_.altitude_ref = ref != 0 ? 1 : 0;
        break;
      }
      default:
        break;
    }
  }

  // A name met again in the same IFD takes the later value, as a later
  // entry overrides an earlier one; one met in an earlier IFD keeps it.
  void put(const char *name, std::string value) {
    const auto [it, added] = index_.try_emplace(name, fields_.size());
    if (added) {
      fields_.push_back({name, std::move(value), ifd_number_});
    } else if (fields_[it->second].ifd == ifd_number_) {
      fields_[it->second].value = std::move(value);
    }
  }

  // The sign a GPS coordinate takes from its reference.
  static bool negative(char ref, bool latitude) {
    return latitude ? (ref == 'S' || ref == 's') : (ref == 'W' || ref == 'w');
  }

  void field(const TiffEntry &e, bool gps) {
    const ExifName *name = gps ? find_name(kGpsTags, kGpsTagsCount, e.tag)
                               : find_name(kMainTags, kMainTagsCount, e.tag);
    if (name == nullptr || name->conv == ExifConv::kSkip || e.count == 0 || !readable(e)) return;
    std::string value;
    if (render(e, *name, gps, &value)) put(name->name, std::move(value));
  }

  // The value as JSON; false when it is not shown.
  bool render(const TiffEntry &e, const ExifName &name, bool gps, std::string *out) {
    const Value v(t_, e);
    switch (name.conv) {
      case ExifConv::kByType:
        if (e.type == kAscii) {
          put_string(out, v.text());
        } else if (v.is_number() && e.type != kUndefined) {
          if (gps && e.tag == kGpsAltitude && gps_.altitude_ref == 1 && e.count == 1) {
            double alt = 0;
            if (!v.item(0, &alt)) return false;
            *out = number(-std::fabs(alt), 15);
          } else {
            put_numbers(out, v);
          }
        } else {
          return false;
        }
        if (gps && e.tag == kGpsDateStamp && e.type == kAscii) gps_.date = std::string(v.text());
        return true;
      case ExifConv::kTrimmedText:
        if (e.type != kAscii) return false;
        put_string(out, trimmed(v.text()));
        return true;
      case ExifConv::kCopyright:
        if (e.type != kAscii) return false;
        put_string(out, copyright(std::string_view(reinterpret_cast<const char *>(v.bytes()), e.count)));
        return true;
      case ExifConv::kVersion:
        put_string(out, v.text());
        return true;
      case ExifConv::kByteList:
      case ExifConv::kUndefNumber:
        if (e.type != kUndefined && !v.is_number()) return false;
        put_numbers(out, v);
        return true;
      case ExifConv::kExifText:
        put_string(out, exif_text(v, t_.big_endian));
        return true;
      case ExifConv::kUcs2:
        if (e.type != kByte && e.type != kUndefined) return false;
        put_string(out, utf16_text(v.bytes(), e.count, false));
        return true;
      case ExifConv::kShutterApex:
      case ExifConv::kApertureApex: {
        double apex = 0;
        if (!v.is_rational() || !v.item(0, &apex)) return false;
        const double shown_value = name.conv == ExifConv::kApertureApex ? std::exp2(apex / 2)
                                   : std::fabs(apex) < 100               ? std::exp2(-apex)
                                                                         : 0.0;
        // An aperture value past about 2000 has no f-number a double holds.
        if (!std::isfinite(shown_value)) {
          put_string(out, "inf");
          return true;
        }
        *out = number(shown_value, 15);
        return true;
      }
      case ExifConv::kDegrees: {
        double deg = 0;
        if (!v.is_rational() || !degrees(v, &deg)) return false;
        const bool lat = e.tag == kGpsLatitude || e.tag == kGpsDestLatitude;
        const char ref = e.tag == kGpsLatitude    ? gps_.lat_ref
                         : e.tag == kGpsLongitude ? gps_.lon_ref
                         : e.tag == kGpsDestLatitude ? gps_.dest_lat_ref
                                                     : gps_.dest_lon_ref;
        if (negative(ref, lat)) deg = -deg;
        if (e.tag == kGpsLatitude) gps_.have_lat = true, gps_.lat = deg;
        if (e.tag == kGpsLongitude) gps_.have_lon = true, gps_.lon = deg;
        *out = number(deg, 15);
        return true;
      }
      case ExifConv::kTimeStamp: {
        std::string text;
        if (!v.is_rational() || !time_stamp(v, &text)) return false;
        if (e.tag == kGpsTimeStamp) gps_.time = text;
        put_string(out, text);
        return true;
      }
      case ExifConv::kSkip:
        break;
    }
    return false;
  }

  struct Field {
    const char *name;
    std::string value;  // as JSON
    int ifd;
  };

  const Tiff &t_;
  std::vector<Field> fields_;
  std::map<std::string_view, size_t> index_;  // name to its place in fields_
  int ifd_number_ = 0;
  Gps gps_;
};

}  // namespace

std::string exif_all_json(const uint8_t *tiff, size_t n) {
  Tiff t;
  if (tiff == nullptr || !open_tiff(tiff, n, &t)) return "{}";
  const TiffIfds ifds = find_tiff_ifds(t);
  Report report(t);
  report.ifd(ifds.at[kIfd0], false);
  report.ifd(ifds.at[kExifIfd], false);
  report.ifd(ifds.at[kGpsIfd], true);
  report.gps_composites();
  report.ifd(ifds.at[kInteropIfd], false);
  return report.finish();
}
