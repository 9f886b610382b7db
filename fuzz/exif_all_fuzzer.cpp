// SPDX-License-Identifier: MIT
// exif_all_fuzzer.cpp: exif_all_json on raw TIFF data.
//
// Invariant: for any bytes the report reads nothing outside them and is
// one JSON object whose keys are distinct and whose values are strings or
// numbers, all of it well-formed UTF-8.
#include <cstring>
#include <set>
#include <string>

#include "fuzz_support.h"
#include "meta/exif_all.h"

namespace {

// A strict reader of the report's JSON: every step moves forward or fails.
class Reader {
 public:
  explicit Reader(const std::string &s) : s_(s) {}

  bool object() {
    if (!eat('{')) return false;
    if (eat('}')) return done();
    std::set<std::string> keys;
    do {
      std::string key;
      if (!string(&key) || !keys.insert(key).second || !eat(':')) return false;
      if (!(peek() == '"' ? string(nullptr) : number())) return false;
    } while (eat(','));
    return eat('}') && done();
  }

 private:
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  bool done() const { return i_ == s_.size(); }

  bool string(std::string *out) {
    if (!eat('"')) return false;
    const size_t start = i_;
    while (i_ < s_.size() && s_[i_] != '"') {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c < 0x20) return false;
      if (c == '\\') {
        ++i_;
        if (eat('"') || eat('\\')) continue;
        if (!eat('u') || i_ + 4 > s_.size()) return false;
        for (int k = 0; k < 4; ++k)
          if (!isxdigit(static_cast<unsigned char>(s_[i_++]))) return false;
        continue;
      }
      if (c >= 0x80 && !utf8()) return false;
      if (c < 0x80) ++i_;
    }
    if (out != nullptr) *out = s_.substr(start, i_ - start);
    return eat('"');
  }

  bool utf8() {
    const auto c = static_cast<unsigned char>(s_[i_]);
    const size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (n == 0 || c > 0xF4 || i_ + n > s_.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s_[i_ + k]) & 0xC0) != 0x80) return false;
    i_ += n;
    return true;
  }

  bool number() {
    eat('-');
    const size_t start = i_;
    while (isdigit(static_cast<unsigned char>(peek()))) ++i_;
    if (i_ == start) return false;
    if (eat('.')) {
      const size_t f = i_;
      while (isdigit(static_cast<unsigned char>(peek()))) ++i_;
      if (i_ == f) return false;
    }
    if (eat('e') || eat('E')) {
      if (!eat('-')) eat('+');
      const size_t e = i_;
      while (isdigit(static_cast<unsigned char>(peek()))) ++i_;
      if (i_ == e) return false;
    }
    return true;
  }

  const std::string &s_;
  size_t i_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string report = exif_all_json(data, size);
  if (!Reader(report).object()) {
    fprintf(stderr, "malformed report: %s\n", report.c_str());
    FUZZ_CHECK(false);
  }
  return 0;
}
