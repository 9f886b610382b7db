// SPDX-License-Identifier: MIT
// fault.h: the control of the link-time wrappers around libheif, the heap,
// stdio and directory streams: fail the n-th call, count what was obtained
// and what was released.
#ifndef VARDEL_TESTS_FAULT_H
#define VARDEL_TESTS_FAULT_H

#include <string>

namespace fault {

// The wrapped calls that can be made to fail.
enum class Call {
  context_alloc,         // null
  read_from_file,        // heif_error
  primary_handle,        // heif_error, no handle
  thumbnail_ids,         // 0 IDs delivered
  get_thumbnail,         // heif_error, no handle
  decode_image,          // heif_error, no image
  plane_readonly,        // null plane
  primary_width,         // 0
  primary_height,        // 0
  image_create,          // heif_error, no image
  add_plane,             // heif_error
  get_plane,             // null plane
  encoder_for_format,    // heif_error, no encoder
  encode_image,          // heif_error, no handle
  encode_thumbnail,      // heif_error, no handle
  add_exif,              // heif_error
  get_metadata,          // heif_error
  write,                 // heif_context_write_to_file or heif_context_write:
                         // heif_error, nothing written
  check_filetype,        // heif_filetype_no
  malloc,                // null, errno ENOMEM
  calloc,                // null, errno ENOMEM
  realloc,               // null, errno ENOMEM, the old block kept
  fopen,                 // null, errno EACCES
  fwrite,                // nothing written, errno ENOSPC
  opendir,               // null, errno EACCES
  fclose,                // the stream is closed, EOF, errno EIO
  rename,                // -1, errno EIO, nothing renamed
  renameat2,             // -1, errno ENOSYS (as an old kernel), nothing renamed
  link,                  // -1, errno EIO, no link made
  add_xmp,               // heif_context_add_XMP_metadata: heif_error
  raw_color_profile,     // heif_image_handle_get_raw_color_profile: heif_error, nothing copied
  read_from_memory,      // heif_context_read_from_memory_without_copy: heif_error
  mmap,                  // MAP_FAILED, errno ENOMEM (the library maps only to probe)
  thread_start,          // pthread_create: EAGAIN, no thread
  count_
};

// How an armed call fails.
enum class Mode {
  error,      // a heif_error with a code and the message kInjected (null, 0 where
              // the call returns a pointer or a number)
  unnamed,    // a heif_error with a code and no message
  silent,     // heif_error code 0 with no message, and no object delivered
  bad_alloc,  // throws std::bad_alloc, as libheif's C++ inside may
  exception,  // throws std::runtime_error(kInjected)
};

constexpr const char *kInjected = "injected fault";
constexpr int kEvery = 0;  // arm(call, kEvery): every call fails

// Makes the nth call of 'call' (counted from the last reset(), first = 1)
// fail in 'mode'.  Arming the same call again adds another failing call;
// the last mode given holds for all of them.  Of the calls beyond the 64th
// only one can be armed at a time: the last one given.
void arm(Call call, int nth, Mode mode = Mode::error);

// Disarms every call and zeroes every count.
void reset();

// How often 'call' was made, and how many armed failures fired, since reset().
int calls(Call call);
int fired();

// The objects the wrappers hand out and take back.
enum class Kind { context, handle, image, encoder, buffer, file, dir, count_ };
int obtained(Kind kind);
int released(Kind kind);

// "" when every object obtained since reset() has been released exactly once
// and nothing was released that was not obtained; otherwise a description
// such as "handle: 2 obtained, 1 released".  Heap blocks from before reset()
// that are freed later are not counted.
std::string unreleased();

}  // namespace fault

#endif  // VARDEL_TESTS_FAULT_H
