// SPDX-License-Identifier: MIT
// progress.cpp: the progress line: done/total, files per second, time left
// (by the pixels done when the items are weighed).
#include "progress.h"

#include <unistd.h>

#include <cstdio>

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

// "m:ss", or "h:mm:ss" from an hour on.
std::string clock_text(double seconds) {
  const long s = static_cast<long>(seconds + 0.5);
  char text[32];
  if (s >= 3600)
    snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

}  // namespace

Progress::Progress(size_t total, bool enabled)
    : total_(total), enabled_(enabled && total > 0), start_(Clock::now()) {
  if (enabled_) draw();
}

Progress::~Progress() { clear(); }

bool Progress::wanted(bool quiet) { return !quiet && isatty(STDERR_FILENO) == 1; }

void Progress::update(size_t finished) {
  finished_ = finished;
  if (!enabled_) return;
  if (finished_ < total_ && Clock::now() - last_draw_ < kRedrawInterval) return;
  draw();
}

void Progress::weigh(std::vector<double> weights) {
  weights_ = std::move(weights);
  total_weight_ = 0;
  for (const double w : weights_) total_weight_ += w;
}

void Progress::finished_item(size_t item) {
  if (item < weights_.size()) done_weight_ += weights_[item];
}

void Progress::message(const std::string &line) {
  erase();
  fprintf(stderr, "%s\n", line.c_str());
  if (enabled_) draw();
}

void Progress::clear() {
  erase();
  enabled_ = false;
}

void Progress::draw() {
  last_draw_ = Clock::now();
  const double elapsed = std::chrono::duration<double>(last_draw_ - start_).count();
  const int digits = snprintf(nullptr, 0, "%zu", total_);
  const bool weighed = total_weight_ > 0;
  const double share = weighed ? done_weight_ / total_weight_
                               : static_cast<double>(finished_) / static_cast<double>(total_);
  char line[160];
  int n = snprintf(line, sizeof line, "[%*zu/%zu] %3d%%", digits, finished_, total_,
                   finished_ == total_ ? 100 : static_cast<int>(100 * share));
  // The rate and the time left mean something only once a file is done.
  if (finished_ > 0 && elapsed > 0) {
    const double rate = finished_ / elapsed;
    const double left = finished_ == total_ ? 0
                        : weighed && done_weight_ > 0
                            ? (total_weight_ - done_weight_) / (done_weight_ / elapsed)
                            : (total_ - finished_) / rate;
    n += snprintf(line + n, sizeof line - n, "  %.1f files/s  %s left", rate,
                  clock_text(left).c_str());
  }
  // Spaces over whatever a longer earlier line left behind; no escape
  // sequences, so any terminal shows it.
  const size_t width = static_cast<size_t>(n);
  const int pad = drawn_width_ > width ? static_cast<int>(drawn_width_ - width) : 0;
  fprintf(stderr, "\r%s%*s", line, pad, "");
  drawn_width_ = width + static_cast<size_t>(pad);
  fflush(stderr);
}

void Progress::erase() {
  if (drawn_width_ == 0) return;
  fprintf(stderr, "\r%*s\r", static_cast<int>(drawn_width_), "");
  fflush(stderr);
  drawn_width_ = 0;
}
