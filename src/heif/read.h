// SPDX-License-Identifier: MIT
// read.h: the one way into a HEIC file: its context and primary handle, and
// the one decode of an image handle.  Each step answers a status and, where
// libheif gave one, its heif_error, so that every caller words its own
// message; no message slot is touched here.
#ifndef VARDEL_HEIF_READ_H
#define VARDEL_HEIF_READ_H

#include <libheif/heif.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/messages.h"
#include "base/rows.h"
#include "heif/guards.h"
#include "heif/source.h"

// An open HEIC file.  The members release in reverse: primary, context,
// then the source, which libheif reads through for as long as the context
// lives (image data is read on decode).
struct HeifFile {
  HeifSource source;
  ContextPtr ctx;
  HandlePtr primary;
  char reason[kStagingSize] = "";  // a reason worded here rather than by libheif
  std::vector<uint32_t> coded_items;  // coded_item_ids() of the file, sorted
  uint32_t sequence_frames = 0;       // frames of an image sequence beside the stills
  // A file opened from memory: its bytes, which outlive this object.
  const uint8_t *data = nullptr;
  size_t data_size = 0;
};

enum class ReadStatus {
  ok,
  no_context,   // heif_context_alloc gave nothing
  not_regular,  // the path names a directory, pipe, device or socket
  read_failed,  // the file did not open, its item references were refused
                // before libheif saw them, or libheif refused it; 'reason' says why
  no_primary,   // no primary image handle; 'reason' holds libheif's answer
};

// The decoding threads open_heic gives libheif: VARDEL_DECODING_THREADS
// when it holds a number of 0 or more (0 leaves libheif's default), else
// the CPUs the process may run on (0 when they cannot be told).
int decoding_threads();

// Allocates the context, opens the path once (a regular file only), checks
// its item references, lets libheif read it through that one descriptor
// and takes its primary handle, in that order.  'reason' stays valid while
// 'file' lives.
// With 'fd' 0 or more the file is read through that descriptor (which the
// caller keeps) and 'heic_path' only names it.
ReadStatus open_heic(const char *heic_path, HeifFile *file, heif_error *reason, int fd = -1);

// open_heic for a file held in memory ('size' bytes at 'data', not 0), read
// by libheif where it lies: it must outlive 'file'.  The item references
// are checked first (check_item_references); a refusal answers read_failed.
// Never answers not_regular.
ReadStatus open_heic_memory(const uint8_t *data, size_t size, HeifFile *file, heif_error *reason);

// A handle decoded for a writer: 8-bit interleaved RGB (RGBA when it has
// alpha), or with 'sixteen' big-endian 16-bit samples of the source's
// bits.  The rows lie inside 'image', checked to hold 'height' rows of
// 'width' pixels 'stride' bytes apart.
struct Decoded {
  ImagePtr image;  // owns the plane
  Rows rows;
};

enum class DecodeStatus {
  ok,
  decode_failed,  // libheif's decoder refused or gave no image; 'reason' says why
  no_plane,       // no plane, an empty size, a stride shorter than a row, or odd bits
};

// Under an address-space limit the decode first claims the room it may
// need and sets the context's decoding threads to what fits; a decode that
// cannot fit fails with kNoDecodeRoom.
// An image decoded to another size than the file states fails with
// kUnstatedSize, unless it is a coded picture ('coded': every pixel comes
// from the decoder) larger than that size, as cameras store padded
// pictures without a crop box: it is then cut to the stated size under
// PaddedPicture::crop, when its padding can be told to lie right and
// bottom, and otherwise given as decoded.
enum class PaddedPicture { keep, crop };
DecodeStatus decode_image(heif_context *ctx, heif_image_handle *handle, bool sixteen, bool coded,
                          PaddedPicture padded, Decoded *decoded, heif_error *reason);
constexpr heif_error kNoDecodeRoom = {heif_error_Memory_allocation_error, heif_suberror_Unspecified,
                                      "Out of memory decoding image"};

// decode_image of a coded picture with its rotations and mirrors left to
// the caller: the rows as coded.
DecodeStatus decode_unplaced(heif_context *ctx, heif_image_handle *handle, bool sixteen,
                             Decoded *decoded, heif_error *reason);

// The file's top-level 'meta' box, whole, and its offset; false when it
// has none (or none was read).
bool meta_of(const HeifFile &file, std::vector<uint8_t> *meta, int64_t *at);

// The one plane of a depth map or gain map ('handle'), decoded as grey
// (the luma of a plane coded as colour) rows of 8 bits, or of 16 (big-endian, in '*copy', holding the plane's
// bits) when it is deeper.  A plane of another size than its image states
// fails with kUnstatedSize.
DecodeStatus decode_plane(heif_context *ctx, heif_image_handle *handle, Decoded *decoded,
                          BufferPtr *copy, heif_error *reason);

// libheif 1.15 decodes a grid or an overlay to the canvas that its own data
// names and leaves what its tiles do not cover as the heap handed it out: an
// image decoded to another size than the file states for it would carry
// those bytes into an output, so it fails as a decode.
bool has_stated_size(const heif_image_handle *handle, int width, int height);
constexpr heif_error kUnstatedSize = {heif_error_Invalid_input, heif_suberror_Unspecified,
                                      "decoded to another size than the image states"};

#endif  // VARDEL_HEIF_READ_H
