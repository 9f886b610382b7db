// SPDX-License-Identifier: MIT
// runner.h: what the case files share: the sides a row is made of, and the
// Runner that runs each row and files it under its section.
#ifndef VARDEL_BENCH_RUNNER_H
#define VARDEL_BENCH_RUNNER_H

#include <string>
#include <vector>

#include "cases.h"
#include "compare.h"
#include "inputs.h"
#include "tables.h"
#include "vardel.h"

namespace bench {

using Args = std::vector<std::string>;

// Empties a directory, or removes a file: a side's output, between its runs.
void clear(const std::string &path);

// A side run in a forked child of this process; 'out' is cleared before each run.
Side forked(const std::string &name, const std::string &out, Job job);

// The side "vardel": the export behind 'job' (see call_export), forked.
Side library(const std::string &job, const Args &args, const std::string &out);

// A side that runs a program whole.
Side command(const std::string &name, const Args &argv, const std::string &out);

// Every side whose program is installed: the first always, each other when
// its name's first word is a vardel call or a program found on $PATH.
std::vector<Side> installed(const std::vector<Side> &sides);

// ImageMagick as Debian installs it, ahead of any wrapper of the same name.
std::string magick(const std::string &tool);

// vardel_convert's options at their defaults but for 'format' and 'quality'.
vardel_convert_options convert_options(int format, int quality);

// Runs rows and files them in the report; each family of cases builds on it
// in its own cases_*.cpp.
struct Runner {
  const Options &o;
  const Inputs &in;
  Report &report;

  // The path of an output in the work directory; out_dir makes it a folder.
  std::string out(const std::string &name) const;
  std::string out_dir(const std::string &name) const;
  // The rounds of an input of 'mp' megapixels: fewer as it grows.
  int rounds_for(double mp) const;
  // 'rounds', but at least 1 and at most 'most'; 1 in a smoke run.
  int at_most(int rounds, int most) const;

  // Runs one row and appends it to 'rows'; null when --only leaves the job
  // out.  A warm-up round, not counted, goes first unless 'warm' is off, the
  // run is a smoke run, or the input is large (its first run finds the page
  // cache as warm as any later one).
  Row *add(std::vector<Row> *rows, const std::string &job, const Sized &input,
           const std::vector<Side> &sides, int rounds, bool warm = true);

  // Whether the corpus's first file is the chosen photo (--photo), and it
  // as an input labelled with its name and 'note' in brackets.
  bool has_corpus_photo() const;
  Sized corpus_photo(const std::string &note) const;

  // The tool's argv converting 'files' (or with 'tree', that folder's tree)
  // into 'dir' as 'fmt' at quality 90 with 'jobs' workers.  They keep
  // libheif's default decoding threads: one conversion per CPU already keeps
  // every CPU busy.
  Args tool_convert(const std::string &dir, const std::string &fmt, const std::string &jobs,
                    const Args &files, const std::string &tree = "") const;

  // One call of an export in a fresh process of this program (--once), as
  // the side "vardel".
  Side host(const std::string &job, const Args &args, const std::string &out_path) const;
};

// The sections, by family.  cases_limit.cpp: every export against the limit
// at 12 MP, each change of the design before and after, the size ladder, the
// corpus.
void limit_section(Runner &run);
void changes_section(Runner &run);
void sizes_section(Runner &run);
void corpus_section(Runner &run);
// cases_peers.cpp: each export in a fresh process against the other tools.
void peers_section(Runner &run);
// cases_photo.cpp: vardel_convert against the other programs, and what
// keeping the metadata costs.
void photo_section(Runner &run);
// cases_multi.cpp: the tool's multi-file mode against xargs -P.
void multi_section(Runner &run);
// cases_scale.cpp: the memory form, threads in one process, a cluster.
void scale_section(Runner &run);
// cases_grid.cpp: grid photos decoded tile by tile against heif-convert,
// libvips and the library's whole-image decode, by size and many at once.
void grid_section(Runner &run);

}  // namespace bench

#endif  // VARDEL_BENCH_RUNNER_H
