// SPDX-License-Identifier: MIT
// writers.h: the two writer sets (the thirteen exports' stb writers, the
// photo family's), and the JPEG and PNG writers that carry a photo's EXIF,
// XMP and ICC blocks.
#ifndef VARDEL_CODEC_WRITERS_H
#define VARDEL_CODEC_WRITERS_H

#include <cstddef>
#include <cstdint>

#include "base/formats.h"
#include "base/rows.h"
#include "io/sink.h"
#include "meta/metadata.h"

// How each output format is encoded into a sink.  encode() answers true
// when the encoder finished and the sink took every byte; on false '*why'
// may name the encoder's reason (the sink's own failure is the caller's to
// tell).  It is given the rows as copy[format] says.
enum class RowCopy {
  none,       // libheif's own rows, however padded
  if_padded,  // rows without gaps: libheif's when they are so, else a copy
  always,     // a packed copy, made before libheif's image is released
};
// 'quality' is the JPEG quality, 'png_level' the PNG's zlib level (1..9,
// anything else the default).
struct WriterSet {
  RowCopy copy[4];  // by Format
  bool (*encode)(Sink &sink, Format format, const Rows &rows, const Metadata &meta, int quality,
                 int png_level, const char **why);
};
// stb_image_write at its default settings, 8-bit rows, no metadata, no
// reason of its own: the thirteen original exports'.
extern const WriterSet kStbWriters;
// libjpeg-turbo, zlib behind libspng's chunks (8 and 16 bits), a BMP
// writer that reads libheif's rows as they are, carrying the metadata, and
// the raw rows: the photo family's.
extern const WriterSet kPhotoWriters;

// How the photo writers split a large image.  Strips are cut from the image
// by size alone (about 'strip_bytes' of its rows each), so that a file's
// bytes never depend on the threads that wrote it; they are encoded on up to
// 'threads' threads at once, the calling one included (0: encoding_threads()
// with its budget), and written out in order on the calling thread.  Each
// thread may have up to kStripsHeld strips encoded and waiting, so the
// memory held beyond the image is about threads x kStripsHeld strips'
// output (less than their rows: some 8 MiB a thread) and each thread's
// working rows.
struct WriterSplit {
  int threads = 0;
  size_t strip_bytes = 0;  // 0: the writer's own (kJpegStripBytes, kPngStripBytes)
};
constexpr size_t kStripsHeld = 4;
constexpr size_t kJpegStripBytes = size_t{1} << 20;
constexpr size_t kPngStripBytes = size_t{1} << 20;
constexpr int kPngDefaultLevel = 6;

// Rows that reach a writer a band at a time, top row first, so that an
// image need never be whole in memory.  The writer names its quantum on
// every call: each band but the last holds a whole number of quantum rows.
// A band's rows stay where they lie until next() is called again.
class BandSource {
 public:
  virtual ~BandSource() = default;
  // The next band into '*band' (its pixels, stride and height, the rest as
  // the image's); a height of 0 once every row was given.  False when the
  // rows cannot be had, with '*why' saying why.
  virtual bool next(int quantum, Rows *band, const char **why) = 0;
};

// The rows of an image already in memory, as one band.
class WholeRows : public BandSource {
 public:
  explicit WholeRows(const Rows &rows) : rows_(rows) {}
  WholeRows(const void *pixels, size_t stride, int width, int height, int channels,
            int bit_depth = 8, int source_bits = 8) {
    rows_.pixels = pixels;
    rows_.stride = stride;
    rows_.width = width;
    rows_.height = height;
    rows_.channels = channels;
    rows_.bit_depth = bit_depth;
    rows_.source_bits = source_bits;
  }
  const Rows &rows() const { return rows_; }
  bool next(int, Rows *band, const char **) override {
    *band = rows_;
    if (given_) band->height = 0;
    given_ = true;
    return true;
  }

 private:
  Rows rows_;
  bool given_ = false;
};

// Largest blocks a JPEG can hold: EXIF and XMP each in one APP1 segment
// behind their identifiers, ICC in up to 255 APP2 chunks.  A larger block
// is left out whole (never cut); the image is written all the same.
constexpr size_t kJpegMaxExif = 65533 - 6;
constexpr size_t kJpegMaxXmp = 65533 - 29;
constexpr size_t kJpegIccChunk = 65533 - 14;
constexpr size_t kJpegMaxIcc = 255 * kJpegIccChunk;

// Encodes 'height' rows of 'width' interleaved 8-bit RGB (channels 3) or
// RGBA (channels 4, alpha ignored) pixels, or grey ones (channels 1, one
// component), 'stride' bytes apart, as a baseline JPEG: 4:2:0 chroma at every quality (the library's default),
// accurate integer DCT, standard Huffman tables.  'quality' is clamped to
// 1..100.  After SOI and JFIF come APP1 EXIF, APP1 XMP and APP2 ICC, each
// only when present and small enough.  The metadata is written as given.
// An image of more than one strip (WriterSplit) has a restart marker after
// every MCU row (16 pixel rows), and its strips are encoded in parallel.
// On failure: false, and '*why' (when 'why' is not null) points to a static
// reason such as "out of memory" or "write failed"; the sink may then hold
// a partial file.
bool write_photo_jpeg(Sink &sink, const uint8_t *pixels, size_t stride, int width, int height,
                      int channels, int quality, const Metadata &meta, const char **why,
                      const WriterSplit &split = {});

// write_photo_jpeg of 'width' x 'height' pixels of 'channels' samples
// that come a band at a time: the same file as the rows in one piece give.
bool write_photo_jpeg_bands(Sink &sink, BandSource &bands, int width, int height, int channels,
                            int quality, const Metadata &meta, const char **why,
                            const WriterSplit &split = {});

// Encodes grey (channels 1), RGB (channels 3) or RGBA (channels 4) pixels
// of 8 or 16 bits per sample, rows 'stride' bytes apart, as a PNG at zlib
// level 'level' (1..9; anything else: kPngDefaultLevel).  Level 1 puts the
// Up filter on every row; above it 8-bit rows get libpng's adaptive filter
// choice, 16-bit rows Up.  The image data is deflated in strips
// (WriterSplit), in parallel, each ended by a full flush, one IDAT chunk a
// strip.  eXIf (the TIFF bytes), iTXt "XML:com.adobe.xmp" and the other
// texts (uncompressed) and iCCP ("ICC Profile", compressed) go before the
// image data; a grey image of fewer bits than its samples' states them in
// sBIT.  Failures as for write_photo_jpeg.  16-bit samples are two bytes
// big-endian, as PNG stores them, holding 'source_bits' bits (9 to 16);
// below 16 they are stretched to the full range, rounded, and values above
// the largest count as it.
bool write_photo_png(Sink &sink, const void *pixels, size_t stride, int width, int height,
                     int channels, int bit_depth, const Metadata &meta, const char **why,
                     int source_bits = 16, int level = kPngDefaultLevel,
                     const WriterSplit &split = {});

// write_photo_png of rows that come a band at a time, the same file.
bool write_photo_png_bands(Sink &sink, BandSource &bands, int width, int height, int channels,
                           int bit_depth, const Metadata &meta, const char **why,
                           int source_bits = 16, int level = kPngDefaultLevel,
                           const WriterSplit &split = {});

// Writes 8-bit grey (channels 1), RGB or RGBA rows, 'stride' bytes apart,
// as the BMP that stb's writer makes of the packed rows: 24 bits a pixel
// (grey repeated), or 32 with a V4 header for RGBA; bottom row first.
// The rows are read where they lie.  False, with '*why', for an image stb
// could not write ("image too large for BMP") or a failed write.
bool write_photo_bmp(Sink &sink, const uint8_t *pixels, size_t stride, int width, int height,
                     int channels, const char **why);

// Hands the rows over packed, top row first, with nothing around them: each
// row's row_size() bytes as they are for 8-bit samples; 16-bit samples
// (two big-endian bytes of 'source_bits' bits) in the machine's own byte
// order, stretched to 0..65535 as write_photo_png stretches them.  False
// with '*why' ("invalid image", "out of memory" or "write failed") when
// the rows are not such rows or the sink refuses them.
bool write_raw_rows(Sink &sink, const Rows &rows, const char **why);

#endif  // VARDEL_CODEC_WRITERS_H
