// error.cpp: the error slot, the report buffers and the rules of messages.
#include "internal.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The library's whole lasting state: zero-filled at load, never allocated.
char g_last_error[kErrorSlotSize];
char g_info_json[kInfoJsonSize];
char g_exif_json[kExifJsonSize];

void set_error(const char *message) {
  snprintf(g_last_error, sizeof g_last_error, "%s", message);
}

void clear_error() { g_last_error[0] = '\0'; }

int fail(const char *message) {
  set_error(message);
  return 0;
}

int failf(const char *format, ...) {
  char staging[kStagingSize];
  va_list args;
  va_start(args, format);
  vsnprintf(staging, sizeof staging, format, args);
  va_end(args);
  set_error(staging);
  return 0;
}

Reason::Reason(const char *text) {
  snprintf(text_, sizeof text_, "%s", text != nullptr ? text : "unknown");
  // libheif ends some reasons (a missing file's, for one) with a line break;
  // a message is one line.
  size_t n = strlen(text_);
  while (n > 0 && (text_[n - 1] == '\n' || text_[n - 1] == '\r')) text_[--n] = '\0';
  // Some reasons quote bytes of the file itself (libheif prints an item's
  // construction method as a character), so a break can sit inside as well.
  for (size_t i = 0; i < n; ++i)
    if (text_[i] == '\n' || text_[i] == '\r') text_[i] = ' ';
}

bool is_existing_non_regular(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  return !S_ISREG(st.st_mode);
}

void FreeDeleter::operator()(void *p) const { free(p); }
