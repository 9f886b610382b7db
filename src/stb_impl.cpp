// stb_impl.cpp: stb_image and stb_image_write, compiled once, all static.
#include "buffered_sink.h"
#include "internal.h"
#include "output_file.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// stb_image 2.27 can hand out bytes it never wrote (its TGA loader among
// them); every allocation it makes starts zero-filled, so none of those
// bytes can carry old heap contents into an output file.
void *stb_zero_realloc(void *p, size_t old_size, size_t new_size) {
  void *q = realloc(p, new_size);
  if (q != nullptr && new_size > old_size)
    memset(static_cast<unsigned char *>(q) + old_size, 0, new_size - old_size);
  return q;
}

}  // namespace

#define STBI_MALLOC(sz) calloc(1, (sz))
#define STBI_REALLOC_SIZED(p, oldsz, newsz) stb_zero_realloc((p), (oldsz), (newsz))
#define STBI_FREE(p) free(p)
#define STBI_NO_HDR
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace {

// stb_image_write's own file output ignores failed writes and a failed
// close, so a full disk would pass for success.  Its bytes go to a Sink
// instead, which remembers any failure.
void write_to_sink(void *context, void *data, int size) {
  if (size > 0) static_cast<Sink *>(context)->write(data, static_cast<size_t>(size));
}

// Writes through a BufferedSink into an OutputFile, which opens the file at
// the first byte (as stbi_write_png does) and removes a partial file; 1 when
// the encoder finished and every byte reached the file.
int write_file(const char *path, Writer writer, int w, int h, int comp, const void *data,
               int quality) {
  if (!stb_can_write(w, h, comp)) return 0;
  OutputFile file(path);
  BufferedSink sink(file);
  if (!stb_encode_to(sink, writer, w, h, comp, data, quality) || !sink.flush()) {
    file.discard();
    return 0;
  }
  return file.commit() ? 1 : 0;
}

}  // namespace

uint8_t *stb_load(const char *path, int *width, int *height, int *channels) {
  // stb_image keeps its last reason until a failure sets another, and some
  // failures (an allocation in its zlib decoder) set none: start this load
  // without one, so that an earlier load's reason is never relayed for it.
  stbi__g_failure_reason = nullptr;
  // A file that stb would misread never reaches it; the refusal becomes
  // this load's reason, as stb's own refusals do.
  bool as_rgba = false;
  if (const char *why = stb_source_refusal(path, &as_rgba)) {
    stbi__err(why, why);
    return nullptr;
  }
  if (!as_rgba) return stbi_load(path, width, height, channels, 0);
  // Loaded as RGBA; *channels still gets the file's own count, and an RGB
  // file loses the alpha that stb filled in, in place, pixel after pixel.
  uint8_t *pixels = stbi_load(path, width, height, channels, 4);
  if (pixels != nullptr && *channels == 3) {
    const size_t count = static_cast<size_t>(*width) * static_cast<size_t>(*height);
    for (size_t i = 0; i < count; ++i) memmove(pixels + 3 * i, pixels + 4 * i, 3);
  }
  return pixels;
}

void stb_free(void *pixels) { stbi_image_free(pixels); }

const char *stb_failure_reason() { return stbi_failure_reason(); }

// stb's writers address the packed image with int arithmetic: the JPEG
// writer forms row * w * comp offsets, the PNG writer allocates
// (w * comp + 1) * h bytes, the BMP writer puts (3w + pad) * h into its
// header.  libheif decodes images of up to 32768 x 32768, several GiB, so an
// image past INT_MAX bytes (less a margin for those extras) would overflow
// them, the JPEG writer into reads before its buffer; it is refused before
// any output file is opened.
bool stb_can_write(int w, int h, int comp) {
  if (w <= 0 || h <= 0 || comp <= 0) return false;
  const uint64_t bytes = (static_cast<uint64_t>(w) * static_cast<uint64_t>(comp) + 4) * static_cast<uint64_t>(h);
  return bytes <= static_cast<uint64_t>(INT_MAX) - 1024;
}

int stb_encode_to(Sink &sink, Writer writer, int w, int h, int comp, const void *data,
                  int quality) {
  switch (writer) {
    case Writer::jpeg:
      return stbi_write_jpg_to_func(write_to_sink, &sink, w, h, comp, data, quality);
    case Writer::bmp:
      return stbi_write_bmp_to_func(write_to_sink, &sink, w, h, comp, data);
    case Writer::png:
      break;
  }
  return stbi_write_png_to_func(write_to_sink, &sink, w, h, comp, data, w * comp);
}

int stb_write_jpg(const char *path, int w, int h, int comp, const void *data, int quality) {
  return write_file(path, Writer::jpeg, w, h, comp, data, quality);
}

int stb_write_png(const char *path, int w, int h, int comp, const void *data, int stride) {
  // The rows are packed (0 says so to stb too): a padded stride is refused.
  if (stride != 0 && stride != w * comp) return 0;
  return write_file(path, Writer::png, w, h, comp, data, 0);
}

int stb_write_bmp(const char *path, int w, int h, int comp, const void *data) {
  return write_file(path, Writer::bmp, w, h, comp, data, 0);
}

bool stb_write_bmp_to(Sink &sink, int w, int h, int comp, const void *data) {
  if (!stb_can_write(w, h, comp)) return false;
  BufferedSink buffered(sink);
  return stb_encode_to(buffered, Writer::bmp, w, h, comp, data, 0) != 0 && buffered.flush();
}
