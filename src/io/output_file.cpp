// SPDX-License-Identifier: MIT
// output_file.cpp: the output file that every writer of the library uses.
#include "io/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

// The temporary's name in the destination's folder:
// ".NAME.vardel-PID-RANDOM.tmp".  The pid lets a later run tell a dead
// run's leftover from a live one's; the name part is cut so that the whole
// stays within NAME_MAX.
constexpr size_t kMaxNamePart = 200;
constexpr int kTempAttempts = 16;

unsigned random_word() {
  unsigned word = 0;
  if (getrandom(&word, sizeof word, GRND_NONBLOCK) == sizeof word) return word;
  // No entropy to be had: the clock and a counter still differ per attempt.
  static thread_local unsigned counter = 0;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<unsigned>(ts.tv_nsec) ^ (++counter * 0x9E3779B9u);
}

constexpr char kTempMark[] = ".vardel-";
constexpr char kTempEnd[] = ".tmp";

// The folder part of 'path' with its slash ("" for none), and the name
// part as temporaries carry it.
void split_path(const char *path, std::string *dir, std::string *name) {
  const char *slash = strrchr(path, '/');
  *dir = slash == nullptr ? std::string() : std::string(path, slash + 1);
  *name = slash == nullptr ? path : slash + 1;
  if (name->size() > kMaxNamePart) name->resize(kMaxNamePart);
}

std::string temporary_path(const char *path) {
  std::string dir, name;
  split_path(path, &dir, &name);
  char tail[64];
  snprintf(tail, sizeof tail, "%s%ld-%08x%s", kTempMark, static_cast<long>(getpid()), random_word(),
           kTempEnd);
  return dir + "." + name + tail;
}

// The writer's pid when 'entry' is a temporary of the name part 'name'
// (".NAME.vardel-PID-XXXXXXXX.tmp", exactly), else -1.
long temporary_pid(const char *entry, const std::string &name) {
  if (entry[0] != '.' || strncmp(entry + 1, name.c_str(), name.size()) != 0) return -1;
  const char *p = entry + 1 + name.size();
  if (strncmp(p, kTempMark, sizeof kTempMark - 1) != 0) return -1;
  p += sizeof kTempMark - 1;
  long pid = 0;
  const char *digits = p;
  for (; *p >= '0' && *p <= '9' && p - digits < 10; ++p) pid = pid * 10 + (*p - '0');
  if (p == digits || *p++ != '-') return -1;
  for (int i = 0; i < 8; ++i, ++p)
    if (!isxdigit(static_cast<unsigned char>(*p))) return -1;
  return strcmp(p, kTempEnd) == 0 ? pid : -1;
}

// Whether a process of this host (possibly another user's) has that pid and
// has not ended: a zombie has, and its temporaries are nobody's.
bool process_alive(long pid) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
  char stat_path[64];
  snprintf(stat_path, sizeof stat_path, "/proc/%ld/stat", pid);
  FILE *f = fopen(stat_path, "re");
  if (f == nullptr) return true;
  char line[512] = "";
  const bool got = fgets(line, sizeof line, f) != nullptr;
  fclose(f);
  const char *paren = got ? strrchr(line, ')') : nullptr;
  return !(paren != nullptr && paren[1] == ' ' && paren[2] == 'Z');
}

}  // namespace

OutputFile::OutputFile(const char *path, bool replace, unsigned mode_limit)
    : path_(path), replace_(replace), mode_limit_(mode_limit & 0777) {}

bool OutputFile::write(const void *data, size_t size) {
  if (failed_ || !open()) return false;
  if (fwrite(data, 1, size, file_) == size) return true;
  fail_here();
  discard();
  return false;
}

bool OutputFile::commit() {
  if (failed_ || !open()) return false;
  FILE *file = file_;
  file_ = nullptr;
  if (fclose(file) != 0) {
    fail_here();  // the last buffered bytes did not reach the disk
    remove_begun();
    return false;
  }
  if (direct_ || place()) {
    temp_.clear();
    return true;
  }
  fail_here();
  remove_begun();
  return false;
}

void OutputFile::discard() {
  if (file_ != nullptr) {
    fclose(file_);
    file_ = nullptr;
  }
  remove_begun();
}

bool OutputFile::open() {
  if (file_ != nullptr) return true;
  if (path_[0] == '\0') {
    errno = ENOENT;
    fail_here();
    return false;
  }
  struct stat st;
  direct_ = stat(path_, &st) == 0 && !S_ISREG(st.st_mode);
  if (direct_) {
    file_ = fopen(path_, "wb");
    if (file_ != nullptr) return true;
    fail_here();
    return false;
  }
  return open_temporary();
}

// "x": O_CREAT | O_EXCL, so an existing file is never taken over; "e":
// O_CLOEXEC, so a child started meanwhile does not hold it open.  fopen
// creates with mode 0666, which the umask reduces as for any new file.
bool OutputFile::open_temporary() {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::string temp = temporary_path(path_);
    file_ = fopen(temp.c_str(), "wbxe");
    if (file_ != nullptr) {
      temp_ = std::move(temp);
      // Narrowed before the first byte reaches it; the rename keeps the bits.
      struct stat st;
      if (mode_limit_ != 0777 && fstat(fileno(file_), &st) == 0 &&
          fchmod(fileno(file_), st.st_mode & 0777 & mode_limit_) != 0) {
        fail_here();
        discard();
        return false;
      }
      return true;
    }
    if (errno != EEXIST) break;
  }
  fail_here();
  return false;
}

// The rename is the one step that makes the output visible, whole.
bool OutputFile::place() {
  const char *temp = temp_.c_str();
  if (replace_) return rename(temp, path_) == 0;
  if (renameat2(AT_FDCWD, temp, AT_FDCWD, path_, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a hard link fails on an existing name
  // just the same, and the temporary's name goes after it.
  if (link(temp, path_) != 0) return false;
  unlink(temp);
  return true;
}

// errno's text, taken before anything else can change it.
void OutputFile::fail_here() {
  snprintf(reason_, sizeof reason_, "%s", strerror(errno));
  failed_ = true;
}

// Only the temporary is ever removed: a destination written straight is a
// device or a pipe, and an existing regular destination was never touched.
void OutputFile::remove_begun() {
  if (temp_.empty()) return;
  unlink(temp_.c_str());
  temp_.clear();
}

long remove_temporaries(const char *path, bool dead_only) {
  std::string dir, name;
  split_path(path, &dir, &name);
  DIR *d = opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return errno == ENOENT ? 0 : -1;
  std::vector<std::string> found;
  while (const dirent *e = readdir(d)) {
    const long pid = temporary_pid(e->d_name, name);
    if (pid >= 0 && !(dead_only && process_alive(pid))) found.push_back(e->d_name);
  }
  closedir(d);
  long removed = 0;
  for (const std::string &entry : found)
    if (unlink((dir + entry).c_str()) == 0) ++removed;
  return removed;
}

std::string quoted_output(const char *path, const char *reason) {
  // The longest message prefix is about 50 bytes; what is left of the 255
  // bytes of a message goes to the path, cut in its middle when it must be.
  const size_t reason_len = reason != nullptr ? strlen(reason) + 2 : 0;
  constexpr size_t kRoom = kStagingSize - 1 - 56;
  const size_t budget = reason_len + 40 < kRoom ? kRoom - reason_len : 40;
  std::string shown = path;
  if (shown.size() > budget) {
    const size_t keep = budget - 3;
    shown = shown.substr(0, keep / 2) + "..." + shown.substr(shown.size() - (keep - keep / 2));
  }
  std::string text = "'" + shown + "'";
  if (reason != nullptr) text += std::string(": ") + reason;
  return text;
}
