// files.cpp: OUT checks, '-' as standard input and output, and output temporaries.
#include "files.h"
#include "pool.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vardel.h"

namespace {

constexpr const char *kTempMark = ".vardel-";

std::string folder_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ends_with(const std::string &s, const char *tail) {
  const size_t n = strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// A zombie has ended: its temporaries are nobody's.
bool pid_alive(long pid) {
  if (pid <= 0) return false;
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  char stat_path[64];
  snprintf(stat_path, sizeof stat_path, "/proc/%ld/stat", pid);
  FILE *f = fopen(stat_path, "r");
  if (f == nullptr) return true;
  char line[512] = "";
  const bool got = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  const char *paren = got ? strrchr(line, ')') : nullptr;
  return !(paren != nullptr && paren[1] == ' ' && paren[2] == 'Z');
}

}  // namespace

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

Format format_of_name(const char *path) {
  const char *dot = strrchr(path, '.');
  if (dot == nullptr || dot == path) return Format::by_name;
  if (strcasecmp(dot, ".jpg") == 0 || strcasecmp(dot, ".jpeg") == 0) return Format::jpeg;
  if (strcasecmp(dot, ".png") == 0) return Format::png;
  if (strcasecmp(dot, ".bmp") == 0) return Format::bmp;
  return Format::by_name;
}

bool same_file(const char *a, const char *b) {
  struct stat sa, sb;
  return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string refuse_output(const char *in, const char *out, Format format, bool *both_heic) {
  *both_heic = false;
  struct stat st;
  const bool out_regular = stat(out, &st) == 0 && S_ISREG(st.st_mode);
  if (out_regular && vardel_is_heic(out) == 1) {
    *both_heic = vardel_is_heic(in) == 1;
    if (same_file(in, out)) return std::string("'") + out + "' is the input file itself";
    return std::string("'") + out + "' is a HEIF file; it is not replaced";
  }
  if (same_file(in, out)) return std::string("'") + out + "' is the input file itself";
  if (format == Format::by_name && format_of_name(out) == Format::by_name)
    return std::string("cannot tell the format of '") + out +
           "' from its name (.jpg, .jpeg, .png or .bmp, or --format)";
  return "";
}

std::string make_private_temp(const char *suffix, std::string *error) {
  const char *dir = getenv("TMPDIR");
  if (dir == nullptr || dir[0] == '\0') dir = "/tmp";
  std::string pattern = std::string(dir) + "/vardel-XXXXXX" + suffix;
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
    ok = n > 0 && write_all(fd, buf, static_cast<size_t>(n));
  }
  if (!ok) *error = std::string("cannot read standard input: ") + strerror(errno);
  if (fd >= 0 && close(fd) != 0 && ok) {
    ok = false;
    *error = std::string("cannot read standard input: ") + strerror(errno);
  }
  if (ok) return path;
  unlink(path.c_str());
  return "";
}

bool copy_to_stdout(const std::string &path, std::string *error) {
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
  if (!ok) *error = std::string("Failed writing to standard output: ") + strerror(errno);
  close(fd);
  return ok;
}

int put_in_place(const std::string &temp, const std::string &out, bool replace) {
  if (replace) return rename(temp.c_str(), out.c_str()) == 0 ? 0 : errno;
  if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, out.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link fails on an existing name too.
  if (link(temp.c_str(), out.c_str()) != 0) return errno;
  unlink(temp.c_str());
  return 0;
}

void remove_temporaries(const std::string &path, bool also_path) {
  if (also_path) unlink(path.c_str());
  const std::string prefix = "." + name_of(path).substr(0, 200) + kTempMark;
  const std::string dir = folder_of(path);
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> found;
  while (const dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) == 0 && ends_with(name, ".tmp")) found.push_back(name);
  }
  closedir(d);
  for (const std::string &name : found) unlink((dir + "/" + name).c_str());
}

void remove_stale_temporaries(const std::string &dir, const std::set<std::string> &names) {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    const size_t mark = name.rfind(kTempMark);
    if (name[0] != '.' || mark == std::string::npos || !ends_with(name, ".tmp")) continue;
    // ".OUT.vardel-..." (a temporary of OUT) or "..OUT.vardel-..." (the
    // library's temporary of one of those).
    const size_t first = name.find(kTempMark);
    const size_t start = name.size() > 1 && name[1] == '.' ? 2 : 1;
    if (first < start || names.count(name.substr(start, first - start)) == 0) continue;
    if (!pid_alive(strtol(name.c_str() + mark + strlen(kTempMark), nullptr, 10)))
      stale.push_back(name);
  }
  closedir(d);
  for (const std::string &name : stale) unlink((dir + "/" + name).c_str());
}

bool source_times(const char *path, FileTimes *times) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  // Reading a file may move its access time: only the modification time
  // says which photo the output was made from.
  times->at[0].tv_sec = 0;
  times->at[0].tv_nsec = UTIME_OMIT;
  times->at[1] = st.st_mtim;
  return true;
}

std::string set_times(const std::string &path, const FileTimes &times) {
  if (utimensat(AT_FDCWD, path.c_str(), times.at, AT_SYMLINK_NOFOLLOW) == 0) return "";
  return "cannot give '" + path + "' the modification time of its source: " + strerror(errno);
}
