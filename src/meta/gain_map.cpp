// SPDX-License-Identifier: MIT
// gain_map.cpp: the pieces of an Ultra HDR JPEG made from a HEIF gain map.
#include "meta/gain_map.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "meta/exif_fit.h"
#include "meta/tiff.h"

namespace {

// Builds the parts that tie an SDR JPEG and its gain map JPEG together. The map's parameters come
// by one of two routes: worked out from the Apple maker note's headroom, with a table that
// re-encodes the map's bytes to match, or copied from an XMP packet that already states them.
// Either way they become a GainMapXmp, which gain_map_packet() writes out for the gain map JPEG.
// The order matters after that: the primary's XMP states the gain map's length, so that JPEG must
// be finished first, and patch_mpf() comes last, since it records the primary's final size. The
// functions share no state beyond what they are passed.
constexpr char kGainMapNs[] = "http://ns.adobe.com/hdr-gain-map/1.0/";
constexpr char kPacketStart[] =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
    "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">";
constexpr char kPacketEnd[] = "</rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
constexpr char kRdfEnd[] = "</rdf:RDF>";

constexpr uint16_t kTagMakerNote = 0x927C;
constexpr char kAppleMakerNote[] = "Apple iOS";  // and its NUL
// The maker note's own IFD follows "Apple iOS\0", a version and "MM"; its
// offsets count from the maker note's start.
constexpr uint64_t kAppleIfd = 14;
constexpr uint16_t kAppleHdrHeadroom = 33, kAppleHdrGain = 48;

// A TIFF number of the maker note (a rational, signed or not, or a float).
bool number_at(const Tiff &t, const TiffEntry &e, double *out) {
  // The value is read only after this check: a rational takes 8 bytes at e.value, the numerator
  // and then the denominator.
  if (e.count < 1 || !tiff_value_readable(t, e)) return false;
  switch (e.type) {
    case kTiffRational:
    case 10: {
      const uint32_t num = t.u32(e.value), den = t.u32(e.value + 4);
      if (den == 0) return false;
      *out = e.type == 10 ? static_cast<double>(static_cast<int32_t>(num)) /
                                static_cast<double>(static_cast<int32_t>(den))
                          : static_cast<double>(num) / static_cast<double>(den);
      return std::isfinite(*out);
    }
    case 11: {
      // u32() has already applied the byte order, so the bits only need copying into a float.
      const uint32_t bits = t.u32(e.value);
      float f;
      memcpy(&f, &bits, sizeof f);
      *out = f;
      return std::isfinite(*out);
    }
    default:
      return false;
  }
}

// The value of an XML attribute or simple element: ="v" or >v<.
std::string text_until(const std::vector<uint8_t> &x, size_t from, uint8_t end) {
  // Without the end byte the result is empty rather than the rest of the packet.
  const auto it = std::find(x.begin() + static_cast<std::ptrdiff_t>(from), x.end(), end);
  return it == x.end() ? std::string() : std::string(x.begin() + static_cast<std::ptrdiff_t>(from), it);
}

bool is_name(uint8_t c) { return isalnum(c) || c == '_' || c == '-' || c == '.'; }

std::string decimal(double v) {
  char text[32];
  snprintf(text, sizeof text, "%.6f", v);
  return text;
}

}  // namespace

// Goes from the Exif IFD to the maker note, then reads the maker note's own IFD. Each missing or
// unreadable step gives 0, which no real headroom can be, since the result is otherwise at least
// 1.
double apple_headroom(const std::vector<uint8_t> &tiff) {
  Tiff t;
  if (!open_tiff(tiff.data(), tiff.size(), &t)) return 0;
  const TiffIfds ifds = find_tiff_ifds(t);
  const uint64_t exif = ifds.at[kExifIfd];
  if (exif == 0 || exif + 2 > t.len) return 0;
  uint64_t note = 0, note_size = 0;
  for_each_tiff_entry(t, exif, [&](const TiffEntry &e) {
    // An inline value has at most 4 bytes, too few for Apple's identifier.
    if (e.tag == kTagMakerNote && !e.inline_value && tiff_value_readable(t, e)) {
      note = e.value;
      note_size = tiff_value_size(e);
    }
  });
  // The size is tested first, so that the 10 bytes compared and the entry count at offset 14 both
  // lie inside the note.
  if (note_size < kAppleIfd + 2 || memcmp(tiff.data() + note, kAppleMakerNote, sizeof kAppleMakerNote) != 0)
    return 0;
  // The maker note is a TIFF of its own, big-endian, that begins where it lies.
  const Tiff apple{const_cast<uint8_t *>(tiff.data() + note), note_size, true};
  // A tag that is absent counts as 0 in the relation below; one of the two is enough.
  double headroom_tag = 0, gain_tag = 0;
  bool has_headroom = false, has_gain = false;
  for_each_tiff_entry(apple, kAppleIfd, [&](const TiffEntry &e) {
    if (e.tag == kAppleHdrHeadroom) has_headroom = number_at(apple, e, &headroom_tag);
    if (e.tag == kAppleHdrGain) has_gain = number_at(apple, e, &gain_tag);
  });
  if (!has_headroom && !has_gain) return 0;
  // The number of stops (factors of 2) that the map brings, as Apple gives it.
  double stops;
  // With tag 33 at 1 or more and tag 48 at 0, stops is 3.0 and the headroom 8; with tag 33 below 1
  // it is 1.8 stops, about 3.48.
  if (headroom_tag < 1.0)
    stops = gain_tag <= 0.01 ? -20.0 * gain_tag + 1.8 : -0.101 * gain_tag + 1.601;
  else
    stops = gain_tag <= 0.01 ? -70.0 * gain_tag + 3.0 : -0.303 * gain_tag + 2.303;
  // A large tag 48 makes stops negative; the floor of 0 keeps the headroom at 1 or more.
  return std::exp2(std::max(stops, 0.0));
}

// For headroom 8, byte 64 is 0.251, linear about 0.0786, a gain of about 1.55 or 0.633 stops; over
// 3 stops that is 0.211, so byte 54. Byte 255 stays 255.
void apple_to_ultrahdr_table(double headroom, uint8_t table[256]) {
  const double log_headroom = std::log2(headroom);
  for (int v = 0; v < 256; ++v) {
    const double g = v / 255.0;
    // Rec. 709's transfer function undone.
    const double linear = g < 0.081 ? g / 4.5 : std::pow((g + 0.099) / 1.099, 1.0 / 0.45);
    // A headroom of 1 has a logarithm of 0; the table is then all zeros instead of a division by
    // zero.
    const double recovery = log_headroom > 0 ? std::log2(1.0 + (headroom - 1.0) * linear) / log_headroom : 0;
    table[v] = static_cast<uint8_t>(std::lround(std::clamp(recovery, 0.0, 1.0) * 255.0));
  }
}

GainMapXmp apple_gain_map_xmp(double headroom) {
  // The table scales its bytes by the same log2(headroom), so the two calls must be given the same
  // value: 8 gives "3.000000".
  const std::string max = decimal(std::log2(headroom));
  GainMapXmp p;
  p.attributes = " hdrgm:GainMapMin=\"0.000000\" hdrgm:GainMapMax=\"" + max +
                 "\" hdrgm:Gamma=\"1.000000\" hdrgm:OffsetSDR=\"0.000000\""
                 " hdrgm:OffsetHDR=\"0.000000\" hdrgm:HDRCapacityMin=\"0.000000\""
                 " hdrgm:HDRCapacityMax=\"" + max + "\" hdrgm:BaseRenditionIsHDR=\"False\"";
  return p;
}

// Finds each "prefix:" in the bytes and decides by the byte before it: white space means an
// attribute, '<' an element, and others, such as the '/' of an end tag, are passed over. There is
// no XML parser behind it.
GainMapXmp gain_map_xmp_of(const std::vector<uint8_t> &x) {
  GainMapXmp p;
  const std::string prefix = xmp_prefix_of(x, kGainMapNs);
  if (prefix.empty()) return p;
  const std::string start = prefix + ":";
  for (auto it = x.begin(); (it = std::search(it, x.end(), start.begin(), start.end())) != x.end();
       ++it) {
    const size_t at = static_cast<size_t>(it - x.begin());
    // With no byte before it, a match cannot be classified.
    if (at == 0) continue;
    const uint8_t before = x[at - 1];
    size_t end = at + start.size();
    while (end < x.size() && is_name(x[end])) ++end;
    const std::string name(x.begin() + static_cast<std::ptrdiff_t>(at + start.size()),
                           x.begin() + static_cast<std::ptrdiff_t>(end));
    // Its own Version is written with the packet.
    if (name.empty() || name == "Version") continue;
    if (before == ' ' || before == '\t' || before == '\n' || before == '\r') {
      size_t q = end;
      while (q < x.size() && (x[q] == ' ' || x[q] == '=')) ++q;
      if (q >= x.size() || (x[q] != '"' && x[q] != '\'')) continue;
      p.attributes += " hdrgm:" + name + "=\"" + text_until(x, q + 1, x[q]) + "\"";
    } else if (before == '<') {
      // An element: a plain value becomes an attribute, a structured one
      // (a value for each channel) goes as it stands.
      const size_t open_end = static_cast<size_t>(
          std::find(x.begin() + static_cast<std::ptrdiff_t>(end), x.end(), '>') - x.begin());
      if (open_end >= x.size()) continue;
      const std::string close = "</" + start + name + ">";
      const auto closing = std::search(x.begin() + static_cast<std::ptrdiff_t>(open_end), x.end(),
                                       close.begin(), close.end());
      if (closing == x.end()) continue;
      const std::string content(x.begin() + static_cast<std::ptrdiff_t>(open_end + 1), closing);
      if (content.find('<') == std::string::npos)
        p.attributes += " hdrgm:" + name + "=\"" + content + "\"";
      else
        p.elements += "<hdrgm:" + name + ">" + content + "</hdrgm:" + name + ">";
      // Resuming at the end tag skips names nested in the content, which has already been copied
      // whole.
      it = closing;
    }
  }
  return p;
}

// Relies on the exact spelling that both makers of GainMapXmp use: a leading space, the hdrgm
// prefix and a double quote. strtod stops at the closing quote. A value kept in 'elements' is not
// looked at and gives 0.
double gain_map_headroom(const GainMapXmp &params) {
  static const std::string kKey = " hdrgm:HDRCapacityMax=\"";
  const size_t at = params.attributes.find(kKey);
  if (at == std::string::npos) return 0;
  const double log2_headroom = strtod(params.attributes.c_str() + at + kKey.size(), nullptr);
  return std::isfinite(log2_headroom) ? std::exp2(log2_headroom) : 0;
}

std::vector<uint8_t> gain_map_packet(const GainMapXmp &params) {
  const std::string packet = std::string(kPacketStart) + "<rdf:Description rdf:about=\"\" xmlns:hdrgm=\"" +
                             kGainMapNs + "\" hdrgm:Version=\"1.0\"" + params.attributes + ">" +
                             params.elements + "</rdf:Description>" + kPacketEnd;
  return std::vector<uint8_t>(packet.begin(), packet.end());
}

// The description declares its own namespaces, so it does not depend on prefixes bound elsewhere
// in the packet.
void add_ultrahdr_description(std::vector<uint8_t> *xmp, size_t gain_map_length) {
  const std::string description =
      std::string("<rdf:Description rdf:about=\"\" xmlns:hdrgm=\"") + kGainMapNs +
      "\" xmlns:Container=\"http://ns.google.com/photos/1.0/container/\""
      " xmlns:Item=\"http://ns.google.com/photos/1.0/container/item/\" hdrgm:Version=\"1.0\">"
      "<Container:Directory><rdf:Seq>"
      "<rdf:li rdf:parseType=\"Resource\"><Container:Item Item:Semantic=\"Primary\""
      " Item:Mime=\"image/jpeg\"/></rdf:li>"
      "<rdf:li rdf:parseType=\"Resource\"><Container:Item Item:Semantic=\"GainMap\""
      " Item:Mime=\"image/jpeg\" Item:Length=\"" +
      std::to_string(gain_map_length) +
      "\"/></rdf:li></rdf:Seq></Container:Directory></rdf:Description>";
  const std::string end = kRdfEnd;
  const auto at = std::search(xmp->begin(), xmp->end(), end.begin(), end.end());
  // Here the old content is replaced, not kept.
  if (at == xmp->end()) {
    const std::string packet = kPacketStart + description + kPacketEnd;
    xmp->assign(packet.begin(), packet.end());
    return;
  }
  xmp->insert(at, description.begin(), description.end());
}

namespace {

// The first 4 bytes are the segment's identifier; the TIFF header starts at the "MM" after them,
// and offsets count from there.
constexpr uint8_t kMpfHeader[] = {'M', 'P', 'F', 0, 'M', 'M', 0, 0x2A};
// Where the two 16-byte image entries begin, counted from the TIFF header:
// the header, the IFD's count, its three entries and its link.
constexpr size_t kEntries = 8 + 2 + 3 * 12 + 4;

void put32(std::vector<uint8_t> *b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

}  // namespace

// Big-endian throughout, as "MM" states. The payload is 86 bytes: the 4-byte identifier, 50 up to
// the entries, and two entries of 16.
std::vector<uint8_t> mpf_payload() {
  std::vector<uint8_t> p(kMpfHeader, kMpfHeader + sizeof kMpfHeader);
  const auto u16 = [&p](uint16_t v) {
    p.push_back(static_cast<uint8_t>(v >> 8));
    p.push_back(static_cast<uint8_t>(v));
  };
  const auto u32 = [&p](uint32_t v) {
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(v >> (24 - 8 * i)));
  };
  u32(8);  // the index IFD, right after the header
  u16(3);
  u16(0xB000), u16(7), u32(4), p.insert(p.end(), {'0', '1', '0', '0'});  // MPFVersion
  u16(0xB001), u16(kTiffLong), u32(1), u32(2);                          // NumberOfImages
  // 32 bytes do not fit in the entry's 4-byte value field, so it holds their offset, 50.
  u16(0xB002), u16(7), u32(32), u32(kEntries);                          // MPEntry
  u32(0);                                                               // no next IFD
  // The primary (a baseline JPEG, the representative image), then the gain map.
  u32(0x00030000), u32(0), u32(0), u16(0), u16(0);
  u32(0), u32(0), u32(0), u16(0), u16(0);
  return p;
}

// Overwrites in place and never changes the primary's length. Nothing may be added to or cut from
// the primary afterwards, or the recorded size and offset no longer hold.
bool patch_mpf(std::vector<uint8_t> *primary, size_t gain_map_size) {
  const auto at = std::search(primary->begin(), primary->end(), kMpfHeader,
                              kMpfHeader + sizeof kMpfHeader);
  if (at == primary->end()) return false;
  const size_t tiff = static_cast<size_t>(at - primary->begin()) + 4;
  const size_t entries = tiff + kEntries;
  // Both entries must lie inside the buffer, and the two JPEGs together must fit in 32 bits;
  // subtracting on the right keeps that test from overflowing.
  if (entries + 32 > primary->size() || primary->size() > UINT32_MAX ||
      gain_map_size > UINT32_MAX - primary->size())
    return false;
  // Within an entry, the size is at byte 4 and the offset at byte 8. The primary's offset stays 0.
  // With a primary of 100000 bytes and its TIFF header at 600, the entries start at 650 and the
  // gain map's offset is 99400.
  put32(primary, entries + 4, static_cast<uint32_t>(primary->size()));
  put32(primary, entries + 16 + 4, static_cast<uint32_t>(gain_map_size));
  // The gain map's offset counts from the TIFF header of this segment.
  put32(primary, entries + 16 + 8, static_cast<uint32_t>(primary->size() - tiff));
  return true;
}
