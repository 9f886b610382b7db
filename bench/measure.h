// SPDX-License-Identifier: MIT
// measure.h: one run of a job in a fresh child process, with its wall time,
// CPU time, peak memory and (for the limit) the time of each stage.
#ifndef VARDEL_BENCH_MEASURE_H
#define VARDEL_BENCH_MEASURE_H

#include <functional>
#include <string>
#include <vector>

namespace bench {

constexpr int kMaxStages = 8;

// The limit's stage clock: mark() closes the stage that began at the
// previous mark (or at the start of the run); a name marked again adds up,
// so that a batch sums each stage over its files.
class Stages {
 public:
  Stages();
  void mark(const char *name);
  int count() const { return n_; }
  const char *name(int i) const { return names_[i]; }
  double ms(int i) const { return ms_[i]; }

 private:
  double last_;
  int n_ = 0;
  char names_[kMaxStages][16] = {};
  double ms_[kMaxStages] = {};
};

struct Sample {
  bool ok = false;
  double wall_ms = 0;
  double cpu_ms = 0;   // user + system, every thread of the process
  double peak_mb = 0;  // the process's peak resident set
  double base_mb = 0;  // its resident set before the job began (forked runs)
  double out_bytes = 0;  // the size of its output, for sides that weigh it
  std::vector<std::pair<std::string, double>> stages;
};

// Forks; the child runs 'job' once and reports.  Wall and CPU time cover
// the job alone; the peak comes from the kernel's account of the child.
// 'prepare', when given, runs in the child before the clock starts (to read
// an input into memory, to allocate an output buffer).
using Job = std::function<bool(Stages &)>;
Sample run_forked(const Job &job, const std::function<bool()> &prepare = nullptr);

// Runs a program (stdout and stderr to /dev/null) and takes its whole life:
// wall time from fork to reaping, CPU and peak of it and of every process
// it waited for.
Sample run_command(const std::vector<std::string> &argv);

double median(std::vector<double> values);

}  // namespace bench

#endif  // VARDEL_BENCH_MEASURE_H
