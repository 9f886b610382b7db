// SPDX-License-Identifier: MIT
// pool.cpp: forked workers fed one task at a time over pipes; results reported in input order.
#include "pool.h"

#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace {

// The signal that ends the run, 0 while none came.
volatile sig_atomic_t g_stop_signal = 0;
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

void note_stop_signal(int sig) { g_stop_signal = sig; }

// Ends this process by 'sig' with its default action, so that the exit
// status is that of a signal death.
[[noreturn]] void die_by(int sig) {
  fflush(nullptr);
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);  // not reached for the signals above
}

// While the pool runs, the stop signals only set g_stop_signal (no
// SA_RESTART: poll returns at once); the old dispositions come back after.
class StopSignals {
 public:
  StopSignals() {
    struct sigaction note {};
    note.sa_handler = note_stop_signal;
    sigemptyset(&note.sa_mask);
    for (size_t i = 0; i < kCount; ++i) sigaction(kStopSignals[i], &note, &saved_[i]);
  }
  ~StopSignals() {
    for (size_t i = 0; i < kCount; ++i) sigaction(kStopSignals[i], &saved_[i], nullptr);
  }

 private:
  static constexpr size_t kCount = sizeof kStopSignals / sizeof kStopSignals[0];
  struct sigaction saved_[kCount] {};
};

// A result travels as this header and 'length' bytes of message.  Records
// stay below PIPE_BUF, so a worker's write arrives whole or not at all.
struct ResultHeader {
  int32_t ok;  // 0 failed, 1 done, 2 skipped
  uint32_t length;          // the message's bytes, then
  uint32_t warning_length;  // the warning's
};
constexpr size_t kMaxMessage = 2048;
constexpr size_t kMaxWarning = 1024;
static_assert(sizeof(ResultHeader) + kMaxMessage + kMaxWarning <= PIPE_BUF,
              "a result record must be atomic");

// How long the parent waits for a result before it lets the progress line
// redraw (its rate and time left change while nothing finishes).
constexpr int kTickMillis = 250;

// False at end of file or on an error, also after a partial read.
bool read_all(int fd, void *data, size_t size) {
  char *p = static_cast<char *>(data);
  while (size > 0) {
    const ssize_t n = read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void close_fd(int &fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// The worker's whole life: read a task index, run it, send the result, until
// the parent closes the task pipe.  _exit, because the parent's stdio
// buffers and exit handlers are the parent's.
[[noreturn]] void worker_main(int task_fd, int result_fd, const PoolHooks &hooks, pid_t parent,
                              bool one_of_several) {
  // The kernel ends this worker when the parent dies, even by SIGKILL; a
  // parent already gone before the request took hold is seen here.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(0);
  for (const int sig : kStopSignals) signal(sig, SIG_DFL);
  signal(SIGPIPE, SIG_DFL);
  // Left unset, the library decodes on as many threads as there are CPUs,
  // right for one conversion but oversubscribed by a worker per CPU;
  // libheif's own default suits parallel workers.  A value the user chose
  // stays.
  if (one_of_several) setenv("VARDEL_DECODING_THREADS", "0", 0);
  uint64_t index = 0;
  while (read_all(task_fd, &index, sizeof index)) {
    TaskResult result;
    try {
      result = hooks.run(static_cast<size_t>(index));
    } catch (...) {
      _exit(70);  // the parent fails the task with this status
    }
    const size_t length = std::min(result.message.size(), kMaxMessage);
    const size_t warning_length = std::min(result.warning.size(), kMaxWarning);
    char record[sizeof(ResultHeader) + kMaxMessage + kMaxWarning];
    const ResultHeader header{result.ok ? (result.skipped ? 2 : 1) : 0,
                              static_cast<uint32_t>(length), static_cast<uint32_t>(warning_length)};
    memcpy(record, &header, sizeof header);
    memcpy(record + sizeof header, result.message.data(), length);
    memcpy(record + sizeof header + length, result.warning.data(), warning_length);
    if (!write_all(result_fd, record, sizeof header + length + warning_length)) break;
  }
  _exit(0);
}

std::string describe_end(int status) {
  char text[128];
  if (WIFSIGNALED(status))
    snprintf(text, sizeof text, "worker process was killed by signal %d (%s)", WTERMSIG(status),
             strsignal(WTERMSIG(status)));
  else if (WIFEXITED(status))
    snprintf(text, sizeof text, "worker process ended with status %d", WEXITSTATUS(status));
  else
    snprintf(text, sizeof text, "worker process ended");
  return text;
}

struct Worker {
  pid_t pid = -1;
  int task_fd = -1;    // parent writes task indices
  int result_fd = -1;  // parent reads results
  std::optional<size_t> task;
  std::chrono::steady_clock::time_point began;  // when 'task' was sent
};

class Pool {
 public:
  Pool(size_t count, const PoolHooks &hooks, int timeout_seconds)
      : count_(count), hooks_(hooks), timeout_seconds_(timeout_seconds), results_(count) {}
  ~Pool();
  void run(int jobs);

 private:
  [[noreturn]] void stop(int sig);
  bool spawn(Worker &w);
  void dispatch();
  void collect(Worker &w);
  void end_worker(Worker &w, TaskResult failed);
  void stop_overdue();
  void finish(size_t index, TaskResult result);
  size_t live() const;

  const size_t count_;
  const PoolHooks &hooks_;
  const int timeout_seconds_;
  std::vector<Worker> workers_;
  std::vector<std::optional<TaskResult>> results_;
  size_t next_task_ = 0;
  size_t next_report_ = 0;
  size_t finished_ = 0;
  bool several_ = false;  // more than one worker is started
};

Pool::~Pool() {
  // Closing a task pipe is a worker's signal to leave.
  for (Worker &w : workers_) {
    close_fd(w.task_fd);
    close_fd(w.result_fd);
  }
  for (Worker &w : workers_)
    if (w.pid > 0) waitpid(w.pid, nullptr, 0);
}

bool Pool::spawn(Worker &w) {
  int task[2], result[2];
  if (pipe(task) != 0) return false;
  if (pipe(result) != 0) {
    close(task[0]);
    close(task[1]);
    return false;
  }
  fflush(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // The other workers' pipe ends must not stay open here, or they would
    // never see the end of their task pipes.
    for (Worker &other : workers_) {
      close_fd(other.task_fd);
      close_fd(other.result_fd);
    }
    close(task[1]);
    close(result[0]);
    worker_main(task[0], result[1], hooks_, parent, several_);
  }
  close(task[0]);
  close(result[1]);
  if (pid < 0) {
    close(task[1]);
    close(result[0]);
    return false;
  }
  w = Worker{pid, task[1], result[0], std::nullopt, {}};
  return true;
}

size_t Pool::live() const {
  size_t n = 0;
  for (const Worker &w : workers_) n += w.pid > 0;
  return n;
}

void Pool::dispatch() {
  for (Worker &w : workers_) {
    if (next_task_ == count_) return;
    if (w.pid <= 0 || w.task) continue;
    const uint64_t index = next_task_;
    // A failed write means the worker is gone; collect() will see its end.
    if (write_all(w.task_fd, &index, sizeof index)) {
      w.task = next_task_++;
      w.began = std::chrono::steady_clock::now();
    }
  }
}

void Pool::finish(size_t index, TaskResult result) {
  results_[index] = std::move(result);
  ++finished_;
  if (hooks_.finished_task) hooks_.finished_task(index);
  while (next_report_ < count_ && results_[next_report_]) {
    hooks_.report(next_report_, *results_[next_report_]);
    results_[next_report_].reset();
    ++next_report_;
  }
  hooks_.progress(finished_);
}

void Pool::collect(Worker &w) {
  ResultHeader header{};
  if (read_all(w.result_fd, &header, sizeof header) && header.length <= kMaxMessage &&
      header.warning_length <= kMaxWarning) {
    std::string message(header.length, '\0'), warning(header.warning_length, '\0');
    if (read_all(w.result_fd, message.data(), header.length) &&
        read_all(w.result_fd, warning.data(), header.warning_length) && w.task) {
      const size_t index = *w.task;
      w.task.reset();
      finish(index,
             TaskResult{header.ok != 0, std::move(message), header.ok == 2, std::move(warning)});
      return;
    }
  }
  // End of file or a broken record: the worker is gone, or is made to go
  // (a kill leaves the status of one that has already ended as it was).
  end_worker(w, TaskResult{});
}

// Kills the worker and waits for it; its task, if any, is abandoned and
// fails with 'failed' (or, without a message, with how the worker ended).
void Pool::end_worker(Worker &w, TaskResult failed) {
  kill(w.pid, SIGKILL);
  close_fd(w.task_fd);
  close_fd(w.result_fd);
  int status = 0;
  waitpid(w.pid, &status, 0);
  w.pid = -1;
  if (w.task) {
    const size_t index = *w.task;
    w.task.reset();
    if (hooks_.abandon) hooks_.abandon(index);
    if (failed.message.empty()) failed.message = describe_end(status);
    finish(index, std::move(failed));
  }
  if (next_task_ < count_ && !spawn(w)) w.pid = -1;
}

void Pool::stop_overdue() {
  if (timeout_seconds_ <= 0) return;
  const auto now = std::chrono::steady_clock::now();
  for (Worker &w : workers_) {
    if (w.pid <= 0 || !w.task || now - w.began < std::chrono::seconds(timeout_seconds_)) continue;
    char text[128];
    snprintf(text, sizeof text, "stopped after %d s without an end (see --timeout)",
             timeout_seconds_);
    end_worker(w, TaskResult{false, text, false, {}});
  }
}

void Pool::run(int jobs) {
  const size_t wanted = std::min(count_, static_cast<size_t>(jobs));
  several_ = wanted > 1;
  workers_.reserve(wanted);
  for (size_t i = 0; i < wanted; ++i) {
    workers_.emplace_back();
    if (!spawn(workers_.back())) workers_.pop_back();
  }
  dispatch();
  while (finished_ < count_) {
    if (g_stop_signal != 0) stop(g_stop_signal);
    if (live() == 0) {
      // No worker could be started: the rest runs here, in order.
      const size_t index = next_task_++;
      finish(index, hooks_.run(index));
      continue;
    }
    std::vector<pollfd> fds;
    std::vector<Worker *> owners;
    for (Worker &w : workers_) {
      if (w.pid <= 0) continue;
      fds.push_back(pollfd{w.result_fd, POLLIN, 0});
      owners.push_back(&w);
    }
    const int ready = poll(fds.data(), fds.size(), kTickMillis);
    if (ready > 0) {
      for (size_t i = 0; i < fds.size(); ++i)
        if (fds[i].revents != 0) collect(*owners[i]);
    } else {
      hooks_.progress(finished_);
    }
    stop_overdue();
    dispatch();
  }
}

void Pool::stop(int sig) {
  for (Worker &w : workers_)
    if (w.pid > 0) kill(w.pid, SIGKILL);
  size_t stopped = 0;
  for (Worker &w : workers_) {
    if (w.pid <= 0) continue;
    waitpid(w.pid, nullptr, 0);
    w.pid = -1;
    close_fd(w.task_fd);
    close_fd(w.result_fd);
    if (w.task) {
      ++stopped;
      if (hooks_.abandon) hooks_.abandon(*w.task);
    }
    w.task.reset();
  }
  if (hooks_.interrupted) hooks_.interrupted(sig, finished_, stopped, count_ - next_task_);
  die_by(sig);
}

// Ignores SIGPIPE while the pool runs: a worker that has died makes the
// parent's next write fail with EPIPE instead of ending the whole run.
class IgnoreSigpipe {
 public:
  IgnoreSigpipe() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &saved_);
  }
  ~IgnoreSigpipe() { sigaction(SIGPIPE, &saved_, nullptr); }

 private:
  struct sigaction saved_ {};
};

}  // namespace

void run_pool(size_t count, int jobs, const PoolHooks &hooks, int timeout_seconds) {
  if (count == 0) return;
  if (jobs < 1) jobs = 1;
  g_stop_signal = 0;
  const StopSignals stop_signals;
  const IgnoreSigpipe guard;
  Pool pool(count, hooks, timeout_seconds);
  pool.run(jobs);
}

int available_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

bool write_all(int fd, const void *data, size_t size) {
  const char *p = static_cast<const char *>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}
