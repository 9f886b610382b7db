// encode.cpp: an ordinary image file encoded into HEIF, with its EXIF carried over.
#include "internal.h"

int encode_heif(const char *, const char *, int) { return fail("vardel_from_image is not built yet"); }
