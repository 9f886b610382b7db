// SPDX-License-Identifier: MIT
// photo_threads_test.cpp: the photo family, path and memory forms, called
// from 16 threads at once with no lock: every thread's outputs are the
// serial ones, and every thread's failure message is its own.  Built with
// -DVARDEL_SANITIZE=thread this is the test that ThreadSanitizer runs.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "vardel.h"

namespace {

using fx::Bytes;

constexpr int kThreads = 16;

int append(void *user, const void *data, size_t size) {
  auto *b = static_cast<Bytes *>(user);
  b->insert(b->end(), static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + size);
  return 1;
}

int refuse(void *, const void *, size_t) { return 0; }

// One thread's work: its own HEIC file and PNG source, their serial
// outputs, and what it got when run beside the others.
struct Work {
  std::string heic, png, missing;
  Bytes heic_bytes, png_bytes, jpeg_ref, heif_ref;
  Bytes jpeg_path, jpeg_memory, heif_path, heif_memory;
  std::vector<std::string> messages;
  std::vector<std::string> wanted;
};

vardel_convert_options jpeg_options() {
  vardel_convert_options o;
  vardel_convert_options_init(&o);
  o.format = VARDEL_FORMAT_JPEG;
  return o;
}

// Each thread converts and encodes in both forms, and fails in both forms
// in ways whose messages name something of its own: a missing file of its
// own name, an input size of its own, a source of its own size over the
// budget; and one message whose text is shared, from a refusing callback.
void run(Work &w, int index, const fx::TempDir &dir, std::atomic<int> &ready) {
  ready.fetch_add(1);
  while (ready.load() < kThreads) std::this_thread::yield();

  const vardel_convert_options jpeg = jpeg_options();
  const std::string out = dir / ("out" + std::to_string(index));
  const auto note = [&w](int result) {
    w.messages.push_back(result == 0 ? vardel_thread_error() : std::string("ok: ") + vardel_thread_error());
  };

  note(vardel_convert(w.heic.c_str(), (out + ".jpg").c_str(), &jpeg));
  w.jpeg_path = fx::read_file(out + ".jpg");
  note(vardel_convert(w.missing.c_str(), (out + ".png").c_str(), nullptr));
  note(vardel_convert_memory(w.heic_bytes.data(), w.heic_bytes.size(), append, &w.jpeg_memory, &jpeg));
  note(vardel_convert_memory(w.heic_bytes.data(), VARDEL_MAX_MEMORY_INPUT + 1 + index, append, nullptr,
                             &jpeg));
  note(vardel_convert_memory(w.heic_bytes.data(), w.heic_bytes.size(), refuse, nullptr, &jpeg));

  vardel_encode_options small;
  vardel_encode_options_init(&small);
  small.max_pixels = 100;
  note(vardel_encode(w.png.c_str(), (out + ".heic").c_str(), nullptr));
  w.heif_path = fx::read_file(out + ".heic");
  note(vardel_encode(w.png.c_str(), (out + ".small.heic").c_str(), &small));
  note(vardel_encode_memory(w.png_bytes.data(), w.png_bytes.size(), append, &w.heif_memory, nullptr));
  note(vardel_encode_memory(w.png_bytes.data(), w.png_bytes.size(), append, nullptr, &small));
  note(vardel_encode_memory(w.png_bytes.data(), w.png_bytes.size(), refuse, nullptr, nullptr));
}

TEST(PhotoFamilyThreads, SixteenThreadsConvertAndFailAtOnceEachWithItsOwnMessages) {
  fx::TempDir dir;
  std::vector<Work> work(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    Work &w = work[static_cast<size_t>(i)];
    const std::string name = "t" + std::to_string(i);
    w.heic = dir / (name + ".heic");
    w.png = dir / (name + ".png");
    w.missing = dir / (name + "-missing.heic");
    // Sizes differ from thread to thread, so that a message or an output
    // that crossed threads shows.
    const int width = 40 + 2 * i, height = 30 + i;
    ASSERT_TRUE(fx::write_heic(w.heic, {.width = width, .height = height, .seed = i}));
    w.heic_bytes = fx::read_file(w.heic);
    ASSERT_TRUE(fx::write_source(w.png, fx::pattern(width, height, 3, i), fx::SourceFormat::png));
    w.png_bytes = fx::read_file(w.png);

    const vardel_convert_options jpeg = jpeg_options();
    ASSERT_EQ(vardel_convert_memory(w.heic_bytes.data(), w.heic_bytes.size(), append, &w.jpeg_ref, &jpeg), 1);
    ASSERT_EQ(vardel_encode_memory(w.png_bytes.data(), w.png_bytes.size(), append, &w.heif_ref, nullptr), 1);

    const std::string size = std::to_string(width) + " x " + std::to_string(height);
    w.wanted = {
        "ok: ",
        "Failed to read HEIC file '" + w.missing + "': Error opening file",
        "ok: ",
        "Input of " + std::to_string(VARDEL_MAX_MEMORY_INPUT + 1 + i) + " bytes exceeds the limit of " +
            std::to_string(VARDEL_MAX_MEMORY_INPUT) + " bytes",
        "Failed writing JPEG output: the write callback refused it",
        "ok: ",
        "Failed loading source image '" + w.png + "': image of " + size +
            " pixels exceeds the limit of 100 pixels",
        "ok: ",
        "Failed loading source image: image of " + size + " pixels exceeds the limit of 100 pixels",
        "Failed writing HEIF output: the write callback refused it",
    };
  }

  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back(run, std::ref(work[static_cast<size_t>(i)]), i, std::cref(dir), std::ref(ready));
  for (std::thread &t : threads) t.join();

  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE("thread " + std::to_string(i));
    const Work &w = work[static_cast<size_t>(i)];
    ASSERT_EQ(w.messages.size(), w.wanted.size());
    for (size_t k = 0; k < w.wanted.size(); ++k) {
      // The missing file's reason is libheif's; its start names the file.
      if (k == 1)
        EXPECT_EQ(w.messages[k].rfind("Failed to read HEIC file '" + w.missing + "': ", 0), 0u) << w.messages[k];
      else
        EXPECT_EQ(w.messages[k], w.wanted[k]) << "call " << k;
    }
    EXPECT_TRUE(w.jpeg_path == w.jpeg_ref);
    EXPECT_TRUE(w.jpeg_memory == w.jpeg_ref);
    EXPECT_TRUE(w.heif_path == w.heif_ref);
    EXPECT_TRUE(w.heif_memory == w.heif_ref);
  }
}

}  // namespace
