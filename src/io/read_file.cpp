// SPDX-License-Identifier: MIT
// read_file.cpp: a source read whole, for the metadata carried out of it.
#include "io/read_file.h"

#include <cstdio>
#include <cstdlib>

#include "base/files.h"

namespace {

// Smaller sources cannot hold a metadata segment worth carrying.
constexpr long kMinSourceSize = 32;

}  // namespace

BufferPtr read_source(const char *path, size_t max_size, size_t *n) {
  // A pipe or a directory would block or mislead the size probe below.
  if (is_existing_non_regular(path)) return nullptr;
  const FilePtr file(fopen(path, "rb"));
  if (!file) return nullptr;
  long size = -1;  // an error position counts as too large
  if (fseek(file.get(), 0, SEEK_END) == 0) size = ftell(file.get());
  if (size < kMinSourceSize || static_cast<unsigned long>(size) > max_size ||
      fseek(file.get(), 0, SEEK_SET) != 0)
    return nullptr;
  BufferPtr data(static_cast<uint8_t *>(malloc(static_cast<size_t>(size))));
  if (!data) return nullptr;
  *n = fread(data.get(), 1, static_cast<size_t>(size), file.get());
  return data;
}
