// SPDX-License-Identifier: MIT
// image_source_fuzzer.cpp: whole files through vardel_from_image, the path
// by which PNG, JPEG, GIF, BMP, TGA and the other stb_image formats enter.
//
// Invariant: no crash, leak or undefined behaviour for any source file.  A
// failure leaves one short message and no output file (libheif writes only
// at the very end); a success leaves an empty message slot and a HEIF file
// that vardel_info reads back (unless it is wider or taller than libheif
// reads by default), with a thumbnail exactly when both sides are at least
// 160 pixels, one is more (libheif makes none for an image that already
// fits its 160 box) and the shorter one scales to 2 pixels or more.
//
// A source stored at 16 bits a sample, or grey, also goes through the
// photo family's vardel_encode_memory, which loads it at 16 bits and keeps
// grey monochrome: it succeeds with an empty thread slot and HEIF bytes
// that libheif reads, or fails with one short message.
//
// Sources whose header promises more than kMaxPixels are passed over: stb
// and x265 would spend seconds to minutes on each, as they are allowed to,
// and the fuzzer would stall on legitimate work.  The hostile-input tests
// cover such sizes one by one.
#include <libheif/heif.h>

#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "report_check.h"
#include "vardel.h"

#define STBI_NO_HDR
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>
#include "codec/stb.h"

namespace {

constexpr long long kMaxPixels = 1LL << 22;

bool within_budget(const uint8_t *data, size_t size) {
  int w = 0, h = 0, c = 0;
  if (size > 0x7fffffff || !stbi_info_from_memory(data, static_cast<int>(size), &w, &h, &c)) return true;
  return static_cast<long long>(w) * h <= kMaxPixels;
}

bool wants_thumbnail(int w, int h) {
  const long long shorter = w < h ? w : h, longer = w < h ? h : w;
  return shorter >= 160 && longer > 160 && shorter * 160 >= 2 * longer;
}

int collect(void *user, const void *data, size_t size) {
  auto *to = static_cast<std::string *>(user);
  to->append(static_cast<const char *>(data), size);
  return 1;
}

// The photo family's forms, for the sources that take them.  stb's own
// header readers see only a source that stb_source_refusal passes; one it
// refuses goes to the library, which refuses it the same way.
void photo_leg(const uint8_t *data, size_t size, bool refused) {
  int w = 0, h = 0, c = 0;
  if (size > 0x7fffffff) return;
  if (!refused) {
    if (!stbi_info_from_memory(data, static_cast<int>(size), &w, &h, &c)) return;
    if (c > 2 && !stbi_is_16_bit_from_memory(data, static_cast<int>(size))) return;
  }
  std::string heif;
  const int encoded = vardel_encode_memory(data, size, collect, &heif, nullptr);
  const size_t n = strlen(vardel_thread_error());
  if (encoded != 1) {
    FUZZ_CHECK(n > 0 && n <= 255);
    return;
  }
  FUZZ_CHECK(n == 0);
  heif_context *ctx = heif_context_alloc();
  FUZZ_CHECK(heif_context_read_from_memory_without_copy(ctx, heif.data(), heif.size(), nullptr).code ==
             heif_error_Ok);
  heif_context_free(ctx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string source = fuzz::write_input(data, size, "source");
  SourcePlan plan = SourcePlan::stb;
  const bool refused = stb_source_refusal(source.c_str(), &plan) != nullptr;
  if (!refused && !within_budget(data, size)) return 0;
  photo_leg(data, size, refused);
  const std::string out = fuzz::scratch_dir() + "/out.heic";

  const int encoded = vardel_from_image(source.c_str(), out.c_str(), 50);
  fuzz::check_message(encoded == 1);
  if (encoded != 1) {
    FUZZ_CHECK(fuzz::file_size(out) < 0);
    return 0;
  }
  const char *info = vardel_info(out.c_str());
  if (info == nullptr) {
    FUZZ_CHECK(strstr(vardel_last_error(), "exceeds the maximum image size") != nullptr);
  } else {
    fuzz::InfoReport facts;
    FUZZ_CHECK(fuzz::parse_info_report(info, &facts));
    FUZZ_CHECK(facts.width > 0 && facts.height > 0);
    FUZZ_CHECK(facts.has_thumbnail == wants_thumbnail(facts.width, facts.height));
  }
  fuzz::remove_file(out);
  return 0;
}
