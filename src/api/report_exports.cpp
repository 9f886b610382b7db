// SPDX-License-Identifier: MIT
// report_exports.cpp: the info and EXIF reports of a HEIC file held in
// memory, in the caller's buffer and the calling thread's message slot.
#include <cstring>
#include <string>

#include "base/messages.h"
#include "ops/report.h"
#include "vardel.h"

namespace {

// One body for both: the checks before anything is read, the report into
// 'out' when it fits ("" when it does not), its length as the result.
size_t report_export(const char *export_name, const void *data, size_t size, char *out,
                     size_t out_size, bool (*report_of)(const uint8_t *, size_t, std::string *)) {
  if ((data == nullptr && size != 0) || (out == nullptr && out_size != 0)) {
    thread_failf("Invalid arguments to %s", export_name);
    return 0;
  }
  if (size > VARDEL_MAX_MEMORY_INPUT) {
    thread_failf("Input of %zu bytes exceeds the limit of %zu bytes", size,
                 static_cast<size_t>(VARDEL_MAX_MEMORY_INPUT));
    return 0;
  }
  std::string report;
  if (!report_of(static_cast<const uint8_t *>(data), size, &report)) return 0;
  return copy_report(report, out, out_size);
}

}  // namespace

extern "C" {

size_t vardel_info_memory(const void *data, size_t size, char *out, size_t out_size) {
  thread_clear_warning();
  return guard_export(kThreadMessages, "vardel_info_memory", size_t{0}, [&] {
    return report_export("vardel_info_memory", data, size, out, out_size, info_report_memory);
  });
}

size_t vardel_exif_memory(const void *data, size_t size, char *out, size_t out_size) {
  thread_clear_warning();
  return guard_export(kThreadMessages, "vardel_exif_memory", size_t{0}, [&] {
    return report_export("vardel_exif_memory", data, size, out, out_size, exif_report_memory);
  });
}

}  // extern "C"
