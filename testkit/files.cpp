// SPDX-License-Identifier: MIT
// files.cpp: whole files read and written at once.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "testkit.h"

namespace tk {

// Moves whole files between disk and memory as raw bytes; a file that cannot be opened reads as
// empty Bytes, just like an empty one.
Bytes read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool write_file(const std::string &path, const Bytes &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a late write error still shows in the result.
  out.close();
  return static_cast<bool>(out);
}

bool exists(const std::string &path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace tk
