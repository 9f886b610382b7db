// SPDX-License-Identifier: MIT
// report_check.h: strict readers of the two JSON reports, for the fuzz
// targets' invariants.
#ifndef VARDEL_FUZZ_REPORT_CHECK_H
#define VARDEL_FUZZ_REPORT_CHECK_H

namespace fuzz {

// True when 'text' is an EXIF JSON report: every key in its order, each
// value of its kind (escaped text, integer up to 65535, two or one decimals).
bool is_exif_report(const char *text);

// True for either of the two texts that vardel_exif() may return.
bool is_exif_or_no_exif_report(const char *text);

struct InfoReport {
  int width = 0;
  int height = 0;
  int bit_depth = 0;
  bool has_alpha = false;
  bool has_thumbnail = false;
  bool exif = false;
  int image_count = 0;
};

// Reads an info JSON report; false unless 'text' is exactly one.
bool parse_info_report(const char *text, InfoReport *out);

}  // namespace fuzz

#endif  // VARDEL_FUZZ_REPORT_CHECK_H
