// SPDX-License-Identifier: MIT
// replay_main.cpp: runs a fuzz target once on every file of the directories
// (or files) given, so that its corpus and crashers run in every build.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> read_all(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The files of 'arg' in name order (the file itself when it is one).
std::vector<fs::path> inputs_of(const fs::path &arg) {
  std::vector<fs::path> files;
  std::error_code ec;
  if (fs::is_regular_file(arg, ec)) {
    files.push_back(arg);
  } else if (fs::is_directory(arg, ec)) {
    for (const auto &entry : fs::directory_iterator(arg, ec))
      if (entry.is_regular_file(ec)) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int main(int argc, char **argv) {
  size_t runs = 0;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg = argv[i];
    std::error_code ec;
    if (!fs::exists(arg, ec)) {
      // Optional inputs (the shared corpus) may be absent.
      printf("replay: %s is absent, passed over\n", argv[i]);
      continue;
    }
    for (const auto &file : inputs_of(arg)) {
      // A heap copy of exactly the file's size, as libFuzzer gives it, so
      // that a read past the end is caught.
      const std::vector<uint8_t> bytes = read_all(file);
      uint8_t *copy = new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)];
      std::copy(bytes.begin(), bytes.end(), copy);
      fprintf(stderr, "replay: %s\n", file.c_str());
      LLVMFuzzerTestOneInput(copy, bytes.size());
      delete[] copy;
      ++runs;
    }
  }
  printf("replay: %zu inputs ran without a finding\n", runs);
  return 0;
}
