// SPDX-License-Identifier: MIT
// boxes.h: a walker over ISOBMFF boxes that never trusts a size or a count
// beyond the bytes it was given.
#ifndef VARDEL_HEIF_BOXES_H_
#define VARDEL_HEIF_BOXES_H_

#include <cstddef>
#include <cstdint>

namespace boxes {

constexpr uint32_t fourcc(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
         (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}

// A bounded cursor over [pos, end) of the caller's bytes.
struct Cursor {
  const uint8_t *data;
  size_t pos;
  size_t end;

  size_t left() const { return end - pos; }
  bool skip(size_t k) {
    if (k > left()) return false;
    pos += k;
    return true;
  }
  bool be(int bytes, uint64_t *out) {
    if (size_t(bytes) > left()) return false;
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | data[pos + i];
    pos += size_t(bytes);
    *out = v;
    return true;
  }
  bool u16(uint32_t *out) {
    uint64_t v;
    if (!be(2, &v)) return false;
    *out = uint32_t(v);
    return true;
  }
  bool u32(uint32_t *out) {
    uint64_t v;
    if (!be(4, &v)) return false;
    *out = uint32_t(v);
    return true;
  }
  // A 16- or 32-bit item id, as the enclosing box's version says.
  bool id(bool wide, uint32_t *out) { return wide ? u32(out) : u16(out); }
};

struct Box {
  uint32_t type;
  Cursor body;  // the payload, after the header
};

// Reads the box header at c.pos and moves c past the whole box.  A size
// of 0 runs to the end of the enclosing range; 1 means a 64-bit size
// follows.  False for a header or size that does not fit the range.
inline bool next_box(Cursor *c, Box *box) {
  const size_t start = c->pos;
  uint32_t size32, type;
  if (!c->u32(&size32) || !c->u32(&type)) return false;
  uint64_t size = size32;
  if (size32 == 1 && !c->be(8, &size)) return false;
  if (size32 == 0) size = c->end - start;
  if (type == fourcc("uuid") && !c->skip(16)) return false;
  const size_t header = c->pos - start;
  if (size < header || size > c->end - start) return false;
  box->type = type;
  box->body = Cursor{c->data, c->pos, start + size_t(size)};
  c->pos = start + size_t(size);
  return true;
}

// A full box's version; its flags are of no use here.
inline bool version_of(Cursor *body, uint32_t *version) {
  uint32_t word;
  if (!body->u32(&word)) return false;
  *version = word >> 24;
  return true;
}

// The first child of 'type' in 'parent', as libheif takes it.
inline bool find_child(Cursor parent, uint32_t type, Box *found) {
  Box box;
  while (parent.left() > 0 && next_box(&parent, &box))
    if (box.type == type) {
      *found = box;
      return true;
    }
  return false;
}

}  // namespace boxes

#endif  // VARDEL_HEIF_BOXES_H_
