// SPDX-License-Identifier: MIT
// structure_mutator.cpp: the public_api target's mutator, which changes a
// file where its readers make decisions: HEIF boxes (sizes, types,
// payloads, order, duplicates, omissions) and the size and length fields of
// raster headers, falling back to libFuzzer's byte mutations.
//
// A HEIF file is parsed into its box tree, changed, and written back with
// consistent sizes, unless the change is to a size itself; item locations
// in the file are moved by what the 'meta' box grew or shrank, so that a
// changed tree still points at its coded data.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

namespace {

using Bytes = std::vector<uint8_t>;
using Rng = std::minstd_rand;

uint64_t get_be(const uint8_t *p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}
void put_be(uint8_t *p, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) p[i] = uint8_t(v);
}
void put_le(uint8_t *p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i, v >>= 8) p[i] = uint8_t(v);
}

// Values that sit on the edges readers check, or fail to.
uint64_t edge_value(Rng &rng) {
  static const uint64_t kValues[] = {0,      1,      2,      3,          7,          8,
                                     15,     16,     127,    128,        255,        256,
                                     4095,   4096,   16383,  16384,      20000,      32767,
                                     32768,  65535,  65536,  0x7fffffff, 0x80000000, 0xfffffffe,
                                     0xffffffff};
  if (rng() % 4 == 0) return rng();
  return kValues[rng() % (sizeof kValues / sizeof kValues[0])];
}

size_t fallback(uint8_t *data, size_t size, size_t max_size) {
  return LLVMFuzzerMutate(data, size, max_size);
}

size_t emit(const Bytes &out, uint8_t *data, size_t size, size_t max_size) {
  if (out.empty() || out.size() > max_size) return fallback(data, size, max_size);
  memcpy(data, out.data(), out.size());
  return out.size();
}

// ---------------------------------------------------------------------------
// HEIF boxes.

struct Box {
  char type[4];
  Bytes prefix;  // what a container holds before its children (version, flags, counts)
  Bytes payload;  // a leaf's bytes
  std::vector<Box> children;
  bool container = false;
  int64_t forced_size = -1;  // written instead of the true size
};

// The number of bytes before the children of a container type, or -1 for a
// leaf.  'iinf' holds a count sized by its version.
int prefix_of(const char *type, const uint8_t *body, size_t n) {
  const std::string t(type, 4);
  if (t == "iprp" || t == "ipco" || t == "dinf" || t == "moov" || t == "trak" || t == "mdia" ||
      t == "minf" || t == "stbl" || t == "grpl")
    return 0;
  if (t == "meta" || t == "iref") return 4;
  if (t == "iinf") return n >= 1 && body[0] == 0 ? 6 : 8;
  if (t == "dref") return 8;
  return -1;
}

bool parse_boxes(const uint8_t *p, size_t n, std::vector<Box> *out, int depth) {
  size_t at = 0;
  while (at < n) {
    if (n - at < 8) return false;
    uint64_t size = get_be(p + at, 4);
    size_t header = 8;
    if (size == 1) {
      if (n - at < 16) return false;
      size = get_be(p + at + 8, 8);
      header = 16;
    } else if (size == 0) {
      size = n - at;
    }
    if (size < header || size > n - at) return false;
    Box box;
    memcpy(box.type, p + at + 4, 4);
    const uint8_t *body = p + at + header;
    const size_t body_size = size_t(size) - header;
    const int prefix = depth < 6 ? prefix_of(box.type, body, body_size) : -1;
    if (prefix >= 0 && size_t(prefix) <= body_size &&
        parse_boxes(body + prefix, body_size - size_t(prefix), &box.children, depth + 1)) {
      box.container = true;
      box.prefix.assign(body, body + prefix);
    } else {
      box.children.clear();
      box.payload.assign(body, body + body_size);
    }
    out->push_back(std::move(box));
    at += size_t(size);
  }
  return true;
}

void write_box(const Box &box, Bytes *out) {
  const size_t start = out->size();
  out->resize(start + 8);
  memcpy(out->data() + start + 4, box.type, 4);
  if (box.container) {
    out->insert(out->end(), box.prefix.begin(), box.prefix.end());
    for (const Box &child : box.children) write_box(child, out);
  } else {
    out->insert(out->end(), box.payload.begin(), box.payload.end());
  }
  const uint64_t size = box.forced_size >= 0 ? uint64_t(box.forced_size) : out->size() - start;
  put_be(out->data() + start, size > 0xffffffffu ? 0xffffffffu : size, 4);
}

Bytes write_boxes(const std::vector<Box> &boxes) {
  Bytes out;
  for (const Box &box : boxes) write_box(box, &out);
  return out;
}

// Every box of the tree, parents before children.
void collect(std::vector<Box> *boxes, std::vector<std::vector<Box> *> *lists,
             std::vector<Box *> *all) {
  lists->push_back(boxes);
  for (Box &box : *boxes) {
    all->push_back(&box);
    if (box.container) collect(&box.children, lists, all);
  }
}

Box *find(std::vector<Box> &boxes, const char *type) {
  for (Box &box : boxes)
    if (memcmp(box.type, type, 4) == 0) return &box;
  return nullptr;
}

// Where the first top-level box of 'type' starts once written, or -1.
int64_t offset_of(const std::vector<Box> &boxes, const char *type) {
  int64_t at = 0;
  for (const Box &box : boxes) {
    if (memcmp(box.type, type, 4) == 0) return at;
    at += int64_t(write_boxes({box}).size());
  }
  return -1;
}

// Moves the file offsets of 'iloc' (construction method 0) by 'delta'.
void shift_locations(Box *iloc, int64_t delta) {
  Bytes &b = iloc->payload;
  if (b.size() < 8) return;
  const int version = b[0];
  if (version > 2) return;
  const int offset_size = b[4] >> 4, length_size = b[4] & 15, base_size = b[5] >> 4;
  const int index_size = version >= 1 ? b[5] & 15 : 0;
  size_t at = 6;
  const int id_size = version < 2 ? 2 : 4;
  const int count_size = version < 2 ? 2 : 4;
  if (at + size_t(count_size) > b.size()) return;
  const uint64_t items = get_be(&b[at], count_size);
  at += size_t(count_size);
  auto shift = [&](size_t pos, int n) {
    if (n == 0) return;
    put_be(&b[pos], get_be(&b[pos], n) + uint64_t(delta), n);
  };
  for (uint64_t i = 0; i < items; ++i) {
    if (at + size_t(id_size) > b.size()) return;
    at += size_t(id_size);
    int method = 0;
    if (version >= 1) {
      if (at + 2 > b.size()) return;
      method = b[at + 1] & 15;
      at += 2;
    }
    if (at + 2 + size_t(base_size) + 2 > b.size()) return;
    at += 2;  // data reference index
    const size_t base_at = at;
    const uint64_t base = get_be(&b[at], base_size);
    at += size_t(base_size);
    const uint64_t extents = get_be(&b[at], 2);
    at += 2;
    const bool move_base = method == 0 && base_size > 0 && base != 0;
    if (move_base) shift(base_at, base_size);
    for (uint64_t e = 0; e < extents; ++e) {
      const size_t need = size_t(index_size) + size_t(offset_size) + size_t(length_size);
      if (at + need > b.size()) return;
      at += size_t(index_size);
      if (method == 0 && !move_base) shift(at, offset_size);
      at += size_t(offset_size) + size_t(length_size);
    }
  }
}

void mutate_payload(Bytes *payload, Rng &rng) {
  if (payload->empty() || rng() % 2 == 0) {
    // An edge value into a 16- or 32-bit field: dimensions, ids, counts.
    if (payload->size() < 4) {
      payload->resize(4 + rng() % 8);
      return;
    }
    const int width = rng() % 2 ? 4 : 2;
    const size_t pos = (rng() % (payload->size() - size_t(width) + 1)) & ~size_t(1);
    put_be(payload->data() + pos, edge_value(rng), width);
    return;
  }
  const size_t old = payload->size();
  payload->resize(old * 2 + 16);
  payload->resize(LLVMFuzzerMutate(payload->data(), old, payload->size()));
}

size_t mutate_heif(uint8_t *data, size_t size, size_t max_size, Rng &rng) {
  std::vector<Box> top;
  if (!parse_boxes(data, size, &top, 0) || top.empty()) return fallback(data, size, max_size);
  std::vector<std::vector<Box> *> lists;
  std::vector<Box *> all;
  collect(&top, &lists, &all);
  const int64_t data_before = offset_of(top, "mdat");

  static const char *kTypes[] = {"ftyp", "meta", "hdlr", "pitm", "iloc", "iinf", "infe", "iref",
                                 "dimg", "thmb", "cdsc", "auxl", "iprp", "ipco", "ipma", "ispe",
                                 "hvcC", "av1C", "colr", "pixi", "irot", "imir", "clap", "auxC",
                                 "idat", "mdat", "grid", "iden", "iovl", "free", "dinf", "dref"};
  Box &box = *all[rng() % all.size()];
  std::vector<Box> &list = *lists[rng() % lists.size()];
  switch (rng() % 7) {
    case 0:  // a size that disagrees with the contents
      box.forced_size = int64_t(rng() % 3 == 0 ? edge_value(rng) : write_boxes({box}).size() +
                                                                      (rng() % 17) - 8);
      break;
    case 1:
      if (rng() % 2)
        memcpy(box.type, kTypes[rng() % (sizeof kTypes / sizeof kTypes[0])], 4);
      else
        box.type[rng() % 4] = char(rng());
      break;
    case 2:
      if (box.container)
        mutate_payload(&box.prefix, rng);
      else
        mutate_payload(&box.payload, rng);
      break;
    case 3:
      if (list.size() >= 2) std::swap(list[rng() % list.size()], list[rng() % list.size()]);
      break;
    case 4:
      if (!list.empty()) {
        const size_t i = rng() % list.size();
        Box copy = list[i];
        list.insert(list.begin() + long(rng() % (list.size() + 1)), std::move(copy));
      }
      break;
    case 5:
      if (list.size() >= 2) list.erase(list.begin() + long(rng() % list.size()));
      break;
    default: {  // a box copied into another list: an 'ispe' where an 'infe' was looked for
      Box copy = box;
      list.insert(list.begin() + long(rng() % (list.size() + 1)), std::move(copy));
      break;
    }
  }
  // The coded data moved by what came before it grew or shrank: the
  // locations follow it, so that the changed tree still decodes.
  const int64_t data_after = offset_of(top, "mdat");
  Box *meta = find(top, "meta");
  if (data_before >= 0 && data_after >= 0 && data_after != data_before && meta != nullptr &&
      meta->container)
    if (Box *iloc = find(meta->children, "iloc")) shift_locations(iloc, data_after - data_before);
  return emit(write_boxes(top), data, size, max_size);
}

// ---------------------------------------------------------------------------
// Raster headers.

size_t mutate_jpeg(uint8_t *data, size_t size, size_t max_size, Rng &rng) {
  // The segments before the scan: marker, 16-bit length, body.
  std::vector<size_t> segments;
  size_t at = 2;
  while (at + 4 <= size && data[at] == 0xff) {
    const uint8_t marker = data[at + 1];
    if (marker == 0xd9 || marker == 0xda) {
      segments.push_back(at);
      break;
    }
    segments.push_back(at);
    at += 2 + size_t(get_be(data + at + 2, 2));
  }
  if (segments.empty()) return fallback(data, size, max_size);
  const size_t seg = segments[rng() % segments.size()];
  const uint8_t marker = data[seg + 1];
  const bool sof = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 &&
                   marker != 0xcc;
  if (sof && seg + 10 <= size && rng() % 2) {
    // Precision, height, width, component count.
    static const size_t kFields[] = {5, 7};
    if (rng() % 4 == 0)
      data[seg + 9] = uint8_t(edge_value(rng));
    else
      put_be(data + seg + kFields[rng() % 2], edge_value(rng), 2);
    return size;
  }
  if (marker == 0xc4 && seg + 21 <= size && rng() % 2) {
    data[seg + 5 + rng() % 16] = uint8_t(edge_value(rng));  // a code-length count
    return size;
  }
  put_be(data + seg + 2, edge_value(rng), 2);
  return size;
}

size_t mutate_png(uint8_t *data, size_t size, size_t max_size, Rng &rng) {
  std::vector<size_t> chunks;
  for (size_t at = 8; at + 12 <= size && chunks.size() < 4096;) {
    chunks.push_back(at);
    const uint64_t n = get_be(data + at, 4);
    if (n > size - at - 12) break;
    at += 12 + size_t(n);
  }
  if (chunks.empty()) return fallback(data, size, max_size);
  const size_t chunk = chunks[rng() % chunks.size()];
  if (memcmp(data + chunk + 4, "IHDR", 4) == 0 && chunk + 21 <= size && rng() % 3) {
    // Width, height, bit depth, colour type, interlace.
    switch (rng() % 4) {
      case 0: put_be(data + chunk + 8, edge_value(rng), 4); break;
      case 1: put_be(data + chunk + 12, edge_value(rng), 4); break;
      case 2: data[chunk + 16] = uint8_t(1u << (rng() % 6)); break;
      default: data[chunk + 17 + (rng() % 3 == 0 ? 3 : 0)] = uint8_t(rng() % 8); break;
    }
    return size;
  }
  if (rng() % 3 == 0 && chunks.size() >= 2) {
    // A chunk copied or dropped, the rest kept.
    const size_t n = std::min<size_t>(12 + get_be(data + chunk, 4), size - chunk);
    Bytes out(data, data + size);
    if (rng() % 2)
      out.insert(out.begin() + long(chunk), data + chunk, data + chunk + n);
    else
      out.erase(out.begin() + long(chunk), out.begin() + long(chunk + n));
    return emit(out, data, size, max_size);
  }
  put_be(data + chunk, edge_value(rng), 4);
  return size;
}

struct Field {
  size_t at;
  int bytes;
  bool big_endian;
};

size_t mutate_fields(uint8_t *data, size_t size, size_t max_size, Rng &rng,
                     const std::vector<Field> &fields) {
  std::vector<Field> fit;
  for (const Field &f : fields)
    if (f.at + size_t(f.bytes) <= size) fit.push_back(f);
  if (fit.empty()) return fallback(data, size, max_size);
  const Field &f = fit[rng() % fit.size()];
  if (f.big_endian)
    put_be(data + f.at, edge_value(rng), f.bytes);
  else
    put_le(data + f.at, edge_value(rng), f.bytes);
  return size;
}

size_t mutate_gif(uint8_t *data, size_t size, size_t max_size, Rng &rng) {
  std::vector<Field> fields = {{6, 2, false}, {8, 2, false}, {10, 1, false}};
  // The first image descriptor after the global colour table.
  size_t at = 13;
  if (size > 10 && (data[10] & 0x80)) at += 3u << ((data[10] & 7) + 1);
  for (; at + 10 <= size; ++at)
    if (data[at] == 0x2c) {
      fields.insert(fields.end(), {{at + 1, 2, false}, {at + 3, 2, false}, {at + 5, 2, false},
                                   {at + 7, 2, false}, {at + 9, 1, false}});
      break;
    }
  return mutate_fields(data, size, max_size, rng, fields);
}

// The numbers of a PNM header written anew: width, height, maximum value.
size_t mutate_pnm(uint8_t *data, size_t size, size_t max_size, Rng &rng) {
  size_t at = 2, fields = 0;
  std::vector<uint64_t> numbers;
  while (at < size && fields < 3) {
    while (at < size && (data[at] == ' ' || data[at] == '\n' || data[at] == '\r' || data[at] == '\t'))
      ++at;
    if (at >= size || data[at] < '0' || data[at] > '9') break;
    uint64_t v = 0;
    while (at < size && data[at] >= '0' && data[at] <= '9') v = v * 10 + uint64_t(data[at++] - '0');
    numbers.push_back(v);
    ++fields;
  }
  if (numbers.empty()) return fallback(data, size, max_size);
  numbers[rng() % numbers.size()] = edge_value(rng);
  std::string head(reinterpret_cast<const char *>(data), 2);
  for (uint64_t v : numbers) head += "\n" + std::to_string(v);
  Bytes out(head.begin(), head.end());
  out.insert(out.end(), data + at, data + size);
  return emit(out, data, size, max_size);
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size,
                                          unsigned int seed) {
  Rng rng(seed);
  // A third of the time the plain byte mutations, which know no structure.
  if (size < 8 || rng() % 3 == 0) return fallback(data, size, max_size);
  if (memcmp(data + 4, "ftyp", 4) == 0) return mutate_heif(data, size, max_size, rng);
  if (data[0] == 0xff && data[1] == 0xd8) return mutate_jpeg(data, size, max_size, rng);
  if (memcmp(data, "\x89PNG", 4) == 0) return mutate_png(data, size, max_size, rng);
  if (memcmp(data, "GIF8", 4) == 0) return mutate_gif(data, size, max_size, rng);
  if (data[0] == 'B' && data[1] == 'M')  // pixel offset, header size, width, height, bits, compression
    return mutate_fields(data, size, max_size, rng,
                         {{10, 4, false}, {14, 4, false}, {18, 4, false}, {22, 4, false},
                          {28, 2, false}, {30, 4, false}, {46, 4, false}});
  if (memcmp(data, "8BPS", 4) == 0)  // channels, height, width, depth, mode
    return mutate_fields(data, size, max_size, rng,
                         {{12, 2, true}, {14, 4, true}, {18, 4, true}, {22, 2, true}, {24, 2, true}});
  if (data[0] == 'P' && data[1] >= '1' && data[1] <= '6') return mutate_pnm(data, size, max_size, rng);
  // Anything else is taken for TGA, which has no magic number: colour map,
  // origin, width, height, bits per pixel.
  return mutate_fields(data, size, max_size, rng,
                       {{1, 1, false}, {2, 1, false}, {5, 2, false}, {7, 1, false}, {12, 2, false},
                        {14, 2, false}, {16, 1, false}, {17, 1, false}});
}
