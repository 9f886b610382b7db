// SPDX-License-Identifier: MIT
// batch.cpp: every HEIC file of a directory converted into another.
#include "ops/batch.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "ops/convert.h"
#include "ops/detect.h"

namespace {

constexpr size_t kPathSize = 2048;
constexpr size_t kBaseSize = 1024;

// The directory stream, closed on every way out of the walk.
struct DirCloser {
  void operator()(DIR *d) const { closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Formats "<dir>/<name>[.<ext>]" into 'buf'; false when it would not fit,
// so that a cut path is never opened or written.
bool join_path(char (&buf)[kPathSize], const char *dir, const char *name, const char *ext) {
  const int n = ext != nullptr ? snprintf(buf, sizeof buf, "%s/%s.%s", dir, name, ext)
                               : snprintf(buf, sizeof buf, "%s/%s", dir, name);
  return n >= 0 && static_cast<size_t>(n) < sizeof buf;
}

// Only regular files (after following links) reach the probe: a named pipe
// would block it, and a directory or device is never a HEIC file.
bool is_regular(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// The entry name up to its last '.', at most 1023 bytes of it.
void base_name(char (&buf)[kBaseSize], const char *name) {
  strncpy(buf, name, sizeof buf - 1);
  buf[sizeof buf - 1] = '\0';
  char *dot = strrchr(buf, '.');
  if (dot != nullptr) *dot = '\0';
}

// Converts one entry if it is a HEIC file; true when a file was written.
bool convert_entry(const char *in_dir, const char *out_dir, const char *name, int format,
                   int jpeg_quality) {
  char in_path[kPathSize];
  if (!join_path(in_path, in_dir, name, nullptr)) return false;
  if (!is_regular(in_path) || is_heic_file(in_path) == 0) return false;

  // An empty output directory would turn "/<base>.<ext>" into a file in the
  // root directory: it fails like a directory that does not exist.
  if (out_dir[0] == '\0') return false;
  char base[kBaseSize];
  base_name(base, name);
  const Format writer = format == kBatchPng ? Format::png : Format::jpeg;
  char out_path[kPathSize];
  if (!join_path(out_path, out_dir, base, writer == Format::png ? "png" : "jpg")) return false;
  // An output name that is itself a HEIC file (one of the inputs, a link to
  // one, or a photo named x.jpg) is never written over: that file fails.
  if (is_regular(out_path) && is_heic_file(out_path) != 0) {
    failf("Refusing to write over HEIC file '%s'", out_path);
    return false;
  }
  // What one file throws fails that file only, as any other failure of it.
  return guard_export(kProcessMessages, "vardel_batch", 0,
                      [&] { return convert_heic(writer, in_path, out_path, jpeg_quality); }) != 0;
}

}  // namespace

int batch_convert(const char *in_dir, const char *out_dir, int format, int jpeg_quality) {
  DirPtr dir(opendir(in_dir));
  if (!dir) {
    fail("Failed opening input directory");
    return -1;
  }
  int converted = 0;
  // A read error ends the walk like its end.
  while (const dirent *entry = readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;  // ".", ".." and hidden files
    if (convert_entry(in_dir, out_dir, entry->d_name, format, jpeg_quality)) ++converted;
  }
  dir.reset();
  // The messages of single failed files are not the batch's outcome.
  clear_error();
  return converted;
}
