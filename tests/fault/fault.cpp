// SPDX-License-Identifier: MIT
// fault.cpp: the wrappers that the linker puts between the library's objects
// and libheif, the heap, stdio and directory streams (-Wl,--wrap=NAME turns
// every reference to NAME in this link into __wrap_NAME, and __real_NAME into
// the real one).  libheif's own allocations are not references of this link,
// so only the library's are seen.
#include "fault.h"

#include <dirent.h>
#include <pthread.h>
#include <libheif/heif.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>

extern "C" {
// These declarations are not checked against heif.h, because the __real_ names appear in no
// header. Each signature therefore has to be kept equal to the real function by hand. C linkage
// keeps the names unmangled, so that they match the symbols the linker resolves.
heif_context *__real_heif_context_alloc(void);
void __real_heif_context_free(heif_context *);
heif_error __real_heif_context_read_from_reader(heif_context *, const heif_reader *, void *,
                                                const heif_reading_options *);
heif_error __real_heif_context_read_from_memory_without_copy(heif_context *, const void *, size_t,
                                                             const heif_reading_options *);
heif_error __real_heif_context_get_primary_image_handle(heif_context *, heif_image_handle **);
void __real_heif_image_handle_release(const heif_image_handle *);
int __real_heif_image_handle_get_list_of_thumbnail_IDs(const heif_image_handle *, heif_item_id *, int);
heif_error __real_heif_image_handle_get_thumbnail(const heif_image_handle *, heif_item_id,
                                                  heif_image_handle **);
heif_error __real_heif_decode_image(const heif_image_handle *, heif_image **, heif_colorspace,
                                    heif_chroma, const heif_decoding_options *);
void __real_heif_image_release(const heif_image *);
const uint8_t *__real_heif_image_get_plane_readonly(const heif_image *, heif_channel, int *);
int __real_heif_image_get_primary_width(const heif_image *);
int __real_heif_image_get_primary_height(const heif_image *);
heif_error __real_heif_image_create(int, int, heif_colorspace, heif_chroma, heif_image **);
heif_error __real_heif_image_add_plane(heif_image *, heif_channel, int, int, int);
uint8_t *__real_heif_image_get_plane(heif_image *, heif_channel, int *);
heif_error __real_heif_context_get_encoder_for_format(heif_context *, heif_compression_format,
                                                      heif_encoder **);
void __real_heif_encoder_release(heif_encoder *);
heif_error __real_heif_context_encode_image(heif_context *, const heif_image *, heif_encoder *,
                                            const heif_encoding_options *, heif_image_handle **);
heif_error __real_heif_context_encode_thumbnail(heif_context *, const heif_image *,
                                                const heif_image_handle *, heif_encoder *,
                                                const heif_encoding_options *, int,
                                                heif_image_handle **);
heif_error __real_heif_context_add_exif_metadata(heif_context *, const heif_image_handle *,
                                                 const void *, int);
heif_error __real_heif_image_handle_get_metadata(const heif_image_handle *, heif_item_id, void *);
heif_error __real_heif_context_write_to_file(heif_context *, const char *);
heif_error __real_heif_context_write(heif_context *, heif_writer *, void *);
heif_filetype_result __real_heif_check_filetype(const uint8_t *, int);
void *__real_malloc(size_t);
void *__real_calloc(size_t, size_t);
void *__real_realloc(void *, size_t);
void __real_free(void *);
FILE *__real_fopen(const char *, const char *);
int __real_fclose(FILE *);
size_t __real_fwrite(const void *, size_t, size_t, FILE *);
DIR *__real_opendir(const char *);
int __real_closedir(DIR *);
int __real_rename(const char *, const char *);
void *__real_mmap(void *, size_t, int, int, int, off_t);
int __real_renameat2(int, const char *, int, const char *, unsigned);
int __real_link(const char *, const char *);
int __real_pthread_create(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
heif_error __real_heif_context_add_XMP_metadata(heif_context *, const heif_image_handle *,
                                                const void *, int);
heif_error __real_heif_image_handle_get_raw_color_profile(const heif_image_handle *, void *);
heif_error __real_heif_context_get_image_handle(heif_context *, heif_item_id, heif_image_handle **);
}

namespace fault {
namespace {

// The arrays in State are sized by the count_ enumerators and indexed by the enum value, so count_
// has to stay last and the enumerators have to run from 0 without gaps.
constexpr int kCalls = static_cast<int>(Call::count_);
constexpr int kKinds = static_cast<int>(Kind::count_);
// Indexed by Kind, so the order must follow the enum. A kind added without a name here would leave
// a null pointer, from which unreleased() would then build a std::string.
const char *const kKindNames[kKinds] = {"context", "handle", "image", "encoder",
                                        "buffer",  "file",   "dir"};

// Everything below is constant-initialised: malloc may be called before main.
struct State {
  // Counted from the last reset(), not from the call to arm(). Arming the 1st and 3rd call gives
  // binary 101, which is 5.
  uint64_t armed[kCalls];  // bit n-1: the nth call fails
  // Compared only once the count has passed 64, so the 0 of a fresh State matches no call.
  int far[kCalls];         // one nth beyond 64 that fails, or 0
  bool every[kCalls];
  // One mode for each Call, shared by all of its armed positions.
  Mode mode[kCalls];
  int calls[kCalls];
  // Adds up the hits of all Calls, whatever the mode, including those that end in a throw.
  int fired;
  int obtained[kKinds];
  int released[kKinds];
  int foreign[kKinds];  // released but never obtained (since reset)
  // Set when track() finds no slot to use. The object is counted as obtained but is not in the
  // table, so its later release can't be matched and the totals stop being reliable.
  bool overflow;
};
State g_state;

// The live objects: an open-addressing table of addresses, emptied by reset().
constexpr size_t kSlots = size_t{1} << 16;
// A slot is in one of three states: a null ptr was never used since reset() and ends a search,
// kTombstone once held an object and is stepped over, and any other address is a live object.
// Clearing a slot to null on release would hide objects that were stored further along the same
// chain.
struct Slot {
  const void *ptr;
  int kind;  // -1: a slot that held an object (keeps probe chains intact)
};
Slot g_slots[kSlots];
// The table's own address serves as the marker because no tracked object can live there, so it
// can't be confused with a real pointer.
const void *const kTombstone = &g_slots;

// libheif may run our callers on one thread only, but stay safe regardless.
std::atomic_flag g_lock = ATOMIC_FLAG_INIT;
// A scoped spin lock over g_state and g_slots. It is not recursive: code that holds it must not
// call track(), untrack(), release(), trips() or any wrapped function that uses them, or it spins
// forever. Being a plain atomic flag, it needs no set-up and no allocation, so the heap wrappers
// can use it before main.
struct Lock {
  Lock() {
    while (g_lock.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~Lock() { g_lock.clear(std::memory_order_release); }
};

// Picks the slot where the search for an address begins. Heap addresses are aligned and close
// together, so their low bits alone would collide. The shift and the multiplication spread them,
// and bits 40 to 55 of the product become an index from 0 to 65535. The mask works only while
// kSlots is a power of two.
size_t slot_of(const void *p) {
  auto v = reinterpret_cast<uintptr_t>(p);
  v ^= v >> 17;
  v *= 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(v >> 40) & (kSlots - 1);
}

// Records an object as live. Null is ignored, which lets wrappers pass on the result of a failed
// call without checking it first.
void track(const void *p, Kind kind) {
  if (p == nullptr) return;
  Lock lock;
  // Counted before a slot is found, so the total is right even when the table is full.
  ++g_state.obtained[static_cast<int>(kind)];
  size_t i = slot_of(p);
  // Linear probing that wraps at the end: from slot 65535 the next is (65535 + 1) & 65535 = 0.
  // Counting n bounds the loop at one full round when no slot is usable.
  for (size_t n = 0; n < kSlots; ++n, i = (i + 1) & (kSlots - 1)) {
    // Reusing a tombstone is fine because the search in untrack() steps over live slots and
    // tombstones alike. There is no check for an address already present, so tracking it twice
    // takes two slots and needs two releases.
    if (g_slots[i].ptr == nullptr || g_slots[i].ptr == kTombstone) {
      g_slots[i] = {p, static_cast<int>(kind)};
      return;
    }
  }
  g_state.overflow = true;
}

// Takes 'p' out of the table; false when it was not there.
bool untrack(const void *p, Kind kind) {
  Lock lock;
  size_t i = slot_of(p);
  for (size_t n = 0; n < kSlots; ++n, i = (i + 1) & (kSlots - 1)) {
    // An empty slot proves that the address is absent, since track() would have used this slot
    // rather than go past it.
    if (g_slots[i].ptr == nullptr) break;
    // The kind has to match as well, so an address released through the wrong kind of function
    // counts as not found.
    if (g_slots[i].ptr == p && g_slots[i].kind == static_cast<int>(kind)) {
      g_slots[i] = {kTombstone, -1};
      ++g_state.released[static_cast<int>(kind)];
      return true;
    }
  }
  return false;
}

// A release of an object that was never handed out.  For heap blocks,
// files and directories that is normal (obtained before reset(), or by the C
// library itself); for libheif objects it is a double release.
void release(const void *p, Kind kind) {
  if (p == nullptr) return;
  // untrack() has dropped the lock again by the time it returns, which is why the block below can
  // take it.
  if (untrack(p, kind)) return;
  if (kind == Kind::context || kind == Kind::handle || kind == Kind::image ||
      kind == Kind::encoder) {
    Lock lock;
    ++g_state.foreign[static_cast<int>(kind)];
  }
}

// Counts the call and answers whether it is armed.  The throwing modes throw
// here; callers that cannot throw (the heap) pass may_throw = false.
bool trips(Call call, bool may_throw = true) {
  // Every call is counted, armed or not, so calls() also tells how often a wrapper was reached. A
  // true result means that the wrapper must report failure in its own way.
  const int c = static_cast<int>(call);
  Mode mode;
  {
    Lock lock;
    const int nth = ++g_state.calls[c];
    // With the 3rd call armed, the mask is 4, and on that call 4 >> 2 & 1 gives 1. The test for 64
    // comes first because shifting a 64-bit value by 64 or more is undefined. Later positions are
    // compared with far instead.
    const bool hit = g_state.every[c] || (nth <= 64 && (g_state.armed[c] >> (nth - 1) & 1)) ||
                     (nth > 64 && g_state.far[c] == nth);
    if (!hit) return false;
    ++g_state.fired;
    mode = g_state.mode[c];
  }
  // The throws stand outside the locked block, so building the exception, which may allocate,
  // doesn't happen while the lock is held.
  if (may_throw && mode == Mode::bad_alloc) throw std::bad_alloc();
  if (may_throw && mode == Mode::exception) throw std::runtime_error(kInjected);
  return true;
}

// Takes the lock anew, because trips() hands back only a bool and not the mode it saw.
Mode mode_of(Call call) {
  Lock lock;
  return g_state.mode[static_cast<int>(call)];
}

// The failure result of an armed call that returns a heif_error.
heif_error injected(Call call) {
  // Reached only after trips() returned true, so the throwing modes have already left by
  // exception. The silent mode claims success although the real function was not called and the
  // output arguments were not written, which tests whether the caller checks the result itself.
  // The unnamed mode is an error with a null message, for callers that print the message.
  switch (mode_of(call)) {
    case Mode::silent:
      return {heif_error_Ok, heif_suberror_Unspecified, nullptr};
    case Mode::unnamed:
      return {heif_error_Usage_error, heif_suberror_Unspecified, nullptr};
    default:
      return {heif_error_Usage_error, heif_suberror_Unspecified, kInjected};
  }
}

}  // namespace

// Positions add up over several calls: arming 1 and then 3 makes both fail. Beyond 64 only one
// position is kept, so arming 70 and then 80 leaves 80. The mode is replaced each time and applies
// to the positions armed earlier too. An nth that is neither kEvery nor at least 1 arms nothing
// but still sets the mode. Only reset() disarms.
void arm(Call call, int nth, Mode mode) {
  Lock lock;
  const int c = static_cast<int>(call);
  if (nth == kEvery)
    g_state.every[c] = true;
  else if (nth >= 1 && nth <= 64)
    g_state.armed[c] |= uint64_t{1} << (nth - 1);
  else if (nth > 64)
    g_state.far[c] = nth;
  g_state.mode[c] = mode;
}

// Forgets objects that are still live as well as the counts. If they are released later, heap
// blocks, files and directories are passed over, while libheif objects are reported as foreign.
// Reset is therefore best done when no libheif object is held.
void reset() {
  Lock lock;
  g_state = State{};
  for (Slot &s : g_slots) s = {nullptr, 0};
}

int calls(Call call) {
  Lock lock;
  return g_state.calls[static_cast<int>(call)];
}

int fired() {
  Lock lock;
  return g_state.fired;
}

int obtained(Kind kind) {
  Lock lock;
  return g_state.obtained[static_cast<int>(kind)];
}

int released(Kind kind) {
  Lock lock;
  return g_state.released[static_cast<int>(kind)];
}

// Returns an empty string when everything is balanced. Two handles obtained and one released give
// "handle: 2 obtained, 1 released", and further kinds follow after "; ".
std::string unreleased() {
  Lock lock;
  std::string out;
  for (int k = 0; k < kKinds; ++k) {
    // Equal totals are not enough: a double release leaves obtained and released equal and shows
    // only in foreign.
    if (g_state.obtained[k] == g_state.released[k] && g_state.foreign[k] == 0) continue;
    if (!out.empty()) out += "; ";
    out += std::string(kKindNames[k]) + ": " + std::to_string(g_state.obtained[k]) +
           " obtained, " + std::to_string(g_state.released[k]) + " released";
    if (g_state.foreign[k] != 0)
      out += ", " + std::to_string(g_state.foreign[k]) + " released without being obtained";
  }
  // Reported last because it casts doubt on the numbers before it. One operand has to be a
  // std::string, since two character pointers can't be added.
  if (g_state.overflow) out += (out.empty() ? "" : "; ") + std::string("tracking table full");
  return out;
}

}  // namespace fault

using fault::Call;
using fault::Kind;
using fault::release;
using fault::track;
using fault::trips;

extern "C" {

// --- libheif -----------------------------------------------------------------

heif_context *__wrap_heif_context_alloc(void) {
  // The wrappers for libheif use the default may_throw, so an armed call may leave by exception
  // here instead of returning. Null is the failure result of this function, and the modes that
  // don't throw all lead to it.
  if (trips(Call::context_alloc)) return nullptr;
  heif_context *ctx = __real_heif_context_alloc();
  track(ctx, Kind::context);
  return ctx;
}

void __wrap_heif_context_free(heif_context *ctx) {
  // The entry goes before the object does. Once freed, the address may be handed out again on
  // another thread, and a late removal could then take out the new object's entry. The other
  // release wrappers keep the same order.
  release(ctx, Kind::context);
  __real_heif_context_free(ctx);
}

// The library reads every file through its own descriptor; this is the
// step the rows call read_from_file.
heif_error __wrap_heif_context_read_from_reader(heif_context *ctx, const heif_reader *reader,
                                                void *userdata, const heif_reading_options *options) {
  // An injected failure returns before the real function runs, so the context has read nothing and
  // the reader's callbacks are not called.
  if (trips(Call::read_from_file)) return fault::injected(Call::read_from_file);
  return __real_heif_context_read_from_reader(ctx, reader, userdata, options);
}

heif_error __wrap_heif_context_read_from_memory_without_copy(heif_context *ctx, const void *data, size_t size,
                                                             const heif_reading_options *options) {
  if (trips(Call::read_from_memory)) return fault::injected(Call::read_from_memory);
  return __real_heif_context_read_from_memory_without_copy(ctx, data, size, options);
}

heif_error __wrap_heif_context_get_primary_image_handle(heif_context *ctx, heif_image_handle **out) {
  if (trips(Call::primary_handle)) return fault::injected(Call::primary_handle);
  const heif_error err = __real_heif_context_get_primary_image_handle(ctx, out);
  // The pointer is looked at whatever err says, so after a failure it has to be null or a real
  // handle. Callers should set it to null before the call.
  if (out != nullptr) track(*out, Kind::handle);
  return err;
}

// An image's handle by its id: a chosen image's, or a grid tile's.
heif_error __wrap_heif_context_get_image_handle(heif_context *ctx, heif_item_id id,
                                                heif_image_handle **out) {
  // There is no trips() here, so this call is neither counted nor made to fail. It is wrapped so
  // that its handles enter the table; otherwise their release would be reported as foreign.
  const heif_error err = __real_heif_context_get_image_handle(ctx, id, out);
  if (out != nullptr) track(*out, Kind::handle);
  return err;
}

void __wrap_heif_image_handle_release(const heif_image_handle *handle) {
  release(handle, Kind::handle);
  __real_heif_image_handle_release(handle);
}

int __wrap_heif_image_handle_get_list_of_thumbnail_IDs(const heif_image_handle *handle,
                                                       heif_item_id *ids, int count) {
  // Zero means that no ids were written, so to the caller this looks like an image without
  // thumbnails rather than an error.
  if (trips(Call::thumbnail_ids)) return 0;
  return __real_heif_image_handle_get_list_of_thumbnail_IDs(handle, ids, count);
}

heif_error __wrap_heif_image_handle_get_thumbnail(const heif_image_handle *handle, heif_item_id id,
                                                  heif_image_handle **out) {
  if (trips(Call::get_thumbnail)) return fault::injected(Call::get_thumbnail);
  const heif_error err = __real_heif_image_handle_get_thumbnail(handle, id, out);
  if (out != nullptr) track(*out, Kind::handle);
  return err;
}

heif_error __wrap_heif_decode_image(const heif_image_handle *handle, heif_image **out,
                                    heif_colorspace colorspace, heif_chroma chroma,
                                    const heif_decoding_options *options) {
  // On this path neither is *out written nor an image tracked, so the caller has nothing to
  // release.
  if (trips(Call::decode_image)) return fault::injected(Call::decode_image);
  const heif_error err = __real_heif_decode_image(handle, out, colorspace, chroma, options);
  if (out != nullptr) track(*out, Kind::image);
  return err;
}

void __wrap_heif_image_release(const heif_image *image) {
  release(image, Kind::image);
  __real_heif_image_release(image);
}

const uint8_t *__wrap_heif_image_get_plane_readonly(const heif_image *image, heif_channel channel,
                                                    int *stride) {
  // The stride is left unwritten, so a caller must test the pointer before it uses the stride.
  if (trips(Call::plane_readonly)) return nullptr;
  return __real_heif_image_get_plane_readonly(image, channel, stride);
}

int __wrap_heif_image_get_primary_width(const heif_image *image) {
  // An int result has no room for an error, so a width of 0 stands for the failure. Height has its
  // own Call and can be made to fail alone.
  if (trips(Call::primary_width)) return 0;
  return __real_heif_image_get_primary_width(image);
}

int __wrap_heif_image_get_primary_height(const heif_image *image) {
  if (trips(Call::primary_height)) return 0;
  return __real_heif_image_get_primary_height(image);
}

heif_error __wrap_heif_image_create(int width, int height, heif_colorspace colorspace,
                                    heif_chroma chroma, heif_image **out) {
  if (trips(Call::image_create)) return fault::injected(Call::image_create);
  const heif_error err = __real_heif_image_create(width, height, colorspace, chroma, out);
  if (out != nullptr) track(*out, Kind::image);
  return err;
}

heif_error __wrap_heif_image_add_plane(heif_image *image, heif_channel channel, int width,
                                       int height, int bit_depth) {
  if (trips(Call::add_plane)) return fault::injected(Call::add_plane);
  return __real_heif_image_add_plane(image, channel, width, height, bit_depth);
}

uint8_t *__wrap_heif_image_get_plane(heif_image *image, heif_channel channel, int *stride) {
  if (trips(Call::get_plane)) return nullptr;
  return __real_heif_image_get_plane(image, channel, stride);
}

heif_error __wrap_heif_context_get_encoder_for_format(heif_context *ctx,
                                                      heif_compression_format format,
                                                      heif_encoder **out) {
  if (trips(Call::encoder_for_format)) return fault::injected(Call::encoder_for_format);
  const heif_error err = __real_heif_context_get_encoder_for_format(ctx, format, out);
  // Encoders have their own kind, so one that is left behind shows up apart from images and
  // handles.
  if (out != nullptr) track(*out, Kind::encoder);
  return err;
}

void __wrap_heif_encoder_release(heif_encoder *encoder) {
  release(encoder, Kind::encoder);
  __real_heif_encoder_release(encoder);
}

heif_error __wrap_heif_context_encode_image(heif_context *ctx, const heif_image *image,
                                            heif_encoder *encoder,
                                            const heif_encoding_options *options,
                                            heif_image_handle **out) {
  if (trips(Call::encode_image)) return fault::injected(Call::encode_image);
  const heif_error err = __real_heif_context_encode_image(ctx, image, encoder, options, out);
  // The caller may pass a null out when it doesn't want the handle; then there is nothing to track
  // or release.
  if (out != nullptr) track(*out, Kind::handle);
  return err;
}

heif_error __wrap_heif_context_encode_thumbnail(heif_context *ctx, const heif_image *image,
                                                const heif_image_handle *primary,
                                                heif_encoder *encoder,
                                                const heif_encoding_options *options, int box,
                                                heif_image_handle **out) {
  if (trips(Call::encode_thumbnail)) return fault::injected(Call::encode_thumbnail);
  const heif_error err =
      __real_heif_context_encode_thumbnail(ctx, image, primary, encoder, options, box, out);
  // A null *out is ignored by track(), so a call that yields no thumbnail handle doesn't disturb
  // the totals.
  if (out != nullptr) track(*out, Kind::handle);
  return err;
}

heif_error __wrap_heif_context_add_exif_metadata(heif_context *ctx, const heif_image_handle *handle,
                                                 const void *data, int size) {
  if (trips(Call::add_exif)) return fault::injected(Call::add_exif);
  return __real_heif_context_add_exif_metadata(ctx, handle, data, size);
}

heif_error __wrap_heif_image_handle_get_metadata(const heif_image_handle *handle, heif_item_id id,
                                                 void *out) {
  if (trips(Call::get_metadata)) return fault::injected(Call::get_metadata);
  return __real_heif_image_handle_get_metadata(handle, id, out);
}

heif_error __wrap_heif_context_add_XMP_metadata(heif_context *ctx, const heif_image_handle *handle,
                                                const void *data, int size) {
  if (trips(Call::add_xmp)) return fault::injected(Call::add_xmp);
  return __real_heif_context_add_XMP_metadata(ctx, handle, data, size);
}

heif_error __wrap_heif_image_handle_get_raw_color_profile(const heif_image_handle *handle, void *out) {
  if (trips(Call::raw_color_profile)) return fault::injected(Call::raw_color_profile);
  return __real_heif_image_handle_get_raw_color_profile(handle, out);
}

heif_error __wrap_heif_context_write_to_file(heif_context *ctx, const char *path) {
  // Shares Call::write with __wrap_heif_context_write, so both advance one count. If this function
  // is called first and the other second, arming position 2 fails the other one.
  if (trips(Call::write)) return fault::injected(Call::write);
  return __real_heif_context_write_to_file(ctx, path);
}

heif_error __wrap_heif_context_write(heif_context *ctx, heif_writer *writer, void *userdata) {
  if (trips(Call::write)) return fault::injected(Call::write);
  return __real_heif_context_write(ctx, writer, userdata);
}

heif_filetype_result __wrap_heif_check_filetype(const uint8_t *data, int len) {
  // The answer is a plain "no", the same as for data that is not HEIF, so the caller can't tell
  // the two apart.
  if (trips(Call::check_filetype)) return heif_filetype_no;
  return __real_heif_check_filetype(data, len);
}

// --- the heap, stdio, directories ------------------------------------------------

void *__wrap_malloc(size_t size) {
  // The heap wrappers pass may_throw = false because callers of a C allocator expect a null
  // pointer and not an exception. The armed mode then has no effect: each one gives null with
  // ENOMEM.
  if (trips(Call::malloc, false)) {
    errno = ENOMEM;
    return nullptr;
  }
  void *p = __real_malloc(size);
  track(p, Kind::buffer);
  return p;
}

void *__wrap_calloc(size_t n, size_t size) {
  // Counted apart from malloc, so arming the 2nd calloc is not shifted by malloc calls in between.
  if (trips(Call::calloc, false)) {
    errno = ENOMEM;
    return nullptr;
  }
  void *p = __real_calloc(n, size);
  track(p, Kind::buffer);
  return p;
}

void *__wrap_realloc(void *old, size_t size) {
  // As with a real failure, the old block stays valid. It also stays in the table, because this
  // return comes before untrack().
  if (trips(Call::realloc, false)) {
    errno = ENOMEM;
    return nullptr;
  }
  // A moved block is neither obtained nor released; a block from before
  // reset() (or realloc(NULL, n)) comes out as a new one.
  const bool known = old != nullptr && fault::untrack(old, Kind::buffer);
  void *p = __real_realloc(old, size);
  // False only when the result is null and the size is 0. The old block is then gone, and the
  // release counted by untrack() stands.
  const bool moved_or_kept = p != nullptr || size != 0;  // else realloc(p, 0) freed it
  if (p != nullptr)
    track(p, Kind::buffer);
  else if (known && size != 0)
    track(old, Kind::buffer);  // realloc failed: the old block lives on
  // With 5 obtained and 2 released, untrack() makes it 5 and 3, track() makes it 6 and 3, and the
  // correction returns to 5 and 2. A block that was not known had no release counted, so its
  // result rightly stays as a new acquisition.
  if (known && moved_or_kept) {
    // untrack() counted a release and track() an acquisition: undo both.
    fault::Lock lock;
    --fault::g_state.released[static_cast<int>(Kind::buffer)];
    --fault::g_state.obtained[static_cast<int>(Kind::buffer)];
  }
  return p;
}

void __wrap_free(void *p) {
  // Null passes through both calls without effect. Blocks that are not in the table are still
  // freed and are not reported.
  release(p, Kind::buffer);
  __real_free(p);
}

FILE *__wrap_fopen(const char *path, const char *mode) {
  // Fails before the real fopen, so no file is created or truncated.
  if (trips(Call::fopen, false)) {
    errno = EACCES;
    return nullptr;
  }
  FILE *f = __real_fopen(path, mode);
  track(f, Kind::file);
  return f;
}

size_t __wrap_fwrite(const void *data, size_t size, size_t count, FILE *f) {
  // Fails as a whole: nothing reaches the stream and 0 items are reported. A partial write is not
  // imitated.
  if (trips(Call::fwrite, false)) {
    errno = ENOSPC;
    return 0;
  }
  return __real_fwrite(data, size, count, f);
}

int __wrap_fclose(FILE *f) {
  release(f, Kind::file);
  // The real close comes first, so an injected failure leaks neither the stream nor its
  // descriptor. The buffered data has been flushed by then, so the file may be complete although
  // EOF is returned.
  const int closed = __real_fclose(f);
  if (trips(Call::fclose, false)) {
    errno = EIO;  // the stream is gone all the same, as after a real failure
    return EOF;
  }
  return closed;
}

int __wrap_rename(const char *from, const char *to) {
  // Neither name is touched, so the source file is still there for the caller to clean up.
  if (trips(Call::rename, false)) {
    errno = EIO;
    return -1;
  }
  return __real_rename(from, to);
}

int __wrap_renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags) {
  if (trips(Call::renameat2, false)) {
    // This is the error of a system that lacks renameat2, so a caller with another way to rename
    // is led to it. Rename and link have their own Calls and can be armed together with this one.
    errno = ENOSYS;
    return -1;
  }
  return __real_renameat2(from_dir, from, to_dir, to, flags);
}

void *__wrap_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
  if (trips(Call::mmap, false)) {
    errno = ENOMEM;
    // mmap reports failure with MAP_FAILED, which is not null. Mappings are not tracked, as there
    // is no Kind for them, so one that is left behind doesn't show in unreleased().
    return MAP_FAILED;
  }
  return __real_mmap(addr, length, prot, flags, fd, offset);
}

int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                          void *arg) {
  // pthread functions return the error number and don't use errno. The thread was not started and
  // *thread is not written, so it must not be joined.
  if (trips(Call::thread_start, false)) return EAGAIN;
  return __real_pthread_create(thread, attr, start, arg);
}

int __wrap_link(const char *from, const char *to) {
  if (trips(Call::link, false)) {
    errno = EIO;
    return -1;
  }
  return __real_link(from, to);
}

DIR *__wrap_opendir(const char *path) {
  // Fails before the real opendir, so no directory stream exists and the caller has nothing to
  // close.
  if (trips(Call::opendir, false)) {
    errno = EACCES;
    return nullptr;
  }
  DIR *d = __real_opendir(path);
  track(d, Kind::dir);
  return d;
}

int __wrap_closedir(DIR *d) {
  // There is no trips() here, so closing a directory can't be made to fail; only the balance is
  // kept.
  release(d, Kind::dir);
  return __real_closedir(d);
}

}  // extern "C"
