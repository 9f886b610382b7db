// SPDX-License-Identifier: MIT
// probes.cpp: file beginnings for the HEIF probe, HEIF brands and others.
#include "seeds.h"

namespace seeds {
namespace {

// Builds 'ftyp' boxes with chosen brands and saves them, some cut short, beside JPEG and PNG
// beginnings. A size of 0 means the true one, 16 bytes plus 4 a brand; another value is written as
// given.
Bytes ftyp(const std::string &major, const std::vector<std::string> &compatible, uint32_t size = 0) {
  std::string brands;
  for (const auto &b : compatible) brands += b;
  const uint32_t n = size != 0 ? size : static_cast<uint32_t>(16 + brands.size());
  return cat({Bytes{uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)}, text("ftyp"),
              text(major), Bytes{0, 0, 0, 0}, text(brands)});
}

}  // namespace

void write_probes() {
  save("heif_probe", "heic_mif1", ftyp("heic", {"mif1", "heic"}));
  save("heif_probe", "mif1_major", ftyp("mif1", {}));
  save("heif_probe", "msf1_compat", ftyp("isom", {"mp41", "msf1"}));
  save("heif_probe", "avif", ftyp("avif", {"mif1", "miaf"}));
  save("heif_probe", "upper_case", ftyp("HEIC", {"MIF1"}));
  const Bytes isom = ftyp("isom", {"mp41"});
  // The whole box is 20 bytes, so the cut leaves only "mp" of its compatible brand.
  save("heif_probe", "18_bytes", Bytes(isom.begin(), isom.begin() + 18));
  // The box ends at 16 + 5 * 4 = 36, so "heic" at byte 44 belongs to the 'free' box and is no
  // brand.
  save("heif_probe", "brand_in_next_box",
       cat({ftyp("isom", {"mp41", "mp42", "iso2", "iso3", "iso4"}, 36), Bytes{0, 0, 0, 16}, text("free"),
            text("heic"), Bytes(20, 0)}));
  save("heif_probe", "jpeg", Bytes{0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0});
  save("heif_probe", "png", lit("\x89PNG\r\n\x1a\n\0\0\0\rIHDR"));
  const Bytes heic = ftyp("heic", {});
  // Ends inside the major brand, after "hei".
  save("heif_probe", "11_bytes", Bytes(heic.begin(), heic.begin() + 11));
}

}  // namespace seeds
