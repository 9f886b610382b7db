// SPDX-License-Identifier: MIT
// measure.cpp: forked and exec'd runs, timed and weighed by the kernel.
#include "measure.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace bench {
namespace {

// Seconds are scaled up and nanoseconds down to meet in milliseconds: 2 s and 500000 ns give
// 2000.5.
double clock_ms(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Monotonic, so a change of the system date during a run can't bend a difference between two
// readings.
double wall_now() { return clock_ms(CLOCK_MONOTONIC); }

double cpu_ms(const rusage &ru) {
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// The resident set right now, from the kernel's page count.
double resident_mb() {
  FILE *f = fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  long size = 0, resident = 0;
  const int n = fscanf(f, "%ld %ld", &size, &resident);
  fclose(f);
  // The second field counts pages, hence the page size: 25600 pages of 4096 bytes are 100 MiB.
  return n == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1048576.0) : 0;
}

// What a forked child hands back through its pipe: plain bytes.
struct Report {
  int ok;
  double wall_ms, cpu_ms, base_mb;
  int stages;
  // Characters held in place, not pointers, since a pointer from the child would mean nothing in
  // the parent.
  char names[kMaxStages][16];
  double stage_ms[kMaxStages];
};

// A pipe may deliver fewer bytes than asked, so this loops. End of file before 'n' bytes is a
// failure, which is how a child that died early shows.
bool read_full(int fd, void *buf, size_t n) {
  auto *p = static_cast<char *>(buf);
  while (n > 0) {
    const ssize_t got = read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

[[noreturn]] void child_run(const Job &job, const std::function<bool()> &prepare, int fd) {
  Report r{};
  // _exit skips the exit handlers and stdio buffers inherited from the parent. Nothing has been
  // written yet, so the parent's read_full meets end of file.
  if (prepare && !prepare()) _exit(1);
  // Read after 'prepare', so that what it loaded counts as the base and not as the job's growth.
  r.base_mb = resident_mb();
  Stages stages;
  const double w0 = wall_now(), c0 = clock_ms(CLOCK_PROCESS_CPUTIME_ID);
  // A job that returns false still sends its report and exits with 0; the parent learns of it from
  // this field.
  r.ok = job(stages) ? 1 : 0;
  r.wall_ms = wall_now() - w0;
  r.cpu_ms = clock_ms(CLOCK_PROCESS_CPUTIME_ID) - c0;
  r.stages = stages.count();
  for (int i = 0; i < r.stages; ++i) {
    snprintf(r.names[i], sizeof r.names[i], "%s", stages.name(i));
    r.stage_ms[i] = stages.ms(i);
  }
  const ssize_t written = write(fd, &r, sizeof r);
  _exit(written == static_cast<ssize_t>(sizeof r) ? 0 : 1);
}

}  // namespace

Stages::Stages() : last_(wall_now()) {}

// With the clock starting at 0, marks "a" at 5, "b" at 12 and "a" at 15 give a = 5 + 3 = 8 and b =
// 7.
void Stages::mark(const char *name) {
  const double t = wall_now();
  int i = 0;
  while (i < n_ && strcmp(names_[i], name) != 0) ++i;
  if (i == n_ && n_ < kMaxStages) snprintf(names_[n_++], sizeof names_[0], "%s", name);
  if (i < n_) ms_[i] += t - last_;
  // Moves on even when the table is full and the name was dropped, so that time isn't charged to
  // the next stage.
  last_ = t;
}

Sample run_forked(const Job &job, const std::function<bool()> &prepare) {
  Sample s;
  int fds[2];
  if (pipe(fds) != 0) return s;
  // Output still buffered here would be copied into the child and could be printed twice.
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return s;
  }
  if (pid == 0) {
    close(fds[0]);
    child_run(job, prepare, fds[1]);
  }
  // While the parent held this end open, read_full would never see end of file from a dead child.
  close(fds[1]);
  Report r{};
  const bool got = read_full(fds[0], &r, sizeof r);
  close(fds[0]);
  int status = 0;
  rusage ru{};
  // Reaps the child even when its report was short; a signal only restarts the wait.
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return s;
  s.ok = r.ok != 0;
  s.wall_ms = r.wall_ms;
  s.cpu_ms = r.cpu_ms;
  s.base_mb = r.base_mb;
  // Linux gives ru_maxrss in KiB.
  s.peak_mb = ru.ru_maxrss / 1024.0;
  for (int i = 0; i < r.stages && i < kMaxStages; ++i)
    s.stages.emplace_back(r.names[i], r.stage_ms[i]);
  return s;
}

Sample run_command(const std::vector<std::string> &argv) {
  Sample s;
  std::vector<char *> args;
  // The pointers borrow from 'argv', which outlives the call; execvp needs the null pointer that
  // follows them.
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  fflush(nullptr);
  const double w0 = wall_now();
  const pid_t pid = fork();
  if (pid < 0) return s;
  if (pid == 0) {
    unsetenv("LD_BIND_NOW");  // see main(): whole programs start as they would anywhere
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    execvp(args[0], args.data());
    // Reached only when execvp fails; the non-zero status leaves 'ok' false in the parent.
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  s.wall_ms = wall_now() - w0;
  s.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  s.cpu_ms = cpu_ms(ru);
  s.peak_mb = ru.ru_maxrss / 1024.0;
  return s;
}

// Takes a copy, so sorting leaves the caller's order alone. An even count averages the middle two:
// 4, 1, 3, 2 give 2.5.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace bench
