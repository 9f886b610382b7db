// SPDX-License-Identifier: MIT
// detect.h: HEIC/HEIF files told by their first 64 bytes.
#ifndef VARDEL_OPS_DETECT_H
#define VARDEL_OPS_DETECT_H

#include <cstddef>
#include <cstdint>

// The verdict on the first 'n' (at most 64) bytes of a file: 1 HEIF, else 0.
int probe_is_heif(const uint8_t *probe, size_t n);

// 1 when the file at 'in_path' (not null) shows HEIF in its first bytes,
// else 0, also when anything throws; never touches a message slot.
int is_heic_file(const char *in_path) noexcept;

#endif  // VARDEL_OPS_DETECT_H
