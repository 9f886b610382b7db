// SPDX-License-Identifier: MIT
// main.cpp: vardel_bench: every job of the library side by side with its
// limit (the bare libheif and stb calls) and with the tools people use
// today, as Markdown tables; `--once JOB ARGS` is a minimal host that makes
// one call of an export and exits.
#include <libheif/heif.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cases.h"
#include "vardel.h"

namespace {

// Turns the command line and environment into an Options object and hands it to bench::run_all, or
// makes a single export call and exits. The order in main matters: the single call is handled
// before the process restarts itself with eager symbol binding, defaults are filled in before the
// arguments so that the arguments win, and paths are made absolute last. Help goes to stdout, and
// the same text goes to stderr when the arguments are wrong.
void usage(FILE *to) {
  fputs(
      "Usage: vardel_bench [--work DIR] [--corpus DIR] [--photo FILE] [--cli PATH] [--rounds N]\n"
      "                    [--jobs N] [--sections LIST] [--only JOBS] [--no-peers]\n"
      "                    [--library PATH] [--python PATH]\n"
      "                    [--smoke]\n"
      "       vardel_bench --once JOB ARGS...\n"
      "\n"
      "Runs every job against the limit (the same libheif and stb calls made\n"
      "directly through the library's read path and writer), each change of the\n"
      "design before and after, against other tools, and the tool's multi-file\n"
      "mode against xargs -P; prints Markdown tables on stdout.\n"
      "\n"
      "  --work DIR      inputs (kept between runs) and outputs (default bench-work)\n"
      "  --corpus DIR    also run the HEIC files of DIR (default: the build's\n"
      "                  VARDEL_CORPUS_DIR/heic when present; 'none': no corpus)\n"
      "  --photo FILE    the corpus file of the change and peer rows, first of the\n"
      "                  corpus rows (default $VARDEL_BENCH_PHOTO, else pug.heic)\n"
      "  --cli PATH      the vardel tool, for the multi-file rows\n"
      "  --rounds N      rounds of the 1 to 12 MP cases (default 7; more MP, fewer)\n"
      "  --jobs N        processes of the multi-file rows (default: usable CPUs)\n"
      "  --sections LIST any of limit,changes,sizes,corpus,peers,photo,multi,scale,\n"
      "                  grid\n"
      "                  (default: all)\n"
      "  --library PATH  libvardel for the Python binding's cluster rows (default:\n"
      "                  the one built with the benchmark)\n"
      "  --python PATH   the Python with distributed (default /usr/bin/python3)\n"
      "  --only JOBS     only these jobs, e.g. to_jpg,info (default: all)\n"
      "  --no-peers      leave out the other tools\n"
      "  --smoke         tiny images, one round: checks that every job runs\n"
      "\n"
      "Exit status: 0 when every vardel and limit run succeeded, 1 otherwise;\n"
      "no figure ever decides it.\n",
      to);
}

// Counts the CPUs this process may run on, not those of the machine: confined to 4 of 16 it
// returns 4. The online count is the fallback when the mask cannot be read.
int usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0)
    return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  return CPU_COUNT(&set);
}

// Each option that is understood ends its turn with continue; whatever reaches the end of the loop
// body makes the parse fail. That covers unknown names, a missing value and a number that is not
// positive.
bool parse_args(int argc, char **argv, bench::Options *o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read the value as an
    // option. It runs only after the name has matched, thanks to the && in each test.
    auto value = [&](std::string *v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--work" && value(&o->work)) continue;
    if (a == "--corpus" && value(&o->corpus)) continue;
    if (a == "--photo" && value(&o->photo)) continue;
    if (a == "--cli" && value(&o->cli)) continue;
    if (a == "--sections" && value(&o->sections)) continue;
    if (a == "--only" && value(&o->only)) continue;
    if (a == "--library" && value(&o->library)) continue;
    if (a == "--python" && value(&o->python)) continue;
    // atoi gives 0 for text that is not a number, so "--rounds x" and "--rounds 0" are both
    // refused.
    if (a == "--rounds" && value(&v) && (o->rounds = atoi(v.c_str())) > 0) continue;
    if (a == "--jobs" && value(&v) && (o->jobs = atoi(v.c_str())) > 0) continue;
    if (a == "--no-peers") {
      o->peers = false;
      continue;
    }
    if (a == "--smoke") {
      o->smoke = true;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  // Needs the job name in argv[2]; the arguments from argv[3] on may be empty. Being first, this
  // path skips the restart below.
  if (argc >= 3 && strcmp(argv[1], "--once") == 0) {
    std::vector<std::string> args(argv + 3, argv + argc);
    return bench::call_export(argv[2], args) ? 0 : 1;
  }
  // The forked runs of both sides inherit this process's resolved symbols, so
  // that neither pays the dynamic linker's first-call binding inside its
  // clock; programs run whole (the host and the other tools) start unbound.
  if (getenv("LD_BIND_NOW") == nullptr) {
    // The variable is set before the restart, so the second pass finds it and does not loop. If
    // execv fails it returns, and the run carries on in this process.
    setenv("LD_BIND_NOW", "1", 1);
    execv("/proc/self/exe", argv);
  }
  bench::Options o;
  o.library = VARDEL_BENCH_LIBRARY;
  if (const char *photo = getenv("VARDEL_BENCH_PHOTO"); photo != nullptr && *photo != '\0')
    o.photo = photo;
  {
    // The error_code overload makes a missing directory answer false instead of throwing, which
    // leaves the corpus at its default.
    std::error_code ec;
    const std::string built = std::string(VARDEL_BENCH_CORPUS_DIR) + "/heic";
    if (std::filesystem::is_directory(built, ec)) o.corpus = built;
  }
  // Looked for only as the first argument; anywhere else parse_args refuses it.
  if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    usage(stdout);
    return 0;
  }
  if (!parse_args(argc, argv, &o)) {
    usage(stderr);
    return 2;
  }
  // Applied after parsing, so --smoke overrides --rounds in whichever order they were given.
  if (o.smoke) o.rounds = 1;
  if (o.jobs == 0) o.jobs = usable_cpus();
  // Resolved to the real path now, because in a child that runs another program /proc/self/exe
  // would name that program.
  o.self = std::filesystem::canonical("/proc/self/exe").string();
  std::error_code ec;
  std::filesystem::create_directories(o.work, ec);
  o.work = std::filesystem::absolute(o.work).string();
  if (!o.cli.empty()) o.cli = std::filesystem::absolute(o.cli).string();
  // Has to come before the path is made absolute, or "none" would turn into a directory name under
  // the current one.
  if (o.corpus == "none") o.corpus.clear();
  if (!o.corpus.empty()) o.corpus = std::filesystem::absolute(o.corpus).string();
  return bench::run_all(o) ? 0 : 1;
}
