// SPDX-License-Identifier: MIT
// compare.h: sides of one job run in turns, round after round, and the
// medians and pair-by-pair ratios drawn from them.
#ifndef VARDEL_BENCH_COMPARE_H
#define VARDEL_BENCH_COMPARE_H

#include <functional>
#include <string>
#include <vector>

#include "measure.h"

namespace bench {

struct Side {
  std::string name;
  std::function<Sample()> run;
  std::function<void()> before;  // clears the side's output, outside the clock
};

struct Outcome {
  std::vector<std::string> names;
  std::vector<std::vector<Sample>> samples;  // [side][round]

  int find(const std::string &name) const;
  bool all_ok(int side) const;
  double median_of(int side, double Sample::*field) const;
  // The median over the rounds of side a's figure over side b's, taken
  // within each round; 0 when either side failed.
  double ratio(int a, int b, double Sample::*field) const;
  // The median of one stage of a side (0 when it has none of that name).
  double stage(int side, const std::string &name) const;
  std::vector<std::string> stage_names(int side) const;
};

// Runs 'rounds' rounds; each runs every side once, in turns, the order
// reversed every other round (A B C, C B A, ...).  A first round that is
// not counted warms the page cache when 'warm' is set.
Outcome compare(const std::vector<Side> &sides, int rounds, bool warm);

}  // namespace bench

#endif  // VARDEL_BENCH_COMPARE_H
