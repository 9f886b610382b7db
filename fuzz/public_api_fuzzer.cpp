// SPDX-License-Identifier: MIT
// public_api_fuzzer.cpp: whole files through every export that reads a
// file, seen only through include/vardel.h.
//
// Invariant: no crash, hang, leak or undefined behaviour for any file, in
// any export.  vardel_is_heic answers 0 or 1 and leaves the message slot
// alone; every other call that succeeds leaves the slot empty, and every
// one that fails leaves one short line in it.  A failed conversion leaves
// no output file unless writing it was what failed; vardel_batch converts
// at most the one file its folder holds.
//
// vardel_is_heic, vardel_info and vardel_exif see every input; one of the
// writing exports, chosen by the input's hash, sees it too, so that each
// run costs one decode or encode at most; a HEIC file whose info report
// promises more than kMaxPixels, or one of whose grid or overlay items
// declares a larger canvas, is decoded by none of them.  Sources whose header promises
// more than kMaxPixels are passed over by vardel_from_image, as in the
// image_source target: stb and the encoder would spend minutes on them, as
// they are allowed to.  Files go to a directory of this process's own on
// tmpfs and are removed after every run.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "vardel.h"

#define STBI_NO_HDR
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

namespace {

constexpr long long kMaxPixels = 1LL << 22;

struct Scratch {
  std::string dir, in_dir, out_dir, input;
};

void remove_scratch();

const Scratch &scratch() {
  static const Scratch s = [] {
    struct stat st;
    const char *base = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
    std::string templ = std::string(base) + "/vardel-api-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    FUZZ_CHECK(mkdtemp(buf.data()) != nullptr);
    Scratch made;
    made.dir = buf.data();
    made.in_dir = made.dir + "/in";
    made.out_dir = made.dir + "/out";
    made.input = made.in_dir + "/photo.heic";
    FUZZ_CHECK(mkdir(made.in_dir.c_str(), 0700) == 0);
    FUZZ_CHECK(mkdir(made.out_dir.c_str(), 0700) == 0);
    return made;
  }();
  static const bool registered = atexit(remove_scratch) == 0;
  (void)registered;
  return s;
}

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

void remove_scratch() {
  const Scratch &s = scratch();
  for (const char *name : {"/out/photo.png", "/out/photo.jpg"}) unlink((s.dir + name).c_str());
  unlink(s.input.c_str());
  for (const char *name : {"/a.png", "/a.jpg", "/a.bmp", "/a.heic", "/t.jpg"})
    unlink((s.dir + name).c_str());
  rmdir(s.out_dir.c_str());
  rmdir(s.in_dir.c_str());
  rmdir(s.dir.c_str());
}

// PNM sizes read here with saturation: stb's own header reader overflows on
// numbers past INT_MAX, which the library refuses before stb sees them.
bool pnm_within_budget(const uint8_t *data, size_t size) {
  long long dims[2] = {0, 0};
  size_t at = 2;
  for (long long &d : dims) {
    // Blanks and comments, as stb skips them: a comment runs to the end of
    // its line and may follow a number without a blank.
    for (;;) {
      while (at < size && (data[at] == ' ' || data[at] == '\t' || data[at] == '\n' ||
                           data[at] == '\r' || data[at] == '\f' || data[at] == '\v'))
        ++at;
      if (at >= size || data[at] != '#') break;
      while (at < size && data[at] != '\n' && data[at] != '\r') ++at;
    }
    while (at < size && data[at] >= '0' && data[at] <= '9') {
      d = d * 10 + (data[at++] - '0');
      if (d > kMaxPixels) return false;
    }
  }
  return dims[0] * dims[1] <= kMaxPixels;
}

// JPEG sizes from the first frame header, walked here: stb's own header
// reader indexes past its tables on broken Huffman tables, which the
// library refuses before stb sees them.
bool jpeg_within_budget(const uint8_t *data, size_t size) {
  size_t at = 2;
  while (at + 9 <= size) {
    if (data[at] != 0xff) return true;
    const uint8_t marker = data[at + 1];
    if (marker == 0xff) {
      ++at;
      continue;
    }
    if (marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc) {
      const long long h = (data[at + 5] << 8) | data[at + 6], w = (data[at + 7] << 8) | data[at + 8];
      return w * h <= kMaxPixels;
    }
    at += 2 + size_t((data[at + 2] << 8) | data[at + 3]);
  }
  return true;
}

bool within_budget(const uint8_t *data, size_t size) {
  if (size >= 2 && data[0] == 'P' && data[1] >= '1' && data[1] <= '7') return pnm_within_budget(data, size);
  if (size >= 2 && data[0] == 0xff && data[1] == 0xd8) return jpeg_within_budget(data, size);
  int w = 0, h = 0, c = 0;
  if (size > 0x7fffffff || !stbi_info_from_memory(data, static_cast<int>(size), &w, &h, &c)) return true;
  return static_cast<long long>(w) * h <= kMaxPixels;
}

// A conversion's outcome: the message rule, and no file left by a failure
// that was not the write's own.
void check_conversion(int result, const std::string &out) {
  FUZZ_CHECK(result == 0 || result == 1);
  fuzz::check_message(result == 1);
  if (result == 1) {
    FUZZ_CHECK(exists(out));
  } else if (exists(out)) {
    FUZZ_CHECK(strstr(vardel_last_error(), "writing") != nullptr ||
               strstr(vardel_last_error(), "write") != nullptr);
  }
  unlink(out.c_str());
}

// The canvas a grid or overlay item declares is what libheif decodes,
// whatever the image's own size property says: a file of a few hundred bytes
// may promise 16 x 16 pixels and decode to 20000 x 20000, legitimately.  The
// decoding exports pass a file over when any such item of it declares more
// than kMaxPixels; the walk reads the first 'meta', its first 'iinf', 'iloc'
// and 'idat', as libheif does, and judges nothing it cannot read.
uint64_t be(const uint8_t *p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

struct Box {
  size_t body = 0, end = 0;
  uint32_t type = 0;
};

bool box_at(const uint8_t *d, size_t at, size_t end, Box *b) {
  if (at > end || end - at < 8) return false;
  uint64_t size = be(d + at, 4);
  size_t header = 8;
  if (size == 1) {
    if (end - at < 16) return false;
    size = be(d + at + 8, 8);
    header = 16;
  } else if (size == 0) {
    size = end - at;
  }
  if (size < header || size > end - at) return false;
  b->body = at + header;
  b->end = at + size_t(size);
  b->type = uint32_t(be(d + at + 4, 4));
  return true;
}

bool first_child(const uint8_t *d, size_t at, size_t end, uint32_t type, Box *found) {
  Box b;
  for (; box_at(d, at, end, &b); at = b.end)
    if (b.type == type) return *found = b, true;
  return false;
}

constexpr uint32_t fourcc(const char (&s)[5]) {
  return uint32_t(uint8_t(s[0])) << 24 | uint32_t(uint8_t(s[1])) << 16 | uint32_t(uint8_t(s[2])) << 8 |
         uint8_t(s[3]);
}

// Whether 'head' (the first bytes of a grid's or overlay's data) declares a
// canvas within kMaxPixels.
bool canvas_within_budget(uint32_t type, const std::vector<uint8_t> &head) {
  if (head.size() < 2) return true;
  const int field = (head[1] & 1) ? 4 : 2;
  const size_t at = type == fourcc("grid") ? 4 : 10;  // an overlay's four fill values come first
  if (head.size() < at + 2 * field) return true;
  const uint64_t w = be(&head[at], field), h = be(&head[at + field], field);
  return w * h <= uint64_t(kMaxPixels);
}

bool derived_within_budget(const uint8_t *d, size_t size) {
  Box meta, iinf, iloc, idat;
  if (!first_child(d, 0, size, fourcc("meta"), &meta) || meta.end - meta.body < 4) return true;
  const size_t children = meta.body + 4;
  if (!first_child(d, children, meta.end, fourcc("iinf"), &iinf) ||
      !first_child(d, children, meta.end, fourcc("iloc"), &iloc))
    return true;
  const bool have_idat = first_child(d, children, meta.end, fourcc("idat"), &idat);

  // The grid and overlay items, by id.
  std::vector<std::pair<uint32_t, uint32_t>> derived;
  if (iinf.end - iinf.body < 6) return true;
  const size_t entries = iinf.body + (d[iinf.body] == 0 ? 6 : 8);
  Box infe;
  for (size_t at = entries; box_at(d, at, iinf.end, &infe); at = infe.end) {
    if (infe.type != fourcc("infe") || infe.end - infe.body < 4) continue;
    const int version = d[infe.body];
    const int id_len = version == 3 ? 4 : 2;
    if (version < 2 || infe.end - infe.body < size_t(4 + id_len + 2 + 4)) continue;
    const uint32_t id = uint32_t(be(d + infe.body + 4, id_len));
    const uint32_t type = uint32_t(be(d + infe.body + 4 + id_len + 2, 4));
    if (type == fourcc("grid") || type == fourcc("iovl")) derived.emplace_back(id, type);
  }
  if (derived.empty()) return true;

  // Their first bytes, from the item locations.
  const uint8_t *p = d + iloc.body, *const end = d + iloc.end;
  auto take = [&](int n, uint64_t *v) {
    if (end - p < n) return false;
    *v = be(p, n);
    p += n;
    return true;
  };
  uint64_t version, sizes, more, count;
  if (!take(1, &version) || !take(3, &more) || !take(1, &sizes) || !take(1, &more)) return true;
  const int offset_len = int(sizes >> 4), length_len = int(sizes & 15), base_len = int(more >> 4),
            index_len = version >= 1 ? int(more & 15) : 0;
  if (!take(version < 2 ? 2 : 4, &count)) return true;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t id, method = 0, ref, base, extents;
    if (!take(version < 2 ? 2 : 4, &id)) return true;
    if (version >= 1 && !take(2, &method)) return true;
    if (!take(2, &ref) || !take(base_len, &base) || !take(2, &extents)) return true;
    std::vector<uint8_t> head;
    for (uint64_t e = 0; e < extents; ++e) {
      uint64_t index, offset, length;
      if (!take(index_len, &index) || !take(offset_len, &offset) || !take(length_len, &length)) return true;
      size_t from = 0, limit = 0;
      if (method == 0) {
        from = 0, limit = size;
      } else if (method == 1 && have_idat) {
        from = idat.body, limit = idat.end;
      } else {
        continue;
      }
      const uint64_t start = base + offset;
      if (start > limit - from) continue;
      const uint64_t avail = limit - from - start;
      const uint64_t n = std::min<uint64_t>(length == 0 ? avail : std::min(length, avail), 32);
      head.insert(head.end(), d + from + start, d + from + start + n);
    }
    for (const auto &item : derived)
      if (item.first == id && !canvas_within_budget(item.second, head)) return false;
  }
  return true;
}

// The pixels an info report promises, or 0 when it names no size.
long long reported_pixels(const char *info) {
  if (info == nullptr) return 0;
  const char *w = strstr(info, "\"width\":"), *h = strstr(info, "\"height\":");
  if (w == nullptr || h == nullptr) return 0;
  return atoll(w + 8) * atoll(h + 9);
}

uint32_t hash_of(const uint8_t *data, size_t size) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const Scratch &s = scratch();
  {
    FILE *f = fopen(s.input.c_str(), "wb");
    FUZZ_CHECK(f != nullptr);
    FUZZ_CHECK(size == 0 || fwrite(data, 1, size, f) == size);
    FUZZ_CHECK(fclose(f) == 0);
  }

  // The answer, and nothing else: the slot keeps what was there.
  vardel_to_png("", "");
  const std::string before = vardel_last_error();
  const int heic = vardel_is_heic(s.input.c_str());
  FUZZ_CHECK(heic == 0 || heic == 1);
  FUZZ_CHECK(before == vardel_last_error());

  const char *info = vardel_info(s.input.c_str());
  fuzz::check_message(info != nullptr);
  if (info != nullptr) FUZZ_CHECK(info[0] == '{' && strchr(info, '\n') == nullptr);
  const char *exif = vardel_exif(s.input.c_str());
  fuzz::check_message(exif != nullptr);
  if (exif != nullptr) FUZZ_CHECK(exif[0] == '{' && strchr(exif, '\n') == nullptr);

  // A primary image of more than kMaxPixels is legitimate work of minutes
  // for the writers under the sanitizers: the decoding exports pass it over.
  const bool small = reported_pixels(info) <= kMaxPixels && derived_within_budget(data, size);
  const uint32_t pick = hash_of(data, size);
  const int quality = static_cast<int>(pick >> 8) % 102;  // 0 and 101 included
  const std::string &in = s.input;
  switch (small ? pick % 7 : 6) {
    case 0:
      check_conversion(vardel_to_png(in.c_str(), (s.dir + "/a.png").c_str()), s.dir + "/a.png");
      break;
    case 1:
      check_conversion(vardel_to_jpg(in.c_str(), (s.dir + "/a.jpg").c_str(), quality),
                       s.dir + "/a.jpg");
      break;
    case 2:
      check_conversion(vardel_to_bmp(in.c_str(), (s.dir + "/a.bmp").c_str()), s.dir + "/a.bmp");
      break;
    case 3:
      check_conversion(vardel_to_image(in.c_str(), (s.dir + "/a.jpg").c_str()), s.dir + "/a.jpg");
      break;
    case 4:
      check_conversion(vardel_thumbnail(in.c_str(), (s.dir + "/t.jpg").c_str()), s.dir + "/t.jpg");
      break;
    case 5: {
      const int format = (pick >> 16) & 1 ? VARDEL_BATCH_PNG : VARDEL_BATCH_JPEG;
      const int converted = vardel_batch(s.in_dir.c_str(), s.out_dir.c_str(), format, quality);
      FUZZ_CHECK(converted == 0 || converted == 1);
      FUZZ_CHECK(vardel_last_error()[0] == '\0');
      const std::string out = s.out_dir + (format == VARDEL_BATCH_PNG ? "/photo.png" : "/photo.jpg");
      FUZZ_CHECK(exists(out) == (converted == 1));
      unlink(out.c_str());
      break;
    }
    default:
      if (within_budget(data, size))
        check_conversion(vardel_from_image(in.c_str(), (s.dir + "/a.heic").c_str(), quality),
                         s.dir + "/a.heic");
      break;
  }
  unlink(in.c_str());
  return 0;
}
