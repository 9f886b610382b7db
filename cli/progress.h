// SPDX-License-Identifier: MIT
// progress.h: the live progress line of a long run, drawn in place on a terminal's stderr.
#ifndef VARDEL_CLI_PROGRESS_H
#define VARDEL_CLI_PROGRESS_H

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

// "[  37/120]  31%  12.4 files/s  0:07 left", redrawn in place with a
// carriage return.  Drawn only when enabled (stderr is a terminal and the
// user did not ask for quiet); otherwise every call but message() is silent.
class Progress {
 public:
  Progress(size_t total, bool enabled);
  ~Progress();
  Progress(const Progress &) = delete;
  Progress &operator=(const Progress &) = delete;

  // Records the number of finished items and redraws, at most a few times a
  // second except for the last item.
  void update(size_t finished);
  // With each item's weight (its pixels) given, the share done and the
  // time left follow the weights, so that one large photo among small ones
  // is not "0:00 left" while it runs: 'weights' has one entry an item,
  // and finished_item() tells which item finished.
  void weigh(std::vector<double> weights);
  void finished_item(size_t item);
  // Prints one line of text on stderr above the progress line.
  void message(const std::string &line);
  // Takes the progress line off the screen for good.
  void clear();

  // Whether a progress line belongs on this stderr.
  static bool wanted(bool quiet);

 private:
  void draw();
  void erase();

  using Clock = std::chrono::steady_clock;
  const size_t total_;
  bool enabled_;
  size_t finished_ = 0;
  std::vector<double> weights_;
  double total_weight_ = 0, done_weight_ = 0;
  size_t drawn_width_ = 0;
  Clock::time_point start_;
  Clock::time_point last_draw_;
};

#endif  // VARDEL_CLI_PROGRESS_H
