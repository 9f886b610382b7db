// SPDX-License-Identifier: MIT
// tiles.h: the rows of a grid image, its tiles decoded through libheif on
// several threads and placed under the item's rotations and mirrors, a
// band at a time: a few rows of tiles in memory, never the whole image.
#ifndef VARDEL_HEIF_TILES_H_
#define VARDEL_HEIF_TILES_H_

#include <libheif/heif.h>

#include <memory>

#include "base/orient.h"
#include "base/rows.h"
#include "codec/writers.h"
#include "heif/grid.h"
#include "heif/read.h"

class TileStream : public BandSource {
 public:
  TileStream();
  ~TileStream() override;
  TileStream(const TileStream &) = delete;
  TileStream &operator=(const TileStream &) = delete;

  enum class Start {
    ok,
    unfit,   // not a grid this stream decodes as libheif would: use libheif's own decode
    failed,  // '*reason' says why; nothing is worth trying after it
  };
  // Opens the stream of image item 'item' of 'file' ('handle', whose rows
  // are asked for as decode_image() asks: 8-bit RGB, or with 'sixteen'
  // big-endian samples of its bits), with up to 'threads' decoding threads
  // (0: decoding_threads(), or libheif's 4 when that leaves the count to
  // libheif).  Images with alpha are unfit; a tile decoded to another size
  // than the tiles state fails the stream.
  Start start(const HeifFile &file, heif_image_handle *handle, uint32_t item, bool sixteen,
              int threads, heif_error *reason);

  // The image: its size after the rotations and mirrors, RGB samples of 8
  // bits, or of 16 holding source_bits().
  int width() const;
  int height() const;
  int bit_depth() const;
  int source_bits() const;
  int threads() const;

  bool next(int quantum, Rows *band, const char **why) override;

  // After a failed next(): what failed.  For 'decode' '*reason' is
  // libheif's reason (or kUnstatedSize), valid while this object lives.
  enum class Failure {
    none,      // nothing of the decode: the writer, or memory
    decode,    // a tile's handle or decode was refused, or its size is not the stated one
    no_plane,  // a decoded tile gave no plane, an empty size or other bits
  };
  Failure failure(heif_error *reason) const;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

#endif  // VARDEL_HEIF_TILES_H_
