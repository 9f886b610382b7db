// SPDX-License-Identifier: MIT
// tables.h: the rows of a run and the Markdown tables that report them.
#ifndef VARDEL_BENCH_TABLES_H
#define VARDEL_BENCH_TABLES_H

#include <string>
#include <vector>

#include "cases.h"
#include "compare.h"

namespace bench {

// One job on one input: the outcome of its sides and what the tables read
// it against.
struct Row {
  std::string job, input;
  std::string change;  // the change rows only: which change the two sides differ by
  double mp = 0;
  Outcome o;
  std::string ref;         // the photo rows: the program the wall target is read against
  double wall_target = 0;  // ... and the most vardel_convert may take of its wall time
  // The scale rows: the first side's throughput over ref's (ref's wall over
  // the first side's) must reach wall_target, instead of its wall time
  // staying under it.
  bool throughput = false;
  std::string note;  // the scale rows: what the two sides run, in a few words
  // The grid rows: the first side's figure over another side's, each at
  // most 'most', and the most its peak may reach (0: no such target).
  struct Target {
    std::string side;
    double Sample::*figure;
    double most;
  };
  std::vector<Target> targets;
  double peak_most_mb = 0;
};

// Every row of a run, section by section.
struct Report {
  std::vector<Row> limit;    // sides: vardel, limit
  std::vector<Row> changes;  // sides: before, after (one change of the design)
  std::vector<Row> sizes;    // the same, along the size ladder
  std::vector<Row> corpus;   // the same, over the corpus files
  std::vector<Row> peers;    // sides: vardel (one call in a fresh process), then the tools
  std::vector<Row> photo;    // sides: vardel_convert (whole process), then the others
  std::vector<Row> meta;     // sides: keep=ALL, keep=0
  std::vector<Row> multi;    // sides: vardel -j, xargs -P, vardel_batch
  std::vector<Row> scale;    // sides: the form under test first, then its reference
  std::vector<std::string> scale_notes;  // rows left out, and why
  std::vector<Row> grid;                 // sides: vardel (tile by tile), then the others
  std::vector<Row> grid_series;          // the generated grids of grid, by size
  std::vector<Row> grid_multi;           // sides: vardel convert -j, xargs -P heif-convert
  std::vector<std::string> grid_notes;
  int jobs = 0;
  bool harness_ok = true;
};

// Prints the tables of every section that has rows, each under its heading,
// and the scale rows left out.
void print_report(const Report &report);
// The machine and the load; 'when' is "start" or "end".
void print_machine(const Options &o, const char *when);

}  // namespace bench

#endif  // VARDEL_BENCH_TABLES_H
