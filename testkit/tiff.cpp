// tiff.cpp: TIFF (EXIF) blocks, written by hand or laid out automatically.
#include "testkit.h"

namespace tk {

void (*g_offset_mismatch)(size_t actual, size_t expected) = nullptr;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Bytes heif_exif_item(const Bytes &tiff) { return cat({Bytes{0, 0, 0, 0}, tiff}); }

// ---------------------------------------------------------------------------
// TiffWriter.

TiffWriter &TiffWriter::raw(std::initializer_list<int> bytes) {
  for (int b : bytes) bytes_.push_back(static_cast<uint8_t>(b));
  return *this;
}

TiffWriter &TiffWriter::text(const std::string &s) {
  bytes_.insert(bytes_.end(), s.begin(), s.end());
  return *this;
}

TiffWriter &TiffWriter::zeros(size_t n) {
  bytes_.insert(bytes_.end(), n, 0);
  return *this;
}

TiffWriter &TiffWriter::u16(uint16_t v) { return big_ ? raw({v >> 8, v & 0xFF}) : raw({v & 0xFF, v >> 8}); }

TiffWriter &TiffWriter::u32(uint32_t v) {
  return big_ ? raw({int(v >> 24), int(v >> 16) & 0xFF, int(v >> 8) & 0xFF, int(v & 0xFF)})
              : raw({int(v & 0xFF), int(v >> 8) & 0xFF, int(v >> 16) & 0xFF, int(v >> 24)});
}

TiffWriter &TiffWriter::header(uint32_t ifd0) {
  origin_ = bytes_.size();
  text(big_ ? "MM" : "II"); /* byte order */
  u16(42);                  /* magic */
  return u32(ifd0);         /* IFD0 offset */
}

TiffWriter &TiffWriter::entry(uint16_t tag, uint16_t type, uint32_t count, uint32_t field) {
  return u16(tag).u16(type).u32(count).u32(field);
}

TiffWriter &TiffWriter::entry16(uint16_t tag, uint16_t type, uint32_t count, uint16_t value) {
  return u16(tag).u16(type).u32(count).u16(value).u16(0);
}

TiffWriter &TiffWriter::entry_text(uint16_t tag, uint32_t count, const std::string &four, uint16_t type) {
  u16(tag).u16(type).u32(count).text(four);
  return zeros(4 - four.size());
}

TiffWriter &TiffWriter::at(size_t expected) {
  if (offset() != expected) {
    ok_ = false;
    if (g_offset_mismatch != nullptr) g_offset_mismatch(offset(), expected);
  }
  return *this;
}

// ---------------------------------------------------------------------------
// TiffLayout.

namespace {

size_t dir_size(const std::vector<TiffEntry> &d) { return 2 + 12 * d.size() + 4; }

size_t values_size(const std::vector<TiffEntry> &d) {
  size_t n = 0;
  for (const TiffEntry &e : d)
    if (!e.use_raw && e.value.size() > 4) n += e.value.size();
  return n;
}

}  // namespace

Bytes TiffLayout::u16(uint32_t v) const {
  return be_ ? Bytes{uint8_t(v >> 8), uint8_t(v)} : Bytes{uint8_t(v), uint8_t(v >> 8)};
}

Bytes TiffLayout::u32(uint32_t v) const {
  return be_ ? Bytes{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}
             : Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

TiffEntry TiffLayout::ascii(uint16_t tag, const std::string &s, bool nul) const {
  Bytes v(s.begin(), s.end());
  if (nul) v.push_back(0);
  return {tag, 2, static_cast<uint32_t>(v.size()), v};
}

TiffEntry TiffLayout::short_(uint16_t tag, uint16_t v) const { return {tag, 3, 1, u16(v)}; }

TiffEntry TiffLayout::long_(uint16_t tag, uint32_t v) const { return {tag, 4, 1, u32(v)}; }

TiffEntry TiffLayout::rat(uint16_t tag, uint32_t num, uint32_t den) const {
  return {tag, 5, 1, cat({u32(num), u32(den)})};
}

TiffEntry TiffLayout::raw(uint16_t tag, uint16_t type, uint32_t count, uint32_t field) const {
  TiffEntry e{tag, type, count, {}};
  e.raw_field = field;
  e.use_raw = true;
  return e;
}

Bytes TiffLayout::build(std::vector<TiffEntry> ifd0, const std::vector<TiffEntry> &exif) const {
  Bytes out = cat({be_ ? Bytes{'M', 'M'} : Bytes{'I', 'I'}, /* byte order */
                   u16(42),                                  /* magic */
                   u32(8)});                                 /* IFD0 offset */
  // The Exif sub-IFD starts right after IFD0's directory and its values.
  if (!exif.empty()) ifd0.push_back(raw(34665, 4, 1, 0));
  if (!exif.empty()) ifd0.back().raw_field = static_cast<uint32_t>(8 + dir_size(ifd0) + values_size(ifd0));
  for (const std::vector<TiffEntry> *dir : {static_cast<const std::vector<TiffEntry> *>(&ifd0), &exif}) {
    const std::vector<TiffEntry> &d = *dir;
    if (dir == &exif && d.empty()) break;
    size_t value_at = out.size() + dir_size(d);
    Bytes values;
    out = cat({out, u16(static_cast<uint32_t>(d.size()))}); /* entry count */
    for (const TiffEntry &e : d) {
      out = cat({out, u16(e.tag), u16(e.type), u32(e.count)}); /* tag, type, count */
      if (e.use_raw) {
        out = cat({out, u32(e.raw_field)}); /* value field as given */
      } else if (e.value.size() <= 4) {
        Bytes field = e.value;
        field.resize(4, 0);
        out = cat({out, field}); /* value, left-justified */
      } else {
        out = cat({out, u32(static_cast<uint32_t>(value_at))}); /* value offset */
        values = cat({values, e.value});
        value_at += e.value.size();
      }
    }
    out = cat({out, u32(0), /* no next IFD */
               values});    /* the values longer than four bytes */
  }
  return out;
}

Bytes camera_tiff(bool big_endian, const CameraFields &f) {
  const TiffLayout t(big_endian);
  return t.build({t.ascii(271, f.make),                  /* Make */
                  t.ascii(272, f.model),                 /* Model */
                  t.short_(274, f.orientation),          /* Orientation */
                  t.ascii(305, f.software),              /* Software */
                  t.ascii(306, f.date_time)},            /* DateTime */
                 {t.rat(33434, f.exposure_num, f.exposure_den), /* ExposureTime */
                  t.rat(33437, f.f_num, f.f_den),               /* FNumber */
                  f.iso_as_long ? t.long_(34855, f.iso)         /* ISOSpeedRatings */
                                : t.short_(34855, static_cast<uint16_t>(f.iso)),
                  t.rat(37386, f.focal_num, f.focal_den)});     /* FocalLength */
}

}  // namespace tk
