// SPDX-License-Identifier: MIT
// output_rules.h: the outputs no export writes, checked before any work:
// its own input, and for the photo family a HEIF file or a special file
// the caller has not allowed.
#ifndef VARDEL_OPS_OUTPUT_RULES_H
#define VARDEL_OPS_OUTPUT_RULES_H

// What a job allows at its output path beside a regular file that is no
// photo: the thirteen allow both, the photo family neither unless asked.
struct OutputRules {
  bool replace_heif = true;   // an existing HEIF file may be replaced
  bool write_special = true;  // an existing pipe, device or socket is written into
};

// Why 'out_path' must not be written by a job that reads 'in_path' (null
// for a source in memory), as the reason of a write failure, or null when
// it may.  Links are followed: the same file under another name, or a link
// to it, is the input itself.  Checked from the path as it is now: the
// output is still put in place by one rename, so a file that appears
// later is replaced as any existing one (or refused, without 'replace').
// With 'in_fd' 0 or more the input is that descriptor's file, whatever
// 'in_path' names now.
const char *output_refusal(const char *in_path, const char *out_path, const OutputRules &rules,
                           int in_fd = -1);

constexpr const char *kIsTheInput = "it is the input file itself";
constexpr const char *kIsHeif = "it is a HEIF file, which is not replaced (see VARDEL_REPLACE_HEIF)";
constexpr const char *kIsSpecial = "it is not a regular file (see VARDEL_WRITE_SPECIAL)";

#endif  // VARDEL_OPS_OUTPUT_RULES_H
