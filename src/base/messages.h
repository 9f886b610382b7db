// SPDX-License-Identifier: MIT
// messages.h: the two message slots, the rules of a message, and the guard
// that keeps exceptions from reaching the host.
#ifndef VARDEL_BASE_MESSAGES_H
#define VARDEL_BASE_MESSAGES_H

#include <cstddef>
#include <exception>
#include <new>

constexpr size_t kErrorSlotSize = 1024;
constexpr size_t kThreadErrorSize = 1024;
constexpr size_t kStagingSize = 256;  // composed messages are cut to 255 bytes

// The process-wide slot of the thirteen original exports: zero-filled at
// load, read by vardel_last_error().
extern char g_last_error[kErrorSlotSize];

// Copies 'message' into the process-wide slot, cut at 1023 bytes.
void set_error(const char *message);
// Empties it.  Successful calls do this last, after every handle and buffer
// of theirs has been released.
void clear_error();
// Records a fixed message; returns 0 so that a failing path can say
// `return fail("...");`.
int fail(const char *message);
// Formats into a 256-byte staging buffer, records it, returns 0.
int failf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The calling thread's slot, which the photo family reports into so that
// hosts may call it from many threads at once: "" after a success.
const char *thread_error();
void thread_clear_error();
int thread_fail(const char *message);
int thread_failf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The calling thread's warnings: what its latest photo call left out of an
// output it wrote (or meant to write), "" when nothing.  Each photo export
// clears them as it begins; thread_warn adds one.
const char *thread_warning();
void thread_clear_warning();
void thread_warn(const char *warning);

// How a body records its messages: into the process-wide slot for the
// thirteen exports, into the thread's for the photo family.  The texts are
// the same either way.
struct Messages {
  int (*fail)(const char *message);
  int (*failf)(const char *format, ...) __attribute__((format(printf, 1, 2)));
  void (*clear)();
  void (*warn)(const char *warning);  // a block left out of the output
};
extern const Messages kProcessMessages;  // fail, failf, clear_error
extern const Messages kThreadMessages;   // thread_fail, thread_failf, thread_clear_error

// A reason for a message: the text without trailing line breaks (and with
// any inner one made a space), or "unknown" when there is none.  Lives on
// the caller's stack; copy it out before the object that owns the text is
// released, which formatting the message in a `return failf(...)`
// expression does.
class Reason {
 public:
  template <typename Error, typename = decltype(Error::message)>
  explicit Reason(const Error &err) : Reason(err.message) {}
  explicit Reason(const char *text);
  const char *c_str() const { return text_; }

 private:
  char text_[kStagingSize];
};

// Runs 'body' and turns anything it throws into a failure of 'export_name'
// recorded through 'm', so that no exception ever reaches the host.
// 'failure' is the export's failure value.
template <typename T, typename F>
T guard_export(const Messages &m, const char *export_name, T failure, F &&body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc &) {
    m.failf("Out of memory in %s", export_name);
  } catch (const std::exception &e) {
    m.failf("Unexpected failure in %s: %s", export_name, Reason(e.what()).c_str());
  } catch (...) {
    m.failf("Unexpected failure in %s: unknown", export_name);
  }
  return failure;
}

#endif  // VARDEL_BASE_MESSAGES_H
