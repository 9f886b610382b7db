// SPDX-License-Identifier: MIT
// memory_rows_test.cpp: the photo family's memory forms with libheif's
// steps, every heap request and the host's callback made to fail: each
// failure is a message in the thread's slot, nothing is left unreleased,
// and a call that succeeds anyway gives the bytes of a clean run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fault.h"
#include "fixtures.h"
#include "rows.h"
#include "vardel.h"

namespace {

using fault::Call;
using fx::Bytes;

struct Collected {
  Bytes bytes;
  size_t pieces = 0;
  size_t refuse_at = 0;  // 1-based; 0: never
};

int collect(void *user, const void *data, size_t size) {
  auto *c = static_cast<Collected *>(user);
  if (++c->pieces == c->refuse_at) return 0;
  c->bytes.insert(c->bytes.end(), static_cast<const uint8_t *>(data),
                  static_cast<const uint8_t *>(data) + size);
  return 1;
}

// One memory call: a conversion to 'format', or (format 0) an encode.
struct Job {
  const char *name;
  int format;
  const Bytes *input;
};

int run(const Job &job, Collected *c) {
  if (job.format == 0)
    return vardel_encode_memory(job.input->data(), job.input->size(), collect, c, nullptr);
  vardel_convert_options o;
  vardel_convert_options_init(&o);
  o.format = job.format;
  return vardel_convert_memory(job.input->data(), job.input->size(), collect, c, &o);
}

const Bytes &heic_big() {
  static const Bytes bytes = fx::read_file(rows::heic_big());
  return bytes;
}
const Bytes &heic_exif() {
  static const Bytes bytes = fx::read_file(rows::heic_exif());
  return bytes;
}
const Bytes &png_rgb() {
  static const Bytes bytes = fx::read_file(rows::png_rgb());
  return bytes;
}

const std::vector<Job> &jobs() {
  static const std::vector<Job> all = {
      {"PNG", VARDEL_FORMAT_PNG, &heic_big()},
      {"JPEG", VARDEL_FORMAT_JPEG, &heic_exif()},
      {"BMP", VARDEL_FORMAT_BMP, &heic_big()},
      {"HEIF", 0, &png_rgb()},
  };
  return all;
}

// libheif's steps refused one at a time, with the message each gives.
TEST(MemoryRows, LibheifStepsThatFailAreReported) {
  struct Row {
    Call call;
    int job;  // into jobs()
    const char *message;
  };
  const Row table[] = {
      {Call::context_alloc, 0, "Failed to allocate heif context"},
      {Call::read_from_memory, 0, "Failed to read HEIC data: injected fault"},
      {Call::primary_handle, 1, "Failed to get primary image handle: injected fault"},
      {Call::decode_image, 1, "Failed to decode HEIC image: injected fault"},
      {Call::plane_readonly, 2, "Failed to retrieve decoded image plane"},
      {Call::context_alloc, 3, "Failed to allocate heif context"},
      {Call::encode_image, 3, "Failed encoding image: injected fault"},
      {Call::write, 3, "Failed writing HEIF output: injected fault"},
  };
  for (const Row &row : table) {
    const Job &job = jobs()[static_cast<size_t>(row.job)];
    SCOPED_TRACE(std::string(job.name) + ": " + row.message);
    fault::reset();
    fault::arm(row.call, 1);
    Collected c;
    EXPECT_EQ(run(job, &c), 0);
    EXPECT_EQ(fault::fired(), 1);
    EXPECT_EQ(fault::unreleased(), "");
    fault::reset();
    EXPECT_STREQ(vardel_thread_error(), row.message);
    EXPECT_EQ(c.pieces, 0u);
  }
}

// Every heap request of the library's own code (stb and the writers
// among it) refused in turn: a clean failure, or the clean run's bytes
// where the request was a courtesy (a thumbnail, a block buffer).
TEST(MemoryRows, EveryAllocationFailureIsCleanAndNothingLeaks) {
  for (const Job &job : jobs()) {
    fault::reset();
    Collected clean;
    ASSERT_EQ(run(job, &clean), 1) << vardel_thread_error();
    fault::reset();
    for (const Call call : {Call::malloc, Call::calloc, Call::realloc}) {
      fault::reset();
      Collected probe;
      run(job, &probe);
      const int n_calls = fault::calls(call);
      fault::reset();
      for (int n = 1; n <= n_calls; ++n) {
        SCOPED_TRACE(std::string(job.name) + ", heap call kind " + std::to_string(int(call)) +
                     " refused at " + std::to_string(n));
        fault::reset();
        fault::arm(call, n);
        Collected c;
        const int ok = run(job, &c);
        const int fired = fault::fired();
        const std::string left = fault::unreleased();
        fault::reset();
        EXPECT_EQ(fired, 1);
        EXPECT_EQ(left, "");
        const std::string message = vardel_thread_error();
        if (ok == 1) {
          EXPECT_EQ(message, "");
          // A conversion has no courtesy step: only the buffering of its
          // writes may be lost, never a byte.  An encode may lose its
          // thumbnail or a carried block.
          if (job.format != 0)
            EXPECT_TRUE(c.bytes == clean.bytes);
          else
            EXPECT_FALSE(c.bytes.empty());
        } else {
          EXPECT_EQ(ok, 0);
          EXPECT_FALSE(message.empty());
          EXPECT_LT(message.size(), 256u);
        }
      }
    }
  }
}

// The callback refusing the first piece, a middle one and the last: the
// call fails at once, with every object of the call released.
TEST(MemoryRows, ARefusingCallbackReleasesEverything) {
  for (const Job &job : jobs()) {
    fault::reset();
    Collected all;
    ASSERT_EQ(run(job, &all), 1);
    ASSERT_GE(all.pieces, 1u);
    for (const size_t at : {size_t{1}, (all.pieces + 1) / 2, all.pieces}) {
      SCOPED_TRACE(std::string(job.name) + " refused at piece " + std::to_string(at));
      fault::reset();
      Collected c;
      c.refuse_at = at;
      EXPECT_EQ(run(job, &c), 0);
      EXPECT_EQ(fault::unreleased(), "");
      fault::reset();
      EXPECT_EQ(std::string(vardel_thread_error()),
                std::string("Failed writing ") + job.name + " output: the write callback refused it");
      EXPECT_EQ(c.pieces, at);
    }
  }
}

}  // namespace
