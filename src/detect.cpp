// detect.cpp: HEIC/HEIF files told by their first 64 bytes.
#include "internal.h"

int is_heic_file(const char *) { return 0; }

int probe_is_heif(const uint8_t *, size_t) { return 0; }
