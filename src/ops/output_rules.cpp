// SPDX-License-Identifier: MIT
// output_rules.cpp: the checks of an output path against its job's input.
#include "ops/output_rules.h"

#include <sys/stat.h>

#include "ops/detect.h"

const char *output_refusal(const char *in_path, const char *out_path, const OutputRules &rules,
                           int in_fd) {
  struct stat out;
  if (stat(out_path, &out) != 0) return nullptr;  // nothing there (or a dangling link): a new file
  struct stat in;
  const bool have_in =
      in_fd >= 0 ? fstat(in_fd, &in) == 0 : in_path != nullptr && stat(in_path, &in) == 0;
  if (have_in && in.st_dev == out.st_dev && in.st_ino == out.st_ino) return kIsTheInput;
  if (!S_ISREG(out.st_mode)) return rules.write_special ? nullptr : kIsSpecial;
  if (!rules.replace_heif && is_heic_file(out_path) == 1) return kIsHeif;
  return nullptr;
}
