// SPDX-License-Identifier: MIT
// guards.h: libheif's objects held by guards.  Declare them in the order the
// objects are obtained: they release in reverse (image, handle, context).
#ifndef VARDEL_HEIF_GUARDS_H
#define VARDEL_HEIF_GUARDS_H

#include <libheif/heif.h>

#include <memory>

#include "base/memory.h"

struct HeifContextFree {
  void operator()(heif_context *c) const { heif_context_free(c); }
};
struct HeifHandleRelease {
  void operator()(heif_image_handle *h) const { heif_image_handle_release(h); }
};
struct HeifImageRelease {
  void operator()(heif_image *i) const { heif_image_release(i); }
};
struct HeifEncoderRelease {
  void operator()(heif_encoder *e) const { heif_encoder_release(e); }
};

using ContextPtr = std::unique_ptr<heif_context, HeifContextFree>;
using HandlePtr = std::unique_ptr<heif_image_handle, HeifHandleRelease>;
using ImagePtr = std::unique_ptr<heif_image, HeifImageRelease>;
using EncoderPtr = std::unique_ptr<heif_encoder, HeifEncoderRelease>;

#endif  // VARDEL_HEIF_GUARDS_H
