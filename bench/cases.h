// SPDX-License-Identifier: MIT
// cases.h: the benchmark's jobs, their inputs and sides, and the report.
#ifndef VARDEL_BENCH_CASES_H
#define VARDEL_BENCH_CASES_H

#include <string>
#include <vector>

namespace bench {

struct Options {
  std::string work = "bench-work";
  std::string corpus;    // the corpus's HEIC folder; empty: none
  std::string photo = "pug.heic";  // the corpus file of the change and peer rows
  std::string cli;
  std::string sections;  // empty: every section
  std::string only;      // empty: every job
  std::string self;      // this program, for the one-call host runs
  std::string library;   // the built libvardel, for the Python binding's runs
  std::string python = "/usr/bin/python3";  // with Debian's python3-distributed
  int rounds = 7;
  int jobs = 0;
  bool peers = true;
  bool smoke = false;
};

// One call of the export behind 'job' (to_jpg IN OUT Q, to_png IN OUT,
// to_bmp IN OUT, thumbnail IN OUT, from_image IN OUT Q, info IN, exif IN,
// batch IN_DIR OUT_DIR FORMAT Q, convert IN OUT FORMAT Q KEEP DEPTH [HDR],
// threads OUT_DIR FORMAT Q N FILE...); true when it succeeded.
bool call_export(const std::string &job, const std::vector<std::string> &args);

// Makes the inputs, runs every section and prints the tables; false when a
// vardel or limit run failed (a broken harness, never a slow figure).
bool run_all(const Options &o);

}  // namespace bench

#endif  // VARDEL_BENCH_CASES_H
