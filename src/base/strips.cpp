// SPDX-License-Identifier: MIT
// strips.cpp: the encoders' helper threads, their budget, and strips worked
// on them and handed over in order.
#include "base/strips.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "base/address_space.h"

namespace {

// zlib and libjpeg need little stack; a small one keeps each helper's
// address space to its malloc arena and this.
constexpr size_t kHelperStack = size_t{1} << 20;

std::atomic<int> g_helpers{0};

int cpus_of_process() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

// The CPUs of the machine that no runnable thread holds, the calling one
// aside: /proc/loadavg's fourth field is "runnable/total".  -1 when it
// cannot be read.
int idle_cpus() {
  const int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[128];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  const char *p = text;
  for (int field = 0; field < 3 && p != nullptr; ++field) {
    p = strchr(p, ' ');
    if (p != nullptr) ++p;
  }
  if (p == nullptr) return -1;
  char *end = nullptr;
  const long running = strtol(p, &end, 10);
  if (end == p || *end != '/') return -1;
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online <= 0) return -1;
  const long idle = online - running;
  return idle < 0 ? 0 : static_cast<int>(idle);
}

// Up to 'wanted' helpers from the process's budget of one per CPU but one.
int claim_helpers(int wanted) {
  const int limit = cpus_of_process() - 1;
  int held = g_helpers.load();
  for (;;) {
    const int free = limit - held;
    const int take = wanted < free ? wanted : (free > 0 ? free : 0);
    if (take == 0) return 0;
    if (g_helpers.compare_exchange_weak(held, held + take)) return take;
  }
}

void return_helpers(int n) {
  if (n > 0) g_helpers.fetch_sub(n);
}

struct Shared {
  StripJob *job;
  size_t count, window;
  std::unique_ptr<bool[]> done;
  std::mutex lock;
  std::condition_variable changed;
  size_t next = 0;       // the next strip to begin
  size_t delivered = 0;  // strips handed over
  bool failed = false;

  bool may_begin() const { return next < count && next < delivered + window; }

  // Works strip 'i' unlocked; false when it failed.
  bool work_unlocked(std::unique_lock<std::mutex> &held, size_t i) {
    held.unlock();
    bool ok = false;
    try {
      ok = job->work(i);
    } catch (...) {
      ok = false;
    }
    held.lock();
    if (ok)
      done[i] = true;
    else
      failed = true;
    changed.notify_all();
    return ok;
  }
};

void *helper_main(void *arg) {
  Shared &s = *static_cast<Shared *>(arg);
  std::unique_lock<std::mutex> held(s.lock);
  while (!s.failed && s.next < s.count) {
    if (s.may_begin())
      s.work_unlocked(held, s.next++);
    else
      s.changed.wait(held);
  }
  return nullptr;
}

// The calling thread's share: hand over each strip once it is done, and work
// strips itself while it waits.
void caller_loop(Shared &s) {
  std::unique_lock<std::mutex> held(s.lock);
  while (!s.failed && s.delivered < s.count) {
    if (s.done[s.delivered]) {
      const size_t i = s.delivered;
      held.unlock();
      bool ok = false;
      try {
        ok = s.job->deliver(i);
      } catch (...) {
        ok = false;
      }
      held.lock();
      if (ok)
        ++s.delivered;
      else
        s.failed = true;
      s.changed.notify_all();
    } else if (s.may_begin()) {
      s.work_unlocked(held, s.next++);
    } else {
      s.changed.wait(held);
    }
  }
  // No strip is begun after a failure; the helpers see it and leave.
  s.changed.notify_all();
}

// The host's VARDEL_ENCODING_THREADS, or 0 when it sets none.
int threads_set() {
  if (const char *setting = getenv("VARDEL_ENCODING_THREADS")) {
    char *end = nullptr;
    const long n = strtol(setting, &end, 10);
    if (end != setting && *end == '\0' && n > 0) return n > 256 ? 256 : static_cast<int>(n);
  }
  return 0;
}

}  // namespace

int encoding_threads() {
  const int set = threads_set();
  return set > 0 ? set : cpus_of_process();
}

int helpers_in_use() { return g_helpers.load(); }

bool run_strips(StripJob &job, size_t count, size_t held, int threads) {
  if (count == 0) return true;
  if (held == 0) held = 1;
  const bool chosen = threads > 0;
  const int set = threads_set();
  if (!chosen) threads = set > 0 ? set : cpus_of_process();
  size_t wanted = static_cast<size_t>(threads) - 1;
  if (wanted > count - 1) wanted = count - 1;
  int helpers = static_cast<int>(wanted);
  // A number the host set is its own choice; without one, only idle CPUs.
  if (!chosen && set == 0 && helpers > 0) {
    const int idle = idle_cpus();
    if (idle >= 0 && idle < helpers) helpers = idle;
  }
  // Under an address-space limit each helper's stack and malloc arena must
  // have room, or the encode would fail where one thread succeeds.
  AddressSpaceClaim room;
  if (helpers > 0 && address_space_capped() &&
      !room.claim(static_cast<size_t>(helpers) * (kHelperStack + kThreadArenaBytes)))
    helpers = 0;
  const int claimed = chosen ? helpers : claim_helpers(helpers);

  Shared s;
  s.job = &job;
  s.count = count;
  s.window = held * static_cast<size_t>(1 + claimed);
  s.done.reset(new (std::nothrow) bool[count]());
  if (!s.done) {
    if (!chosen) return_helpers(claimed);
    return false;
  }
  std::unique_ptr<pthread_t[]> ids(claimed > 0 ? new (std::nothrow) pthread_t[claimed] : nullptr);
  int started = 0;
  if (ids) {
    pthread_attr_t attr;
    const bool have_attr = pthread_attr_init(&attr) == 0;
    if (have_attr) pthread_attr_setstacksize(&attr, kHelperStack);
    for (; started < claimed; ++started)
      if (pthread_create(&ids[started], have_attr ? &attr : nullptr, helper_main, &s) != 0) break;
    if (have_attr) pthread_attr_destroy(&attr);
  }
  caller_loop(s);
  for (int i = 0; i < started; ++i) pthread_join(ids[i], nullptr);
  if (!chosen) return_helpers(claimed);
  return !s.failed && s.delivered == count;
}
