// SPDX-License-Identifier: MIT
// one_file.cpp: one input to one output, through a worker process.
#include "one_file.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "args.h"
#include "pool.h"
#include "vardel.h"

namespace {

// 'message' with the staging files of '-' named as the user named them: a
// message about standard input or output says '-', not the temporary file
// that stood in for it.
std::string named_as_given(std::string message, const std::string &in, const std::string &target,
                           bool from_stdin, bool to_stdout) {
  const auto rename_all = [&message](const std::string &from) {
    for (size_t at = 0; !from.empty() && (at = message.find(from, at)) != std::string::npos; at += 1)
      message.replace(at, from.size(), "-");
  };
  if (from_stdin) rename_all(in);
  if (to_stdout) rename_all(target);
  return message;
}

}  // namespace

int run_one_file(const OneFile &job) {
  const bool from_stdin = strcmp(job.in, "-") == 0;
  const bool to_stdout = strcmp(job.out, "-") == 0;
  std::string error;
  std::string in = job.in;
  if (!to_stdout) {
    bool both_heic = false;
    // Standard input is no file that OUT could be; /dev/null stands in.
    const std::string why =
        refuse_output(from_stdin ? "/dev/null" : job.in, job.out, job.format, &both_heic);
    // Only convert has a mode for several files to point at.
    if (both_heic && strcmp(job.command, "convert") == 0)
      return usage_error(job.command, "'%s' and '%s' are both HEIC files: use -o DIR to convert several files",
                         job.in, job.out);
    if (both_heic)
      return usage_error(job.command, "'%s' and '%s' are both HEIC files: a HEIC file is never replaced",
                         job.in, job.out);
    if (!why.empty()) return usage_error(job.command, "%s", why.c_str());
  }
  if (from_stdin) {
    in = stdin_to_temp(&error);
    if (in.empty()) {
      report_failure("-", error.c_str());
      return kExitFailed;
    }
  }
  std::string target = job.out;
  if (to_stdout) {
    const Format format = job.format == Format::by_name ? Format::jpeg : job.format;
    target = make_private_temp((std::string(".") + format_extension(format)).c_str(), &error);
    if (target.empty()) {
      if (from_stdin) unlink(in.c_str());
      report_failure(job.in, error.c_str());
      return kExitFailed;
    }
  }
  const auto clean = [&] {
    if (from_stdin) unlink(in.c_str());
    if (to_stdout) remove_begun(target, true);
  };

  TaskResult outcome;
  PoolHooks hooks;
  const TimeRule rule = to_stdout || (from_stdin && job.times != TimeRule::capture)
                            ? TimeRule::now
                            : job.times;
  hooks.run = [&](size_t) {
    FileTimes times;
    const bool have_times = output_times(rule, in.c_str(), &times);
    if (!job.write(in.c_str(), target.c_str()))
      return TaskResult{false, named_as_given(job.error(), in, target, from_stdin, to_stdout), false,
                        {}};
    const std::string warning = job.warning != nullptr ? job.warning() : "";
    if (have_times) {
      const std::string why = set_times(target, times);
      if (!why.empty()) return TaskResult{false, why, false, warning};
    }
    return TaskResult{true, "", false, warning};
  };
  hooks.report = [&](size_t, const TaskResult &r) { outcome = r; };
  hooks.progress = [](size_t) {};
  hooks.abandon = [&](size_t) {
    if (to_stdout) remove_begun(target, true);
    else remove_begun(target, false);
    if (from_stdin) unlink(in.c_str());
  };
  // The temporaries of a run that was killed beside this output go first,
  // as the runs of many files sweep theirs.
  if (!to_stdout) remove_begun(target, false);
  run_pool(1, 1, hooks, job.timeout_seconds);
  if (outcome.ok && to_stdout && !copy_to_stdout(target, &error))
    outcome = TaskResult{false, error, false, outcome.warning};
  clean();
  report_warning(job.in, outcome.warning.c_str());
  if (outcome.ok) return kExitOk;
  report_failure(job.in, outcome.message.c_str());
  return kExitFailed;
}
