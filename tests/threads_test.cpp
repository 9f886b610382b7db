// SPDX-License-Identifier: MIT
// threads_test.cpp: conversions, thumbnails and reports from several threads
// at once give the same results and the same files as one after another.
//
// The inputs and the serial references are made in a child process, so that
// the threads below are this process's first users of libheif, as in a host
// that starts converting on several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "vardel.h"

namespace {

// What the threads run, each on every input, into files of their own.
enum class Job { png, jpg, thumbnail };
constexpr Job kJobs[] = {Job::png, Job::jpg, Job::thumbnail};
constexpr int kWorkers = 4;
constexpr int kRounds = 2;
constexpr int kReportCalls = 12;

const char *suffix(Job job) {
  switch (job) {
    case Job::png:
      return ".png";
    case Job::jpg:
      return ".jpg";
    case Job::thumbnail:
      break;
  }
  return ".thumb.png";
}

int run(Job job, const std::string &in, const std::string &out) {
  switch (job) {
    case Job::png:
      return vardel_to_png(in.c_str(), out.c_str());
    case Job::jpg:
      return vardel_to_jpg(in.c_str(), out.c_str(), 80);
    case Job::thumbnail:
      break;
  }
  return vardel_thumbnail(in.c_str(), out.c_str());
}

struct Input {
  std::string name;
  fx::HeicRecipe recipe;
};

const std::vector<Input> &inputs() {
  static const std::vector<Input> all = {
      {"rgb", {.width = 37, .height = 21}},
      {"rgba", {.width = 33, .height = 17, .alpha = true}},
      {"thumb", {.width = 96, .height = 64, .thumbnails = {{48, 32}}}},
      {"big", {.width = 400, .height = 300, .seed = 5}},  // reduced by the thumbnail
      {"exif",
       {.width = 24,
        .height = 16,
        .exif_blocks = {tk::heif_exif_item(fx::Block(false).layout({}).bytes())}}},
  };
  return all;
}

// In the child: the inputs, each job's output made serially ("<name>.ref<suffix>"),
// and the two reports as files.  True when everything was made.
bool make_references(const fx::TempDir &dir) {
  for (const Input &input : inputs()) {
    const std::string in = dir / (input.name + ".heic");
    if (!fx::write_heic(in, input.recipe)) return false;
    for (const Job job : kJobs)
      if (run(job, in, dir / (input.name + ".ref" + suffix(job))) != 1) return false;
    const char *info = vardel_info(in.c_str());
    if (info == nullptr) return false;
    fx::write_file(dir / (input.name + ".info"), std::string(info));
    const char *exif = vardel_exif(in.c_str());
    if (exif == nullptr) return false;
    fx::write_file(dir / (input.name + ".exif"), std::string(exif));
  }
  return true;
}

bool references_in_child(const fx::TempDir &dir) {
  return fx::in_child([&] { return make_references(dir) ? 1 : 0; }).result == 1;
}

std::string text_of(const std::string &path) {
  const fx::Bytes b = fx::read_file(path);
  return std::string(b.begin(), b.end());
}

struct Result {
  Job job;
  std::string input;
  std::string out;
  int value;
};

TEST(Threads, ConcurrentCallsGiveTheSerialResults) {
  fx::TempDir dir;
  ASSERT_TRUE(references_in_child(dir)) << "the child could not make the inputs and references";
  const std::string missing = dir / "missing.heic";

  std::atomic<int> ready{0};
  const auto wait_for_all = [&ready] {
    ++ready;
    while (ready.load() < kWorkers + 1) std::this_thread::yield();
  };

  std::vector<std::vector<Result>> results(kWorkers);
  std::vector<std::thread> threads;
  for (int t = 0; t < kWorkers; ++t) {
    threads.emplace_back([&, t] {
      wait_for_all();
      for (int round = 0; round < kRounds; ++round) {
        // Each thread starts at another input, so that all of them are in
        // flight at once.
        for (size_t k = 0; k < inputs().size(); ++k) {
          const Input &input = inputs()[(k + t) % inputs().size()];
          for (const Job job : kJobs) {
            const std::string out =
                dir / (input.name + ".t" + std::to_string(t) + "r" + std::to_string(round) + suffix(job));
            results[t].push_back({job, input.name, out, run(job, dir / (input.name + ".heic"), out)});
          }
        }
        // A failure among the successes: it must stay a failure.
        const std::string out = dir / ("missing.t" + std::to_string(t) + "r" + std::to_string(round) + ".png");
        results[t].push_back({Job::png, "missing", out, vardel_to_png(missing.c_str(), out.c_str())});
      }
    });
  }
  // The reports live in one buffer each; a single thread asks for them
  // (the others' calls only race on the message slot).
  std::vector<std::string> info_seen, exif_seen, info_names;
  wait_for_all();
  for (int i = 0; i < kReportCalls; ++i) {
    const Input &input = inputs()[i % inputs().size()];
    const std::string in = dir / (input.name + ".heic");
    const char *info = vardel_info(in.c_str());
    info_seen.push_back(info ? info : "(null)");
    const char *exif = vardel_exif(in.c_str());
    exif_seen.push_back(exif ? exif : "(null)");
    info_names.push_back(input.name);
  }
  for (std::thread &t : threads) t.join();

  for (size_t i = 0; i < info_seen.size(); ++i) {
    SCOPED_TRACE(info_names[i]);
    EXPECT_EQ(info_seen[i], text_of(dir / (info_names[i] + ".info")));
    EXPECT_EQ(exif_seen[i], text_of(dir / (info_names[i] + ".exif")));
  }
  for (const auto &per_thread : results) {
    for (const Result &r : per_thread) {
      SCOPED_TRACE(r.out);
      if (r.input == "missing") {
        EXPECT_EQ(r.value, 0);
        EXPECT_FALSE(fx::exists(r.out));
        continue;
      }
      ASSERT_EQ(r.value, 1);
      // Same decoded pixels as the serial output (JPEG included: the same
      // pixels at the same quality encode the same way).
      const fx::Image got = fx::stb_read(r.out);
      const fx::Image want = fx::stb_read(dir / (r.input + ".ref" + suffix(r.job)));
      ASSERT_GT(want.width, 0);
      EXPECT_EQ(fx::max_abs_diff(got, want), 0);
    }
  }
}

}  // namespace
