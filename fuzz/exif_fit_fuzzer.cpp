// SPDX-License-Identifier: MIT
// exif_fit_fuzzer.cpp: rewrite_tiff and fit_exif on raw TIFF data.
//
// Invariant: a rewrite reads nothing outside the data and keeps every field
// the full EXIF report shows (the GPS fields only when they are not
// dropped); fitting gives data within the limit, or none, and a cut before
// IFD1 keeps every field too; blanking GPS keeps the size and leaves no GPS
// field, and taking GPS or the planes' properties out of XMP never makes it
// longer.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "meta/exif_all.h"
#include "meta/exif_fit.h"

namespace {

std::string report_of(const std::vector<uint8_t> &tiff) {
  return exif_all_json(tiff.data(), tiff.size());
}

// The report without the fields of the GPS IFD and those made from them.
std::string without_gps(const std::string &report) {
  std::string out;
  size_t i = 1;  // past '{'
  while (i < report.size()) {
    const size_t key_end = report.find("\":", i + 1);
    // A value ends at the ',' or '}' that follows its last quote or digit.
    size_t end = key_end + 2;
    if (report[end] == '"') {
      ++end;
      while (report[end] != '"') end += report[end] == '\\' ? 2 : 1;
      ++end;
    } else {
      while (report[end] != ',' && report[end] != '}') ++end;
    }
    const std::string field = report.substr(i, end - i);
    if (field.compare(0, 4, "\"GPS") != 0) out += (out.empty() ? "" : ",") + field;
    i = end + 1;
  }
  return "{" + out + "}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::vector<uint8_t> in(data, data + size);
  const std::string before = report_of(in);
  std::vector<uint8_t> out;
  if (rewrite_tiff(data, size, 0, &out)) {
    FUZZ_CHECK(report_of(out) == before);
    std::vector<uint8_t> again;
    FUZZ_CHECK(rewrite_tiff(out.data(), out.size(), 0, &again) && again == out);
    FUZZ_CHECK(rewrite_tiff(data, size, kDropGps | kDropMakerNote, &out));
    FUZZ_CHECK(report_of(out) == without_gps(before));
  } else {
    FUZZ_CHECK(out.empty());
  }
  const size_t limit = size > 0 ? size_t{data[0]} * 64 : 0;
  std::vector<uint8_t> fitted = in;
  const ExifFit fit = fit_exif(&fitted, limit);
  FUZZ_CHECK(fitted.size() <= limit || fit == ExifFit::whole);
  if (fit == ExifFit::whole) FUZZ_CHECK(fitted == in);
  if (fit == ExifFit::none) FUZZ_CHECK(fitted.empty());
  if (fit == ExifFit::no_thumbnail || fit == ExifFit::no_maker_note)
    FUZZ_CHECK(report_of(fitted) == before);
  // Blanking GPS keeps the size and leaves the report no GPS field.
  std::vector<uint8_t> blanked = in;
  blank_gps(&blanked);
  FUZZ_CHECK(blanked.size() == in.size());
  // A key follows '{' or ','; inside a string a quote is always escaped.
  const std::string blanked_report = report_of(blanked);
  FUZZ_CHECK(blanked_report.find("{\"GPS") == std::string::npos &&
             blanked_report.find(",\"GPS") == std::string::npos);
  std::vector<uint8_t> xmp = in;
  strip_xmp_gps(&xmp);
  FUZZ_CHECK(xmp.size() <= in.size());
  // Taking the planes' properties out only ever removes bytes, and changes
  // nothing when it finds none.
  std::vector<uint8_t> planes = in;
  const bool found = strip_xmp_aux(&planes);
  FUZZ_CHECK(planes.size() <= in.size() && (found || planes == in));
  return 0;
}
