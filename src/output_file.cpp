// output_file.cpp: the output file that every writer of the library uses.
#include "output_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

// The temporary's name in the destination's folder:
// ".NAME.vardel-PID-RANDOM.tmp".  The pid lets a later run tell a dead
// run's leftover from a live one's; the name part is cut so that the whole
// stays within NAME_MAX.
constexpr size_t kMaxNamePart = 200;
constexpr int kTempAttempts = 16;

thread_local char t_output_failure[kStagingSize];
thread_local bool t_output_failed = false;

unsigned random_word() {
  unsigned word = 0;
  if (getrandom(&word, sizeof word, GRND_NONBLOCK) == sizeof word) return word;
  // No entropy to be had: the clock and a counter still differ per attempt.
  static thread_local unsigned counter = 0;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<unsigned>(ts.tv_nsec) ^ (++counter * 0x9E3779B9u);
}

std::string temporary_path(const char *path) {
  const char *slash = strrchr(path, '/');
  std::string dir = slash == nullptr ? std::string() : std::string(path, slash + 1);
  std::string name = slash == nullptr ? path : slash + 1;
  if (name.size() > kMaxNamePart) name.resize(kMaxNamePart);
  char tail[64];
  snprintf(tail, sizeof tail, ".vardel-%ld-%08x.tmp", static_cast<long>(getpid()), random_word());
  return dir + "." + name + tail;
}

}  // namespace

OutputFile::OutputFile(const char *path, bool replace) : path_(path), replace_(replace) {}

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
  snprintf(t_output_failure, sizeof t_output_failure, "%s", reason_);
  t_output_failed = true;
}

// Only the temporary is ever removed: a destination written straight is a
// device or a pipe, and an existing regular destination was never touched.
void OutputFile::remove_begun() {
  if (temp_.empty()) return;
  unlink(temp_.c_str());
  temp_.clear();
}

const char *output_failure() { return t_output_failed ? t_output_failure : nullptr; }

void clear_output_failure() { t_output_failed = false; }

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
