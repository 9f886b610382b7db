// SPDX-License-Identifier: MIT
// corpus_exif.cpp: the EXIF blocks of the shared corpus's JPEG and HEIC files, for the EXIF parser.
#include <cstring>

#include "seeds.h"

namespace seeds {
namespace {

namespace fs = std::filesystem;

// The payload after "Exif\0\0" of the first EXIF APP1 segment, if any.
Bytes jpeg_exif_payload(const Bytes &d) {
  // Anything that doesn't start with the SOI marker FF D8 gives an empty result, which the caller
  // takes as "no seed".
  if (d.size() < 4 || d[0] != 0xFF || d[1] != 0xD8) return {};
  size_t p = 2;
  // Needing p + 4 bytes keeps the marker and length reads in bounds. The walk ends at SOS (DA),
  // since compressed data follows it, or at EOI (D9).
  while (p + 4 <= d.size() && d[p] == 0xFF && d[p + 1] != 0xDA && d[p + 1] != 0xD9) {
    // The big-endian length counts its own two bytes but not the marker, so the segment ends at p
    // + 2 + len.
    const size_t len = (size_t{d[p + 2]} << 8) | d[p + 3];
    if (p + 2 + len > d.size()) break;
    // The smallest match, len 8, is the length field plus the six identifier bytes; its payload
    // runs from p + 10 to p + 10 and is empty.
    if (d[p + 1] == 0xE1 && len >= 8 && memcmp(&d[p + 4], "Exif\0\0", 6) == 0)
      return Bytes(d.begin() + p + 10, d.begin() + p + 2 + len);
    p += 2 + len;
  }
  return {};
}

Bytes heic_exif_item(const fs::path &p) {
  Bytes block;
  tk::HeifContext ctx;
  tk::HeifHandle h;
  if (heif_context_read_from_file(ctx.p, p.c_str(), nullptr).code == heif_error_Ok &&
      heif_context_get_primary_image_handle(ctx.p, &h.p).code == heif_error_Ok) {
    heif_item_id id = 0;
    if (heif_image_handle_get_list_of_metadata_block_IDs(h.p, "Exif", &id, 1) == 1) {
      block.resize(heif_image_handle_get_metadata_size(h.p, id));
      // A failed read clears the sized buffer, so no zero-filled block is saved as a seed.
      if (heif_image_handle_get_metadata(h.p, id, block.data()).code != heif_error_Ok) block.clear();
    }
  }
  return block;
}

}  // namespace

void write_corpus_exif(const fs::path &corpus) {
  for (const char *sub : {"heic", "broken", "sources"}) {
    // With the error code, a folder that can't be opened yields an empty range instead of
    // throwing.
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(corpus / sub, ec)) {
      const std::string ext = entry.path().extension().string();
      const bool is_jpeg = ext == ".jpg" || ext == ".jpeg";
      const Bytes block = is_jpeg ? jpeg_exif_payload(tk::read_file(entry.path().string()))
                                  : (ext == ".heic" || ext == ".heif" ? heic_exif_item(entry.path()) : Bytes{});
      if (!block.empty()) save("exif_parse", std::string("corpus-") + sub + "-" + entry.path().filename().string(), block);
    }
  }
}

}  // namespace seeds
