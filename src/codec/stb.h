// SPDX-License-Identifier: MIT
// stb.h: stb_image's loads and stb_image_write's encoders, compiled once
// and privately (stb_image.cpp, stb_write.cpp, stb_guard.cpp).
#ifndef VARDEL_CODEC_STB_H
#define VARDEL_CODEC_STB_H

#include <cstddef>
#include <cstdint>

#include "base/formats.h"
#include "io/sink.h"

// The largest source image that is loaded: at most max_side pixels on
// either side and max_pixels in all.  A larger one is refused from its
// header, before any pixel buffer is allocated.
struct PixelBudget {
  int64_t max_side;
  int64_t max_pixels;
};
// libheif 1.15 reads back no image wider or higher than 32768 pixels.
constexpr int64_t kMaxSourceSide = 32768;
// What one source pixel costs at the peak of vardel_from_image: stb's
// buffer, libheif's RGB plane and its YCbCr copy, and x265's pictures and
// analysis (measured: 24 to 27 bytes a pixel for 3 to 12 Mpx images, and
// some 70 for a strip 22 pixels high), rounded up.
constexpr int64_t kSourceBytesPerPixel = 64;
// 32768 pixels on a side, and at most 32768 x 32768 pixels in all or as many
// as half the physical memory holds at kSourceBytesPerPixel, whichever is
// fewer (on a machine of 16 GiB, 134 million pixels).
PixelBudget default_pixel_budget();
// The same for a source that the photo family encodes deeper than 8 bits
// or loads at 16: stb's buffer, libheif's planes and x265's pictures all
// take two bytes a sample, so a pixel costs twice kSourceBytesPerPixel.
PixelBudget default_deep_pixel_budget();

// Loads the source at 'path' with stb_image.  Null with stb's reason (see
// stb_failure_reason) on failure, a refusal by 'budget' among them.
uint8_t *stb_load(const char *path, int *width, int *height, int *channels,
                  const PixelBudget &budget = default_pixel_budget());
// stb_load for a source held in memory ('size' at most INT_MAX).
uint8_t *stb_load_memory(const uint8_t *data, size_t size, int *width, int *height, int *channels,
                         const PixelBudget &budget);
// stb_load for the photo family: a source stored at 16 bits a sample (a
// PNG or PNM of 16 bits, an uncompressed PSD of 16 bits and fewer than four
// channels) loads at 16, as host-order uint16_t samples, held to
// 'deep_budget'; any other loads at 8 as stb_load does, held to 'budget'.
// *bits is set to 8 or 16.
uint8_t *stb_load_deep(const char *path, int *width, int *height, int *channels,
                       const PixelBudget &budget, const PixelBudget &deep_budget, int *bits);
uint8_t *stb_load_deep_memory(const uint8_t *data, size_t size, int *width, int *height,
                              int *channels, const PixelBudget &budget,
                              const PixelBudget &deep_budget, int *bits);
void stb_free(void *pixels);
const char *stb_failure_reason();

// How stb_load must load a source that stb_source_refusal passes.
enum class SourcePlan {
  stb,            // stbi_load as it is
  stb_as_rgba,    // stbi_load asked for four channels (stb_guard.cpp says why)
  psd_unblended,  // a PSD of four channels or more: see psd_load_unblended
};
// Why the source at 'path' must not reach stb_image, or null; sets *plan.
const char *stb_source_refusal(const char *path, SourcePlan *plan);
// The same checks on a source held in memory.
const char *stb_source_refusal(const uint8_t *data, size_t size, SourcePlan *plan);

// Whether stb's int arithmetic can address a packed image of w x h pixels
// of 'comp' bytes (see stb_write.cpp).
bool stb_can_write(int w, int h, int comp);

// One stb writer's encoding of packed rows into 'sink', unchecked and
// unbuffered; non-zero when the encoder finished, whatever the sink made of
// the bytes.  'quality' is the JPEG writer's only (1..100).
int stb_encode_to(Sink &sink, Format format, int w, int h, int comp, const void *data, int quality);

// stb_encode_to for an image stb_can_write takes, its small writes gathered
// in a BufferedSink and flushed; true when the encoder finished and every
// byte was taken.
bool stb_encode(Sink &sink, Format format, int w, int h, int comp, const void *data, int quality);

// stb_encode into a file at 'path' that appears whole or not at all, an
// existing one replaced; non-zero on success.  An image that stb_can_write
// refuses fails before anything is opened.
int stb_write_file(const char *path, Format format, int w, int h, int comp, const void *data,
                   int quality);

#endif  // VARDEL_CODEC_STB_H
