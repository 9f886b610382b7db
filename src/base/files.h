// SPDX-License-Identifier: MIT
// files.h: what a path names, asked before a reader opens it.
#ifndef VARDEL_BASE_FILES_H
#define VARDEL_BASE_FILES_H

// True when 'path' names something that exists but is not a regular file
// (after following links): a directory, a named pipe, a socket, a device.
// libheif takes a directory's size for 2^63 - 1 and stb blocks on a pipe,
// so the readers of a path ask this first.  A path that does not exist
// answers false, so that the reader's own reason is kept.
bool is_existing_non_regular(const char *path);
constexpr const char *kNotRegularReason = "not a regular file";

// The permission bits of the file at 'path' (links followed), or 0777 when
// there is no path or it cannot be examined: the most an output made from
// it may grant.
unsigned permission_bits(const char *path);
// The same of an open descriptor (0777 when 'fd' is below 0 or cannot be
// examined).
unsigned permission_bits_of(int fd);

#endif  // VARDEL_BASE_FILES_H
