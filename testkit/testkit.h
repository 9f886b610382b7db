// SPDX-License-Identifier: MIT
// testkit.h: test images made on the spot for the tests, fuzz seeds,
// benchmarks and the sample: a deterministic pattern, source images (stb's
// formats, PNM, PIC, JPEG segments), HEIC files through libheif's encoder,
// TIFF (EXIF) blocks, libheif guards and file helpers.
// Nothing here prints or aborts: every failure comes back as a return value.
#ifndef VARDEL_TESTKIT_H
#define VARDEL_TESTKIT_H

#include <libheif/heif.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace tk {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Images.

// A packed image: rows of width x channels samples, no gaps.
struct Image {
  int width = 0;
  int height = 0;
  int channels = 0;
  Bytes pixels;
  int bits = 8;  // per sample; above 8 each sample takes two bytes, little-endian
};

// A deterministic, smooth test pattern (codec-friendly) of 1 to 4 channels.
Image pattern(int width, int height, int channels, int seed = 0);

// ---------------------------------------------------------------------------
// Source images: the files the encoder reads.

// The formats written: stb_image_write's four (TGA run-length coded, as
// stb writes it by default, or raw), binary PGM and PPM, and uncompressed
// Softimage PIC.
enum class SourceFormat { png, jpeg, bmp, tga, tga_raw, pnm, pic };

// 'img' (8 bits a sample) as a file of 'format', a JPEG at 'quality'.  PNM
// takes 1 or 3 channels, PIC 3 or 4, the others 1 to 4.  Empty when the
// format cannot hold the image.
Bytes source_image(const Image &img, SourceFormat format, int quality = 90);

// Writes source_image() to 'path'; false when no whole file was written.
bool write_source(const std::string &path, const Image &img, SourceFormat format, int quality = 90);

// A JPEG marker segment: the marker, its big-endian length, the payload.
Bytes jpeg_segment(uint8_t marker, const Bytes &payload);

// An EXIF APP1 segment: "Exif\0\0", then 'tiff'.
Bytes exif_app1(const Bytes &tiff);

// 'jpeg' with 'segments' spliced in right after its SOI marker.
Bytes jpeg_with(const std::vector<Bytes> &segments, const Bytes &jpeg);

// ---------------------------------------------------------------------------
// libheif objects released at scope end.

struct HeifContext {
  heif_context *p = heif_context_alloc();
  HeifContext() = default;
  HeifContext(const HeifContext &) = delete;
  HeifContext &operator=(const HeifContext &) = delete;
  ~HeifContext() { heif_context_free(p); }
};
struct HeifImage {
  heif_image *p = nullptr;
  HeifImage() = default;
  HeifImage(const HeifImage &) = delete;
  HeifImage &operator=(const HeifImage &) = delete;
  ~HeifImage() { heif_image_release(p); }
};
struct HeifHandle {
  heif_image_handle *p = nullptr;
  HeifHandle() = default;
  HeifHandle(const HeifHandle &) = delete;
  HeifHandle &operator=(const HeifHandle &) = delete;
  ~HeifHandle() { heif_image_handle_release(p); }
};
struct HeifEncoder {
  heif_encoder *p = nullptr;
  HeifEncoder() = default;
  HeifEncoder(const HeifEncoder &) = delete;
  HeifEncoder &operator=(const HeifEncoder &) = delete;
  ~HeifEncoder() { heif_encoder_release(p); }
};

// ---------------------------------------------------------------------------
// HEIC files.

// What write_heic() puts into a file.
struct HeicRecipe {
  int width = 64;
  int height = 48;
  bool alpha = false;       // RGBA primary image
  bool grey = false;        // monochrome primary (4:0:0)
  int quality = 90;         // lossy quality of the HEVC encoder
  bool lossless = false;    // lossless HEVC: decodes close to the pattern
  int seed = 0;             // pattern seed
  std::string preset;       // the encoder's "preset" parameter, when not empty
  // The primary's pixels instead of the pattern (1, 3 or 4 channels of 8
  // to 16 bits; its size wins over width and height; alpha and grey follow
  // its channels).
  const Image *picture = nullptr;
  // Embedded thumbnails: each made by scaling the primary into a box of
  // this size (libheif's heif_context_encode_thumbnail).
  std::vector<int> thumbnail_boxes;
  // Embedded thumbnails given by exact size, encoded from their own pattern
  // and attached with heif_context_assign_thumbnail (no alpha).
  struct Thumb {
    int width, height;
  };
  std::vector<Thumb> thumbnails;
  // Exif items stored byte for byte (heif_context_add_generic_metadata,
  // item type "Exif"), in this order.
  std::vector<Bytes> exif_blocks;
  std::string xmp;  // an XMP packet after them (heif_context_add_XMP_metadata), when not empty
  // A raw ICC profile, stored as a "prof" colr box even when empty.
  std::optional<Bytes> icc;
  // An nclx colour description (its defaults are libheif's own), stored in
  // a colr box of its own beside any profile's: libheif would leave it out,
  // for the sake of readers that misread it.
  struct Nclx {
    int primaries = 2, transfer = 2, matrix = 6;
    bool full_range = true;
  };
  std::optional<Nclx> nclx;
  int extra_top_level_images = 0;  // more square images after the primary
  int extra_image_size = 32;       // their width and height
  int orientation = 1;             // 2..8 (EXIF's numbering): the primary's irot and imir
  // The size the primary's ispe states, when not 0: smaller than its coded
  // picture, as cameras store padded pictures without a crop box.  Sides
  // of multiples of 64 keep libheif from storing the picture as a grid.
  int stated_width = 0, stated_height = 0;
  // Images encoded after the extra ones, each as it is (grey ones
  // monochrome), in this order.
  std::vector<Image> more_images;
};

// Writes a HEIC file.  False when libheif refuses; 'error' then says which
// step failed and libheif's reason.
bool write_heic(const std::string &path, const HeicRecipe &recipe, std::string *error = nullptr);

// A grid image of columns x rows cells, each an item of its own holding the
// same encoded tile of tile_width x tile_height (or with 'distinct' each
// its own tile, its part of one pattern of the whole canvas), cropped to
// width x height (which the last column and row must reach into).  No
// thumbnail, metadata or colour box.
struct GridRecipe {
  int tile_width = 512, tile_height = 512;
  int columns = 8, rows = 6;
  int width = 4032, height = 3024;
  int quality = 30;
  std::string preset = "ultrafast";
  bool distinct = false;  // each tile encoded on its own: slow for many cells
  int seed = 0;
  int bits = 8;  // of the tiles' samples: 8, 10 or 12
  // In place of the pattern, the canvas the tiles are cut from (8-bit RGB
  // of width x height, widened to 'bits'); the one tile of a grid that is
  // not 'distinct' is its first cell.
  const Image *picture = nullptr;
  // The grid item's rotations and mirrors, in the order of its properties:
  // an irot of 'value' quarter turns anticlockwise, or an imir of axis
  // 'value' (libheif 1.15 flips top and bottom for 0, left and right for 1).
  struct Step {
    bool mirror = false;
    int value = 0;
  };
  std::vector<Step> steps;
};

bool write_grid_heic(const std::string &path, const GridRecipe &recipe, std::string *error = nullptr);

// A HEIC file whose primary image has auxiliary planes (depth maps, gain
// maps), which libheif 1.15 cannot write: each plane is encoded as an
// image of its own, then given an auxC property of its type and an auxl
// reference to the primary, the boxes after them moved and every offset
// into the data shifted to match.
struct AuxRecipe {
  HeicRecipe primary;  // the primary image and its metadata; no stated size
  struct Plane {
    std::string type;  // "urn:mpeg:hevc:2015:auxid:2" is a depth map
    int width = 32, height = 24;
    int bits = 8;  // 8 to 12: aux_pattern()'s samples
    int seed = 3;
  };
  std::vector<Plane> planes;
};

constexpr char kDepthAuxType[] = "urn:mpeg:hevc:2015:auxid:2";
constexpr char kAppleGainMapType[] = "urn:com:apple:photo:2020:aux:hdrgainmap";
constexpr char kSamsungGainMapType[] = "urn:com:samsung:photo:2024:aux:hdrgainmap";

// The grey picture a plane of 'recipe' holds: the pattern, scaled to its
// bits (little-endian samples above 8).
Image aux_pattern(const AuxRecipe::Plane &plane);

bool write_aux_heic(const std::string &path, const AuxRecipe &recipe, std::string *error = nullptr);

// ---------------------------------------------------------------------------
// TIFF (EXIF) blocks.

// One directory entry for TiffWriter::layout().  Its values are written
// in the block's byte order: inside the entry when they fit in four bytes,
// else after the directory, at an offset the layout works out.
struct TiffEntry {
  uint16_t tag, type;
  uint32_t count;
  Bytes text;                     // ASCII values, as stored
  std::vector<uint32_t> numbers;  // SHORT (two bytes each), LONG or RATIONAL values
  std::optional<uint32_t> field;  // instead: the value field as given, whatever the count
};

// An ASCII entry: 's' and, unless told otherwise, its NUL.
TiffEntry ascii_entry(uint16_t tag, const std::string &s, bool nul = true);
// One SHORT, one LONG, one RATIONAL.
TiffEntry short_entry(uint16_t tag, uint16_t value);
TiffEntry long_entry(uint16_t tag, uint32_t value);
TiffEntry rational_entry(uint16_t tag, uint32_t num, uint32_t den);
// An entry whose 32-bit value field is given as is (any offset, any count).
TiffEntry field_entry(uint16_t tag, uint16_t type, uint32_t count, uint32_t field);

// Appends the bytes of a TIFF block in the byte order of its header, field
// by field: offsets are written by hand, and at() checks each against the
// bytes so far, counted from the header.  A wrong offset is a fault of the
// block's author: it clears ok() and is passed to g_offset_mismatch.  Or
// layout() lays out a whole block of directory entries.
class TiffWriter {
 public:
  explicit TiffWriter(bool big_endian) : big_(big_endian) {}

  TiffWriter &raw(std::initializer_list<int> bytes);
  TiffWriter &text(const std::string &s);
  TiffWriter &zeros(size_t n);
  TiffWriter &u16(uint16_t v);
  TiffWriter &u32(uint32_t v);
  // Byte-order mark, 42 and the IFD0 offset; later offsets count from here.
  TiffWriter &header(uint32_t ifd0);
  // An entry whose value field holds a 32-bit number (an offset, or a LONG).
  TiffWriter &entry(uint16_t tag, uint16_t type, uint32_t count, uint32_t field);
  // An entry whose value field starts with a 16-bit number (an inline SHORT).
  TiffWriter &entry16(uint16_t tag, uint16_t type, uint32_t count, uint16_t value);
  // An entry whose value field holds up to four bytes of text.
  TiffWriter &entry_text(uint16_t tag, uint32_t count, const std::string &four, uint16_t type = 2);
  TiffWriter &rational(uint32_t num, uint32_t den) { return u32(num).u32(den); }
  TiffWriter &at(size_t offset);

  // A whole block: the header, IFD0 at 8 with its long values behind it,
  // then, when 'exif' is not empty, the Exif sub-IFD (linked from IFD0 by
  // tag 34665) with its own, and when 'gps' is not empty the GPS IFD
  // (linked by tag 34853) with its own.
  TiffWriter &layout(std::vector<TiffEntry> ifd0, const std::vector<TiffEntry> &exif = {},
                     const std::vector<TiffEntry> &gps = {});

  bool ok() const { return ok_; }
  size_t offset() const { return bytes_.size() - origin_; }
  Bytes bytes() const { return bytes_; }

 private:
  TiffWriter &values(const TiffEntry &e);
  TiffWriter &directory(const std::vector<TiffEntry> &entries);

  bool big_;
  bool ok_ = true;
  size_t origin_ = 0;
  Bytes bytes_;
};

// Told of every offset that at() finds wrong: where the block really is and
// where its author said it would be.  Test programs report it as a failure.
extern void (*g_offset_mismatch)(size_t actual, size_t expected);

// The fields a camera writes: IFD0 Make, Model, Orientation, Software and
// DateTime; Exif IFD ExposureTime, FNumber, ISO and FocalLength.
struct CameraFields {
  std::string make = "Canon", model = "Canon EOS \"5D\" \\ Mark", software = "Firmware 1.0.2",
              date_time = "2021:03:04 05:06:07";
  uint16_t orientation = 6;
  uint32_t exposure_num = 1, exposure_den = 125, f_num = 28, f_den = 10, focal_num = 399,
           focal_den = 100;
  uint32_t iso = 200;
  bool iso_as_long = false;  // LONG instead of the usual SHORT
};
Bytes camera_tiff(bool big_endian, const CameraFields &fields = {});

// An Apple maker note ("Apple iOS", its own big-endian IFD) holding the HDR
// tags 33 and 48 as signed rationals; and a block of IFD0 Make "Apple" and
// an Exif IFD of that maker note alone.
Bytes apple_maker_note(int32_t num33, int32_t den33, int32_t num48, int32_t den48);
Bytes apple_hdr_tiff(int32_t num33, int32_t den33, int32_t num48, int32_t den48);

// An ICC profile of 'size' bytes (at least 144) that readers open: an RGB
// display header and one private tag of filler made from 'seed'.
Bytes icc_profile(size_t size, uint8_t seed = 0);

// The four bytes of a HEIF Exif item's header-offset field (0) before 'tiff'.
Bytes heif_exif_item(const Bytes &tiff);

Bytes cat(std::initializer_list<Bytes> parts);

// ---------------------------------------------------------------------------
// Files.

Bytes read_file(const std::string &path);
bool write_file(const std::string &path, const Bytes &bytes);
bool exists(const std::string &path);

}  // namespace tk

#endif  // VARDEL_TESTKIT_H
