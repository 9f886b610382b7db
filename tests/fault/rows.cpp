// SPDX-License-Identifier: MIT
// rows.cpp: the walk over a table of failure rows, and the shared inputs.
#include "rows.h"

#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <map>

#include "base/messages.h"
#include "fixtures.h"
#include "meta/jpeg_segments.h"
#include "meta/png_chunks.h"
#include "vardel.h"

namespace rows {
namespace {

// The directory of the shared inputs; removed when the program ends.
const fx::TempDir &inputs() {
  // Created on the first call and destroyed at program exit, so the directory outlives every row
  // that uses a path inside it.
  static const fx::TempDir dir;
  return dir;
}

// A big-endian TIFF structure whose IFD0 holds one entry, Make = "Fault".
fx::Bytes tiff_make_fault() {
  return fx::Block(true).layout({tk::ascii_entry(271, "Fault")}).bytes();
}

// Looks the name up and runs 'make' only when it is new. Each name must therefore belong to one
// recipe: a second recipe under the same name would never run, and its caller would get the first
// one's file. The returned reference stays valid as more inputs are added, because a std::map does
// not move its elements. The map has no lock, so calls must not overlap between threads.
const std::string &made(const std::string &name, const std::function<void(const std::string &)> &make) {
  static std::map<std::string, std::string> cache;
  const auto found = cache.find(name);
  if (found != cache.end()) return found->second;
  const std::string path = inputs() / name;
  // Made before it is entered in the cache: if 'make' throws, the name stays unknown and the next
  // call tries again.
  make(path);
  return cache.emplace(name, path).first->second;
}

// The JPEG the JPEG sources are made from.
fx::Bytes small_jpeg() { return tk::source_image(fx::pattern(24, 16, 3), fx::SourceFormat::jpeg); }

// The enum's value is the index, so the names must stand in the order of fault::Call.
const char *call_name(fault::Call call) {
  static const char *const names[] = {
      "context_alloc",  "read_from_file", "primary_handle",     "thumbnail_ids", "get_thumbnail",
      "decode_image",   "plane_readonly", "primary_width",      "primary_height", "image_create",
      "add_plane",      "get_plane",      "encoder_for_format", "encode_image",  "encode_thumbnail",
      "add_exif",       "get_metadata",   "write",      "check_filetype", "malloc",
      "calloc",         "realloc",        "fopen",              "fwrite",
      "opendir",        "fclose",         "rename",             "renameat2",
      "link",           "add_xmp",        "raw_color_profile",  "read_from_memory",
      "mmap",           "thread_start"};
  // Catches a call added to the enum without a name, but not two names in the wrong order.
  static_assert(sizeof names / sizeof names[0] == static_cast<size_t>(fault::Call::count_));
  return names[static_cast<int>(call)];
}

}  // namespace

// Resets first so that earlier calls are not counted, and reads the count before the second reset
// clears it. A result of 3 means that arming the third such call hits the last one of an identical
// run.
int clean_calls(fault::Call call, const std::function<void()> &run) {
  fault::reset();
  run();
  const int n = fault::calls(call);
  fault::reset();
  return n;
}

// The text is copied, so a later report written to the same buffer does not change this outcome.
// thread_slot stays false, which makes walk look for the message in the process-wide slot.
Outcome report(const char *text) {
  if (text == nullptr) return {0, {}};
  return {1, text};
}

Outcome photo(int value) { return {value, {}, true, vardel_thread_error()}; }

// The table is complete before the first row runs, so inputs named in it have already been written
// and their making cannot use up an armed fault. The checks are EXPECTs, so a failed one does not
// keep later rows from running.
void walk(const std::vector<Row> &table) {
  for (const Row &row : table) {
    SCOPED_TRACE(row.name);
    // A new directory for each row, so that a file left by one row cannot satisfy or spoil the
    // output check of the next.
    fx::TempDir dir;
    const std::string out = dir / row.out_name;
    // Both slots get text that no row expects. A successful row expects an empty message, so it
    // passes only if the call cleared its slot; the other slot shows by its unchanged text that it
    // was not touched.
    set_error(kStale);
    thread_fail(kStale);

    // Clears the counters before arming, so that a fault's ordinal counts from the start of this
    // row's call.
    fault::reset();
    for (const Fault &f : row.faults) fault::arm(f.call, f.nth, f.mode);
    const Outcome got = row.run(out);
    // The number fired, the calls counted and the objects unreleased are all read before the reset
    // below discards them.
    const int fired = fault::fired();
    std::string calls;
    for (const Fault &f : row.faults)
      calls += std::string(" ") + call_name(f.call) + "=" + std::to_string(fault::calls(f.call));
    const std::string left = fault::unreleased();
    // Disarmed before the checks, since a row's own check may open files or allocate and must not
    // meet the fault.
    fault::reset();

    EXPECT_EQ(got.value, row.result);
    std::string message = row.message;
    // Replaces the five characters of "{out}" with the real path, which is not known when the
    // table is written. Only the first occurrence is replaced.
    const size_t slot = message.find("{out}");
    if (slot != std::string::npos) message.replace(slot, 5, out);
    if (got.thread_slot) {
      EXPECT_EQ(got.thread_message, message) << "in the thread's slot";
      EXPECT_EQ(std::string(vardel_last_error()), kStale) << "the process-wide slot was written";
    } else {
      EXPECT_EQ(std::string(vardel_last_error()), message);
      EXPECT_EQ(std::string(vardel_thread_error()), kStale) << "the thread's slot was written";
    }
    // An empty expected report means "not checked", so a row cannot use it to demand an empty
    // report.
    if (!row.report.empty()) {
      EXPECT_EQ(got.report, row.report);
    }
    // A row whose armed call was never reached proves nothing.
    bool every = false;
    // A fault armed with kEvery may fire many times, so the count is then only a lower bound.
    // Otherwise it must match exactly: mallocs 1 and 2 both armed must give 2, and a count of 1
    // means that the second was never reached.
    for (const Fault &f : row.faults) every = every || f.nth == fault::kEvery;
    if (every) {
      EXPECT_GE(fired, static_cast<int>(row.faults.size())) << "calls made:" << calls;
    } else {
      EXPECT_EQ(fired, static_cast<int>(row.faults.size())) << "calls made:" << calls;
    }
    EXPECT_EQ(left, "") << "objects not released";
    switch (row.output) {
      case Output::none:
        EXPECT_FALSE(fx::exists(out)) << "an output file was left at " << out;
        break;
      case Output::written:
        EXPECT_TRUE(fx::exists(out)) << "no output file at " << out;
        break;
      case Output::any:
        break;
    }
    // Whatever failed, no temporary of an output is left behind.
    EXPECT_EQ(fx::temporaries(dir.path()), "") << "temporaries left";
    // Runs last, while the row's directory still exists; 'dir' removes it at the end of the
    // iteration.
    if (row.check) row.check(out);
  }
}

const std::string &heic_plain() {
  return made("plain.heic", [](const std::string &p) { fx::write_heic(p, {.width = 64, .height = 48}); });
}

const std::string &heic_thumb() {
  return made("thumb.heic", [](const std::string &p) {
    fx::write_heic(p, {.width = 64, .height = 48, .thumbnails = {{32, 24}}});
  });
}

const std::string &heic_big() {
  return made("big.heic", [](const std::string &p) { fx::write_heic(p, {.width = 400, .height = 300}); });
}

const std::string &heic_exif() {
  return made("exif.heic", [](const std::string &p) {
    fx::write_heic(
        p, {.width = 64, .height = 48, .exif_blocks = {tk::heif_exif_item(tiff_make_fault())}});
  });
}

// Twelve equal bytes: the block is present and can be fetched, but it has neither the "II" nor the
// "MM" that opens a TIFF header. That separates it from heic_plain, which has no block.
const std::string &heic_exif_junk() {
  return made("exif-junk.heic", [](const std::string &p) {
    fx::write_heic(p, {.width = 64, .height = 48, .exif_blocks = {fx::Bytes(12, 0x5A)}});
  });
}

const std::string &png_rgb() {
  return made("rgb.png", [](const std::string &p) {
    fx::write_source(p, fx::pattern(200, 170, 3), fx::SourceFormat::png);
  });
}

const std::string &png_grey() {
  return made("grey.png", [](const std::string &p) {
    fx::write_source(p, fx::pattern(24, 16, 1), fx::SourceFormat::png);
  });
}

const std::string &jpeg_exif() {
  return made("exif.jpg", [](const std::string &p) {
    fx::write_file(p, tk::jpeg_with({tk::exif_app1(tiff_make_fault())}, small_jpeg()));
  });
}

const std::string &text_file() {
  return made("notes.txt", [](const std::string &p) {
    fx::write_file(p, std::string("not an image, only some words of text to read\n"));
  });
}

// The recipe does nothing, so only the directory exists. A test that wrote to this path would
// break the later rows that need it to be absent.
const std::string &missing() {
  return made("missing.heic", [](const std::string &) {});
}

// The directory has to exist before the files are written into it. The text file gives a batch
// something that is not an image.
const std::string &heic_dir() {
  return made("batch", [](const std::string &p) {
    mkdir(p.c_str(), 0755);
    fx::write_heic(p + "/a.heic", {.width = 16, .height = 16});
    fx::write_heic(p + "/b.heic", {.width = 16, .height = 16, .seed = 3});
    fx::write_file(p + "/notes.txt", std::string("words"));
  });
}

namespace {

fx::Bytes photo_icc() {
  return tk::icc_profile(kPhotoIccSize, 1);
}

// Shared by the HEIC and the JPEG photo, so both carry the same packet. It is initialised at
// program start, so neither photo may be requested from another file's static initialiser.
const std::string kPhotoXmp =
    "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
    "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'/></x:xmpmeta>";

// A JPEG segment whose payload is 'id', its terminator included, then 'data'.
fx::Bytes segment(uint8_t marker, const std::string &id, const fx::Bytes &data) {
  // A range over a std::string leaves out its terminator, so the zero byte is added by hand:
  // "ICC_PROFILE" takes 12 bytes here, not 11.
  return tk::jpeg_segment(marker, tk::cat({fx::Bytes(id.begin(), id.end()), fx::Bytes{0}, data}));
}

}  // namespace

const std::string &heic_photo() {
  return made("photo.heic", [](const std::string &p) {
    fx::write_heic(p, {.width = 64,
                       .height = 48,
                       .quality = 50,
                       .exif_blocks = {tk::heif_exif_item(tiff_make_fault())},
                       .xmp = kPhotoXmp,
                       .icc = photo_icc()});
  });
}

const std::string &jpeg_photo() {
  return made("photo.jpg", [](const std::string &p) {
    // XMP shares the APP1 marker, 0xE1, with EXIF; a reader tells them apart by the identifier at
    // the start of the payload.
    const fx::Bytes xmp = segment(0xE1, "http://ns.adobe.com/xap/1.0/",
                                  fx::Bytes(kPhotoXmp.begin(), kPhotoXmp.end()));
    // The chunk number and chunk count come between the identifier and the profile, so the payload
    // is 12 + 2 + 300 = 314 bytes. That fits easily in one segment, whose length field has 16
    // bits.
    const fx::Bytes icc =
        segment(0xE2, "ICC_PROFILE", tk::cat({{1, 1}, photo_icc()}));  // chunk 1 of 1
    fx::write_file(p, tk::jpeg_with({tk::exif_app1(tiff_make_fault()), xmp, icc}, small_jpeg()));
  });
}

namespace {

// Opens the file anew for each count. The result stays -1 unless both the read and the fetch of
// the primary handle succeed, so a caller can tell an unreadable file from a count of 0.
int count_of_primary(const std::string &heif_path, int (*count)(const heif_image_handle *)) {
  heif_context *ctx = heif_context_alloc();
  int n = -1;
  // Starts as null because the release below is reached on the failing paths too.
  heif_image_handle *handle = nullptr;
  if (heif_context_read_from_file(ctx, heif_path.c_str(), nullptr).code == heif_error_Ok &&
      heif_context_get_primary_image_handle(ctx, &handle).code == heif_error_Ok)
    n = count(handle);
  heif_image_handle_release(handle);
  heif_context_free(ctx);
  return n;
}

}  // namespace

int exif_blocks(const std::string &heif_path) {
  return count_of_primary(heif_path, [](const heif_image_handle *h) {
    return heif_image_handle_get_number_of_metadata_blocks(h, "Exif");
  });
}

int thumbnails(const std::string &heif_path) {
  return count_of_primary(heif_path, heif_image_handle_get_number_of_thumbnails);
}

// Makes three separate passes over the file. If it cannot be read, each gives -1, the same as the
// defaults of Carried.
Carried heif_carried(const std::string &heif_path) {
  Carried c;
  c.exif = exif_blocks(heif_path);
  // XMP is stored in HEIF as an item of type "mime", so this counts every metadata block of that
  // type without looking at its content.
  c.xmp = count_of_primary(heif_path, [](const heif_image_handle *h) {
    return heif_image_handle_get_number_of_metadata_blocks(h, "mime");
  });
  // The size goes through int because the shared helper takes a counter that returns int; the test
  // profile of 300 bytes fits.
  c.icc = count_of_primary(heif_path, [](const heif_image_handle *h) {
    return static_cast<int>(heif_image_handle_get_raw_color_profile_size(h));
  });
  return c;
}

Carried photo_carried(const std::string &path) {
  const fx::Bytes file = fx::read_file(path);
  Metadata m;
  // Tries the file as a JPEG and, only if that fails, as a PNG. When neither reader accepts it,
  // the defaults of -1 are returned; an accepted file with no metadata gives 0, 0, 0.
  if (!read_jpeg_metadata(file.data(), file.size(), &m) && !read_png_metadata(file.data(), file.size(), &m))
    return {};
  return {m.exif.empty() ? 0 : 1, m.xmp.empty() ? 0 : 1, static_cast<long>(m.icc.size())};
}

}  // namespace rows
