// SPDX-License-Identifier: MIT
// photo_rows_test.cpp: every failure of vardel_convert and vardel_encode,
// each answered in the calling thread's slot with the process-wide one left
// alone, and the metadata steps that are courtesies: whatever stops one of
// them leaves a good output without its block.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "fixtures.h"
#include "rows.h"
#include "vardel.h"

namespace {

using fault::Call;
using fault::Mode;
using rows::Carried;
using rows::Output;

using PhotoRun = std::function<rows::Outcome(const std::string &)>;

// Wraps one vardel_convert call as a run that a row can repeat with whatever output path it is
// given. The source path is captured by value, because the returned function outlives the
// argument. The extension in the row's output name is what picks the format here, since the
// options are null.
PhotoRun convert(const std::string &in) {
  return [in](const std::string &out) { return rows::photo(vardel_convert(in.c_str(), out.c_str(), nullptr)); };
}

// vardel_convert_fd on a descriptor of 'in' opened for the call, named 'in'.
PhotoRun convert_fd(const std::string &in) {
  // The descriptor is opened inside the run, so a repeated run starts at offset 0 and not where an
  // earlier one stopped reading. Closing it stays with this function, after the outcome has been
  // taken.
  return [in](const std::string &out) {
    const int fd = open(in.c_str(), O_RDONLY | O_CLOEXEC);
    const rows::Outcome got = rows::photo(vardel_convert_fd(fd, in.c_str(), out.c_str(), nullptr));
    if (fd >= 0) close(fd);
    return got;
  };
}

// The counterpart of convert() for vardel_encode. The source need not exist or be an image:
// EncodeFailures passes such paths to get the loading errors.
PhotoRun encode(const std::string &in) {
  return [in](const std::string &out) { return rows::photo(vardel_encode(in.c_str(), out.c_str(), nullptr)); };
}

// The ordinal of the last call of 'call' in a clean run of 'run'.
int last(Call call, const std::string &out_name, const PhotoRun &run) {
  // Ordinals start at 1, so the count of a clean run is also the number of its last call: with
  // three fclose calls the answer is 3, and arming 3 hits the final one. The output name matters
  // because its extension selects the writer, and with it the number of calls. The folder lives
  // until the count has been taken.
  fx::TempDir dir;
  return rows::clean_calls(call, [&] { run(dir / out_name); });
}

// Builds the check a row makes on its finished output: which metadata blocks are in it. 'heif'
// selects the reader, true for the outputs of encode() and false for the JPEG and PNG ones of
// convert(). The three expectations are separate, so one wrong block does not hide the state of
// the others.
std::function<void(const std::string &)> carries(Carried want, bool heif = false) {
  return [want, heif](const std::string &out) {
    const Carried got = heif ? rows::heif_carried(out) : rows::photo_carried(out);
    EXPECT_EQ(got.exif, want.exif) << "EXIF";
    EXPECT_EQ(got.xmp, want.xmp) << "XMP";
    EXPECT_EQ(got.icc, want.icc) << "ICC profile";
  };
}

// The profile is compared by its size where the other two blocks are compared with 0 or 1, so a
// profile cut short fails a row just as a lost one does.
constexpr long kIcc = static_cast<long>(rows::kPhotoIccSize);

// Walks the decoding faults through both entry points and two output formats, four passes in all.
// The expected texts are the same for path and descriptor, because convert_fd() passes the path as
// the display name; what differs is the function named when an exception is caught.
TEST(PhotoRows, ConvertDecodingFailures) {
  const std::string in = rows::heic_photo();
  const std::string read = "Failed to read HEIC file '" + in + "': ";
  const std::pair<bool, const char *> forms[] = {
      {false, ".jpg"}, {false, ".png"}, {true, ".jpg"}, {true, ".png"}};  // by descriptor, output
  for (const auto &[by_fd, ext] : forms) {
    SCOPED_TRACE(std::string(ext) + (by_fd ? " through a descriptor" : ""));
    const std::string out = std::string("out") + ext;
    const PhotoRun run = by_fd ? convert_fd(in) : convert(in);
    // Used in the rows where a wrapper throws: the message then names the entry point that was
    // called, not the step that threw.
    const std::string name = by_fd ? "vardel_convert_fd" : "vardel_convert";
    // The modes separate three ways to fail. A heif_error with a message has it relayed, one
    // without a message ends in "unknown", and code 0 with no object must fail too, so the library
    // has to test the pointer as well as the code. The thrown faults must be caught before they
    // reach the C caller, with the context and handle already obtained released.
    rows::walk({
        {"success clears the slot", {}, out, run, 1, "", Output::written, {}, carries({1, 1, kIcc})},
        {"no context", {{Call::context_alloc}}, out, run, 0, "Failed to allocate heif context"},
        {"read refused", {{Call::read_from_file}}, out, run, 0, read + "injected fault"},
        {"read refused without a reason", {{Call::read_from_file, 1, Mode::unnamed}}, out, run, 0,
         read + "unknown"},
        {"no primary", {{Call::primary_handle}}, out, run, 0,
         "Failed to get primary image handle: injected fault"},
        {"code 0 but no primary", {{Call::primary_handle, 1, Mode::silent}}, out, run, 0,
         "Failed to get primary image handle: unknown"},
        {"decode refused", {{Call::decode_image}}, out, run, 0, "Failed to decode HEIC image: injected fault"},
        {"code 0 but no image", {{Call::decode_image, 1, Mode::silent}}, out, run, 0,
         "Failed to decode HEIC image: unknown"},
        {"no address space for the decode", {{Call::mmap, fault::kEvery}}, out, run, 0,
         "Failed to decode HEIC image: Out of memory decoding image"},
        {"no plane", {{Call::plane_readonly}}, out, run, 0, "Failed to retrieve decoded image plane"},
        {"width 0", {{Call::primary_width}}, out, run, 0, "Failed to retrieve decoded image plane"},
        {"context alloc throws", {{Call::context_alloc, 1, Mode::bad_alloc}}, out, run, 0,
         "Out of memory in " + name},
        {"decode throws, holding context and handle", {{Call::decode_image, 1, Mode::bad_alloc}}, out, run, 0,
         "Out of memory in " + name},
        {"metadata fetch throws", {{Call::get_metadata, 1, Mode::bad_alloc}}, out, run, 0,
         "Out of memory in " + name},
        {"handle throws something else", {{Call::primary_handle, 1, Mode::exception}}, out, run, 0,
         "Unexpected failure in " + name + ": injected fault"},
    });
  }
}

// A block libheif will not hand over is left out; the conversion goes on.
TEST(PhotoRows, ConvertDropsABlockThatDoesNotCome) {
  // An error returned by get_metadata costs one block and the result stays 1, whereas the same
  // call throwing bad_alloc, in ConvertDecodingFailures, fails the whole conversion.
  const std::string in = rows::heic_photo();
  for (const char *ext : {".jpg", ".png"}) {
    SCOPED_TRACE(ext);
    const std::string out = std::string("out") + ext;
    const PhotoRun run = convert(in);
    // The ordinals rest on the order of fetching: failing call 1 expects {0, 1, kIcc}, failing
    // call 2 expects {1, 0, kIcc}. Swapping the two fetches would swap these results. The profile
    // comes through a call of its own, so it survives even when get_metadata fails throughout.
    rows::walk({
        // The EXIF block is fetched first, the XMP packet second.
        {"EXIF does not come", {{Call::get_metadata, 1}}, out, run, 1, "", Output::written, {},
         carries({0, 1, kIcc})},
        {"XMP does not come", {{Call::get_metadata, 2}}, out, run, 1, "", Output::written, {},
         carries({1, 0, kIcc})},
        {"no block comes", {{Call::get_metadata, fault::kEvery, Mode::unnamed}}, out, run, 1, "",
         Output::written, {}, carries({0, 0, kIcc})},
        {"the profile does not come", {{Call::raw_color_profile}}, out, run, 1, "", Output::written, {},
         carries({1, 1, 0})},
    });
  }
}

// Takes the three formats through the same faults of the output file. Apart from the format's name
// the messages are alike, ending in the system's text for the errno that the wrapper sets.
TEST(PhotoRows, ConvertWritingFailures) {
  const std::string in = rows::heic_photo();
  for (const char *ext : {".jpg", ".png", ".bmp"}) {
    const std::string format = ext == std::string(".jpg") ? "JPEG" : ext == std::string(".png") ? "PNG" : "BMP";
    SCOPED_TRACE(format);
    const std::string out = std::string("out") + ext;
    const PhotoRun run = convert(in);
    const std::string prefix = "Failed writing " + format + " output file '{out}': ";
    // last() is evaluated while the table is being built, so its clean run is over before the walk
    // arms a fault. It picks the final fclose because a conversion may close other streams before
    // its output.
    rows::walk({
        {"output does not open", {{Call::fopen}}, out, run, 0, prefix + "Permission denied"},
        {"disk full", {{Call::fwrite, 1}}, out, run, 0, prefix + "No space left on device"},
        {"close fails", {{Call::fclose, last(Call::fclose, out, run)}}, out, run, 0, prefix + "Input/output error"},
        {"rename fails", {{Call::rename}}, out, run, 0, prefix + "Input/output error"},
        {"rename fails over an old file", {{Call::rename}}, out,
         [&](const std::string &o) {
           // The old file is planted inside the run, at the path the row was given. That suits a
           // fault on rename; one on fopen or fwrite could be spent on the planting instead. The
           // row expects a file although the call returns 0, and the check then asks for the old
           // bytes.
           fx::write_file(o, std::string("old"));
           return run(o);
         },
         0, prefix + "Input/output error", Output::written, {},
         [](const std::string &o) { EXPECT_EQ(fx::read_file(o), fx::Bytes({'o', 'l', 'd'})); }},
    });
  }
}

// libjpeg leaves a failed write by longjmp, from the buffer it hands over
// when full as from the last one; either way the output's reason is named
// and nothing is left.
TEST(PhotoRows, ConvertJpegWriteFailuresLeaveByTheJump) {
  const std::string in = rows::heic_big();
  vardel_convert_options options;
  vardel_convert_options_init(&options);
  // Set after the init call, which would otherwise overwrite it. A large picture at quality 100
  // makes enough data for more than one write.
  options.quality = 100;
  const PhotoRun run = [&](const std::string &out) { return rows::photo(vardel_convert(in.c_str(), out.c_str(), &options)); };
  const int writes = last(Call::fwrite, "out.jpg", run);
  // With a single write the two rows below would be the same case, and a failure in the middle of
  // compressing would go untested.
  ASSERT_GE(writes, 2) << "the image no longer fills libjpeg's output buffer";
  std::vector<rows::Row> table;
  // For a run of five writes this gives the rows "write 1 of 5" and "write 5 of 5": one failure
  // with data still to come, one at the very end.
  for (const int n : {1, writes})
    table.push_back({"write " + std::to_string(n) + " of " + std::to_string(writes) + " fails", {{Call::fwrite, n}},
                     "out.jpg", run, 0, "Failed writing JPEG output file '{out}': No space left on device"});
  rows::walk(table);
}

// Each heap request of the PNG writer and of libspng inside it, refused in
// turn: the output is named with the writer's reason.
TEST(PhotoRows, ConvertPngWriterOutOfMemory) {
  // Every row expects the PNG writer's message, so the test holds only while the counted heap
  // calls of a conversion to PNG all belong to that writer. A new malloc, calloc or realloc
  // counted in an earlier step would make a row that fails with a different text.
  const std::string in = rows::heic_photo();
  const PhotoRun run = convert(in);
  std::vector<rows::Row> table;
  const struct {
    Call call;
    const char *name;
  } kinds[] = {{Call::malloc, "malloc"}, {Call::calloc, "calloc"}, {Call::realloc, "realloc"}};
  int total = 0;
  for (const auto &kind : kinds) {
    // Counted per kind, because ordinals run separately for each: 3 mallocs and 2 reallocs give
    // five rows, numbered 1 to 3 and 1 to 2. A kind that is not used adds none.
    const int n_calls = last(kind.call, "out.png", run);
    total += n_calls;
    for (int n = 1; n <= n_calls; ++n)
      table.push_back({std::string(kind.name) + " " + std::to_string(n) + " refused", {{kind.call, n}}, "out.png",
                       run, 0, "Failed writing PNG output file '{out}': out of memory"});
  }
  // Guards against an empty or tiny table, which would pass without having tested the writer.
  ASSERT_GE(total, 4) << "the PNG writer no longer allocates through the library's heap";
  rows::walk(table);
}

// Follows an encode from loading the source to renaming the output. Loading errors name the source
// and writing errors the output, while the steps between them name no file.
TEST(PhotoRows, EncodeFailures) {
  const std::string in = rows::jpeg_photo();
  const std::string missing = rows::missing();
  const std::string text = rows::text_file();
  const PhotoRun run = encode(in);
  const std::string load = "Failed loading source image '";
  const std::string write = "Failed writing HEIF file '{out}' to disk: ";
  // Both encoder requests are refused because a second one follows the first, and refusing one
  // alone could still leave an encoder to use. The output is the last file opened, so its row arms
  // the final fopen; refusing all of them stops at the source instead.
  rows::walk({
      {"success clears the slot", {}, "out.heic", run, 1, "", Output::written, {}, carries({1, 1, kIcc}, true)},
      {"missing source", {}, "out.heic", encode(missing), 0, load + missing + "': can't fopen"},
      {"not an image", {}, "out.heic", encode(text), 0, load + text + "': unknown image type"},
      {"source does not open", {{Call::fopen, fault::kEvery}}, "out.heic", run, 0, load + in + "': can't fopen"},
      {"no context", {{Call::context_alloc}}, "out.heic", run, 0, "Failed to allocate heif context"},
      {"image refused", {{Call::image_create}}, "out.heic", run, 0, "Failed to create heif image container"},
      {"plane refused", {{Call::add_plane}}, "out.heic", run, 0, "Failed to add image plane"},
      {"no encoder", {{Call::encoder_for_format, 1}, {Call::encoder_for_format, 2}}, "out.heic", run, 0,
       "No supported HEIF encoder found (HEVC/AV1)"},
      {"encoding refused", {{Call::encode_image}}, "out.heic", run, 0, "Failed encoding image: injected fault"},
      {"code 0 but no handle", {{Call::encode_image, 1, Mode::silent}}, "out.heic", run, 0,
       "Failed encoding image: unknown"},
      {"encoding throws", {{Call::encode_image, 1, Mode::bad_alloc}}, "out.heic", run, 0,
       "Out of memory in vardel_encode"},
      {"encoding throws something else", {{Call::encode_image, 1, Mode::exception}}, "out.heic", run, 0,
       "Unexpected failure in vardel_encode: injected fault"},
      {"writing refused", {{Call::write}}, "out.heic", run, 0, write + "injected fault"},
      {"output does not open", {{Call::fopen, last(Call::fopen, "out.heic", run)}}, "out.heic", run, 0,
       write + "Permission denied"},
      {"disk full", {{Call::fwrite, 1}}, "out.heic", run, 0, write + "No space left on device"},
      {"close fails", {{Call::fclose, last(Call::fclose, "out.heic", run)}}, "out.heic", run, 0,
       write + "Input/output error"},
      {"rename fails", {{Call::rename}}, "out.heic", run, 0, write + "Input/output error"},
  });
}

// The carried blocks are courtesies: a refusal leaves a good file without
// the block.
TEST(PhotoRows, EncodeCarriesWhatLibheifTakes) {
  // Unlike the rows of EncodeFailures, all of these expect 1 and an empty message: a block that is
  // lost is not reported to the caller.
  const std::string in = rows::jpeg_photo();
  const PhotoRun run = encode(in);
  // The source is read again for its blocks just before the output opens.
  const int reopen = last(Call::fopen, "out.heic", run) - 1;
  // If a clean run opens three files, the output is open 3 and the second reading of the source is
  // open 2, which is the one refused. That loses all three blocks at once, while a refused add
  // call loses its own block alone. Another fopen between those two would shift the ordinal and
  // break the last row.
  rows::walk({
      {"EXIF refused", {{Call::add_exif}}, "out.heic", run, 1, "", Output::written, {}, carries({0, 1, kIcc}, true)},
      {"XMP refused", {{Call::add_xmp}}, "out.heic", run, 1, "", Output::written, {}, carries({1, 0, kIcc}, true)},
      {"source does not reopen", {{Call::fopen, reopen}}, "out.heic", run, 1, "", Output::written, {},
       carries({0, 0, 0}, true)},
  });
}

}  // namespace
