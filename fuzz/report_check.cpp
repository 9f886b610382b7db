// SPDX-License-Identifier: MIT
// report_check.cpp: strict readers of the info and EXIF JSON reports.
#include "report_check.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace fuzz {
namespace {

enum class Kind { text, integer, fixed2, fixed1, constant_true };

// One expected member of the EXIF report. The order of kKeys is part of the format, since
// is_exif_report walks the table once and takes no key early or late.
struct Key {
  const char *name;
  Kind kind;
};

// The EXIF JSON report's keys in their order.
const Key kKeys[] = {
    {"Make", Kind::text},         {"Model", Kind::text},           {"Orientation", Kind::integer},
    {"Software", Kind::text},     {"DateTime", Kind::text},        {"ExposureTime", Kind::text},
    {"FNumber", Kind::fixed2},    {"ISOSpeedRatings", Kind::integer}, {"FocalLength", Kind::fixed1},
    {"ExifPresent", Kind::constant_true},
};

// Moves 'p' past a run of digits and answers false when there is none; 'p' then stays where it
// was.
bool digits(const char *&p) {
  const char *start = p;
  while (*p >= '0' && *p <= '9') ++p;
  return p > start;
}

// Reads one value of 'kind' at 'p' and moves past it.
bool value(const char *&p, Kind kind) {
  switch (kind) {
    case Kind::text:
      // 'p' moves on even when the byte is wrong, perhaps past the final NUL, so a caller must
      // stop reading at the first false.
      if (*p++ != '"') return false;
      while (*p != '"') {
        if (*p == '\0') return false;
        // Steps onto the second byte of a pair, and the increment below steps over it, so an
        // escaped quote does not end the text.
        if (*p == '\\' && (p[1] == '"' || p[1] == '\\')) ++p;
        else if (*p == '\\') return false;
        ++p;
      }
      ++p;
      return true;
    case Kind::integer: {
      const char *start = p;
      // The length is checked before std::stoi, which would throw on a number too large for int;
      // five digits are enough for 65535.
      if (!digits(p) || p - start > 5) return false;
      return std::stoi(std::string(start, p)) <= 65535;
    }
    case Kind::fixed2:
    case Kind::fixed1: {
      if (!digits(p) || *p++ != '.') return false;
      const char *frac = p;
      digits(p);
      // An empty fraction fails here too: "2.80" gives a length of 2 and passes as fixed2, "2."
      // gives 0.
      return p - frac == (kind == Kind::fixed2 ? 2 : 1);
    }
    case Kind::constant_true:
      if (strncmp(p, "true", 4) != 0) return false;
      p += 4;
      return true;
  }
  return false;
}

}  // namespace

bool is_exif_report(const char *text) {
  const char *p = text;
  if (*p++ != '{') return false;
  bool first = true;
  for (const Key &key : kKeys) {
    if (!first && *p++ != ',') return false;
    first = false;
    const std::string quoted = std::string("\"") + key.name + "\":";
    if (strncmp(p, quoted.c_str(), quoted.size()) != 0) return false;
    p += quoted.size();
    if (!value(p, key.kind)) return false;
  }
  // The NUL right after the brace rules out trailing text.
  return p[0] == '}' && p[1] == '\0';
}


bool is_exif_or_no_exif_report(const char *text) {
  return strcmp(text, "{\"ExifPresent\":false}") == 0 || is_exif_report(text);
}

namespace {

bool flag(const char *word, bool *out) {
  *out = strcmp(word, "true") == 0;
  return *out || strcmp(word, "false") == 0;
}

}  // namespace

bool parse_info_report(const char *text, InfoReport *out) {
  InfoReport r;
  char alpha[6] = "", thumb[6] = "", exif[6] = "";
  // A count of 7 only says that the fields were read. sscanf does not tell whether the closing
  // brace matched or more text follows; the comparison below does.
  if (sscanf(text,
             "{\"width\":%d,\"height\":%d,\"bit_depth\":%d,\"has_alpha\":%5[a-z],"
             "\"has_thumbnail\":%5[a-z],\"color_space\":\"YCbCr\",\"exif\":%5[a-z],"
             "\"image_count\":%d}",
             &r.width, &r.height, &r.bit_depth, alpha, thumb, exif, &r.image_count) != 7)
    return false;
  if (!flag(alpha, &r.has_alpha) || !flag(thumb, &r.has_thumbnail) || !flag(exif, &r.exif))
    return false;
  // Written back the way the report is written, the text must come out the
  // same: no white space, no signs or zeros that sscanf would let pass.
  char again[1024];
  snprintf(again, sizeof again,
           "{\"width\":%d,\"height\":%d,\"bit_depth\":%d,\"has_alpha\":%s,\"has_thumbnail\":%s,"
           "\"color_space\":\"YCbCr\",\"exif\":%s,\"image_count\":%d}",
           r.width, r.height, r.bit_depth, alpha, thumb, exif, r.image_count);
  if (strcmp(again, text) != 0) return false;
  *out = r;
  // Reached only after the texts compared equal, so on a failure '*out' keeps its old contents.
  return true;
}

}  // namespace fuzz
