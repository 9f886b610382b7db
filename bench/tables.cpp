// tables.cpp: the Markdown tables of a run.
#include "tables.h"

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <libheif/heif.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

namespace bench {
namespace {

std::string fmt_ms(double v) {
  char b[32];
  snprintf(b, sizeof b, v >= 100 ? "%.0f" : v >= 10 ? "%.1f" : "%.2f", v);
  return b;
}
std::string fmt_mb(double v) {
  char b[32];
  snprintf(b, sizeof b, "%.1f", v);
  return b;
}
std::string fmt_x(double r) {
  if (r <= 0) return "—";
  char b[32];
  snprintf(b, sizeof b, "%.3f", r);
  return b;
}

std::string stages_text(const Outcome &o, int side) {
  std::string s;
  for (const std::string &n : o.stage_names(side)) {
    if (!s.empty()) s += " · ";
    s += n + " " + fmt_ms(o.stage(side, n));
  }
  return s;
}

double Sample::*const kWall = &Sample::wall_ms;
double Sample::*const kCpu = &Sample::cpu_ms;
double Sample::*const kPeak = &Sample::peak_mb;

std::string verdict(double wall, double cpu, double peak) {
  if (wall <= 0 || cpu <= 0 || peak <= 0) return "not measured";
  std::string over;
  if (wall > 1.03) over += " wall";
  if (cpu > 1.03) over += " CPU";
  if (peak > 1.05) over += " peak";
  return over.empty() ? "met" : "over:" + over;
}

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

void print_limit_table(const std::vector<Row> &rows) {
  printf(
      "| job | input | vardel wall ms | limit wall ms | wall × | CPU × | vardel peak MiB | limit "
      "peak MiB | "
      "peak × | peak Δ MiB | target | the limit's stages, ms |\n");
  printf("|---|---|--:|--:|--:|--:|--:|--:|--:|--:|---|---|\n");
  for (const Row &r : rows) {
    const Outcome &o = r.o;
    const int v = o.find("vardel"), l = o.find("limit");
    if (!o.all_ok(v) || !o.all_ok(l)) {
      printf("| %s | %s | %s | | | | | | | | | |\n", r.job.c_str(), r.input.c_str(),
             o.all_ok(l)   ? "vardel failed"
             : o.all_ok(v) ? "limit failed"
                           : "both failed");
      continue;
    }
    const double wall = o.ratio(v, l, kWall), cpu = o.ratio(v, l, kCpu),
                 peak = o.ratio(v, l, kPeak);
    const double vp = o.median_of(v, kPeak), lp = o.median_of(l, kPeak);
    printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %+.1f | %s | %s |\n", r.job.c_str(),
           r.input.c_str(), fmt_ms(o.median_of(v, kWall)).c_str(),
           fmt_ms(o.median_of(l, kWall)).c_str(), fmt_x(wall).c_str(), fmt_x(cpu).c_str(),
           fmt_mb(vp).c_str(), fmt_mb(lp).c_str(), fmt_x(peak).c_str(), vp - lp,
           verdict(wall, cpu, peak).c_str(), stages_text(o, l).c_str());
  }
  printf("\n");
}

void print_growth_table(const std::vector<Row> &rows) {
  printf(
      "| job | input | MP | vardel wall ms | ms per MP | vardel peak − start MiB | MiB per MP | "
      "limit peak − start MiB | wall × limit | peak × limit |\n");
  printf("|---|---|--:|--:|--:|--:|--:|--:|--:|--:|\n");
  for (const char *job : {"to_jpg", "to_png", "to_bmp"}) {
    std::vector<const Row *> sorted;
    for (const Row &r : rows)
      if (r.job == job) sorted.push_back(&r);
    std::sort(sorted.begin(), sorted.end(),
              [](const Row *a, const Row *b) { return a->mp < b->mp; });
    for (const Row *r : sorted) {
      const Outcome &o = r->o;
      const int v = o.find("vardel"), l = o.find("limit");
      if (!o.all_ok(v) || !o.all_ok(l)) continue;
      const double grown = o.median_of(v, kPeak) - o.median_of(v, &Sample::base_mb);
      const double lgrown = o.median_of(l, kPeak) - o.median_of(l, &Sample::base_mb);
      char mp[32];
      snprintf(mp, sizeof mp, "%.2f", r->mp);
      printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", job, r->input.c_str(), mp,
             fmt_ms(o.median_of(v, kWall)).c_str(), fmt_ms(o.median_of(v, kWall) / r->mp).c_str(),
             fmt_mb(grown).c_str(), fmt_mb(grown / r->mp).c_str(), fmt_mb(lgrown).c_str(),
             fmt_x(o.ratio(v, l, kWall)).c_str(), fmt_x(o.ratio(v, l, kPeak)).c_str());
    }
  }
  printf("\n");
}

void print_peer_table(const std::vector<Row> &rows) {
  printf(
      "| job | input | program | wall ms | CPU ms | peak MiB | vardel ÷ it: wall | CPU | peak |\n");
  printf("|---|---|---|--:|--:|--:|--:|--:|--:|\n");
  for (const Row &r : rows) {
    const Outcome &o = r.o;
    for (size_t i = 0; i < o.names.size(); ++i) {
      const int s = static_cast<int>(i);
      if (!o.all_ok(s)) {
        printf("| %s | %s | %s | failed | | | | | |\n", r.job.c_str(), r.input.c_str(),
               o.names[i].c_str());
        continue;
      }
      const bool ours = i == 0;
      printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", r.job.c_str(), r.input.c_str(),
             o.names[i].c_str(), fmt_ms(o.median_of(s, kWall)).c_str(),
             fmt_ms(o.median_of(s, kCpu)).c_str(), fmt_mb(o.median_of(s, kPeak)).c_str(),
             ours ? "" : fmt_x(o.ratio(0, s, kWall)).c_str(),
             ours ? "" : fmt_x(o.ratio(0, s, kCpu)).c_str(),
             ours ? "" : fmt_x(o.ratio(0, s, kPeak)).c_str());
    }
  }
  printf("\n");
}

void print_best_peer_table(const std::vector<Row> &rows) {
  printf("| job | input | fastest other program | vardel ÷ it: wall | CPU | peak |\n");
  printf("|---|---|---|--:|--:|--:|\n");
  for (const Row &r : rows) {
    const Outcome &o = r.o;
    int best = -1;
    for (size_t i = 1; i < o.names.size(); ++i)
      if (o.all_ok(static_cast<int>(i)) &&
          (best < 0 || o.median_of(static_cast<int>(i), kWall) < o.median_of(best, kWall)))
        best = static_cast<int>(i);
    if (best < 0 || !o.all_ok(0)) continue;
    printf("| %s | %s | %s | %s | %s | %s |\n", r.job.c_str(), r.input.c_str(),
           o.names[best].c_str(), fmt_x(o.ratio(0, best, kWall)).c_str(),
           fmt_x(o.ratio(0, best, kCpu)).c_str(), fmt_x(o.ratio(0, best, kPeak)).c_str());
  }
  printf("\n");
}

void print_multi_table(const std::vector<Row> &rows, int jobs) {
  printf(
      "| output | input | program | wall ms | CPU ms | peak MiB (largest process) | ÷ xargs wall | "
      "speed-up over vardel_batch | target |\n");
  printf("|---|---|---|--:|--:|--:|--:|--:|---|\n");
  for (const Row &r : rows) {
    const Outcome &o = r.o;
    int xa = -1, seq = -1;
    for (size_t i = 0; i < o.names.size(); ++i) {
      if (o.names[i].rfind("xargs", 0) == 0) xa = static_cast<int>(i);
      if (o.names[i].rfind("vardel_batch", 0) == 0) seq = static_cast<int>(i);
    }
    for (size_t i = 0; i < o.names.size(); ++i) {
      const int s = static_cast<int>(i);
      if (!o.all_ok(s)) {
        printf("| %s | %s | %s | failed | | | | | |\n", r.job.c_str(), r.input.c_str(),
               o.names[i].c_str());
        continue;
      }
      const bool cli = o.names[i].rfind("vardel convert", 0) == 0;
      const double vs_x = o.ratio(s, xa, kWall),
                   speedup = o.all_ok(seq) ? o.ratio(seq, s, kWall) : 0;
      std::string target;
      if (cli) {
        const bool x_ok = vs_x > 0 && vs_x < 1.0;
        char b[160];
        snprintf(b, sizeof b, "ahead of xargs: %s", x_ok ? "met" : "missed");
        target = b;
        if (seq >= 0) {
          snprintf(b, sizeof b, "; ≥ %.1f× batch: %s", 0.8 * jobs,
                   speedup >= 0.8 * jobs ? "met" : "missed");
          target += b;
        }
      }
      printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", r.job.c_str(), r.input.c_str(),
             o.names[i].c_str(),
             fmt_ms(o.median_of(s, kWall)).c_str(), fmt_ms(o.median_of(s, kCpu)).c_str(),
             fmt_mb(o.median_of(s, kPeak)).c_str(), s == xa ? "" : fmt_x(vs_x).c_str(),
             s == seq || seq < 0 ? "" : fmt_x(speedup).c_str(), target.c_str());
    }
  }
  printf("\n");
}

void print_photo_table(const std::vector<Row> &rows) {
  printf(
      "| output | input | program | wall ms | CPU ms | peak MiB | vardel_convert ÷ it: wall | CPU "
      "| peak | target |\n");
  printf("|---|---|---|--:|--:|--:|--:|--:|--:|---|\n");
  for (const Row &r : rows) {
    const Outcome &o = r.o;
    for (size_t i = 0; i < o.names.size(); ++i) {
      const int s = static_cast<int>(i);
      if (!o.all_ok(s)) {
        printf("| %s | %s | %s | failed | | | | | | |\n", r.job.c_str(), r.input.c_str(),
               o.names[i].c_str());
        continue;
      }
      const bool ours = i == 0;
      const double wall = ours ? 0 : o.ratio(0, s, kWall), peak = ours ? 0 : o.ratio(0, s, kPeak);
      std::string target;
      char b[96];
      if (!ours && o.names[i] == r.ref && wall > 0) {
        snprintf(b, sizeof b, "wall ≤ %.2f ×: %s", r.wall_target,
                 wall <= r.wall_target ? "met" : "missed");
        target = b;
      }
      if (!ours && o.names[i].rfind("heif-convert", 0) == 0 && peak > 0) {
        snprintf(b, sizeof b, "%speak ≤ 1.05 ×: %s", target.empty() ? "" : "; ",
                 peak <= 1.05 ? "met" : "missed");
        target += b;
      }
      printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", r.job.c_str(),
             r.input.c_str(), o.names[i].c_str(), fmt_ms(o.median_of(s, kWall)).c_str(),
             fmt_ms(o.median_of(s, kCpu)).c_str(), fmt_mb(o.median_of(s, kPeak)).c_str(),
             ours ? "" : fmt_x(wall).c_str(), ours ? "" : fmt_x(o.ratio(0, s, kCpu)).c_str(),
             ours ? "" : fmt_x(peak).c_str(), target.c_str());
    }
  }
  printf("\n");
}

void print_scale_table(const std::vector<Row> &rows) {
  printf(
      "| output | input | program | wall ms | CPU ms | peak MiB (largest process) | ratio | "
      "target |\n");
  printf("|---|---|---|--:|--:|--:|--:|---|\n");
  for (const Row &r : rows) {
    const Outcome &o = r.o;
    const int ref = o.find(r.ref);
    for (size_t i = 0; i < o.names.size(); ++i) {
      const int s = static_cast<int>(i);
      if (!o.all_ok(s)) {
        printf("| %s | %s | %s | failed | | | | |\n", r.job.c_str(), r.input.c_str(),
               o.names[i].c_str());
        continue;
      }
      std::string ratio, target;
      if (s != ref && ref >= 0) {
        const double x = r.throughput ? o.ratio(ref, s, kWall) : o.ratio(s, ref, kWall);
        ratio = fmt_x(x);
        char b[160];
        snprintf(b, sizeof b, "%s %s %.2f ×: %s", r.note.c_str(), r.throughput ? "≥" : "≤",
                 r.wall_target,
                 x <= 0 ? "not measured"
                 : (r.throughput ? x >= r.wall_target : x <= r.wall_target) ? "met"
                                                                            : "missed");
        target = b;
      }
      printf("| %s | %s | %s | %s | %s | %s | %s | %s |\n", r.job.c_str(), r.input.c_str(),
             o.names[i].c_str(), fmt_ms(o.median_of(s, kWall)).c_str(),
             fmt_ms(o.median_of(s, kCpu)).c_str(), fmt_mb(o.median_of(s, kPeak)).c_str(),
             ratio.c_str(), target.c_str());
    }
  }
  printf("\n");
}

void print_meta_table(const std::vector<Row> &rows) {
  printf(
      "| output | input | keep=ALL wall ms | keep=0 wall ms | ALL ÷ 0: wall | CPU | peak | "
      "target |\n");
  printf("|---|---|--:|--:|--:|--:|--:|---|\n");
  for (const Row &r : rows) {
    const Outcome &o = r.o;
    const int a = o.find("keep=ALL"), n = o.find("keep=0");
    if (!o.all_ok(a) || !o.all_ok(n)) {
      printf("| %s | %s | failed | | | | | |\n", r.job.c_str(), r.input.c_str());
      continue;
    }
    const double wall = o.ratio(a, n, kWall);
    printf("| %s | %s | %s | %s | %s | %s | %s | < 1.02 ×: %s |\n", r.job.c_str(),
           r.input.c_str(), fmt_ms(o.median_of(a, kWall)).c_str(),
           fmt_ms(o.median_of(n, kWall)).c_str(), fmt_x(wall).c_str(),
           fmt_x(o.ratio(a, n, kCpu)).c_str(), fmt_x(o.ratio(a, n, kPeak)).c_str(),
           wall < 1.02 ? "met" : "missed");
  }
  printf("\n");
}

// Each change of the design, measured within the same run: the side
// without it (before) and with it (after).
void print_change_table(const std::vector<Row> &rows) {
  printf("| change | job | input | before wall ms | after wall ms | after ÷ before: wall | CPU | peak |\n");
  printf("|---|---|---|--:|--:|--:|--:|--:|\n");
  for (const Row &r : rows) {
    const Outcome &o = r.o;
    const int b = o.find("before"), a = o.find("after");
    if (!o.all_ok(a) || !o.all_ok(b)) {
      printf("| %s | %s | %s | failed | | | | |\n", r.change.c_str(), r.job.c_str(), r.input.c_str());
      continue;
    }
    printf("| %s | %s | %s | %s | %s | %s | %s | %s |\n", r.change.c_str(), r.job.c_str(),
           r.input.c_str(), fmt_ms(o.median_of(b, kWall)).c_str(),
           fmt_ms(o.median_of(a, kWall)).c_str(), fmt_x(o.ratio(a, b, kWall)).c_str(),
           fmt_x(o.ratio(a, b, kCpu)).c_str(), fmt_x(o.ratio(a, b, kPeak)).c_str());
  }
  printf("\n");
}

void print_machine(const Options &o, const char *when) {
  cpu_set_t set;
  const int usable = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  std::string cpus;
  for (int c = 0; c < CPU_SETSIZE && usable > 0; ++c)
    if (CPU_ISSET(c, &set)) {
      const int start = c;
      while (c + 1 < CPU_SETSIZE && CPU_ISSET(c + 1, &set)) ++c;
      cpus += (cpus.empty() ? "" : ",") + std::to_string(start) +
              (c > start ? "-" + std::to_string(c) : "");
    }
  utsname u{};
  uname(&u);
  char date[64];
  const time_t now = time(nullptr);
  strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", gmtime(&now));
  if (strcmp(when, "start") == 0) {
    printf("- date: %s\n", date);
    printf("- CPU: %s; %ld online, this run on %d (CPUs %s); -j %d\n",
           first_line_of("/proc/cpuinfo", "model name").c_str(), sysconf(_SC_NPROCESSORS_ONLN),
           usable, cpus.c_str(), o.jobs);
    printf("- memory: %s; kernel %s %s\n", first_line_of("/proc/meminfo", "MemTotal").c_str(),
           u.sysname, u.release);
    printf("- libheif %s; built %s with %s\n", heif_get_version(), VARDEL_BENCH_BUILD_TYPE,
           __VERSION__);
    printf(
        "- rounds: %d at 1 to 12 MP against the limit (at most 3 at 48 MP, 2 at 200 MP, 3 for the "
        "batches, the corpus and the other programs)%s\n",
        o.rounds, o.smoke ? "; smoke run: tiny images, one round, no warm-up" : "");
  }
  printf("- load average at the %s: %s\n", when, first_line_of("/proc/loadavg", "").c_str());
}

}  // namespace bench
