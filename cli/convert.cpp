// convert.cpp: `vardel convert IN OUT [--quality Q]`.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "vardel.h"

namespace {

// Converts one HEIC file by a hand-written argument loop that accepts the quality option before,
// between or after the two paths, then picks one of two library calls.
void usage(FILE *to) {
  fputs("Usage: vardel convert IN OUT [--quality Q]\n"
        "\n"
        "Writes the primary image of the HEIC file IN to OUT, as JPEG (.jpg, .jpeg),\n"
        "BMP (.bmp) or PNG (anything else).  --quality sets the JPEG quality (1-100).\n",
        to);
}

bool parse_int(const char *text, int *value) {
  errno = 0;
  char *end = nullptr;
  const long v = strtol(text, &end, 10);
  // Rejects overflow, text with no digits such as "" or "abc", and trailing characters as in
  // "85x"; the INT bounds matter where long is wider than int. *value is written only on success.
  if (errno != 0 || end == text || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
  *value = static_cast<int>(v);
  return true;
}

bool is_jpeg_name(const char *path) {
  const char *dot = strrchr(path, '.');
  // A name that is nothing but a leading dot and letters, such as ".jpg", has no extension.
  if (dot == nullptr || dot == path) return false;
  return strcasecmp(dot, ".jpg") == 0 || strcasecmp(dot, ".jpeg") == 0;
}

}  // namespace

int cmd_convert(int argc, char **argv) {
  const char *paths[2] = {nullptr, nullptr};
  int npaths = 0;
  int quality = 0;
  bool have_quality = false;
  for (int i = 0; i < argc; ++i) {
    const char *arg = argv[i];
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
      usage(stdout);
      return 0;
    }
    if (strcmp(arg, "--quality") == 0 || strcmp(arg, "-q") == 0) {
      if (i + 1 >= argc || !parse_int(argv[i + 1], &quality)) {
        fprintf(stderr, "vardel: --quality needs a whole number\n");
        return 2;
      }
      have_quality = true;
      // Steps over the value, which would otherwise be taken for a path.
      ++i;
      continue;
    }
    if (npaths == 2) {
      usage(stderr);
      return 2;
    }
    paths[npaths++] = arg;
  }
  if (npaths != 2) {
    usage(stderr);
    return 2;
  }
  // The quality only takes effect for a JPEG name; with `out.png -q 90` it is parsed and then left
  // unused.
  const int ok = (have_quality && is_jpeg_name(paths[1])) ? vardel_to_jpg(paths[0], paths[1], quality)
                                                          : vardel_to_image(paths[0], paths[1]);
  if (!ok) {
    fprintf(stderr, "vardel: %s\n", vardel_last_error());
    return 1;
  }
  return 0;
}
