// SPDX-License-Identifier: MIT
// host_exports.cpp: the library's own rules for hosts that name and place
// outputs, so that no host keeps a copy of them: the format a name asks
// for, and the sweep of the temporaries a killed writer left; and the
// version of the library that runs.
#include <cerrno>
#include <cstring>

#include "base/formats.h"
#include "base/messages.h"
#include "io/output_file.h"
#include "vardel.h"

static_assert(VARDEL_FORMAT_JPEG == static_cast<int>(Format::jpeg) + 1 &&
                  VARDEL_FORMAT_PNG == static_cast<int>(Format::png) + 1 &&
                  VARDEL_FORMAT_BMP == static_cast<int>(Format::bmp) + 1,
              "VARDEL_FORMAT_* follows enum Format");

#define VARDEL_TEXT_OF(n) #n
#define VARDEL_VERSION_TEXT(major, minor, patch) \
  VARDEL_TEXT_OF(major) "." VARDEL_TEXT_OF(minor) "." VARDEL_TEXT_OF(patch)

extern "C" {

const char *vardel_version(void) {
  return VARDEL_VERSION_TEXT(VARDEL_VERSION_MAJOR, VARDEL_VERSION_MINOR, VARDEL_VERSION_PATCH);
}

int vardel_format_of_name(const char *path, int rule) {
  Format format;
  if (path == nullptr || (rule != VARDEL_NAME_RULE_CONVERT && rule != VARDEL_NAME_RULE_TO_IMAGE) ||
      !format_of_extension(
          path, rule == VARDEL_NAME_RULE_CONVERT ? NameRule::photo : NameRule::original, &format))
    return VARDEL_FORMAT_AUTO;
  return static_cast<int>(format) + 1;
}

int vardel_remove_temporaries(const char *out_path, unsigned flags) {
  return guard_export(kThreadMessages, "vardel_remove_temporaries", -1, [&] {
    if (out_path == nullptr || out_path[0] == '\0' ||
        (flags & ~VARDEL_TEMPORARIES_DEAD_ONLY) != 0) {
      thread_fail("Invalid arguments to vardel_remove_temporaries");
      return -1;
    }
    const long removed = remove_temporaries(out_path, (flags & VARDEL_TEMPORARIES_DEAD_ONLY) != 0);
    if (removed < 0) {
      thread_failf("Failed reading the folder of '%s': %s", out_path, strerror(errno));
      return -1;
    }
    thread_clear_error();
    return removed > 0x7fffffff ? 0x7fffffff : static_cast<int>(removed);
  });
}

}  // extern "C"
