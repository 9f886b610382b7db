// report.cpp: the info and EXIF reports of a HEIC file.
#include "internal.h"

const char *info_report(const char *) {
  fail("vardel_info is not built yet");
  return nullptr;
}

const char *exif_report(const char *) {
  fail("vardel_exif is not built yet");
  return nullptr;
}
