// SPDX-License-Identifier: MIT
// files.cpp: OUT checks, '-' as standard input and output, and what a
// killed worker leaves.
#include "files.h"
#include "pool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vardel.h"

// Commands build on these helpers around a conversion: words and names become Format values, OUT
// is judged before work starts, '-' is staged through temporary files, and leftovers and file
// times are dealt with at the end. From standard input to standard output, stdin_to_temp supplies
// the input path, make_private_temp the output path, and copy_to_stdout sends the finished file
// on. The two staged files stay on disk until the caller removes them.
const char *format_extension(Format format) {
  switch (format) {
    case Format::png:
      return "png";
    case Format::bmp:
      return "bmp";
    default:
      return "jpg";
  }
}

// 'keep' is assigned but 'strip' gathers bits, so "location" leaves an earlier choice of 'keep'
// standing. An unknown word changes neither.
bool parse_strip(const char *word, unsigned *keep, unsigned *strip) {
  if (word == nullptr || strcmp(word, "metadata") == 0) {
    *keep = VARDEL_KEEP_ICC;
  } else if (strcmp(word, "location") == 0) {
    *strip |= VARDEL_STRIP_LOCATION;
  } else if (strcmp(word, "all") == 0) {
    *keep = 0;
  } else {
    return false;
  }
  return true;
}

bool parse_format(const char *text, Format *format) {
  if (strcasecmp(text, "jpg") == 0 || strcasecmp(text, "jpeg") == 0)
    *format = Format::jpeg;
  else if (strcasecmp(text, "png") == 0)
    *format = Format::png;
  else if (strcasecmp(text, "bmp") == 0)
    *format = Format::bmp;
  else
    return false;
  return true;
}

// format_of_name casts the library's number straight to Format, so a reordered enumerator has to
// stop the build instead of selecting another format.
static_assert(static_cast<int>(Format::by_name) == VARDEL_FORMAT_AUTO &&
                  static_cast<int>(Format::jpeg) == VARDEL_FORMAT_JPEG &&
                  static_cast<int>(Format::png) == VARDEL_FORMAT_PNG &&
                  static_cast<int>(Format::bmp) == VARDEL_FORMAT_BMP,
              "Format follows VARDEL_FORMAT_*");

Format format_of_name(const char *path) {
  return static_cast<Format>(vardel_format_of_name(path, VARDEL_NAME_RULE_TO_IMAGE));
}

bool same_file(const char *a, const char *b) {
  struct stat sa, sb;
  return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string refuse_output(const char *in, const char *out, Format format, bool *both_heic) {
  *both_heic = false;
  // An OUT that does not exist yet fails stat, so same_file is false and the name goes on to the
  // later checks.
  if (same_file(in, out)) return std::string("'") + out + "' is the input file itself";
  struct stat st;
  const bool out_regular = stat(out, &st) == 0 && S_ISREG(st.st_mode);
  if (out_regular && vardel_is_heic(out) == 1) {
    // Two HEIC names: the mark of a glob that matched two photos.  A HEIF
    // file under an image's name is a photo that would be lost.
    if (format_of_name(out) != Format::by_name)
      return std::string("'") + out + "' holds a HEIF image: refusing to write over it";
    *both_heic = vardel_is_heic(in) == 1;
    // The text is returned even with 'both_heic' set, so a caller with its own wording for that
    // case tests the flag first.
    return std::string("'") + out + "' is a HEIF file; it is not replaced";
  }
  // A format chosen by option accepts any name: "photo.dat" passes with Format::png and is refused
  // with by_name.
  if (format == Format::by_name && format_of_name(out) == Format::by_name)
    return std::string("cannot tell the format of '") + out +
           "' from its name (.jpg, .jpeg, .png or .bmp, or --format)";
  return "";
}

std::string make_private_temp(const char *suffix, std::string *error) {
  const char *dir = getenv("TMPDIR");
  if (dir == nullptr || dir[0] == '\0') dir = "/tmp";
  std::string pattern = std::string(dir) + "/vardel-XXXXXX" + suffix;
  // mkostemps writes the chosen name over the X's, so it needs a writable, NUL-terminated copy.
  // The suffix length tells it where they end: 4 for ".jpg".
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkostemps(name.data(), static_cast<int>(strlen(suffix)), O_CLOEXEC);
  if (fd < 0) {
    *error = std::string("cannot make a temporary file in ") + dir + ": " + strerror(errno);
    return "";
  }
  close(fd);
  return name.data();
}

std::string stdin_to_temp(std::string *error) {
  std::string path = make_private_temp("", error);
  if (path.empty()) return path;
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  bool ok = fd >= 0;
  char buf[65536];
  while (ok) {
    const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    // A failed read ends the loop with errno still set for the message below; an empty input is a
    // success and gives an empty file.
    ok = n > 0 && write_all(fd, buf, static_cast<size_t>(n));
  }
  if (!ok) *error = std::string("cannot read standard input: ") + strerror(errno);
  // close can report a write error that came late. It runs after a failed copy too, but testing
  // 'ok' last keeps the first message.
  if (fd >= 0 && close(fd) != 0 && ok) {
    ok = false;
    *error = std::string("cannot read standard input: ") + strerror(errno);
  }
  if (ok) return path;
  unlink(path.c_str());
  return "";
}

bool copy_to_stdout(const std::string &path, std::string *error) {
  // Text still in stdio's buffer has to leave before the raw writes to the descriptor, or it would
  // land after the file's bytes.
  fflush(stdout);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::string("cannot read the output back: ") + strerror(errno);
    return false;
  }
  char buf[65536];
  bool ok = true;
  while (ok) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    ok = n > 0 && write_all(STDOUT_FILENO, buf, static_cast<size_t>(n));
  }
  // The message is built before close, which could change errno.
  if (!ok) *error = std::string("Failed writing to standard output: ") + strerror(errno);
  close(fd);
  return ok;
}

void remove_begun(const std::string &path, bool also_path) {
  if (also_path) unlink(path.c_str());
  vardel_remove_temporaries(path.c_str(), VARDEL_TEMPORARIES_DEAD_ONLY);
}

bool source_times(const char *path, FileTimes *times) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  // Reading a file may move its access time: only the modification time
  // says which photo the output was made from.
  times->at[0].tv_sec = 0;
  times->at[0].tv_nsec = UTIME_OMIT;
  // output_times may replace this entry with the capture time.
  times->at[1] = st.st_mtim;
  return true;
}

std::string set_times(const std::string &path, const FileTimes &times) {
  // With AT_SYMLINK_NOFOLLOW a link at 'path' gets the times itself and its target keeps its own.
  if (utimensat(AT_FDCWD, path.c_str(), times.at, AT_SYMLINK_NOFOLLOW) == 0) return "";
  return "cannot give '" + path + "' the modification time of its source: " + strerror(errno);
}
