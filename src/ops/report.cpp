// SPDX-License-Identifier: MIT
// report.cpp: the info and EXIF reports of a HEIC file.
#include "ops/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "heif/metadata.h"
#include "heif/read.h"
#include "meta/exif_all.h"
#include "meta/exif_parse.h"
#include "meta/jpeg_segments.h"
#include "meta/png_chunks.h"
#include "ops/wording.h"

// The report buffers: zero-filled at load, never allocated.
char g_info_json[kInfoJsonSize];
char g_exif_json[kExifJsonSize];

namespace {

constexpr char kNoExifReport[] = "{\"ExifPresent\":false}";

const char *flag(bool value) { return value ? "true" : "false"; }

// The info report of an open file, into 'out' (cut to fit, as snprintf cuts).
void write_info(HeifFile &file, char *out, size_t out_size) {
  heif_image_handle *h = file.primary.get();
  const int width = heif_image_handle_get_width(h);
  const int height = heif_image_handle_get_height(h);
  const int bits = heif_image_handle_get_luma_bits_per_pixel(h);
  const bool alpha = heif_image_handle_has_alpha_channel(h) != 0;
  const bool thumbnail = heif_image_handle_get_number_of_thumbnails(h) > 0;
  const bool exif = heif_image_handle_get_number_of_metadata_blocks(h, "Exif") > 0;
  const int images = heif_context_get_number_of_top_level_images(file.ctx.get());

  snprintf(out, out_size,
           "{\"width\":%d,\"height\":%d,\"bit_depth\":%d,\"has_alpha\":%s,\"has_thumbnail\":%s,"
           "\"color_space\":\"%s\",\"exif\":%s,\"image_count\":%d}",
           width, height, bits > 0 ? bits : 8, flag(alpha), flag(thumbnail), "YCbCr", flag(exif),
           images > 0 ? images : 1);
}

// A file without a usable Exif block is a success with the no-EXIF report.
int no_exif_report(char *out, size_t out_size) {
  snprintf(out, out_size, "%s", kNoExifReport);
  return 1;
}

// The EXIF report of an open file's primary image, from its first Exif
// block, or the no-EXIF report when there is no usable block, into 'out';
// 0 with the message recorded through 'm' (out untouched) when the block
// cannot be had.
int write_exif(const Messages &m, HeifFile &file, char *out, size_t out_size) {
  heif_image_handle *handle = file.primary.get();
  if (heif_image_handle_get_number_of_metadata_blocks(handle, "Exif") <= 0)
    return no_exif_report(out, out_size);

  // Only the first Exif block counts.
  heif_item_id id = 0;
  heif_image_handle_get_list_of_metadata_block_IDs(handle, "Exif", &id, 1);
  const size_t size = heif_image_handle_get_metadata_size(handle, id);
  if (size <= 4) return no_exif_report(out, out_size);  // nothing behind a header-offset field

  BufferPtr block(static_cast<uint8_t *>(malloc(size)));
  if (!block) return m.fail("Out of memory allocating metadata buffer");
  if (heif_image_handle_get_metadata(handle, id, block.get()).code != heif_error_Ok)
    return no_exif_report(out, out_size);

  parse_exif_to_json(block.get(), size, out, out_size);
  return 1;
}

// Writes the info report of the file at 'heic_path' into g_info_json; 0 with
// the message recorded (the report untouched) when the file or its primary
// image cannot be had.
int write_info(const char *heic_path) {
  HeifFile file;
  heif_error err;
  if (const ReadStatus status = open_heic(heic_path, &file, &err); status != ReadStatus::ok)
    return word_read_failure(kProcessMessages, kInfoWording, status, heic_path, err);
  write_info(file, g_info_json, sizeof g_info_json);
  return 1;
}

// Fills g_exif_json for the file at 'heic_path'; 0 with the message recorded
// (the report untouched) when the file cannot be had at all.
int write_exif(const char *heic_path) {
  HeifFile file;
  heif_error err;
  if (const ReadStatus status = open_heic(heic_path, &file, &err); status != ReadStatus::ok)
    return word_read_failure(kProcessMessages, kExifWording, status, heic_path, err);
  return write_exif(kProcessMessages, file, g_exif_json, sizeof g_exif_json);
}

// A JPEG file's EXIF is looked for in at most this many bytes: the header
// segments come first, and an EXIF segment holds at most 64 KiB.
constexpr size_t kJpegHeaderLimit = size_t{64} << 20;
// A PNG's eXIf chunk may come after its image data: the file is read whole,
// up to the memory forms' input limit.
constexpr size_t kPngLimit = size_t{512} << 20;

// Closes a descriptor when the scope ends.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

// Up to 'limit' bytes from the start of 'fd', read to the end or the limit.
bool read_head(int fd, size_t limit, std::vector<uint8_t> *data) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  const size_t want = st.st_size > 0 ? std::min(static_cast<size_t>(st.st_size), limit) : 0;
  data->resize(want);
  size_t got = 0;
  while (got < want) {
    const ssize_t n = pread(fd, data->data() + got, want - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data->resize(got);
  return true;
}

// The first Exif block of a HEIC file's primary image as TIFF data (empty
// when there is none), or false with the message recorded.
bool heic_exif_tiff(const char *path, int fd, std::vector<uint8_t> *tiff) {
  HeifFile file;
  heif_error err;
  if (const ReadStatus status = open_heic(path, &file, &err, fd); status != ReadStatus::ok) {
    word_read_failure(kThreadMessages, kExifWording, status, path, err);
    return false;
  }
  *tiff = exif_tiff_of(file.primary.get());
  return true;
}

}  // namespace

bool full_exif_report(const char *path, std::string *report) {
  std::vector<uint8_t> tiff;
  const FdCloser in{open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  struct stat st {};
  uint8_t magic[8] = {};
  const bool regular = in.fd >= 0 && fstat(in.fd, &st) == 0 && S_ISREG(st.st_mode);
  const bool head = regular && pread(in.fd, magic, sizeof magic, 0) == sizeof magic;
  static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const bool jpeg = head && magic[0] == 0xFF && magic[1] == 0xD8 && magic[2] == 0xFF;
  const bool png = head && memcmp(magic, kPng, sizeof kPng) == 0;
  if (jpeg || png) {
    std::vector<uint8_t> data;
    if (!read_head(in.fd, jpeg ? kJpegHeaderLimit : kPngLimit, &data))
      return thread_failf("Failed reading %s file for EXIF: %s", jpeg ? "JPEG" : "PNG",
                          strerror(errno));
    Metadata meta;
    if (jpeg)
      read_jpeg_metadata(data.data(), data.size(), &meta);
    else
      read_png_metadata(data.data(), data.size(), &meta);
    tiff = std::move(meta.exif);
  } else if (!heic_exif_tiff(path, regular ? in.fd : -1, &tiff)) {
    // A file that cannot be opened, or that is no regular file, is worded
    // by the HEIC reader, as the nine-field report words it.
    return false;
  }
  *report = exif_all_json(tiff.data(), tiff.size());
  thread_clear_error();
  return true;
}

const char *info_report(const char *heic_path) {
  if (!write_info(heic_path)) return nullptr;
  clear_error();  // after the guards above have released handle and context
  return g_info_json;
}

const char *exif_report(const char *heic_path) {
  if (!write_exif(heic_path)) return nullptr;
  clear_error();  // after the guards above have released buffer, handle and context
  return g_exif_json;
}

bool info_report_memory(const uint8_t *data, size_t size, std::string *report) {
  char out[kInfoJsonSize];
  {
    HeifFile file;
    heif_error err;
    const ReadStatus status = open_heic_memory(data, size, &file, &err);
    if (status != ReadStatus::ok)
      return word_read_failure(kThreadMessages, kInfoMemoryWording, status, nullptr, err);
    write_info(file, out, sizeof out);
  }
  *report = out;
  thread_clear_error();  // after the file's handle and context are released
  return true;
}

bool exif_report_memory(const uint8_t *data, size_t size, std::string *report) {
  char out[kExifJsonSize];
  {
    HeifFile file;
    heif_error err;
    const ReadStatus status = open_heic_memory(data, size, &file, &err);
    if (status != ReadStatus::ok)
      return word_read_failure(kThreadMessages, kExifMemoryWording, status, nullptr, err);
    if (!write_exif(kThreadMessages, file, out, sizeof out)) return false;
  }
  *report = out;
  thread_clear_error();  // after the block, the handle and the context are released
  return true;
}

size_t copy_report(const std::string &report, char *out, size_t out_size) {
  if (out_size > report.size())
    memcpy(out, report.c_str(), report.size() + 1);
  else if (out_size > 0)
    out[0] = '\0';
  return report.size();
}
