// SPDX-License-Identifier: MIT
// read_file.h: a whole source file read into one heap block.
#ifndef VARDEL_IO_READ_FILE_H
#define VARDEL_IO_READ_FILE_H

#include <cstddef>

#include "base/memory.h"

// The whole file at 'path' in one heap buffer, or null when it is not a
// regular file, cannot be opened or its size lies outside 32..'max_size'.
// 'n' is what the one read returned.
BufferPtr read_source(const char *path, size_t max_size, size_t *n);

#endif  // VARDEL_IO_READ_FILE_H
