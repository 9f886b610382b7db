// SPDX-License-Identifier: MIT
// tables.cpp: the Markdown tables of a run.  Each is described by its title,
// columns and rows, and print_table prints any of them.
#include "tables.h"

#include <libheif/heif.h>
#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>

namespace bench {
namespace {

using Cells = std::vector<std::string>;

// A table as printed: the lines above it, its column headings with one
// letter a column for the alignment ('l' left, 'r' right), and its rows.  A
// row shorter than the columns (a failed run) leaves the cells after it bare.
struct Table {
  // Printed as it stands, straight before the first heading, so a title that isn't empty has to
  // end with its own blank line.
  std::string title;
  Cells headings;
  // Needs exactly one letter per heading: the separator line is built from this string and the
  // heading line from 'headings'.
  std::string align;
  std::vector<Cells> rows;
};

// Prints 't' and the blank line that closes it.
void print_table(const Table &t) {
  std::string text = t.title + "|";
  for (const std::string &h : t.headings) text += " " + h + " |";
  text += "\n|";
  for (const char a : t.align) text += a == 'r' ? "--:|" : "---|";
  text += "\n";
  for (const Cells &row : t.rows) {
    text += "|";
    // Counts headings, not cells, so a short row is padded to full width and cells past the last
    // heading are not printed.
    for (size_t i = 0; i < t.headings.size(); ++i)
      text += i < row.size() ? " " + row[i] + " |" : " |";
    text += "\n";
  }
  fputs((text + "\n").c_str(), stdout);
}

// printf into a string; every cell here is short.
__attribute__((format(printf, 1, 2))) std::string format(const char *fmt, ...) {
  char b[256];
  va_list ap;
  va_start(ap, fmt);
  // Cuts the text at 255 characters instead of overrunning the buffer.
  vsnprintf(b, sizeof b, fmt, ap);
  va_end(ap);
  return b;
}

// Keeps about three significant digits: 123.4 prints as 123, 12.34 as 12.3 and 1.234 as 1.23.
std::string fmt_ms(double v) {
  return v >= 100 ? format("%.0f", v) : v >= 10 ? format("%.1f", v) : format("%.2f", v);
}
std::string fmt_mb(double v) { return format("%.1f", v); }
// A ratio of zero or less stands for one that could not be measured and prints as a dash.
std::string fmt_x(double r) { return r <= 0 ? "—" : format("%.3f", r); }
const char *met(bool yes) { return yes ? "met" : "missed"; }

// Joins the stages in the order stage_names gives them, as in "read 1.20 · encode 35.0".
std::string stages_text(const Outcome &o, int side) {
  std::string s;
  for (const std::string &n : o.stage_names(side)) {
    if (!s.empty()) s += " · ";
    s += n + " " + fmt_ms(o.stage(side, n));
  }
  return s;
}

// Pointers to members, so that median_of and ratio can be told which figure of a Sample to read;
// figure_name also tells the figures apart by comparing them.
double Sample::*const kWall = &Sample::wall_ms;
double Sample::*const kCpu = &Sample::cpu_ms;
double Sample::*const kPeak = &Sample::peak_mb;

// Side a's wall, CPU and peak over side b's, round by round.
Cells ratios(const Outcome &o, int a, int b) {
  return {fmt_x(o.ratio(a, b, kWall)), fmt_x(o.ratio(a, b, kCpu)), fmt_x(o.ratio(a, b, kPeak))};
}

// 'a' is taken by value and grown, so neither argument of the caller changes.
Cells concat(Cells a, const Cells &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One table row per side of every row: the job, the input, the program and
// its medians, then the cells 'more' gives; a failed side only says so.
using MoreCells = std::function<Cells(const Row &r, int side)>;
// The six cells built here fix the first six columns of every table that uses it, and 'more' must
// return cells for the remaining ones in order. 'more' isn't called for a failed side, so it can
// count on its own side having succeeded, but not on the others.
std::vector<Cells> side_rows(const std::vector<Row> &rows, const MoreCells &more) {
  std::vector<Cells> out;
  for (const Row &r : rows)
    for (size_t i = 0; i < r.o.names.size(); ++i) {
      const int s = static_cast<int>(i);
      if (!r.o.all_ok(s)) {
        // Four cells only; print_table fills the rest of the line with blanks.
        out.push_back({r.job, r.input, r.o.names[i], "failed"});
        continue;
      }
      out.push_back(concat({r.job, r.input, r.o.names[i], fmt_ms(r.o.median_of(s, kWall)),
                            fmt_ms(r.o.median_of(s, kCpu)), fmt_mb(r.o.median_of(s, kPeak))},
                           more(r, s)));
    }
  return out;
}

// Times may exceed the limit by 3 % and the peak by 5 %. Ratios of 1.05, 1.00 and 1.10 give "over:
// wall peak".
std::string verdict(double wall, double cpu, double peak) {
  // Has to come first: an unmeasured ratio of 0 would otherwise pass each comparison below and
  // read as met.
  if (wall <= 0 || cpu <= 0 || peak <= 0) return "not measured";
  std::string over;
  // Each word brings its own leading space, which also separates it from "over:".
  if (wall > 1.03) over += " wall";
  if (cpu > 1.03) over += " CPU";
  if (peak > 1.05) over += " peak";
  return over.empty() ? "met" : "over:" + over;
}

// Against the limit: medians, ratios, the target's verdict, the limit's stages.
Table limit_table(const std::string &title, const std::vector<Row> &rows) {
  Table t{title,
          {"job", "input", "vardel wall ms", "limit wall ms", "wall ×", "CPU ×", "vardel peak MiB",
           "limit peak MiB", "peak ×", "peak Δ MiB", "target", "the limit's stages, ms"},
          "llrrrrrrrrll",
          {}};
  for (const Row &r : rows) {
    const Outcome &o = r.o;
    // Looked up by name, so the order of the sides in a row doesn't matter here.
    const int v = o.find("vardel"), l = o.find("limit");
    if (!o.all_ok(v) || !o.all_ok(l)) {
      // If the limit succeeded, vardel must be the one that failed, and the other way round; what
      // remains is both.
      t.rows.push_back({r.job, r.input,
                        o.all_ok(l)   ? "vardel failed"
                        : o.all_ok(v) ? "limit failed"
                                      : "both failed"});
      continue;
    }
    const double wall = o.ratio(v, l, kWall), cpu = o.ratio(v, l, kCpu),
                 peak = o.ratio(v, l, kPeak);
    const double vp = o.median_of(v, kPeak), lp = o.median_of(l, kPeak);
    // The Δ column subtracts the two median peaks, while "peak ×" comes from ratio(), so the two
    // needn't agree to the last digit. The sign is always shown: 52.0 against 50.0 prints +2.0.
    t.rows.push_back({r.job, r.input, fmt_ms(o.median_of(v, kWall)), fmt_ms(o.median_of(l, kWall)),
                      fmt_x(wall), fmt_x(cpu), fmt_mb(vp), fmt_mb(lp), fmt_x(peak),
                      format("%+.1f", vp - lp), verdict(wall, cpu, peak), stages_text(o, l)});
  }
  return t;
}

// Time and memory per megapixel along the size ladder, job by job.
Table growth_table(const std::string &title, const std::vector<Row> &rows) {
  Table t{title,
          {"job", "input", "MP", "vardel wall ms", "ms per MP", "vardel peak − start MiB",
           "MiB per MP", "limit peak − start MiB", "wall × limit", "peak × limit"},
          "llrrrrrrrr",
          {}};
  // Sets the order of the jobs in the table; a row with any other job is left out.
  for (const char *job : {"to_jpg", "to_png", "to_bmp"}) {
    // Pointers into 'rows', which stays unchanged while they are in use, so that sorting moves no
    // whole Row.
    std::vector<const Row *> sorted;
    for (const Row &r : rows)
      if (r.job == job) sorted.push_back(&r);
    std::sort(sorted.begin(), sorted.end(),
              [](const Row *a, const Row *b) { return a->mp < b->mp; });
    for (const Row *r : sorted) {
      const Outcome &o = r->o;
      const int v = o.find("vardel"), l = o.find("limit");
      // Left out without a word here; print_report also hands the same rows to limit_table, which
      // names the side that failed.
      if (!o.all_ok(v) || !o.all_ok(l)) continue;
      // Subtracting the resident set from before the job leaves what the job added: a peak of 130
      // MiB from a start of 10 is 120, or 10.0 per MP at 12 MP.
      const double grown = o.median_of(v, kPeak) - o.median_of(v, &Sample::base_mb);
      const double lgrown = o.median_of(l, kPeak) - o.median_of(l, &Sample::base_mb);
      t.rows.push_back({job, r->input, format("%.2f", r->mp), fmt_ms(o.median_of(v, kWall)),
                        fmt_ms(o.median_of(v, kWall) / r->mp), fmt_mb(grown), fmt_mb(grown / r->mp),
                        fmt_mb(lgrown), fmt_x(o.ratio(v, l, kWall)), fmt_x(o.ratio(v, l, kPeak))});
    }
  }
  return t;
}

// Each row's fastest other program, against vardel.
Table best_peer_table(const std::string &title, const std::vector<Row> &rows) {
  Table t{title,
          {"job", "input", "fastest other program", "vardel ÷ it: wall", "CPU", "peak"},
          "lllrrr",
          {}};
  for (const Row &r : rows) {
    const Outcome &o = r.o;
    // Stays -1 until some other program has succeeded in this row.
    int best = -1;
    // Starts at 1 because side 0 is vardel itself. Comparing with a strict "less than" keeps the
    // earlier program on a tie.
    for (size_t i = 1; i < o.names.size(); ++i)
      if (o.all_ok(static_cast<int>(i)) &&
          (best < 0 || o.median_of(static_cast<int>(i), kWall) < o.median_of(best, kWall)))
        best = static_cast<int>(i);
    // With no successful rival, or with vardel failed, there is nothing to divide, so the row is
    // dropped; peer_table still lists its sides.
    if (best < 0 || !o.all_ok(0)) continue;
    t.rows.push_back(concat({r.job, r.input, o.names[best]}, ratios(o, 0, best)));
  }
  return t;
}

// Every program of each row; vardel, the first, over each of the others.
Table peer_table(const std::vector<Row> &rows) {
  return {"",
          {"job", "input", "program", "wall ms", "CPU ms", "peak MiB", "vardel ÷ it: wall", "CPU",
           "peak"},
          "lllrrrrrr",
          side_rows(rows, [](const Row &r, int s) {
            // Vardel over itself would say nothing, so its own line gets three blanks to match the
            // three ratio columns.
            return s == 0 ? Cells{"", "", ""} : ratios(r.o, 0, s);
          })};
}

// The tool's -j against xargs, and its speed-up over the sequential batch
// against 0.8 × the processes.
Table multi_table(const std::string &title, const std::vector<Row> &rows, int jobs) {
  return {
      title,
      {"output", "input", "program", "wall ms", "CPU ms", "peak MiB (largest process)",
       "÷ xargs wall", "speed-up over vardel_batch", "target"},
      "lllrrrrrl",
      side_rows(rows, [jobs](const Row &r, int s) {
        const Outcome &o = r.o;
        // Both stay -1 when the row has no such side. The names are matched by their beginning, so
        // they may carry options after it.
        int xa = -1, seq = -1;
        for (size_t i = 0; i < o.names.size(); ++i) {
          if (o.names[i].rfind("xargs", 0) == 0) xa = static_cast<int>(i);
          if (o.names[i].rfind("vardel_batch", 0) == 0) seq = static_cast<int>(i);
        }
        // The two ratios run in opposite directions: the side's time over xargs's, where less is
        // better, and the batch's time over the side's, where more is better. A batch of 8 s
        // against 1.2 s is a speed-up of about 6.67.
        const double vs_x = o.ratio(s, xa, kWall),
                     speedup = o.all_ok(seq) ? o.ratio(seq, s, kWall) : 0;
        std::string target;
        // Targets apply to the tool's own lines; the other programs leave the cell empty.
        if (o.names[s].rfind("vardel convert", 0) == 0) {
          // A row with its own wall_target is held to that, bound included; without one the tool
          // must be strictly faster than xargs. The test for more than 0 makes an unmeasured ratio
          // read as missed.
          target = r.wall_target > 0 ? format("wall ≤ %.2f × xargs: %s", r.wall_target,
                                              met(vs_x > 0 && vs_x <= r.wall_target))
                                     : format("ahead of xargs: %s", met(vs_x > 0 && vs_x < 1.0));
          // With 8 jobs the bound is 0.8 × 8, a speed-up of at least 6.4.
          if (seq >= 0)
            target += format("; ≥ %.1f× batch: %s", 0.8 * jobs, met(speedup >= 0.8 * jobs));
        }
        // The xargs and batch lines leave blank the cell that would compare them with themselves,
        // and without a batch side the whole speed-up column is blank.
        return Cells{s == xa ? "" : fmt_x(vs_x), s == seq || seq < 0 ? "" : fmt_x(speedup), target};
      })};
}

// vardel_convert against each program, with the targets of wall time (against
// the row's reference) and of peak memory (against heif-convert).
Table photo_table(const std::string &title, const std::vector<Row> &rows) {
  return {title,
          {"output", "input", "program", "wall ms", "CPU ms", "peak MiB",
           "vardel_convert ÷ it: wall", "CPU", "peak", "target"},
          "lllrrrrrrl",
          side_rows(rows, [](const Row &r, int s) {
            // Four blanks: three ratios and the target.
            if (s == 0) return Cells{"", "", "", ""};
            const Outcome &o = r.o;
            // Vardel_convert is on top, so below 1 means it was faster or smaller.
            const double wall = o.ratio(0, s, kWall), peak = o.ratio(0, s, kPeak);
            std::string target;
            // Only the side named by the row's 'ref' carries the wall target, and only when the
            // ratio could be measured.
            if (o.names[s] == r.ref && wall > 0)
              target = format("wall ≤ %.2f ×: %s", r.wall_target, met(wall <= r.wall_target));
            // Heif-convert may also be the reference, in which case both targets share the cell
            // with "; " between them.
            if (o.names[s].rfind("heif-convert", 0) == 0 && peak > 0)
              target +=
                  format("%speak ≤ 1.05 ×: %s", target.empty() ? "" : "; ", met(peak <= 1.05));
            return concat(ratios(o, 0, s), {target});
          })};
}

// No recorded size leaves the cell blank instead of printing 0.
std::string fmt_bytes(double b) { return b <= 0 ? "" : format("%.0f", b); }

// Anything but the three figures named here is taken to be the output size.
const char *figure_name(double Sample::*figure) {
  return figure == kWall ? "wall" : figure == kCpu ? "CPU" : figure == kPeak ? "peak" : "bytes";
}

// The largest peak of a side over its rounds.
double highest_peak(const Outcome &o, int side) {
  // Peak targets are judged by this and not by the median, so one round over the bound is enough
  // to miss it.
  double most = 0;
  for (const Sample &s : o.samples[side]) most = std::max(most, s.peak_mb);
  return most;
}

// Grid photos: each program's medians and output size, the first side's
// figures over each other's, and the row's targets read against them; the
// first side's own line holds its peak's target (its largest peak of the
// rounds).
Table grid_table(const std::string &title, const std::vector<Row> &rows) {
  return {title,
          {"output", "input", "program", "wall ms", "CPU ms", "peak MiB", "output bytes",
           "vardel ÷ it: wall", "CPU", "peak", "bytes", "target"},
          "lllrrrrrrrrl",
          side_rows(rows, [](const Row &r, int s) {
            const Outcome &o = r.o;
            std::string target;
            // Appends to 'target', putting "; " before all but the first entry.
            auto add = [&target](const std::string &t) {
              target += (target.empty() ? "" : "; ") + t;
            };
            const Cells bytes{fmt_bytes(o.median_of(s, &Sample::out_bytes))};
            if (s == 0) {
              // A bound of 0 or less means that the row sets no peak target.
              if (r.peak_most_mb > 0)
                add(format("peak ≤ %.0f MiB: %s", r.peak_most_mb,
                           met(highest_peak(o, 0) <= r.peak_most_mb)));
              // The four blanks stand for the wall, CPU, peak and bytes ratios, which have no
              // meaning for the first side against itself.
              return concat(bytes, {"", "", "", "", target});
            }
            // Doesn't stop at the first match, since a side may have several targets, one for each
            // figure.
            for (const Row::Target &t : r.targets)
              if (t.side == o.names[s]) {
                // The target itself holds the pointer to the figure it bounds, so one line serves
                // wall, CPU, peak and bytes.
                const double x = o.ratio(0, s, t.figure);
                add(format("%s ≤ %.2f ×: %s", figure_name(t.figure), t.most,
                           x <= 0 ? "not measured" : met(x <= t.most)));
              }
            // Size, three ratios, size ratio and target follow the six cells of side_rows and make
            // up the twelve columns.
            return concat(concat(bytes, ratios(o, 0, s)),
                          {fmt_x(o.ratio(0, s, &Sample::out_bytes)), target});
          })};
}

// The generated grids along the ladder: the tile-by-tile side's time and
// peak against the megapixels, beside the whole-image decode's peak and
// heif-convert's.
Table grid_series_table(const std::string &title, const std::vector<Row> &rows) {
  Table t{title,
          {"output", "input", "MP", "vardel wall ms", "ms per MP", "vardel CPU ms",
           "vardel peak MiB", "whole image peak MiB", "heif-convert wall ms",
           "heif-convert peak MiB", "vardel ÷ heif-convert: wall", "target"},
          "llrrrrrrrrrl",
          {}};
  // Rows are grouped by output in this order, then sorted by megapixels; other jobs don't appear.
  for (const char *job : {"JPEG q90", "PNG 8-bit"}) {
    std::vector<const Row *> sorted;
    for (const Row &r : rows)
      if (r.job == job) sorted.push_back(&r);
    std::sort(sorted.begin(), sorted.end(),
              [](const Row *a, const Row *b) { return a->mp < b->mp; });
    for (const Row *r : sorted) {
      const Outcome &o = r->o;
      // Either side may be missing from a row; -1 then turns its cells into dashes.
      int whole = -1, hc = -1;
      for (size_t i = 1; i < o.names.size(); ++i) {
        if (o.names[i].rfind("vardel, whole", 0) == 0) whole = static_cast<int>(i);
        if (o.names[i].rfind("heif-convert", 0) == 0) hc = static_cast<int>(i);
      }
      // Only a failure of the first side fails the row; the other two show a dash in their own
      // cells.
      if (!o.all_ok(0)) {
        t.rows.push_back({job, r->input, format("%.1f", r->mp), "failed"});
        continue;
      }
      const double wall = o.median_of(0, kWall);
      // Formats one median of a side by its figure, the peak as MiB and the rest as milliseconds.
      auto cell = [&o](int side, double Sample::*f) {
        return side < 0 || !o.all_ok(side) ? std::string("—")
               : f == kPeak                ? fmt_mb(o.median_of(side, f))
                                           : fmt_ms(o.median_of(side, f));
      };
      // Vardel's peak is the highest of its rounds, the same figure its target is tested against,
      // while the other programs' peaks are medians.
      t.rows.push_back({job, r->input, format("%.1f", r->mp), fmt_ms(wall), fmt_ms(wall / r->mp),
                        fmt_ms(o.median_of(0, kCpu)), fmt_mb(highest_peak(o, 0)),
                        cell(whole, kPeak), cell(hc, kWall), cell(hc, kPeak),
                        fmt_x(hc < 0 ? 0 : o.ratio(0, hc, kWall)),
                        format("peak ≤ %.0f MiB: %s", r->peak_most_mb,
                               met(highest_peak(o, 0) <= r->peak_most_mb))});
    }
  }
  return t;
}

// The memory form, threads and the cluster against their references.
Table scale_table(const std::string &title, const std::vector<Row> &rows) {
  return {title,
          {"output", "input", "program", "wall ms", "CPU ms", "peak MiB (largest process)", "ratio",
           "target"},
          "lllrrrrl",
          side_rows(rows, [](const Row &r, int s) {
            const Outcome &o = r.o;
            const int ref = o.find(r.ref);
            // The reference has nothing to be compared with, and without one in the row no side
            // has.
            if (s == ref || ref < 0) return Cells{"", ""};
            // For throughput the reference's time goes on top, so more is better: 10 s against 4 s
            // is 2.5 and must reach the target. Otherwise the side's own time goes on top and must
            // stay at or under it.
            const double x = r.throughput ? o.ratio(ref, s, kWall) : o.ratio(s, ref, kWall);
            const bool reached = r.throughput ? x >= r.wall_target : x <= r.wall_target;
            // The check for x <= 0 comes before 'reached' is used, since an unmeasured 0 would
            // satisfy the "≤" form.
            return Cells{fmt_x(x),
                         format("%s %s %.2f ×: %s", r.note.c_str(), r.throughput ? "≥" : "≤",
                                r.wall_target, x <= 0 ? "not measured" : met(reached))};
          })};
}

// What keeping the metadata costs: keep=ALL over keep=0.
Table meta_table(const std::string &title, const std::vector<Row> &rows) {
  Table t{title,
          {"output", "input", "keep=ALL wall ms", "keep=0 wall ms", "ALL ÷ 0: wall", "CPU", "peak",
           "target"},
          "llrrrrrl",
          {}};
  for (const Row &r : rows) {
    const Outcome &o = r.o;
    const int a = o.find("keep=ALL"), n = o.find("keep=0");
    if (!o.all_ok(a) || !o.all_ok(n)) {
      t.rows.push_back({r.job, r.input, "failed"});
      continue;
    }
    // Four cells, three ratios and the target fill the eight columns. The bound is strict, so
    // exactly 1.02 is missed.
    t.rows.push_back(concat(
        {r.job, r.input, fmt_ms(o.median_of(a, kWall)), fmt_ms(o.median_of(n, kWall))},
        concat(ratios(o, a, n), {format("< 1.02 ×: %s", met(o.ratio(a, n, kWall) < 1.02))})));
  }
  return t;
}

// Each change of the design, measured within the same run: the side
// without it (before) and with it (after).
Table change_table(const std::string &title, const std::vector<Row> &rows) {
  Table t{title,
          {"change", "job", "input", "before wall ms", "after wall ms", "after ÷ before: wall",
           "CPU", "peak"},
          "lllrrrrr",
          {}};
  for (const Row &r : rows) {
    const Outcome &o = r.o;
    const int b = o.find("before"), a = o.find("after");
    if (!o.all_ok(a) || !o.all_ok(b)) {
      t.rows.push_back({r.change, r.job, r.input, "failed"});
      continue;
    }
    // After goes over before, so a change that helps shows less than 1: 80 ms after 100 ms is
    // 0.800.
    t.rows.push_back(concat(
        {r.change, r.job, r.input, fmt_ms(o.median_of(b, kWall)), fmt_ms(o.median_of(a, kWall))},
        ratios(o, a, b)));
  }
  return t;
}

// Finds the first line that begins with 'key' and returns what follows its colon, without the
// leading blanks: "MemTotal:   16384 kB" gives "16384 kB". An empty key returns the first line
// whole, colons included. A file that can't be opened, or has no such line, gives an empty string.
std::string first_line_of(const std::string &path, const std::string &key) {
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line))
    if (key.empty() || line.rfind(key, 0) == 0) {
      const size_t colon = key.empty() ? std::string::npos : line.find(':');
      return colon == std::string::npos ? line
                                        : line.substr(line.find_first_not_of(" \t", colon + 1));
    }
  return "";
}

}  // namespace

// Sections come out in a fixed order, and one without rows prints no heading.
void print_report(const Report &report) {
  if (!report.limit.empty()) print_table(limit_table("## Against the limit\n\n", report.limit));
  if (!report.changes.empty())
    print_table(change_table("## Each change, before and after (the limit, in the same run)\n\n",
                             report.changes));
  if (!report.sizes.empty()) {
    // A copy, since the rows of the limit section are added for the growth table alone; the
    // ladder's own limit table below uses report.sizes as it is.
    std::vector<Row> all = report.sizes;
    // The conversions already measured against the limit serve as one more step of the ladder.
    // They may go at the end because growth_table sorts by megapixels.
    for (const Row &r : report.limit)
      if (r.job.rfind("to_", 0) == 0) all.push_back(r);
    print_table(growth_table("## Growth with the image\n\n", all));
    print_table(limit_table("Against the limit along the ladder:\n\n", report.sizes));
  }
  if (!report.corpus.empty())
    print_table(limit_table("## The corpus against the limit\n\n", report.corpus));
  if (!report.peers.empty()) {
    print_table(
        best_peer_table("## Against other programs (each run a whole process)\n\n", report.peers));
    // Its title is empty, so it follows the best-peer table under the same heading.
    print_table(peer_table(report.peers));
  }
  if (!report.photo.empty())
    print_table(photo_table(
        "## vardel_convert against other programs (each run a whole process)\n\n", report.photo));
  if (!report.meta.empty())
    print_table(meta_table(
        "## What keeping the metadata costs (vardel_convert, forked children)\n\n", report.meta));
  if (!report.multi.empty())
    print_table(multi_table("## Many files at once\n\n", report.multi, report.jobs));
  // Notes alone are enough to print the section; the table then has headings and no rows, and the
  // notes below say what was left out.
  if (!report.scale.empty() || !report.scale_notes.empty()) {
    print_table(scale_table("## Scale: the memory form, threads in one process, a cluster\n\n",
                            report.scale));
    for (const std::string &n : report.scale_notes) printf("- left out: %s\n", n.c_str());
    if (!report.scale_notes.empty()) printf("\n");
  }
  if (!report.grid.empty()) {
    print_table(grid_table("## Grid photos (each run a whole process)\n\n", report.grid));
    if (!report.grid_series.empty())
      print_table(
          grid_series_table("## Grid photos by size (tile by tile)\n\n", report.grid_series));
  }
  if (!report.grid_multi.empty())
    print_table(multi_table("## Grid photos, many at once\n\n", report.grid_multi, report.jobs));
  // Outside the check on report.grid, so these notes appear even when no grid row was run.
  for (const std::string &n : report.grid_notes) printf("- %s\n", n.c_str());
  if (!report.grid_notes.empty()) printf("\n");
  fflush(stdout);
}

// Called with "start" it describes the whole machine; any other 'when' prints just the load
// average, labelled with that word.
void print_machine(const Options &o, const char *when) {
  cpu_set_t set;
  // A count of 0 means that the mask couldn't be read. The loop below then doesn't run, so 'set'
  // is never looked at unfilled.
  const int usable = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  std::string cpus;
  // Writes the allowed CPUs as ranges: 0, 1, 2, 3 and 8 become "0-3,8".
  for (int c = 0; c < CPU_SETSIZE && usable > 0; ++c)
    if (CPU_ISSET(c, &set)) {
      // The inner loop leaves 'c' on the last CPU of the run, so the outer step goes on just past
      // it and no CPU is listed twice.
      const int start = c;
      while (c + 1 < CPU_SETSIZE && CPU_ISSET(c + 1, &set)) ++c;
      cpus += (cpus.empty() ? "" : ",") + std::to_string(start) +
              (c > start ? "-" + std::to_string(c) : "");
    }
  utsname u{};
  uname(&u);
  char date[64];
  const time_t now = time(nullptr);
  // The "UTC" in the format is plain text and holds because gmtime, not localtime, splits the
  // time.
  strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", gmtime(&now));
  if (strcmp(when, "start") == 0) {
    printf("- date: %s\n", date);
    // The two counts differ when the run is pinned to some of the CPUs, as under taskset.
    printf("- CPU: %s; %ld online, this run on %d (CPUs %s); -j %d\n",
           first_line_of("/proc/cpuinfo", "model name").c_str(), sysconf(_SC_NPROCESSORS_ONLN),
           usable, cpus.c_str(), o.jobs);
    printf("- memory: %s; kernel %s %s\n", first_line_of("/proc/meminfo", "MemTotal").c_str(),
           u.sysname, u.release);
    // The libheif version is asked of the library in use at run time, while the build type and the
    // compiler's version were fixed when this was compiled.
    printf("- libheif %s; built %s with %s\n", heif_get_version(), VARDEL_BENCH_BUILD_TYPE,
           __VERSION__);
    printf(
        "- rounds: %d at 1 to 12 MP against the limit (at most 3 at 48 MP, 2 at 200 MP, 3 for the "
        "batches, the corpus and the other programs)%s\n",
        o.rounds, o.smoke ? "; smoke run: tiny images, one round, no warm-up" : "");
  }
  // The empty key asks for the whole line, as /proc/loadavg has no name to search for.
  printf("- load average at the %s: %s\n", when, first_line_of("/proc/loadavg", "").c_str());
}

}  // namespace bench
