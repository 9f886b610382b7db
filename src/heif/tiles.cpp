// SPDX-License-Identifier: MIT
// tiles.cpp: a grid's tiles, each decoded by libheif as an image of its own
// from a context per thread, placed into a band of output rows.  The
// contexts read the file through a copy of its 'meta' box in which the
// tiles are not hidden, so that libheif hands out their handles; the box
// keeps its size, so every offset in the file stays as it was.
#include "heif/tiles.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include "base/address_space.h"
#include "base/memory.h"

namespace {

// Decoders need little stack; a small one keeps each thread's address space
// to its malloc arena and this.
constexpr size_t kWorkerStack = size_t{2} << 20;
// A round of tile lines is made to hold at most this much output.
constexpr size_t kRoundBytes = size_t{24} << 20;
// The most decoding threads one grid takes.
constexpr int kMostDecoders = 16;
// The address space of libheif's contexts and the writer's strips.
constexpr size_t kTileFixedRoom = size_t{64} << 20;

// The file as libheif's contexts read it: the source's bytes (from its
// descriptor or from memory) with the unhidden 'meta' box in place.
struct Reader {
  const HeifSource *source = nullptr;
  const uint8_t *data = nullptr;
  int64_t size = 0;
  const std::vector<uint8_t> *meta = nullptr;
  int64_t meta_at = 0;
  int64_t position = 0;

  bool read(void *out, size_t n, int64_t at) const {
    if (at < 0 || at > size || int64_t(n) > size - at) return false;
    uint8_t *p = static_cast<uint8_t *>(out);
    const int64_t meta_end = meta_at + int64_t(meta->size());
    while (n > 0) {
      size_t k = n;
      if (at >= meta_at && at < meta_end) {
        k = std::min<size_t>(n, size_t(meta_end - at));
        memcpy(p, meta->data() + (at - meta_at), k);
      } else {
        if (at < meta_at) k = std::min<size_t>(n, size_t(meta_at - at));
        if (data != nullptr)
          memcpy(p, data + at, k);
        else if (!source->read_at(p, k, at))
          return false;
      }
      p += k;
      at += int64_t(k);
      n -= k;
    }
    return true;
  }
};

Reader *reader_of(void *user) { return static_cast<Reader *>(user); }
int64_t get_position(void *user) { return reader_of(user)->position; }
int read_bytes(void *data, size_t size, void *user) {
  Reader *r = reader_of(user);
  if (!r->read(data, size, r->position)) return -1;
  r->position += int64_t(size);
  return 0;
}
int seek_to(int64_t position, void *user) {
  Reader *r = reader_of(user);
  if (position < 0 || position > r->size) return -1;
  r->position = position;
  return 0;
}
heif_reader_grow_status wait_for(int64_t target, void *user) {
  return target > reader_of(user)->size ? heif_reader_grow_status_size_beyond_eof
                                        : heif_reader_grow_status_size_reached;
}
const heif_reader kTileReader = {1, get_position, read_bytes, seek_to, wait_for};

bool read_source(void *user, int64_t offset, size_t n, uint8_t *into) {
  return static_cast<const Reader *>(user)->read(into, n, offset);
}

}  // namespace

// One thread's decoder: a context of its own over its own reader.
struct Worker {
  TileStream::State *s = nullptr;
  Reader reader;
  ContextPtr ctx;
  pthread_t thread{};
  bool started = false;
};

struct TileStream::State {
  GridPlan plan;
  Placement placement;
  std::vector<uint8_t> meta;  // unhidden
  bool sixteen = false;
  int bits = 8;
  size_t pixel_bytes = 3, row_bytes = 0;
  std::vector<std::unique_ptr<Worker>> workers;  // [0] decodes on the calling thread
  AddressSpaceClaim room;

  // Lines of tiles (rows of tiles, or columns when output rows come from
  // source columns), in the order of the output rows they fill.
  struct Line {
    int index;     // tile row or column
    int from, to;  // output rows
  };
  std::vector<Line> lines;
  size_t next_line = 0;
  int lines_per_round = 1;
  int round_rows = 0;  // the most output rows one round fills

  // Output rows [buffer_first, done) are in 'buffer'; rows up to 'given'
  // were handed out.
  BufferPtr buffer;
  int buffer_rows = 0;
  int buffer_first = 0, done = 0, given = 0;

  // The round at work: tiles by index into plan.tiles.
  std::mutex mu;
  std::condition_variable wake, finished;
  std::vector<int> tasks;
  std::atomic<size_t> next_task{0};
  int round = 0, busy = 0;
  bool stop = false;
  std::atomic<bool> failed{false};
  TileStream::Failure failure = TileStream::Failure::none;
  heif_error error{heif_error_Ok, heif_suberror_Unspecified, nullptr};
  char message[256] = "";

  void fail(const heif_error &err, TileStream::Failure kind) {
    std::lock_guard<std::mutex> lock(mu);
    if (failed.exchange(true)) return;
    failure = kind;
    snprintf(message, sizeof message, "%s", err.message != nullptr ? err.message : "unknown");
    error = err;
    error.message = message;
  }

  // Decodes tile 'index' with 'w' into the buffer; false on a failure,
  // which is recorded.
  bool decode_tile(Worker &w, int index);
  // Decodes tiles of the round until none is left.
  void work(Worker &w) {
    if (!w.ctx) return;
    for (;;) {
      const size_t i = next_task.fetch_add(1);
      if (i >= tasks.size() || failed.load()) return;
      decode_tile(w, tasks[i]);
    }
  }
  // What a decoder threw on a helper thread, thrown again on the calling
  // one when the round is over, as if it had thrown there.
  std::exception_ptr thrown;
  bool run_round(const std::vector<int> &round_tasks);
};

namespace {

// A decoder's context over its own reader.
enum class Opened { ok, no_context, refused };
Opened open_context(Worker &w) {
  w.ctx.reset(heif_context_alloc());
  if (!w.ctx) return Opened::no_context;
  heif_context_set_max_decoding_threads(w.ctx.get(), 1);
  const heif_error err =
      heif_context_read_from_reader(w.ctx.get(), &kTileReader, &w.reader, nullptr);
  if (err.code == heif_error_Ok) return Opened::ok;
  w.ctx.reset();
  return Opened::refused;
}

// A helper opens its context itself, so that the helpers parse the file's
// boxes side by side; one whose context cannot be had takes no tiles.
void *worker_main(void *arg) {
  Worker &w = *static_cast<Worker *>(arg);
  TileStream::State &s = *w.s;
  try {
    open_context(w);
  } catch (...) {
    w.ctx.reset();
  }
  int seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(s.mu);
      s.wake.wait(lock, [&] { return s.stop || s.round != seen; });
      if (s.stop) return nullptr;
      seen = s.round;
    }
    std::exception_ptr caught;
    try {
      s.work(w);
    } catch (...) {
      caught = std::current_exception();
      s.failed = true;
    }
    std::lock_guard<std::mutex> lock(s.mu);
    if (caught && !s.thrown) s.thrown = caught;
    if (--s.busy == 0) s.finished.notify_all();
  }
}

}  // namespace

bool TileStream::State::decode_tile(Worker &w, int index) {
  const int columns = plan.columns;
  const int px = (index % columns) * plan.tile_width, py = (index / columns) * plan.tile_height;
  HandlePtr handle;
  heif_error err =
      heif_context_get_image_handle(w.ctx.get(), plan.tiles[size_t(index)], out(handle));
  if (err.code != heif_error_Ok || !handle) {
    fail(err, TileStream::Failure::decode);
    return false;
  }
  ImagePtr image;
  const heif_chroma chroma =
      sixteen ? heif_chroma_interleaved_RRGGBB_BE : heif_chroma_interleaved_RGB;
  err = heif_decode_image(handle.get(), out(image), heif_colorspace_RGB, chroma, nullptr);
  if (err.code != heif_error_Ok || !image) {
    fail(err, TileStream::Failure::decode);
    return false;
  }
  int stride = 0;
  const uint8_t *pixels = static_cast<const uint8_t *>(
      heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride));
  const int width = heif_image_get_primary_width(image.get());
  const int height = heif_image_get_primary_height(image.get());
  if (pixels == nullptr || stride < 0 || width <= 0 || height <= 0 ||
      (sixteen &&
       heif_image_get_bits_per_pixel_range(image.get(), heif_channel_interleaved) != bits)) {
    fail(heif_error{heif_error_Ok, heif_suberror_Unspecified, ""}, TileStream::Failure::no_plane);
    return false;
  }
  if (width != plan.tile_width || height != plan.tile_height ||
      size_t(stride) < size_t(width) * pixel_bytes) {
    fail(kUnstatedSize, TileStream::Failure::decode);
    return false;
  }
  const Piece piece{pixels,
                    size_t(stride),
                    px,
                    py,
                    std::min(plan.tile_width, plan.width - px),
                    std::min(plan.tile_height, plan.height - py)};
  place_piece(placement, piece, pixel_bytes, buffer_first, buffer_rows, buffer.get(), row_bytes);
  return true;
}

bool TileStream::State::run_round(const std::vector<int> &round_tasks) {
  {
    std::lock_guard<std::mutex> lock(mu);
    tasks = round_tasks;
    next_task = 0;
    busy = int(workers.size()) - 1;
    ++round;
  }
  wake.notify_all();
  std::exception_ptr caught;
  try {
    work(*workers[0]);
  } catch (...) {
    caught = std::current_exception();
    failed = true;
  }
  std::unique_lock<std::mutex> lock(mu);
  finished.wait(lock, [&] { return busy == 0; });
  if (!caught) caught = thrown;
  thrown = nullptr;
  lock.unlock();
  if (caught) std::rethrow_exception(caught);
  return !failed.load();
}

TileStream::TileStream() : s_(new State) {}

TileStream::~TileStream() {
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->stop = true;
  }
  s_->wake.notify_all();
  for (auto &w : s_->workers)
    if (w->started) pthread_join(w->thread, nullptr);
}

int TileStream::width() const { return s_->placement.width; }
int TileStream::height() const { return s_->placement.height; }
int TileStream::bit_depth() const { return s_->sixteen ? 16 : 8; }
int TileStream::source_bits() const { return s_->bits; }
int TileStream::threads() const { return int(s_->workers.size()); }

TileStream::Failure TileStream::failure(heif_error *reason) const {
  *reason = s_->error;
  return s_->failure;
}

TileStream::Start TileStream::start(const HeifFile &file, heif_image_handle *handle, uint32_t item,
                                    bool sixteen, int threads, heif_error *reason) {
  State &s = *s_;
  if (heif_image_handle_has_alpha_channel(handle)) return Start::unfit;
  Reader base;
  base.source = &file.source;
  base.data = file.data;
  base.size = file.data != nullptr ? int64_t(file.data_size) : file.source.size();
  std::vector<uint8_t> meta;
  if (!meta_of(file, &meta, &base.meta_at)) return Start::unfit;
  base.meta = &meta;
  if (!read_grid_plan(meta, item, read_source, &base, &s.plan)) return Start::unfit;
  s.meta = unhide_items(meta, s.plan.tiles);
  base.meta = &s.meta;
  s.placement = place(s.plan.width, s.plan.height, s.plan.steps);
  // The size libheif states for the image is the one placed here.
  if (!has_stated_size(handle, s.placement.width, s.placement.height)) return Start::unfit;
  s.sixteen = sixteen;
  s.pixel_bytes = sixteen ? 6 : 3;
  s.row_bytes = size_t(s.placement.width) * s.pixel_bytes;

  // The lines, in the order of their output rows.
  const bool by_columns = s.placement.transposed();
  const int count = by_columns ? s.plan.columns : s.plan.rows;
  for (int i = 0; i < count; ++i) {
    const Piece line =
        by_columns ? Piece{nullptr,
                           0,
                           i * s.plan.tile_width,
                           0,
                           std::min(s.plan.tile_width, s.plan.width - i * s.plan.tile_width),
                           s.plan.height}
                   : Piece{nullptr,
                           0,
                           0,
                           i * s.plan.tile_height,
                           s.plan.width,
                           std::min(s.plan.tile_height, s.plan.height - i * s.plan.tile_height)};
    int from, to;
    rows_of_piece(s.placement, line, 0, s.placement.height, &from, &to);
    s.lines.push_back(State::Line{i, from, to});
  }
  std::sort(s.lines.begin(), s.lines.end(),
            [](const State::Line &a, const State::Line &b) { return a.from < b.from; });

  // 0 asks for libheif's own default, which decodes four tiles at once.
  if (threads <= 0) threads = decoding_threads();
  if (threads <= 0) threads = 4;
  const int per_line = by_columns ? s.plan.rows : s.plan.columns;
  // Each decoder holds a few MiB of frames and its tile beside the band:
  // more than kMostDecoders would no longer keep a 200 MP photo under
  // 96 MiB resident, for little more speed.
  threads = std::min({threads, 2 * per_line, kMostDecoders});
  const size_t line_bytes =
      size_t(by_columns ? s.plan.tile_width : s.plan.tile_height) * s.row_bytes;
  const auto lines_for = [&](int n) {
    return std::max(1, std::min((n + per_line - 1) / per_line,
                                int(kRoundBytes / std::max<size_t>(line_bytes, 1))));
  };
  // The room: the buffer (a round of lines, a band's leftover and the rows
  // a writer keeps: three rounds at most), a fixed part for libheif's
  // contexts and the writer, and for each decoder the worker thread its
  // decoder starts (stack and malloc arena), its frames and the tile it
  // converts; each decoder past the calling thread's adds its own thread.
  // Fewer threads when that does not fit; a failure when one does not.
  const size_t tile_pixels = size_t(s.plan.tile_width) * size_t(s.plan.tile_height);
  const size_t decoder = thread_stack_bytes() + kThreadArenaBytes + (size_t{16} << 20) +
                         tile_pixels * (sixteen ? 24 : 12);
  const size_t helper = kWorkerStack + kThreadArenaBytes + decoder;
  const auto room_for = [&](int n) {
    return kTileFixedRoom + 3 * line_bytes * size_t(lines_for(n)) + decoder +
           size_t(n - 1) * helper;
  };
  while (threads > 1 && !s.room.claim(room_for(threads))) --threads;
  if (threads == 1 && !s.room.claim(room_for(1))) {
    *reason = kNoDecodeRoom;
    return Start::failed;
  }
  s.lines_per_round = lines_for(threads);
  for (size_t i = 0; i < s.lines.size(); i += size_t(s.lines_per_round)) {
    const size_t end = std::min(s.lines.size(), i + size_t(s.lines_per_round));
    s.round_rows = std::max(s.round_rows, s.lines[end - 1].to - s.lines[i].from);
  }

  for (int i = 0; i < threads; ++i) {
    auto w = std::make_unique<Worker>();
    w->s = &s;
    w->reader = base;
    s.workers.push_back(std::move(w));
  }
  // The calling thread's decoder first: without it nothing is decoded.
  switch (open_context(*s.workers[0])) {
    case Opened::ok:
      break;
    case Opened::no_context:
      *reason = kNoDecodeRoom;
      return Start::failed;
    case Opened::refused:
      return Start::unfit;
  }
  // The tiles' bits, as the first one's decode states them.
  {
    HandlePtr first;
    const heif_error err =
        heif_context_get_image_handle(s.workers[0]->ctx.get(), s.plan.tiles[0], out(first));
    if (err.code != heif_error_Ok || !first) return Start::unfit;
    s.bits = sixteen ? heif_image_handle_get_luma_bits_per_pixel(first.get()) : 8;
    if (sixteen && (s.bits < 9 || s.bits > 16)) return Start::unfit;
  }
  pthread_attr_t attr;
  const bool attr_ok = pthread_attr_init(&attr) == 0;
  if (attr_ok) pthread_attr_setstacksize(&attr, kWorkerStack);
  for (size_t i = 1; i < s.workers.size(); ++i) {
    Worker &w = *s.workers[i];
    w.started = pthread_create(&w.thread, attr_ok ? &attr : nullptr, worker_main, &w) == 0;
  }
  if (attr_ok) pthread_attr_destroy(&attr);
  // A thread that did not start leaves its share to the others.
  s.workers.erase(std::remove_if(s.workers.begin() + 1, s.workers.end(),
                                 [](const std::unique_ptr<Worker> &w) { return !w->started; }),
                  s.workers.end());
  return Start::ok;
}

bool TileStream::next(int quantum, Rows *band, const char **why) {
  State &s = *s_;
  const int height = s.placement.height;
  if (quantum < 1) quantum = 1;
  band->width = s.placement.width;
  band->channels = 3;
  band->bit_depth = s.sixteen ? 16 : 8;
  band->source_bits = s.bits;
  band->stride = s.row_bytes;
  if (s.given >= height) {
    band->pixels = s.buffer.get();
    band->height = 0;
    return true;
  }
  // The rows of a round beside what a band may leave over.
  const int wanted = s.round_rows + quantum;
  if (!s.buffer || s.buffer_rows < wanted) {
    BufferPtr bigger(static_cast<uint8_t *>(malloc(size_t(wanted) * s.row_bytes)));
    if (!bigger) {
      *why = "out of memory";
      return false;
    }
    if (s.buffer && s.done > s.given)
      memcpy(bigger.get(), s.buffer.get() + size_t(s.given - s.buffer_first) * s.row_bytes,
             size_t(s.done - s.given) * s.row_bytes);
    s.buffer = std::move(bigger);
    s.buffer_rows = wanted;
  } else if (s.done > s.given && s.given > s.buffer_first) {
    memmove(s.buffer.get(), s.buffer.get() + size_t(s.given - s.buffer_first) * s.row_bytes,
            size_t(s.done - s.given) * s.row_bytes);
  }
  s.buffer_first = s.given;
  while (s.done < height && s.done - s.buffer_first < quantum) {
    std::vector<int> tasks;
    const size_t end = std::min(s.lines.size(), s.next_line + size_t(s.lines_per_round));
    for (size_t l = s.next_line; l < end; ++l) {
      const int i = s.lines[l].index;
      if (s.placement.transposed())
        for (int r = 0; r < s.plan.rows; ++r) tasks.push_back(r * s.plan.columns + i);
      else
        for (int c = 0; c < s.plan.columns; ++c) tasks.push_back(i * s.plan.columns + c);
    }
    if (!s.run_round(tasks)) {
      *why = s.failure == Failure::none ? "out of memory" : "the image could not be decoded";
      return false;
    }
    s.done = s.lines[end - 1].to;
    s.next_line = end;
  }
  const int ready = s.done - s.buffer_first;
  const int rows = s.done >= height ? ready : ready / quantum * quantum;
  band->pixels = s.buffer.get();
  band->height = rows;
  s.given = s.buffer_first + rows;
  return true;
}
