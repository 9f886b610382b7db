// SPDX-License-Identifier: MIT
// convert_files.cpp: `vardel convert -o` and `-r`: the plan, the run in
// worker processes, and the report in input order.
#include "convert_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "args.h"
#include "pool.h"
#include "progress.h"

namespace {

vardel_convert_options options_of(const char *out, const Options &opt, bool replace, bool special) {
  vardel_convert_options o;
  vardel_convert_options_init(&o);
  // The enum follows VARDEL_FORMAT_*.
  o.format = static_cast<int>(opt.format == Format::by_name ? format_of_name(out) : opt.format);
  o.quality = opt.quality;
  o.png_level = opt.png_level;
  o.keep = opt.keep;
  o.strip = opt.strip;
  o.depth = opt.depth;
  o.index = opt.image;
  o.aux = opt.aux ? 1 : 0;
  o.hdr = opt.sdr ? 0 : 1;
  o.replace = (replace ? VARDEL_REPLACE_FILE : 0) | (special ? VARDEL_WRITE_SPECIAL : 0);
  return o;
}

}  // namespace

bool convert_file(const char *in, const char *out, const Options &opt, bool replace, bool special) {
  const vardel_convert_options o = options_of(out, opt, replace, special);
  return vardel_convert(in, out, &o) == 1;
}

bool convert_fd(int fd, const char *in, const char *out, const Options &opt, bool replace) {
  const vardel_convert_options o = options_of(out, opt, replace, false);
  return vardel_convert_fd(fd, in, out, &o) == 1;
}

// DIR/NAME.EXT, NAME being the file name 'input' ends in, up to its last dot
// (a leading dot does not count, so ".x.heic" keeps ".x").
std::string output_path(const std::string &dir, const std::string &input, Format format) {
  std::string name(input);
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return dir + (dir.empty() || dir.back() == '/' ? "" : "/") + name + "." + format_extension(format);
}

namespace {

// Where the extension of the file name 'path' ends in begins: its last dot
// after the last slash, not a leading one; else the end.
size_t extension_at(const std::string &path) {
  const size_t slash = path.rfind('/');
  const size_t name = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  return dot != std::string::npos && dot > name ? dot : path.size();
}

}  // namespace

std::vector<std::string> aux_plane_paths(const std::string &output) {
  const std::string stem = output.substr(0, extension_at(output));
  return {stem + ".depth.png", stem + ".depth-2.png", stem + ".gainmap.png",
          stem + ".gainmap-2.png"};
}

std::string numbered_output(const std::string &output, int k) {
  const size_t at = extension_at(output);
  return output.substr(0, at) + "-" + std::to_string(k) + output.substr(at);
}

int image_count(const char *path) {
  const char *json = vardel_info(path);
  const char *count = json != nullptr ? strstr(json, "\"image_count\":") : nullptr;
  return count != nullptr ? atoi(count + 14) : 0;
}

std::string folder_of(const std::string &path, const char *bare) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return bare;
  return slash == 0 ? "/" : path.substr(0, slash);
}

namespace {

bool exists_or_dangles(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool is_heif_file(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && vardel_is_heic(path.c_str()) == 1;
}

// Decides every entry whose input and output are set (and whose state is
// still 'convert').
void plan(std::vector<Entry> &entries, const Options &opt) {
  std::map<std::string, std::string> writers;  // output -> the input that writes it
  for (Entry &e : entries) {
    if (e.state != Entry::convert) continue;
    if (!opt.overwrite && exists_or_dangles(e.output)) {
      e.state = Entry::skip_existing;
      continue;
    }
    if (opt.overwrite && is_heif_file(e.output)) {
      // A photo under a JPEG name is a photo still.
      e.state = Entry::heif_output;
      continue;
    }
    const auto [it, fresh] = writers.emplace(e.output, e.input);
    if (!fresh) {
      // Two inputs of one run would write the same file, and which one
      // stays would depend on the order the workers finish in.
      e.state = Entry::clash;
      e.note = it->second;
    }
  }
}

// Makes the folders of 'rel' below 'root' (OUTDIR, made already) that are
// missing, each with the permission bits of the source folder in the same
// place (the folders of 'in_folder' from the end) less the umask, and
// always open to its owner, who writes into it: a private album stays
// private.  A folder on the way that is a symbolic link is refused, made
// by this run or not: outputs never leave OUTDIR through one.  "" or why
// not.
std::string make_mirrored(const std::string &root, const std::string &rel, const std::string &in_folder) {
  std::vector<std::string> parts;
  for (size_t start = 0; start <= rel.size();) {
    const size_t slash = std::min(rel.find('/', start), rel.size());
    if (slash > start) parts.push_back(rel.substr(start, slash - start));
    start = slash + 1;
  }
  std::string out = root;
  for (size_t i = 0; i < parts.size(); ++i) {
    out += "/" + parts[i];
    std::string in = in_folder;
    for (size_t up = i + 1; up < parts.size(); ++up) in = folder_of(in);
    struct stat st;
    if (lstat(out.c_str(), &st) != 0) {
      if (errno != ENOENT) return "cannot make the folder '" + out + "': " + strerror(errno);
      const mode_t mode = stat(in.c_str(), &st) == 0 ? (st.st_mode & 0777) | 0700 : 0777;
      if (mkdir(out.c_str(), mode) != 0 && errno != EEXIST)
        return "cannot make the folder '" + out + "': " + strerror(errno);
      if (lstat(out.c_str(), &st) != 0) return "cannot make the folder '" + out + "': " + strerror(errno);
    }
    if (S_ISLNK(st.st_mode)) return "'" + out + "' is a symbolic link: no output goes through one";
    if (!S_ISDIR(st.st_mode)) return "cannot make the folder '" + out + "': " + strerror(ENOTDIR);
  }
  return "";
}

std::string failure_line(const std::string &file, const std::string &message) {
  return "vardel: " + file + ": " + explained(file.c_str(), message);
}

class ManyFiles {
 public:
  ManyFiles(std::vector<Entry> entries, const Options &opt) : entries_(std::move(entries)), opt_(opt) {
    for (size_t i = 0; i < entries_.size(); ++i)
      if (entries_[i].state == Entry::convert) work_.push_back(i);
  }

  int run() {
    const bool drawn = Progress::wanted(opt_.quiet > 0);
    Progress progress(work_.size(), drawn);
    // Reading each photo's size costs one small read a file: only for a
    // line someone watches.
    if (drawn) progress.weigh(pixel_weights());
    progress_ = &progress;
    PoolHooks hooks;
    hooks.finished_task = [&progress](size_t k) { progress.finished_item(k); };
    hooks.run = [this](size_t k) { return convert_task(k); };
    hooks.report = [this](size_t k, const TaskResult &r) { report_task(k, r); };
    hooks.progress = [&progress](size_t finished) { progress.update(finished); };
    // A worker that dies mid-write leaves its temporary, never a part of
    // the output; one that dies after the rename leaves the whole output.
    hooks.abandon = [this](size_t k) {
      const std::string &output = entries_[work_[k]].output;
      remove_begun(output, false);
      if (opt_.aux)
        for (const std::string &plane : aux_plane_paths(output)) remove_begun(plane, false);
    };
    // Said also with --quiet: like a failure, an interruption is news.
    hooks.interrupted = [&progress](int sig, size_t finished, size_t stopped, size_t not_started) {
      progress.clear();
      fprintf(stderr, "interrupted by SIG%s: %zu finished, %zu stopped, %zu not started\n",
              sigabbrev_np(sig), finished, stopped, not_started);
    };
    run_pool(work_.size(), opt_.jobs, hooks, opt_.timeout);
    report_planned_until(entries_.size());
    progress.clear();
    if (kept_ > 0 && !opt_.verbose && opt_.quiet < 2)
      fprintf(stderr, "%zu %s already there and kept (-v names them, --overwrite replaces them)\n",
              kept_, kept_ == 1 ? "output was" : "outputs were");
    if (opt_.quiet < 2) {
      fprintf(stderr, "%zu converted, %zu failed, %zu skipped", converted_, failed_, skipped_);
      if (not_heic_ > 0) fprintf(stderr, ", %zu not HEIC", not_heic_);
      fputc('\n', stderr);
    }
    return failed_ == 0 ? kExitOk : kExitFailed;
  }

 private:
  // Runs in a worker: the message is copied out before the next call.
  // Without --overwrite an output that appeared after the run was planned
  // (made by another run into the same folder, say) is kept and the entry
  // skipped.  The times are the source's as it was read, given to the
  // output once it is in place.
  TaskResult convert_task(size_t k) const {
    const Entry &e = entries_[work_[k]];
    if (!e.rel_dir.empty()) {
      const std::string why = make_mirrored(opt_.out_dir, e.rel_dir, folder_of(e.input));
      if (!why.empty()) return TaskResult{false, why, false, {}};
    }
    FileTimes times;
    const bool have_times = output_times(opt_.times, e.input.c_str(), &times);
    std::string changed;
    const int fd = e.walked ? open_walked(e, &changed) : -1;
    if (e.walked && fd < 0) return TaskResult{false, changed, false, {}};
    const char *in = e.input.c_str(), *out = e.output.c_str();
    Options opt = opt_;
    if (e.image > 0) opt.image = e.image;
    const bool converted = e.walked ? convert_fd(fd, in, out, opt, opt_.overwrite)
                                    : convert_file(in, out, opt, opt_.overwrite, false);
    if (fd >= 0) close(fd);
    if (!converted) {
      const std::string message = vardel_thread_error();
      if (!opt_.overwrite && refused_as_existing(message) && exists_or_dangles(e.output))
        return TaskResult{true, skip_message(e), true, {}};
      return TaskResult{false, message, false, {}};
    }
    const std::string warning = vardel_thread_warning();
    if (have_times) {
      const std::string why = set_times(e.output, times);
      if (!why.empty()) return TaskResult{false, why, false, warning};
    }
    return TaskResult{true, "", false, warning};
  }

  // The walked file, opened for its conversion: a descriptor, or -1 with
  // 'why' set when the name now leads elsewhere (a folder swapped for a
  // link out of SRC, the file replaced).  Nothing is read before the
  // descriptor is known to be the file the walk checked; O_NONBLOCK keeps a
  // pipe planted under the name from holding the open.
  static int open_walked(const Entry &e, std::string *why) {
    const int fd = open(e.input.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == e.dev && st.st_ino == e.ino) return fd;
    *why = fd < 0 ? std::string("cannot open it: ") + strerror(errno)
                  : "not converted: it is no longer the file the walk found (moved or replaced)";
    if (fd >= 0) close(fd);
    return -1;
  }

  // Each photo's pixels, by the library's report of it; a photo it cannot
  // read counts as the mean of the others (1 when none can be read).
  std::vector<double> pixel_weights() const {
    std::vector<double> weights(work_.size(), 0);
    double sum = 0;
    size_t known = 0;
    for (size_t k = 0; k < work_.size(); ++k) {
      const char *json = vardel_info(entries_[work_[k]].input.c_str());
      const char *w = json ? strstr(json, "\"width\":") : nullptr;
      const char *h = json ? strstr(json, "\"height\":") : nullptr;
      if (w == nullptr || h == nullptr) continue;
      weights[k] = atof(w + 8) * atof(h + 9);
      sum += weights[k];
      ++known;
    }
    const double mean = known > 0 ? sum / static_cast<double>(known) : 1;
    for (double &w : weights)
      if (w <= 0) w = mean;
    return weights;
  }

  // The library's write refused to replace a file ("...: File exists").
  static bool refused_as_existing(const std::string &message) {
    const std::string tail = std::string(": ") + strerror(EEXIST);
    return message.size() >= tail.size() &&
           message.compare(message.size() - tail.size(), tail.size(), tail) == 0;
  }

  static std::string skip_message(const Entry &e) {
    return "skipped: '" + e.output + "' exists (--overwrite replaces it)";
  }

  // An entry skipped because its output is there: named with -v, else
  // counted into one line before the summary.
  void kept(const Entry &e) {
    ++skipped_;
    ++kept_;
    if (opt_.verbose) progress_->message(failure_line(e.input, skip_message(e)));
  }

  void report_task(size_t k, const TaskResult &result) {
    report_planned_until(work_[k]);
    const Entry &e = entries_[work_[k]];
    if (result.skipped) {
      kept(e);
    } else if (result.ok) {
      ++converted_;
      if (!result.warning.empty())
        progress_->message(failure_line(e.input, "warning: " + result.warning));
    } else {
      ++failed_;
      progress_->message(failure_line(e.input, result.message));
    }
    next_entry_ = work_[k] + 1;
  }

  // Reports the entries decided by the plan that stand before entry 'end',
  // keeping every line in input order.
  void report_planned_until(size_t end) {
    for (; next_entry_ < end; ++next_entry_) {
      const Entry &e = entries_[next_entry_];
      switch (e.state) {
        case Entry::convert:
          break;
        case Entry::skip_existing:
          kept(e);
          break;
        case Entry::noted_skip:
          ++skipped_;
          progress_->message(failure_line(e.input, e.note));
          break;
        case Entry::clash:
          ++failed_;
          progress_->message(
              failure_line(e.input, "'" + e.output + "' is already the output of '" + e.note + "'"));
          break;
        case Entry::heif_output:
          ++failed_;
          progress_->message(failure_line(e.input, "'" + e.output + "' is a HEIF file; it is not replaced"));
          break;
        case Entry::noted_failure:
          ++failed_;
          progress_->message(failure_line(e.input, e.note));
          break;
        case Entry::not_heic:
          ++not_heic_;
          break;
      }
    }
  }

  const std::vector<Entry> entries_;
  const Options &opt_;
  std::vector<size_t> work_;  // indices of the entries to convert
  Progress *progress_ = nullptr;
  size_t next_entry_ = 0;
  size_t converted_ = 0, failed_ = 0, skipped_ = 0, not_heic_ = 0;
  size_t kept_ = 0;  // of skipped_: outputs that were there
};

// Leftovers of runs that were killed, beside every output: a temporary of
// a process that no longer runs is never a whole output.
void remove_leftovers(const std::vector<Entry> &entries, bool aux) {
  for (const Entry &e : entries) {
    if (e.output.empty()) continue;
    remove_begun(e.output, false);
    if (aux)
      for (const std::string &plane : aux_plane_paths(e.output)) remove_begun(plane, false);
  }
}

// With --all-images, each input of more than one image becomes an entry
// an image, NAME-1.EXT .. NAME-N.EXT in file order.  An input whose count
// cannot be read stays one entry, whose conversion says why.
std::vector<Entry> one_entry_an_image(std::vector<Entry> entries) {
  std::vector<Entry> out;
  out.reserve(entries.size());
  for (Entry &e : entries) {
    const int count = e.state == Entry::convert ? image_count(e.input.c_str()) : 0;
    if (count <= 1) {
      out.push_back(std::move(e));
      continue;
    }
    for (int k = 1; k <= count; ++k) {
      Entry image = e;
      image.output = numbered_output(e.output, k);
      image.image = k;
      out.push_back(std::move(image));
    }
  }
  return out;
}

}  // namespace

int run_entries(std::vector<Entry> entries, const Options &opt) {
  if (opt.all_images) entries = one_entry_an_image(std::move(entries));
  plan(entries, opt);
  remove_leftovers(entries, opt.aux);
  ManyFiles run(std::move(entries), opt);
  return run.run();
}

