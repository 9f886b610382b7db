// seed_gen.cpp: writes the fuzz targets' seed corpora at build time: crafted
// EXIF blocks, HEIF probes, JPEGs with EXIF segments, HEIC files made through
// libheif, and small PNG, JPEG, GIF, BMP, TGA and PNM sources.
//
// Usage: vardel_fuzz_seeds OUT_DIR [SHARED_CORPUS_DIR]
// With the shared corpus, the EXIF blocks of its JPEG and HEIC files are
// added to the EXIF parser's seeds (the files themselves stay where they are).
#include <libheif/heif.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

// x265 keeps two small blocks of its own for the life of the process.
extern "C" const char *__lsan_default_suppressions() { return "leak:libx265.so\n"; }
// Without this LeakSanitizer would list the matched suppressions at exit, as noise in the build's
// output.
extern "C" const char *__lsan_default_options() { return "print_suppressions=0"; }

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Root of the corpora. main sets it before the first writer runs, and save and write_heic build
// their paths from it.
fs::path g_out;

// Writes one seed as g_out/corpus/name, making the folder on first use. An existing file is
// replaced, so a second run into the same folder does not append to the first one's seeds.
void save(const std::string &corpus, const std::string &name, const Bytes &bytes) {
  const fs::path dir = g_out / corpus;
  fs::create_directories(dir);
  std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// A string literal's bytes, NULs included (not its final one).
template <size_t N>
Bytes lit(const char (&s)[N]) {
  // N counts the literal's final NUL, hence the - 1. lit("Exif\0\0") gives six bytes, where text()
  // would give four, because a std::string made from a char pointer stops at the first NUL.
  return Bytes(s, s + N - 1);
}

// Joins the parts into a new vector. Callers often write out = cat({out, more}), which copies what
// they have so far; that is fine for seeds of this size, but slow for building large ones.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// ---------------------------------------------------------------------------
// EXIF (TIFF) blocks.

struct Entry {
  // One 12-byte directory entry before it is laid out. 'count' is written as it stands and is not
  // checked against 'value', so an entry can claim more data than it has.
  uint16_t tag, type;
  uint32_t count;
  Bytes value;                // placed after the directory when longer than 4
  uint32_t raw_field = 0;     // used as the value field when 'value' is empty
  // This flag, and not an empty 'value', makes append_dir write raw_field; values_size tests it as
  // well, so a raw entry adds no bytes behind the directory.
  bool use_raw = false;
};

// Builds TIFF blocks in one byte order. The small makers (ascii, short_, long_, rat, raw) return
// entries whose values are already in that order, and build lays them out, so entries of a
// little-endian Tiff must not be handed to a big-endian one.
class Tiff {
 public:
  explicit Tiff(bool big_endian) : be_(big_endian) {}

  // Takes 32 bits and keeps the low 16, so that sizes and tags can be passed without a cast at
  // each call.
  Bytes u16(uint32_t v) const {
    return be_ ? Bytes{uint8_t(v >> 8), uint8_t(v)} : Bytes{uint8_t(v), uint8_t(v >> 8)};
  }
  Bytes u32(uint32_t v) const {
    return be_ ? Bytes{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}
               : Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  }
  Bytes rational(uint32_t num, uint32_t den) const { return cat({u32(num), u32(den)}); }
  // The count includes the NUL when there is one, as TIFF wants. With 'nul' false the text is
  // unterminated, and a reader has only the count to stop it.
  Entry ascii(uint16_t tag, const std::string &s, bool nul = true) const {
    Bytes v = text(s);
    if (nul) v.push_back(0);
    return {tag, 2, static_cast<uint32_t>(v.size()), v};
  }
  Entry short_(uint16_t tag, uint16_t v) const { return {tag, 3, 1, u16(v)}; }
  Entry long_(uint16_t tag, uint32_t v) const { return {tag, 4, 1, u32(v)}; }
  // A rational takes 8 bytes, so append_dir puts it behind the directory and stores its offset.
  Entry rat(uint16_t tag, uint32_t num, uint32_t den) const { return {tag, 5, 1, rational(num, den)}; }
  // An entry whose value field is 'field' itself, with no data written for it. This is how seeds
  // get offsets and counts that point outside the block.
  Entry raw(uint16_t tag, uint16_t type, uint32_t count, uint32_t field) const {
    Entry e{tag, type, count, {}};
    e.raw_field = field;
    e.use_raw = true;
    return e;
  }

  // Header, IFD0 at 8 with its long values behind it, then the Exif sub-IFD
  // (linked from IFD0 by tag 34665 when 'exif' is not empty).
  Bytes build(std::vector<Entry> ifd0, const std::vector<Entry> &exif) const {
    // Byte order mark, 42 and the offset of IFD0 take 2 + 2 + 4 = 8 bytes, which is why that
    // offset is 8.
    Bytes out = cat({be_ ? text("MM") : text("II"), u16(42), u32(8)});
    // The link must be in the list before the sizes are taken, because it adds 12 bytes to the
    // directory and so moves the sub-IFD it points to.
    if (!exif.empty()) ifd0.push_back(raw(34665, 4, 1, 0));  // patched below
    // For example, IFD0 with the Make "Canon" and the link: the directory takes 2 + 2 * 12 + 4 =
    // 30 bytes and "Canon" with its NUL 6, so the sub-IFD starts at 8 + 30 + 6 = 44.
    const size_t ifd0_end = 8 + dir_size(ifd0) + values_size(ifd0);
    if (!exif.empty()) ifd0.back().raw_field = static_cast<uint32_t>(ifd0_end);
    append_dir(out, ifd0);
    // This directory starts at out.size(), which equals the patched ifd0_end only as long as
    // dir_size and values_size agree with what append_dir writes.
    if (!exif.empty()) append_dir(out, exif);
    return out;
  }

 private:
  // A 2-byte entry count, 12 bytes for each entry and the 4-byte offset of the next IFD.
  static size_t dir_size(const std::vector<Entry> &d) { return 2 + 12 * d.size() + 4; }
  // Bytes that the long values take behind the directory. The test must match the branches of
  // append_dir, or the link to the sub-IFD points to the wrong place.
  static size_t values_size(const std::vector<Entry> &d) {
    size_t n = 0;
    for (const Entry &e : d)
      if (!e.use_raw && e.value.size() > 4) n += e.value.size();
    return n;
  }
  void append_dir(Bytes &out, const std::vector<Entry> &d) const {
    // Offsets count from the start of 'out', which is the TIFF header. This is taken before
    // anything is appended, so it names the first byte behind the directory about to be written.
    size_t value_at = out.size() + dir_size(d);
    Bytes values;
    out = cat({out, u16(static_cast<uint32_t>(d.size()))});
    for (const Entry &e : d) {
      out = cat({out, u16(e.tag), u16(e.type), u32(e.count)});
      if (e.use_raw) {
        out = cat({out, u32(e.raw_field)});
      } else if (e.value.size() <= 4) {
        Bytes field = e.value;
        // Short values sit at the start of the field and are padded behind, in both byte orders: a
        // big-endian SHORT 6 becomes 00 06 00 00.
        field.resize(4, 0);
        out = cat({out, field});
      } else {
        out = cat({out, u32(static_cast<uint32_t>(value_at))});
        values = cat({values, e.value});
        // Follows the growth of 'values', so the next long value's offset is that of its own first
        // byte. Values are packed with no padding between them.
        value_at += e.value.size();
      }
    }
    // The values come straight after the next-IFD field, where value_at began counting.
    out = cat({out, u32(0), values});  // no next IFD
  }

  bool be_;
};

// A block with every tag that the EXIF report names. The model holds a quote and a backslash,
// which JSON has to escape; the ISO value comes as LONG or SHORT; and 399/100 does not fit in the
// single decimal that the report gives a focal length.
Bytes camera_block(bool be, bool iso_as_long) {
  const Tiff t(be);
  return t.build({t.ascii(271, "Canon"), t.ascii(272, "Canon EOS \"5D\" \\ Mark"), t.short_(274, 6),
                  t.ascii(305, "Firmware 1.0.2"), t.ascii(306, "2021:03:04 05:06:07")},
                 {t.rat(33434, 1, 125), t.rat(33437, 28, 10),
                  iso_as_long ? t.long_(34855, 200) : t.short_(34855, 200), t.rat(37386, 399, 100)});
}

// The blocks behind the EXIF parser's seeds, also used as HEIC Exif items
// and JPEG APP1 payloads.
std::vector<std::pair<std::string, Bytes>> exif_blocks() {
  const Tiff le(false), be(true);
  const Bytes zero4 = {0, 0, 0, 0};
  const Bytes marker = lit("Exif\0\0");
  // The bare, offset-prefixed and marker-prefixed forms come first, then the edges. The Make texts
  // are 127 bytes without a NUL and 128 with it. The large numbers wrap in 32 bits: offset
  // 0xfffffff0 plus 20 bytes comes to 4, and 0x20000000 rationals of 8 bytes come to 0. In
  // offset_and_marker the leading 6 is the length of the marker to be skipped.
  std::vector<std::pair<std::string, Bytes>> blocks = {
      {"le_camera", camera_block(false, false)},
      {"be_camera_iso_long", camera_block(true, true)},
      {"le_iso_long", camera_block(false, true)},
      {"heif_offset_be", cat({zero4, camera_block(true, false)})},
      {"jpeg_marker_le", cat({marker, camera_block(false, false)})},
      {"offset_and_marker", cat({Bytes{0, 0, 0, 6}, marker, camera_block(true, false)})},
      {"empty_ifd0", le.build({}, {})},
      {"make_127_no_nul", le.build({le.ascii(271, std::string(127, 'M'), false)}, {})},
      {"make_128", be.build({be.ascii(271, std::string(127, 'M'))}, {})},
      {"utf8_and_controls", le.build({le.ascii(272, "Caf\xc3\xa9\x01\x1f\x7f!")}, {})},
      {"datetime_64", le.build({le.ascii(306, std::string(63, '9'))}, {})},
      {"zero_denominators", be.build({}, {be.rat(33434, 1, 0), be.rat(33437, 5, 0), be.rat(37386, 0, 0)})},
      {"orientation_0_and_9", le.build({le.short_(274, 0), le.short_(274, 9)}, {})},
      {"two_makes", le.build({le.ascii(271, "First"), le.ascii(271, std::string(127, 'X'))}, {})},
      {"offsets_near_2_32",
       le.build({le.raw(271, 2, 20, 0xfffffff0u), le.raw(272, 2, 0xffffffffu, 0xfffffffcu),
                 le.raw(34665, 4, 1, 0xfffffffeu)},
                {})},
      {"counts_near_2_32",
       be.build({be.raw(305, 2, 0xfffffffeu, 8)}, {be.raw(33434, 5, 0x20000000u, 8)})},
      {"ifd0_offset_past_end", cat({text("II"), le.u16(42), le.u32(0xfffffffau)})},
      {"header_at_end", cat({Bytes(24, 0xAB), text("MM"), be.u16(42), be.u32(8)})},
      {"sub_ifd_zero", le.build({le.long_(34665, 0)}, {})},
      {"gps_and_ifd1_only", le.build({le.long_(34853, 26)}, {})},
  };
  return blocks;
}

// ---------------------------------------------------------------------------
// Probes.

Bytes ftyp(const std::string &major, const std::vector<std::string> &compatible, uint32_t size = 0) {
  std::string brands;
  for (const auto &b : compatible) brands += b;
  // Size, type, major brand and minor version take 16 bytes, and each compatible brand four more:
  // "heic" with two brands gives 24. A nonzero 'size' is written instead, whatever the brands add
  // up to.
  const uint32_t n = size != 0 ? size : static_cast<uint32_t>(16 + brands.size());
  return cat({Bytes{uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}, text("ftyp"),
              text(major), Bytes{0, 0, 0, 0}, text(brands)});
}

// Positive and negative cases for the brand check: brands in the major and the compatible places,
// wrong case, other formats, and boxes cut short.
void write_probes() {
  save("heif_probe", "heic_mif1", ftyp("heic", {"mif1", "heic"}));
  save("heif_probe", "mif1_major", ftyp("mif1", {}));
  save("heif_probe", "msf1_compat", ftyp("isom", {"mp41", "msf1"}));
  save("heif_probe", "avif", ftyp("avif", {"mif1", "miaf"}));
  save("heif_probe", "upper_case", ftyp("HEIC", {"MIF1"}));
  const Bytes isom = ftyp("isom", {"mp41"});
  // The whole box is 16 + 4 = 20 bytes, so the cut falls in the middle of its only compatible
  // brand, while the size field still says 20.
  save("heif_probe", "18_bytes", Bytes(isom.begin(), isom.begin() + 18));
  // The ftyp box ends at 16 + 5 * 4 = 36, and "heic" lies in the free box behind it. A search that
  // ignores the box's size would find the brand there.
  save("heif_probe", "brand_in_next_box",
       cat({ftyp("isom", {"mp41", "mp42", "iso2", "iso3", "iso4"}, 36), Bytes{0, 0, 0, 16}, text("free"),
            text("heic"), Bytes(20, 0)}));
  save("heif_probe", "jpeg", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0});
  save("heif_probe", "png", lit("\x89PNG\r\n\x1a\n\0\0\0\rIHDR"));
  const Bytes heic = ftyp("heic", {});
  // Eleven bytes end after the third letter of the major brand.
  save("heif_probe", "11_bytes", Bytes(heic.begin(), heic.begin() + 11));
}

// ---------------------------------------------------------------------------
// Raster sources.

Bytes pattern(int w, int h, int channels, int seed = 0) {
  // Samples are interleaved and rows have no padding, so callers pass w * channels as the stride.
  // The values depend on the arguments alone, which keeps the seeds the same from run to run; sums
  // above 255 wrap. Pixel (2, 1), channel 1, seed 0 is 2 * 4 + 1 * 4 = 12.
  Bytes px(static_cast<size_t>(w) * h * channels);
  size_t i = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c) px[i++] = uint8_t(x * (3 + c) + y * (5 - c) + seed * 37);
  return px;
}

// Callback for stb's writers, with the Bytes to fill as 'ctx'. It appends, because a writer may
// hand over its file in several pieces; a vector that is used again must be cleared first.
void to_bytes(void *ctx, void *data, int size) {
  auto *out = static_cast<Bytes *>(ctx);
  out->insert(out->end(), static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
}

Bytes png(int w, int h, int c) {
  Bytes out;
  const Bytes px = pattern(w, h, c);
  stbi_write_png_to_func(to_bytes, &out, w, h, c, px.data(), w * c);
  return out;
}

Bytes jpeg(int w, int h, int c) {
  Bytes out;
  const Bytes px = pattern(w, h, c);
  stbi_write_jpg_to_func(to_bytes, &out, w, h, c, px.data(), 80);
  return out;
}

Bytes segment(uint8_t marker, const Bytes &payload) {
  // The length field counts its own two bytes but not the marker, so a payload can have at most
  // 65533 bytes. Six bytes of payload give a length of 8.
  const size_t len = payload.size() + 2;
  return cat({Bytes{0xFF, marker, uint8_t(len >> 8), uint8_t(len)}, payload});
}

// A JPEG with 'segments' spliced in right after its SOI marker.
Bytes jpeg_with(const std::vector<Bytes> &segments, const Bytes &base) {
  // 'base' must begin with the two bytes of its SOI. Its own segments follow the added ones
  // unchanged.
  Bytes out(base.begin(), base.begin() + 2);
  for (const Bytes &s : segments) out = cat({out, s});
  return cat({out, Bytes(base.begin() + 2, base.end())});
}

Bytes exif_app1(const Bytes &tiff) { return segment(0xE1, cat({lit("Exif\0\0"), tiff})); }

void write_jpegs() {
  const Bytes base = jpeg(16, 16, 3);
  const Bytes tiff = camera_block(false, false);
  const Bytes jfif = segment(0xE0, lit("JFIF\0\1\1\0\0\1\0\1\0\0"));
  const Bytes xmp = segment(0xE1, lit("http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>"));
  save("jpeg_exif", "exif_first.jpg", jpeg_with({exif_app1(tiff)}, base));
  save("jpeg_exif", "jfif_xmp_exif.jpg", jpeg_with({jfif, xmp, exif_app1(camera_block(true, true))}, base));
  // The two blocks differ in byte order, so the seed shows which of them a reader takes.
  save("jpeg_exif", "two_exif.jpg", jpeg_with({exif_app1(tiff), exif_app1(camera_block(true, false))}, base));
  // The first APP1 breaks the identifier in its last byte, and a good one follows, so the walk has
  // to go on after a near miss.
  save("jpeg_exif", "exif_bad_id.jpg",
       jpeg_with({segment(0xE1, cat({lit("Exif\0X"), tiff})), exif_app1(tiff)}, base));
  // Length 8 is the identifier and nothing more: an EXIF segment with an empty TIFF block.
  save("jpeg_exif", "exif_len_8.jpg", jpeg_with({segment(0xE1, lit("Exif\0\0"))}, base));
  // JPEG allows extra FF bytes before a marker, so the walk meets FF FF E1 here.
  save("jpeg_exif", "fill_bytes.jpg", jpeg_with({Bytes{0xFF}, exif_app1(tiff)}, base));
  Bytes past_end = jpeg_with({exif_app1(tiff)}, base);
  // SOI, segment header and identifier take 2 + 4 + 6 = 12 bytes, which leaves 28 of the TIFF
  // block, while the segment's length still claims the whole of it.
  past_end.resize(40);
  save("jpeg_exif", "length_past_end.jpg", past_end);
  save("jpeg_exif", "plain.jpg", base);

  save("image_source", "exif.jpg", jpeg_with({jfif, exif_app1(tiff)}, jpeg(24, 16, 3)));
  save("image_source", "grey.jpg", jpeg(16, 8, 1));
  save("image_source", "thumb_size.jpg", jpeg(160, 160, 3));
}

Bytes le16(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
Bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// A bottom-up paletted BMP of 'bpp' bits with 'colours' palette entries and
// pixel indices running 0, 1, 2, ... modulo 'index_mod'.
Bytes paletted_bmp(int w, int h, int bpp, int colours, int index_mod) {
  // BMP rows are padded to a multiple of 4 bytes: 13 pixels of 1 bit take 4 bytes, 11 pixels of 4
  // bits take 8.
  const int row = ((w * bpp + 31) / 32) * 4;
  // The pixels start behind the 14-byte file header, the 40-byte info header and 4 bytes for each
  // palette entry; with 256 entries that is 1078.
  const uint32_t offset = 14 + 40 + 4 * colours;
  Bytes pixels(static_cast<size_t>(row) * h, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Each row starts one index further on than the row before. 'index_mod' must not exceed 2 to
      // the power 'bpp', or an index would spill into the neighbouring pixel's bits.
      const int v = (x + y) % index_mod;
      const size_t bit = static_cast<size_t>(x) * bpp;
      uint8_t &b = pixels[static_cast<size_t>(y) * row + bit / 8];
      // The leftmost pixel takes the highest bits of a byte. With 4 bits, pixel 0 is shifted by 4
      // and pixel 1 by 0. The shift works only for depths that divide 8.
      b |= static_cast<uint8_t>(v << (8 - bpp - bit % 8));
    }
  Bytes palette;
  for (int i = 0; i < colours; ++i) palette = cat({palette, Bytes{uint8_t(i * 40), uint8_t(255 - i), uint8_t(i), 0}});
  // The file header, the info header, the palette and the pixels, in that order. The positive
  // height is what makes the rows bottom-up, and the palette size is written out so that fewer
  // entries than the depth allows can be declared.
  return cat({text("BM"), le32(offset + static_cast<uint32_t>(pixels.size())), le32(0), le32(offset),
              le32(40), le32(w), le32(h), le16(1), le16(bpp), le32(0), le32(static_cast<uint32_t>(pixels.size())),
              le32(2835), le32(2835), le32(colours), le32(0), palette, pixels});
}

// A TGA of 'type' (1 paletted, 2 true colour, 3 grey; +8 for RLE) with raw
// (not run-length) pixel data.
Bytes tga(int type, int w, int h, int bpp, int palette_len, const Bytes &data) {
  const int pal_bits = palette_len > 0 ? 24 : 0;
  Bytes head = {0, uint8_t(palette_len > 0 ? 1 : 0), uint8_t(type)};
  // With the three bytes above this makes the 18-byte TGA header. Bit 0x20 of the last byte puts
  // the first row at the top.
  head = cat({head, le16(0), le16(palette_len), Bytes{uint8_t(pal_bits)}, le16(0), le16(0), le16(w), le16(h),
              Bytes{uint8_t(bpp), 0x20}});
  // The palette has three bytes for each entry and is empty when 'palette_len' is 0. 'data' is
  // appended as given, so the caller has to supply w * h pixels of 'bpp' bits.
  return cat({head, pattern(palette_len, 1, 3), data});
}

// GIF LZW data for 2-bit indices: a clear code before every pair of
// literals keeps the code width at 3 bits.
Bytes gif_lzw(const Bytes &indices) {
  Bytes codes;
  for (size_t i = 0; i < indices.size(); ++i) {
    // Code 4 clears the table and 5 ends the data. Literals after a clear add table entries from
    // the second one on, and a longer run would fill the 3-bit codes and widen them. Indices 0, 1,
    // 2 become the codes 4, 0, 1, 4, 2, 5.
    if (i % 2 == 0) codes.push_back(4);
    codes.push_back(indices[i]);
  }
  codes.push_back(5);
  Bytes packed;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t c : codes) {
    // Codes are packed from the lowest bit up: 4, 0, 1 make 4 | 0 << 3 | 1 << 6, so the first byte
    // is 0x44 and one bit is carried over.
    acc |= static_cast<uint32_t>(c) << bits;
    bits += 3;
    while (bits >= 8) {
      packed.push_back(uint8_t(acc));
      acc >>= 8;
      bits -= 8;
    }
  }
  if (bits > 0) packed.push_back(uint8_t(acc));
  Bytes blocks = {2};  // minimum code size
  // GIF data goes out in sub-blocks of at most 255 bytes, each behind its length, and the zero
  // length after the loop ends them.
  for (size_t at = 0; at < packed.size(); at += 255) {
    const size_t n = std::min<size_t>(255, packed.size() - at);
    blocks.push_back(uint8_t(n));
    blocks.insert(blocks.end(), packed.begin() + at, packed.begin() + at + n);
  }
  blocks.push_back(0);
  return blocks;
}

// One full-size frame at the top left, with no colour table of its own. 'transparent' is a palette
// index, or -1 for none, and 'seed' rotates the indices so that successive frames differ.
Bytes gif_frame(int w, int h, int dispose, int transparent, int seed) {
  Bytes idx(static_cast<size_t>(w) * h);
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = uint8_t((i + seed) % 4);
  // The disposal method sits above bit 2 and the transparency flag in bit 0: method 3 with a
  // transparent colour gives 13.
  const Bytes gce = {0x21, 0xF9, 4, uint8_t((dispose << 2) | (transparent >= 0 ? 1 : 0)), 10, 0,
                     uint8_t(transparent >= 0 ? transparent : 0), 0};
  return cat({gce, Bytes{0x2C}, le16(0), le16(0), le16(w), le16(h), Bytes{0}, gif_lzw(idx)});
}

Bytes gif(int w, int h, const std::vector<Bytes> &frames) {
  // 0x81 announces a global colour table of 2 to the power 1 + 1 = 4 entries. It must agree with
  // the four RGB triples that follow and with gif_frame's indices, which run from 0 to 3.
  Bytes out = cat({text("GIF89a"), le16(w), le16(h), Bytes{0x81, 0, 0},
                   Bytes{0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255}});
  for (const Bytes &f : frames) out = cat({out, f});
  return cat({out, Bytes{0x3B}});
}

void write_sources() {
  save("image_source", "grey.png", png(8, 8, 1));
  save("image_source", "grey_alpha.png", png(8, 6, 2));
  save("image_source", "rgb.png", png(12, 9, 3));
  save("image_source", "rgba.png", png(9, 12, 4));
  save("image_source", "rgb_160.png", png(160, 160, 3));

  Bytes bmp;
  const Bytes bmp_px = pattern(10, 7, 3);
  stbi_write_bmp_to_func(to_bytes, &bmp, 10, 7, 3, bmp_px.data());
  save("image_source", "rgb24.bmp", bmp);
  // to_bytes appends, so without this the second bitmap would land behind the first in one file.
  bmp.clear();
  const Bytes bmpa_px = pattern(7, 5, 4);
  stbi_write_bmp_to_func(to_bytes, &bmp, 7, 5, 4, bmpa_px.data());
  save("image_source", "rgba32.bmp", bmp);
  save("image_source", "pal8.bmp", paletted_bmp(9, 5, 8, 256, 256));
  // Three palette entries at 8 bits a pixel. The indices stay below 3, so the pixels use only
  // colours that the file holds.
  save("image_source", "pal8_short.bmp", paletted_bmp(9, 5, 8, 3, 3));
  save("image_source", "pal4.bmp", paletted_bmp(11, 4, 4, 16, 16));
  save("image_source", "pal1.bmp", paletted_bmp(13, 3, 1, 2, 2));

  // A global switch of stb's writer that stays as it is set, so it is set before each of the two
  // TGA calls.
  stbi_write_tga_with_rle = 0;
  Bytes tga_raw;
  const Bytes tga_px = pattern(6, 5, 3);
  stbi_write_tga_to_func(to_bytes, &tga_raw, 6, 5, 3, tga_px.data());
  save("image_source", "rgb_raw.tga", tga_raw);
  stbi_write_tga_with_rle = 1;
  Bytes tga_rle;
  const Bytes tga_px4 = pattern(6, 5, 4);
  stbi_write_tga_to_func(to_bytes, &tga_rle, 6, 5, 4, tga_px4.data());
  save("image_source", "rgba_rle.tga", tga_rle);
  save("image_source", "grey.tga", tga(3, 5, 4, 8, 0, pattern(5, 4, 1)));
  save("image_source", "paletted.tga", tga(1, 5, 4, 8, 4, Bytes{0, 1, 2, 3, 3, 2, 1, 0, 0, 1, 2, 3, 3, 2, 1, 0, 0, 1, 2, 3}));
  // The two channels of the pattern serve as the two bytes of each 16-bit pixel.
  save("image_source", "rgb16.tga", tga(2, 4, 3, 16, 0, pattern(4, 3, 2)));
  Bytes truncated = tga_raw;
  // The 18-byte header and 20 of the 90 pixel bytes: the file ends inside the seventh pixel.
  truncated.resize(18 + 20);
  save("image_source", "truncated.tga", truncated);

  save("image_source", "single.gif", gif(5, 4, {gif_frame(5, 4, 0, -1, 0)}));
  // The first two frames ask for the previous picture to be restored and have a transparent index
  // each; the third asks for the background and has none.
  save("image_source", "dispose3.gif",
       gif(4, 4, {gif_frame(4, 4, 3, 2, 0), gif_frame(4, 4, 3, 1, 1), gif_frame(4, 4, 2, -1, 2)}));

  save("image_source", "rgb.ppm", cat({text("P6\n4 3\n255\n"), pattern(4, 3, 3)}));
  save("image_source", "grey.pgm", cat({text("P5\n3 5\n255\n"), pattern(3, 5, 1)}));
  // Softimage PIC: magic, 84 bytes, "PICT", size, ratio, fields and pad,
  // then the channel packets and the pixels of each row, packet by packet.
  auto pic = [](int w, int h, const Bytes &packets, const Bytes &pixels) {
    return cat({Bytes{0x53, 0x80, 0xF6, 0x34}, Bytes(84, 0), text("PICT"),
                Bytes{static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w), static_cast<uint8_t>(h >> 8),
                      static_cast<uint8_t>(h)},
                Bytes(8, 0), packets, pixels});
  };
  // A packet is a chained flag, the bits per channel, the type (0 for raw) and a channel mask,
  // 0xE0 being red, green and blue.
  save("image_source", "rgb.pic", pic(4, 3, {0, 8, 0, 0xE0}, pattern(4, 3, 3)));
  Bytes rgba_rows;
  // Each row holds its 12 colour bytes and then its 4 alpha bytes, in the order of the two packets
  // below, whose first byte 1 says that another packet follows.
  for (int y = 0; y < 3; ++y) rgba_rows = cat({rgba_rows, pattern(4, 1, 3, y), pattern(4, 1, 1, y)});
  save("image_source", "rgba.pic", pic(4, 3, {1, 8, 0, 0xE0, 0, 8, 0, 0x10}, rgba_rows));
  // Radiance run-length rows need at least 8 pixels, so at a width of 2 the pixels are plain, four
  // bytes each.
  save("image_source", "radiance.hdr", text("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 2 +X 2\n\1\1\1\1\1\1\1\1\1\1\1\1\1\1\1\1"));
}

// ---------------------------------------------------------------------------
// HEIC files, through libheif's encoder.

struct HeicSeed {
  // One file for write_heic to make: 'name' becomes its file name, and 0 for thumbnail_box means
  // no thumbnail. The EXIF blocks are stored as they are, so each must bring its own 4-byte offset
  // in front.
  std::string name;
  int width = 32, height = 24, channels = 3;  // 1 grey, 3 RGB, 4 RGBA
  int thumbnail_box = 0;
  std::vector<Bytes> exif;
  int extra_images = 0;
};

bool check(const heif_error &err, const char *what) {
  if (err.code == heif_error_Ok) return true;
  fprintf(stderr, "seed_gen: %s: %s\n", what, err.message ? err.message : "?");
  return false;
}

// Returns an image filled with the pattern, which the caller must release, or null after the
// failure has been printed.
heif_image *make_image(int w, int h, int channels) {
  heif_image *img = nullptr;
  const bool grey = channels == 1;
  const heif_chroma chroma = grey ? heif_chroma_monochrome
                                  : (channels == 4 ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
  if (!check(heif_image_create(w, h, grey ? heif_colorspace_monochrome : heif_colorspace_RGB, chroma, &img),
             "create"))
    return nullptr;
  const heif_channel ch = grey ? heif_channel_Y : heif_channel_interleaved;
  if (!check(heif_image_add_plane(img, ch, w, h, 8), "plane")) {
    // The image already exists at this point, and the caller gets only null, so it has to be
    // released here.
    heif_image_release(img);
    return nullptr;
  }
  int stride = 0;
  uint8_t *plane = heif_image_get_plane(img, ch, &stride);
  const Bytes px = pattern(w, h, channels);
  // Copied row by row, because libheif may pad its rows: 'stride' can be larger than w * channels.
  for (int y = 0; y < h; ++y)
    memcpy(plane + static_cast<size_t>(y) * stride, px.data() + static_cast<size_t>(y) * w * channels,
           static_cast<size_t>(w) * channels);
  return img;
}

// Once a step fails, 'ok' stays false and the later steps are skipped, but control still reaches
// the releases at the end. A new step should follow this pattern and not return early, or the
// context and encoder would leak.
bool write_heic(const HeicSeed &s) {
  heif_context *ctx = heif_context_alloc();
  heif_encoder *enc = nullptr;
  heif_image *img = make_image(s.width, s.height, s.channels);
  heif_image_handle *primary = nullptr;
  bool ok = img != nullptr &&
            check(heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &enc), "encoder");
  if (ok) {
    heif_encoder_set_lossy_quality(enc, 30);
    ok = check(heif_context_encode_image(ctx, img, enc, nullptr, &primary), "encode");
  }
  if (ok && s.thumbnail_box > 0) {
    heif_image_handle *thumb = nullptr;
    ok = check(heif_context_encode_thumbnail(ctx, img, primary, enc, nullptr, s.thumbnail_box, &thumb),
               "thumbnail");
    heif_image_handle_release(thumb);
  }
  for (const Bytes &block : s.exif) {
    if (ok)
      ok = check(heif_context_add_generic_metadata(ctx, primary, block.data(), static_cast<int>(block.size()),
                                                   "Exif", nullptr),
                 "exif");
  }
  // These images share the context and encoder of the first. The handle and image of each round
  // are released whether or not it worked.
  for (int i = 0; ok && i < s.extra_images; ++i) {
    heif_image *more = make_image(16, 16, 3);
    heif_image_handle *h = nullptr;
    ok = more != nullptr && check(heif_context_encode_image(ctx, more, enc, nullptr, &h), "extra");
    heif_image_handle_release(h);
    heif_image_release(more);
  }
  // Names the first image as primary after the extra ones were added, so the choice does not hang
  // on the order of encoding.
  if (ok) ok = check(heif_context_set_primary_image(ctx, primary), "primary");
  const fs::path path = g_out / "heic_file" / (s.name + ".heic");
  fs::create_directories(path.parent_path());
  // Written only when every step before it worked, so a failed seed does not leave a partly built
  // file.
  if (ok) ok = check(heif_context_write_to_file(ctx, path.c_str()), "write");
  heif_image_handle_release(primary);
  heif_image_release(img);
  heif_encoder_release(enc);
  heif_context_free(ctx);
  return ok;
}

bool write_heics() {
  const Bytes zero4 = {0, 0, 0, 0};
  // In two_exif_three_images the first block is a zero offset and a single byte, too short for a
  // TIFF header, and a good block follows it.
  const std::vector<HeicSeed> seeds = {
      {"rgb_exif", 32, 24, 3, 0, {cat({zero4, camera_block(false, false)})}, 0},
      {"rgba", 24, 16, 4, 0, {}, 0},
      {"grey", 16, 16, 1, 0, {}, 0},
      {"thumbnail", 64, 48, 3, 16, {cat({zero4, camera_block(true, true)})}, 0},
      {"two_exif_three_images", 16, 16, 3, 0, {Bytes{0, 0, 0, 0, 'I'}, cat({zero4, camera_block(true, false)})}, 2},
      {"wide_reduced", 340, 8, 3, 0, {}, 0},
  };
  bool ok = true;
  // write_heic stands on the left of && so that it runs even after an earlier failure; the other
  // way round, one failure would skip the remaining files.
  for (const HeicSeed &s : seeds) ok = write_heic(s) && ok;
  return ok;
}

// ---------------------------------------------------------------------------
// EXIF blocks of the shared corpus.

Bytes read_all(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The payload after "Exif\0\0" of the first EXIF APP1 segment, if any.
Bytes jpeg_exif_payload(const Bytes &d) {
  if (d.size() < 4 || d[0] != 0xFF || d[1] != 0xD8) return {};
  size_t p = 2;
  // The loop ends at the start of scan (DA), where entropy-coded data begins, and at the end of
  // the image (D9). It needs four bytes, so that the marker and its length can be read.
  while (p + 4 <= d.size() && d[p] == 0xFF && d[p + 1] != 0xDA && d[p + 1] != 0xD9) {
    const size_t len = (size_t{d[p + 2]} << 8) | d[p + 3];
    // Everything read below lies inside this range. A segment that claims more than the file has
    // ends the search with no block.
    if (p + 2 + len > d.size()) break;
    // A length of at least 8 covers its own two bytes and the six of the identifier, so memcmp
    // stays in the segment. With p = 2 and a length of 108 the block is bytes 12 to 111, 100 bytes
    // in all.
    if (d[p + 1] == 0xE1 && len >= 8 && memcmp(&d[p + 4], "Exif\0\0", 6) == 0)
      return Bytes(d.begin() + p + 10, d.begin() + p + 2 + len);
    // Moves on by at least the two marker bytes, even when the length is 0, so the loop ends.
    p += 2 + len;
  }
  return {};
}

// The first Exif item of the primary image as it is stored, with its offset field, or an empty
// block when the file cannot be read or has none.
Bytes heic_exif_item(const fs::path &p) {
  Bytes block;
  heif_context *ctx = heif_context_alloc();
  heif_image_handle *h = nullptr;
  if (heif_context_read_from_file(ctx, p.c_str(), nullptr).code == heif_error_Ok &&
      heif_context_get_primary_image_handle(ctx, &h).code == heif_error_Ok) {
    heif_item_id id = 0;
    // Asks for one id at most, so the result is 1 when there is any Exif block and further blocks
    // are passed over.
    if (heif_image_handle_get_list_of_metadata_block_IDs(h, "Exif", &id, 1) == 1) {
      block.resize(heif_image_handle_get_metadata_size(h, id));
      if (heif_image_handle_get_metadata(h, id, block.data()).code != heif_error_Ok) block.clear();
    }
  }
  heif_image_handle_release(h);
  heif_context_free(ctx);
  return block;
}

void write_corpus_exif(const fs::path &corpus) {
  for (const char *sub : {"heic", "broken", "sources"}) {
    std::error_code ec;
    // With 'ec' given, a missing subfolder yields an empty range and not an exception, so a corpus
    // with only some of the three folders will do.
    for (const auto &entry : fs::directory_iterator(corpus / sub, ec)) {
      const std::string ext = entry.path().extension().string();
      // The comparison is case-sensitive: a file ending in ".JPG" gives no seed.
      const bool is_jpeg = ext == ".jpg" || ext == ".jpeg";
      const Bytes block = is_jpeg ? jpeg_exif_payload(read_all(entry.path()))
                                  : (ext == ".heic" || ext == ".heif" ? heic_exif_item(entry.path()) : Bytes{});
      // The subfolder goes into the seed's name, so that files of the same name in two folders do
      // not replace each other.
      if (!block.empty()) save("exif_parse", std::string("corpus-") + sub + "-" + entry.path().filename().string(), block);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Metadata blocks in JPEG and PNG files, and orientation in TIFF and XMP.

Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

Bytes deflated(const Bytes &raw) {
  // Room for the worst case, as compress needs; it then sets 'size' to the bytes it used, and the
  // vector is cut to that. A failure gives an empty block.
  uLongf size = compressBound(raw.size());
  Bytes out(size);
  if (compress(out.data(), &size, raw.data(), raw.size()) != Z_OK) return {};
  out.resize(size);
  return out;
}

// Length, type, data, CRC of type and data.
Bytes png_chunk(const char *type, const Bytes &data) {
  // Type and data are joined first because the CRC covers both, but not the length in front of
  // them.
  const Bytes td = cat({Bytes(type, type + 4), data});
  return cat({be32(uint32_t(data.size())), td, be32(uint32_t(crc32(0, td.data(), uInt(td.size()))))});
}

// A PNG with 'chunks' spliced in right after its IHDR chunk (8 + 25 bytes).
Bytes png_with(const std::vector<Bytes> &chunks, const Bytes &base) {
  // 33 is the 8-byte signature plus IHDR with 4 bytes of length, 4 of type, 13 of data and 4 of
  // CRC. PNG wants IHDR first, so the new chunks cannot go any earlier.
  Bytes out(base.begin(), base.begin() + 33);
  for (const Bytes &c : chunks) out = cat({out, c});
  return cat({out, Bytes(base.begin() + 33, base.end())});
}

void write_photo_meta() {
  const Bytes tiff = camera_block(true, false);
  const Bytes packet = text("<x:xmpmeta><rdf:Description tiff:Orientation=\"6\"/></x:xmpmeta>");
  Bytes icc(600);
  for (size_t i = 0; i < icc.size(); ++i) icc[i] = uint8_t(i * 13);
  const Bytes half1(icc.begin(), icc.begin() + 300), half2(icc.begin() + 300, icc.end());
  // One part of a split ICC profile: the identifier with its NUL, the part's number counted from
  // 1, the number of parts, and the data.
  auto icc_app2 = [](uint8_t seq, uint8_t count, const Bytes &part) {
    return segment(0xE2, cat({lit("ICC_PROFILE\0"), Bytes{seq, count}, part}));
  };
  const Bytes xmp_app1 = segment(0xE1, cat({lit("http://ns.adobe.com/xap/1.0/\0"), packet}));
  const Bytes jpg = jpeg(8, 8, 3);
  // The second half of the profile comes before the first, so a reader that joins parts in file
  // order gets the wrong bytes.
  save("photo_meta", "all.jpg", jpeg_with({exif_app1(tiff), xmp_app1, icc_app2(2, 2, half2), icc_app2(1, 2, half1)}, jpg));
  // The third part carries a number above the declared count of 2.
  save("photo_meta", "icc_3_of_2.jpg",
       jpeg_with({icc_app2(1, 2, half1), icc_app2(2, 2, half2), icc_app2(3, 2, half1)}, jpg));

  const Bytes base = png(4, 4, 3);
  const Bytes itxt_head = lit("XML:com.adobe.xmp\0");
  // In iCCP the literal is the name, its NUL and compression method 0. In iTXt the bytes 1, 0 say
  // compressed, method 0, and the two NULs are an empty language and an empty translated keyword.
  save("photo_meta", "all.png",
       png_with({png_chunk("iCCP", cat({lit("icc\0\0"), deflated(icc)})), png_chunk("eXIf", tiff),
                 png_chunk("iTXt", cat({itxt_head, Bytes{1, 0}, lit("\0\0"), deflated(packet)}))},
                base));
  save("photo_meta", "plain_xmp.png",
       png_with({png_chunk("iTXt", cat({itxt_head, Bytes{0, 0}, lit("en\0\0"), packet}))}, base));
  // 17 MiB of zeros deflate to roughly a thousandth of that, so a small file exercises the limit
  // on inflated blocks.
  save("photo_meta", "bomb.png",
       png_with({png_chunk("iCCP", cat({lit("icc\0\0"), deflated(Bytes(size_t{17} << 20, 0))}))}, base));

  save("orientation", "le_camera", camera_block(false, false));
  save("orientation", "be_camera", camera_block(true, false));
  // The leading 6 is the offset field of a HEIF Exif item, counting the six identifier bytes
  // before the TIFF header.
  save("orientation", "heif_item", cat({Bytes{0, 0, 0, 6}, lit("Exif\0\0"), tiff}));
  save("orientation", "xmp", packet);
  // The same property as an element and not an attribute, with blanks around the number.
  save("orientation", "xmp_element", text("<tiff:Orientation> 8 </tiff:Orientation>"));
}

// Exits with 2 on wrong usage and 1 when a HEIC seed could not be made; in that case the shared
// corpus is not read, though the seeds written so far stay.
int main(int argc, char **argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: vardel_fuzz_seeds OUT_DIR [SHARED_CORPUS_DIR]\n");
    return 2;
  }
  g_out = argv[1];
  for (const auto &[name, block] : exif_blocks()) save("exif_parse", name, block);
  write_probes();
  write_jpegs();
  write_sources();
  write_photo_meta();
  if (!write_heics()) return 1;
  // A second argument that is not a directory is passed over and does not fail the run.
  if (argc == 3 && fs::is_directory(argv[2])) write_corpus_exif(argv[2]);
  return 0;
}
