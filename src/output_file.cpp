// output_file.cpp: the checked output file that every writer of the library uses.
#include "output_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool OutputFile::write(const void *data, size_t size) {
  if (failed_ || !open()) return false;
  if (fwrite(data, 1, size, file_) == size) return true;
  keep_reason();
  discard();
  return false;
}

bool OutputFile::commit() {
  if (failed_ || !open()) return false;
  FILE *file = file_;
  file_ = nullptr;
  if (fclose(file) == 0) return true;
  keep_reason();  // the last buffered bytes did not reach the disk
  remove_if_regular();
  return false;
}

void OutputFile::discard() {
  if (file_ == nullptr) return;
  fclose(file_);
  file_ = nullptr;
  remove_if_regular();
}

bool OutputFile::open() {
  if (file_ == nullptr) file_ = fopen(path_, "wb");
  if (file_ != nullptr) return true;
  keep_reason();
  return false;
}

// errno's text, taken before anything else can change it.
void OutputFile::keep_reason() {
  snprintf(reason_, sizeof reason_, "%s", strerror(errno));
  failed_ = true;
}

// lstat: a link is never followed to remove what it points to.
void OutputFile::remove_if_regular() const {
  struct stat st;
  if (lstat(path_, &st) == 0 && S_ISREG(st.st_mode)) unlink(path_);
}
