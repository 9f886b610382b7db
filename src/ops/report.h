// SPDX-License-Identifier: MIT
// report.h: the info and EXIF reports of a HEIC file, in the library's
// report buffers.
#ifndef VARDEL_OPS_REPORT_H
#define VARDEL_OPS_REPORT_H

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t kInfoJsonSize = 1024;
constexpr size_t kExifJsonSize = 8192;

// Zero-filled at load, overwritten by the next successful report of the
// same kind, emptied by vardel_cleanup.
extern char g_info_json[kInfoJsonSize];
extern char g_exif_json[kExifJsonSize];

// The bodies of vardel_info and vardel_exif: the report, or null with the
// message in the process-wide slot; a success clears the slot last.
const char *info_report(const char *heic_path);
const char *exif_report(const char *heic_path);

// The body of vardel_exif_all: the full EXIF report of the first Exif
// block of a HEIC file's primary image, or of a JPEG file's EXIF segment
// ("{}" when there is none), or false with the message in the calling
// thread's slot.
bool full_exif_report(const char *path, std::string *report);

// The body of vardel_info_all: the info report's fields, then the file's
// image sequence and each top-level image, or false with the message in the
// calling thread's slot.
bool full_info_report(const char *heic_path, std::string *report);
// The same for a file held in memory ('size' bytes at 'data', not 0).
bool full_info_report_memory(const uint8_t *data, size_t size, std::string *report);

// The bodies of vardel_info_memory and vardel_exif_memory: the reports of
// a HEIC file held in memory ('size' bytes at 'data'), the same text as the
// path forms give for the same bytes, or false with the message in the
// calling thread's slot.
bool info_report_memory(const uint8_t *data, size_t size, std::string *report);
bool exif_report_memory(const uint8_t *data, size_t size, std::string *report);

// A report into a caller's buffer, as the reports of the photo family hand
// theirs over: whole with its NUL when 'out_size' holds it, else not cut
// but "" (when out_size is not 0); returns the report's length, so that
// the caller learns it.
size_t copy_report(const std::string &report, char *out, size_t out_size);

#endif  // VARDEL_OPS_REPORT_H
