// SPDX-License-Identifier: MIT
// strips.h: how many threads a writer may use for one image, and its strips
// worked on them and handed over in order.
#ifndef VARDEL_BASE_STRIPS_H
#define VARDEL_BASE_STRIPS_H

#include <cstddef>

// The threads one encode may use, the calling thread included: the host's
// VARDEL_ENCODING_THREADS when it is a positive number (at most 256), else
// the CPUs this process may run on.  The helpers beside the calling thread
// are then cut to what is free: the process holds at most one helper per
// CPU but one across all its encodes at once (threads of a host that
// converts many photos side by side share them), and, unless the variable
// is set, none for a CPU that another runnable thread of the machine
// already has (the kernel's count of runnable threads, read when the
// encode starts: processes that each convert, such as the tool's -j
// workers, leave each other the CPUs).
int encoding_threads();

// A writer's strips: work(i) encodes strip i into memory, on any thread;
// deliver(i) hands strip i on, on the calling thread, in order of i.
class StripJob {
 public:
  virtual ~StripJob() = default;
  virtual bool work(size_t strip) = 0;
  virtual bool deliver(size_t strip) = 0;
};

// Runs every strip of 'job' from 0 to count - 1, on the calling thread and
// on up to 'threads' - 1 helper threads (0: encoding_threads(), the helpers
// claimed from the process's budget for the call's length; a number given
// is taken as it is).  A strip is begun only while fewer than 'held' strips
// per thread at work are begun and not yet delivered, so that at most
// held x threads strips' output waits at once.
// True when every strip was worked and delivered; false, with no strip
// begun after it, at the first work() or deliver() that fails.  A helper
// that cannot be started leaves its share to the others and to the calling
// thread: the output is the same.
bool run_strips(StripJob &job, size_t count, size_t held, int threads = 0);

// The helper threads currently held by encodes in this process.
int helpers_in_use();

#endif  // VARDEL_BASE_STRIPS_H
