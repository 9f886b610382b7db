// SPDX-License-Identifier: MIT
// pool.h: a pool of worker processes that runs one task per input, in any order, and reports in input order.
#ifndef VARDEL_CLI_POOL_H
#define VARDEL_CLI_POOL_H

#include <cstddef>
#include <functional>
#include <string>

// The outcome of one task: success, or the message of its failure.
// A skipped task succeeded without doing its work; its message says why.
struct TaskResult {
  bool ok = false;
  std::string message;
  bool skipped = false;
  std::string warning;  // what the task's output left out, "" when nothing
};

struct PoolHooks {
  // Runs task 'index' (in a worker process, or in this one with one job).
  // It must report through its result only: a worker's other output is lost.
  std::function<TaskResult(size_t index)> run;
  // Called in this process for every task, strictly in index order.
  std::function<void(size_t index, const TaskResult &result)> report;
  // Called in this process after every finished task, and a few times a
  // second while tasks run, with the number finished so far (any order).
  std::function<void(size_t finished)> progress;
  // Called in this process as each task finishes, in any order, before
  // progress (optional).
  std::function<void(size_t index)> finished_task;
  // Called in this process for a task that will never finish: its worker
  // died, or a signal ends the run.  Removes what the task may have begun.
  std::function<void(size_t index)> abandon;
  // Called in this process when a stop signal ends the run, after every
  // worker is gone and before this process ends: how many tasks finished,
  // were stopped mid-way, and were never started.
  std::function<void(int sig, size_t finished, size_t stopped, size_t not_started)> interrupted;
};

// Runs tasks 0 .. count-1 in up to 'jobs' forked worker processes, each
// taking one task at a time, also with one job: an abort inside a
// dependency then costs one task, not the run, and a worker killed by a
// memory cap takes only its own photo with it; only when no worker can be
// started do the tasks run here, one after another.  A worker
// that dies fails its task with a message saying how it ended and is
// replaced.  SIGTERM, SIGINT or SIGHUP during the run kills and waits for
// every worker, abandons the unfinished tasks and then ends this process by
// the same signal; a worker dies with this process however it ends.  When
// more than one worker starts, each sets VARDEL_DECODING_THREADS to 0
// (libheif's default) unless the environment already sets it.  A task that
// a worker has not answered within 'timeout_seconds' (0: no limit) fails
// with a message naming the limit: its worker is killed, the task
// abandoned and the worker replaced.
void run_pool(size_t count, int jobs, const PoolHooks &hooks, int timeout_seconds = 0);

// The deadline the tool gives one file when the user sets none: generous
// for the largest photos (a 200-megapixel one takes seconds), finite for a
// dependency that never returns.
constexpr int kDefaultTimeoutSeconds = 600;

// Writes all 'size' bytes to 'fd', through interrupted and partial writes;
// false on an error or a write that takes nothing.
bool write_all(int fd, const void *data, size_t size);

// The number of processors this process may run on (at least 1).
int available_cpus();

#endif  // VARDEL_CLI_POOL_H
