// SPDX-License-Identifier: MIT
// stb_write.cpp: stb_image_write compiled once, all static, writing into
// sinks, with an allocator that lets a failed allocation end a write cleanly.
#include <climits>
#include <csetjmp>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "codec/stb.h"
#include "io/buffered_sink.h"
#include "io/output_file.h"

namespace {

// stb_image_write grows its PNG buffers without looking at what realloc
// returned, and then writes through the old, too small block.  Its blocks
// come from here instead: each carries a header that links it into this
// thread's list of live blocks, and a failed allocation, made while a PNG
// write has set its escape, longjmps back to that write
// (png_to_sink below), which frees every block still listed.  The frames
// the jump leaves are stb's: C code with no destructors to skip.  Outside a
// PNG write (no escape set) a failure answers null, as malloc would.
struct alignas(std::max_align_t) WriteBlock {
  WriteBlock *prev;
  WriteBlock *next;
};
thread_local WriteBlock *t_write_blocks = nullptr;
thread_local std::jmp_buf *t_write_escape = nullptr;

void link_block(WriteBlock *b) {
  b->prev = nullptr;
  b->next = t_write_blocks;
  if (t_write_blocks != nullptr) t_write_blocks->prev = b;
  t_write_blocks = b;
}

void unlink_block(WriteBlock *b) {
  if (b->prev != nullptr)
    b->prev->next = b->next;
  else
    t_write_blocks = b->next;
  if (b->next != nullptr) b->next->prev = b->prev;
}

void *write_out_of_memory() {
  if (t_write_escape != nullptr) std::longjmp(*t_write_escape, 1);
  return nullptr;
}

void *write_realloc(void *p, size_t size) {
  if (size > SIZE_MAX - sizeof(WriteBlock)) return write_out_of_memory();
  WriteBlock *old = p == nullptr ? nullptr : static_cast<WriteBlock *>(p) - 1;
  if (old != nullptr) unlink_block(old);
  auto *b = static_cast<WriteBlock *>(realloc(old, sizeof(WriteBlock) + size));
  if (b == nullptr) {
    if (old != nullptr) link_block(old);  // realloc kept it; the escape frees it
    return write_out_of_memory();
  }
  link_block(b);
  return b + 1;
}

void write_free(void *p) {
  if (p == nullptr) return;
  WriteBlock *b = static_cast<WriteBlock *>(p) - 1;
  unlink_block(b);
  free(b);
}

void free_write_blocks() {
  while (t_write_blocks != nullptr) {
    WriteBlock *b = t_write_blocks;
    t_write_blocks = b->next;
    free(b);
  }
}

}  // namespace

#define STBIW_MALLOC(sz) write_realloc(nullptr, (sz))
#define STBIW_REALLOC(p, newsz) write_realloc((p), (newsz))
#define STBIW_FREE(p) write_free(p)
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace {

// stb_image_write's own file output ignores failed writes and a failed
// close, so a full disk would pass for success.  Its bytes go to a Sink
// instead, which remembers any failure.
void write_to_sink(void *context, void *data, int size) {
  if (size > 0) static_cast<Sink *>(context)->write(data, static_cast<size_t>(size));
}

// One writer with the allocation escape set (see write_realloc): 0, with
// every block it held freed, when an allocation fails.  Nothing in this
// frame has a destructor, and nothing it changes after setjmp is read after
// the jump.  The PNG writer, the one that allocates, builds the whole file
// in memory before it hands it to the sink, so a write that runs out of
// memory has given the sink nothing.
int encode_with_escape(Sink *sink, Format format, int w, int h, int comp, const void *data,
                       int quality) {
  std::jmp_buf escape;
  if (setjmp(escape) != 0) {
    t_write_escape = nullptr;
    free_write_blocks();
    return 0;
  }
  t_write_escape = &escape;
  int encoded = 0;
  switch (format) {
    case Format::jpeg:
      encoded = stbi_write_jpg_to_func(write_to_sink, sink, w, h, comp, data, quality);
      break;
    case Format::bmp:
      encoded = stbi_write_bmp_to_func(write_to_sink, sink, w, h, comp, data);
      break;
    case Format::png:
      encoded = stbi_write_png_to_func(write_to_sink, sink, w, h, comp, data, w * comp);
      break;
  }
  t_write_escape = nullptr;
  return encoded;
}

}  // namespace

// stb's writers address the packed image with int arithmetic: the JPEG
// writer forms row * w * comp offsets, the PNG writer allocates
// (w * comp + 1) * h bytes, the BMP writer puts (3w + pad) * h into its
// header.  libheif decodes images of up to 32768 x 32768, several GiB, so an
// image past INT_MAX bytes (less a margin for those extras) would overflow
// them, the JPEG writer into reads before its buffer; it is refused before
// a pixel is read (and, by stb_write_file, before any file is opened).
bool stb_can_write(int w, int h, int comp) {
  if (w <= 0 || h <= 0 || comp <= 0) return false;
  const uint64_t bytes =
      (static_cast<uint64_t>(w) * static_cast<uint64_t>(comp) + 4) * static_cast<uint64_t>(h);
  return bytes <= static_cast<uint64_t>(INT_MAX) - 1024;
}

int stb_encode_to(Sink &sink, Format format, int w, int h, int comp, const void *data,
                  int quality) {
  return encode_with_escape(&sink, format, w, h, comp, data, quality);
}

bool stb_encode(Sink &sink, Format format, int w, int h, int comp, const void *data, int quality) {
  if (!stb_can_write(w, h, comp)) return false;
  BufferedSink buffered(sink);
  return stb_encode_to(buffered, format, w, h, comp, data, quality) != 0 && buffered.flush();
}

int stb_write_file(const char *path, Format format, int w, int h, int comp, const void *data,
                   int quality) {
  if (!stb_can_write(w, h, comp)) return 0;
  char reason[kStagingSize];
  return write_whole_file(path, true, 0777,
      [&](Sink &sink, const char **) {
        return stb_encode(sink, format, w, h, comp, data, quality);
      },
      reason);
}
