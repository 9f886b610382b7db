// SPDX-License-Identifier: MIT
// compare.cpp: turn-taking rounds and their statistics.
#include "compare.h"

namespace bench {

// Runs the sides of a job in turns and reduces their samples to medians and ratios. compare()
// stores names and samples under one side index, which find() recovers from a name. An unknown
// name gives -1, which the other methods accept as a side without results. One failed round voids
// all of a side's figures, and 0 then means no result.
int Outcome::find(const std::string &name) const {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<int>(i);
  return -1;
}

bool Outcome::all_ok(int side) const {
  if (side < 0 || samples[side].empty()) return false;
  for (const Sample &s : samples[side])
    if (!s.ok) return false;
  return true;
}

double Outcome::median_of(int side, double Sample::*field) const {
  if (!all_ok(side)) return 0;
  std::vector<double> v;
  for (const Sample &s : samples[side]) v.push_back(s.*field);
  return median(v);
}

double Outcome::ratio(int a, int b, double Sample::*field) const {
  if (!all_ok(a) || !all_ok(b)) return 0;
  std::vector<double> v;
  // Pairing by round cancels drift that slows both sides: 10, 30, 12 over 5, 10, 12 gives 2, 3, 1,
  // median 2, where the medians alone give 1.2.
  for (size_t r = 0; r < samples[a].size() && r < samples[b].size(); ++r) {
    const double den = samples[b][r].*field;
    if (den > 0) v.push_back(samples[a][r].*field / den);
  }
  return median(v);
}

double Outcome::stage(int side, const std::string &name) const {
  if (!all_ok(side)) return 0;
  std::vector<double> v;
  for (const Sample &s : samples[side])
    for (const auto &st : s.stages)
      if (st.first == name) v.push_back(st.second);
  return median(v);
}

std::vector<std::string> Outcome::stage_names(int side) const {
  std::vector<std::string> out;
  if (side >= 0 && !samples[side].empty())
    for (const auto &st : samples[side].front().stages) out.push_back(st.first);
  return out;
}

Outcome compare(const std::vector<Side> &sides, int rounds, bool warm) {
  Outcome o;
  for (const Side &s : sides) o.names.push_back(s.name);
  o.samples.resize(sides.size());
  const int n = static_cast<int>(sides.size());
  // Round -1 is the uncounted one. Its remainder is -1, not 1, so the test against 0 below still
  // reverses it and round 0 runs forwards.
  for (int r = warm ? -1 : 0; r < rounds; ++r) {
    for (int k = 0; k < n; ++k) {
      const int i = (r % 2 != 0) ? n - 1 - k : k;
      if (sides[i].before) sides[i].before();
      Sample s = sides[i].run();
      if (r >= 0) o.samples[i].push_back(std::move(s));
    }
  }
  return o;
}

}  // namespace bench
