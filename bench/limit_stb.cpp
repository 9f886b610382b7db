// limit_stb.cpp: stb as the dependency ships it (no HDR input, default
// allocator and writer settings), wrapped in the namespace LIMIT_STB_NS.
// The build compiles this file twice, with the library's stb flags and at -O2.
#define STBI_NO_HDR
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "limit_stb.h"

namespace LIMIT_STB_NS {

unsigned char *load(const char *path, int *w, int *h, int *channels) {
  return stbi_load(path, w, h, channels, 0);
}

void image_free(void *pixels) { stbi_image_free(pixels); }

int write_jpg(const char *path, int w, int h, int comp, const void *data, int quality) {
  return stbi_write_jpg(path, w, h, comp, data, quality);
}

int write_png(const char *path, int w, int h, int comp, const void *data, int stride) {
  return stbi_write_png(path, w, h, comp, data, stride);
}

int write_bmp(const char *path, int w, int h, int comp, const void *data) {
  return stbi_write_bmp(path, w, h, comp, data);
}

}  // namespace LIMIT_STB_NS
