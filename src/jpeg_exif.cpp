// jpeg_exif.cpp: the EXIF block of a JPEG source, carried over into HEIF.
#include "internal.h"

bool find_jpeg_exif(const uint8_t *, size_t, size_t *, size_t *) { return false; }

void carry_over_exif(const char *, heif_context *, heif_image_handle *) {}
