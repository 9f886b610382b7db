// SPDX-License-Identifier: MIT
// messages.cpp: the process-wide and the per-thread message slot.
#include "base/messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// The library's whole lasting state beside the report buffers: zero-filled
// at load, never allocated.
char g_last_error[kErrorSlotSize];

namespace {

// Each thread's own: the photo family never writes g_last_error, so hosts
// need not serialise those calls.
thread_local char t_thread_error[kThreadErrorSize];
// What the thread's latest photo call left out of its output, "; "
// between warnings; cut at the slot's size.
thread_local char t_thread_warning[kThreadErrorSize];

void copy_into(char *slot, size_t size, const char *message) {
  snprintf(slot, size, "%s", message);
}

}  // namespace

void set_error(const char *message) { copy_into(g_last_error, sizeof g_last_error, message); }

void clear_error() { g_last_error[0] = '\0'; }

int fail(const char *message) {
  set_error(message);
  return 0;
}

const char *thread_error() { return t_thread_error; }

void thread_clear_error() { t_thread_error[0] = '\0'; }

int thread_fail(const char *message) {
  copy_into(t_thread_error, sizeof t_thread_error, message);
  return 0;
}

const char *thread_warning() { return t_thread_warning; }

void thread_clear_warning() { t_thread_warning[0] = '\0'; }

void thread_warn(const char *warning) {
  const size_t used = strlen(t_thread_warning);
  snprintf(t_thread_warning + used, sizeof t_thread_warning - used, "%s%s", used > 0 ? "; " : "",
           warning);
}

namespace {

// The thirteen exports' outputs are fixed to the byte: they carry no block
// that could be left out, and have no warning to give.
void no_warning(const char *) {}

}  // namespace

// One formatting step for both slots: the message is staged (and so cut at
// 255 bytes) before it is recorded.
#define VARDEL_STAGE_AND_RECORD(record)             \
  char staging[kStagingSize];                       \
  va_list args;                                     \
  va_start(args, format);                           \
  vsnprintf(staging, sizeof staging, format, args); \
  va_end(args);                                     \
  return record(staging)

int failf(const char *format, ...) { VARDEL_STAGE_AND_RECORD(fail); }

int thread_failf(const char *format, ...) { VARDEL_STAGE_AND_RECORD(thread_fail); }

#undef VARDEL_STAGE_AND_RECORD

const Messages kProcessMessages = {fail, failf, clear_error, no_warning};
const Messages kThreadMessages = {thread_fail, thread_failf, thread_clear_error, thread_warn};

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
