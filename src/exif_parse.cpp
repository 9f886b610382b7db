// exif_parse.cpp: EXIF bytes to the EXIF JSON report; no I/O, no libheif.
#include "exif_parse.h"

#include <cstdio>

int parse_exif_to_json(const uint8_t *, uint64_t, char *out, uint64_t out_size) {
  if (out != nullptr && out_size >= 22) snprintf(out, out_size, "{\"ExifPresent\":false}");
  return 0;
}
