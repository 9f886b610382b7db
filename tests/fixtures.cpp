// SPDX-License-Identifier: MIT
// fixtures.cpp: HEIC files, byte files and directories made while the tests
// run, and calls made in a child process.
#include "fixtures.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <stb/stb_image.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "vardel.h"

namespace fx {
namespace {

// Turns the shared toolkit's results into gtest failures and adds what the tests need around them:
// reference decodes through libheif and stb, hand-built PNG files, scratch directories and calls
// isolated in a forked child. in_child() forks, the child applies its limits, makes the call and
// sends a ChildAnswer followed by the message text down a pipe, and the parent rebuilds a ChildEnd
// from those bytes and the wait status. The decoding helpers share decode_primary(), and
// png_file() is assembled from sample_at(), deflated() and png_chunk().
void offset_mismatch(size_t actual, size_t expected) {
  ADD_FAILURE() << "offset written by hand is wrong: the bytes so far are " << actual
                << ", the block says " << expected;
}

// Every TiffWriter of a test program reports its wrong offsets as failures.
[[maybe_unused]] const bool g_offset_check_installed = (tk::g_offset_mismatch = offset_mismatch, true);

// The address space this process already holds, in bytes.
rlim_t mapped_bytes() {
  FILE *f = fopen("/proc/self/statm", "r");
  // Stays 0 when the file cannot be read, so a limit built on it is then the bare allowance.
  unsigned long pages = 0;
  if (f != nullptr) {
    if (fscanf(f, "%lu", &pages) != 1) pages = 0;
    fclose(f);
  }
  return rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE));
}

// What the child writes to its parent ahead of the message text.
struct ChildAnswer {
  int result;
  double added_peak_mib;
};

// The child's side of in_child(): never returns.
[[noreturn]] void answer_in_child(const std::function<int()> &call, const ChildLimits &limits,
                                  int out) {
  const struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  if (limits.quiet) {
    const int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 2);
  }
  if (limits.address_space_mb > 0) {
    // RLIMIT_AS counts the whole address space, so the allowance goes on top of what is already
    // mapped; the shift turns MB into bytes, 64 becoming 67108864.
    const rlim_t bytes = mapped_bytes() + (rlim_t(limits.address_space_mb) << 20);
    const struct rlimit as = {bytes, bytes};
    setrlimit(RLIMIT_AS, &as);
  }
  // Unless the call handles SIGALRM, its default action ends the child, and a hang shows up as
  // ChildEnd::signal.
  if (limits.alarm_seconds > 0) alarm(limits.alarm_seconds);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  ChildAnswer answer;
  memset(&answer, 0, sizeof answer);  // its padding goes down the pipe too
  answer.result = call();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  // ru_maxrss is a high-water mark in KiB on Linux: a peak raised by 2048 gives 2.0, and a call
  // that stays under the earlier peak gives 0.
  answer.added_peak_mib = (after.ru_maxrss - before.ru_maxrss) / 1024.0;
  std::string text(reinterpret_cast<const char *>(&answer), sizeof answer);
  // The child made one call: its message is in one of the two slots.
  text += vardel_last_error()[0] != '\0' ? vardel_last_error() : vardel_thread_error();
  const ssize_t n = write(out, text.data(), text.size());
  // _exit skips the exit handlers and stdio buffers inherited from the test program; a short or
  // failed write becomes status 1, which the parent reports as not exited.
  _exit(n == ssize_t(text.size()) ? 0 : 1);
}

}  // namespace

ChildEnd in_child(const std::function<int()> &call, const ChildLimits &limits) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  // Text still buffered here would be copied into the child and could be printed a second time if
  // the call flushes.
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    answer_in_child(call, limits, fds[1]);
  }
  // While the parent holds a write end, read() would never see the end of the pipe. The pipe is
  // drained before waitpid() because a child with more to say than the pipe holds would otherwise
  // block forever.
  close(fds[1]);
  std::string got;
  char buf[512];
  ssize_t n;
  while (pid > 0 && (n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return {};
  ChildEnd end;
  end.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
  // A child killed during the call has sent nothing, so result keeps its -9 and added_peak_mib its
  // -1.
  if (got.size() >= sizeof(ChildAnswer)) {
    ChildAnswer answer;
    memcpy(&answer, got.data(), sizeof answer);
    end.result = answer.result;
    end.added_peak_mib = answer.added_peak_mib;
    end.message = got.substr(sizeof answer);
  }
  return end;
}

bool write_heic(const std::string &path, const HeicRecipe &recipe) {
  std::string error;
  if (tk::write_heic(path, recipe, &error)) return true;
  ADD_FAILURE() << error;
  return false;
}

bool write_source(const std::string &path, const Image &img, SourceFormat format, int quality) {
  if (tk::write_source(path, img, format, quality)) return true;
  ADD_FAILURE() << "no source image written at " << path;
  return false;
}

namespace {

// libheif's decode of the primary image of what 'ctx' has read ('read' says
// how that went): RGB, or RGBA when 'keep_alpha' and the image has alpha.
bool decode_primary(const heif_error &read, heif_context *ctx, bool keep_alpha,
                    tk::HeifImage &img) {
  if (read.code != heif_error_Ok) return false;
  tk::HeifHandle handle;
  if (heif_context_get_primary_image_handle(ctx, &handle.p).code != heif_error_Ok) return false;
  const bool alpha = keep_alpha && heif_image_handle_has_alpha_channel(handle.p) != 0;
  return heif_decode_image(handle.p, &img.p, heif_colorspace_RGB,
                           alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                           nullptr)
             .code == heif_error_Ok;
}

}  // namespace

bool libheif_decodes(const std::string &path) {
  tk::HeifContext ctx;
  tk::HeifImage img;
  return decode_primary(heif_context_read_from_file(ctx.p, path.c_str(), nullptr), ctx.p, false,
                        img);
}

bool libheif_decodes(const Bytes &bytes) {
  tk::HeifContext ctx;
  tk::HeifImage img;
  // libheif keeps pointing into 'bytes' instead of copying them, so they must outlive 'ctx'; the
  // caller's reference does.
  return decode_primary(
      heif_context_read_from_memory_without_copy(ctx.p, bytes.data(), bytes.size(), nullptr), ctx.p,
      false, img);
}

Image libheif_decode(const std::string &path) {
  tk::HeifContext ctx;
  tk::HeifImage img;
  if (!decode_primary(heif_context_read_from_file(ctx.p, path.c_str(), nullptr), ctx.p, true, img))
    return {};
  // decode_primary() asks for RGBA only when the image has alpha, so the chroma format tells
  // whether a pixel has 4 channels or 3.
  const bool alpha = heif_image_get_chroma_format(img.p) == heif_chroma_interleaved_RGBA;
  int stride = 0;
  const uint8_t *plane = heif_image_get_plane_readonly(img.p, heif_channel_interleaved, &stride);
  Image out{heif_image_get_primary_width(img.p), heif_image_get_primary_height(img.p), alpha ? 4 : 3, {}};
  const size_t row = static_cast<size_t>(out.width) * out.channels;
  out.pixels.resize(row * out.height);
  // Rows are copied one at a time because libheif may pad them: at width 10 in RGB with a stride
  // of 32, row 1 starts at byte 32 of the plane but at byte 30 of the packed copy.
  for (int y = 0; y < out.height; ++y)
    memcpy(out.pixels.data() + y * row, plane + static_cast<size_t>(y) * stride, row);
  return out;
}

Image stb_read(const std::string &path) {
  int w = 0, h = 0, c = 0;
  // The final 0 asks stb for the file's own channel count, which comes back in 'c' and sizes the
  // copy below.
  stbi_uc *p = stbi_load(path.c_str(), &w, &h, &c, 0);
  if (p == nullptr) return {};
  Image out{w, h, c, Bytes(p, p + static_cast<size_t>(w) * h * c)};
  stbi_image_free(p);
  return out;
}

uint32_t sample_at(const Image &img, size_t i) {
  if (img.bits <= 8) return img.pixels[i];
  // Above 8 bits sample i sits at bytes 2i and 2i+1, low byte first: 0x34, 0x12 reads as 0x1234.
  return uint32_t(img.pixels[2 * i]) | uint32_t(img.pixels[2 * i + 1]) << 8;
}

Bytes png_chunk(const char *type, const Bytes &data) {
  Bytes td(type, type + 4);
  td.insert(td.end(), data.begin(), data.end());
  // The CRC covers type and data but not the length, and the length counts the data alone; an
  // empty IEND is therefore 12 bytes with length 0.
  const uint32_t crc = uint32_t(crc32(0, td.data(), uInt(td.size())));
  Bytes c;
  for (int shift = 24; shift >= 0; shift -= 8) c.push_back(uint8_t(data.size() >> shift));
  c.insert(c.end(), td.begin(), td.end());
  for (int shift = 24; shift >= 0; shift -= 8) c.push_back(uint8_t(crc >> shift));
  return c;
}

Bytes deflated(const Bytes &data) {
  // compressBound() gives the worst case to allocate; compress() then overwrites 'size' with the
  // real length, to which the buffer is trimmed.
  uLongf size = compressBound(uLong(data.size()));
  Bytes out(size);
  EXPECT_EQ(compress(out.data(), &size, data.data(), uLong(data.size())), Z_OK);
  out.resize(size);
  return out;
}

Bytes png_file(const Image &img, const std::vector<Bytes> &extra) {
  // Indexed by channel count, which must not exceed 4: grey is 0, grey with alpha 4, RGB 2 and
  // RGBA 6. Entry 0 is only a filler.
  const uint8_t colour_type[] = {0, 0, 4, 2, 6};
  Bytes ihdr;
  for (const uint32_t v : {uint32_t(img.width), uint32_t(img.height)})
    for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(uint8_t(v >> shift));
  // The closing zeros are the compression method, the filter method and no interlacing.
  ihdr.insert(ihdr.end(), {uint8_t(img.bits), colour_type[img.channels], 0, 0, 0});
  Bytes rows;
  size_t i = 0;
  for (int y = 0; y < img.height; ++y) {
    rows.push_back(0);  // filter: none
    // 'i' runs on across rows, since the pixels have no gaps. A 2-pixel RGB row takes 1 + 6 bytes
    // at 8 bits and 1 + 12 at 16.
    for (int n = 0; n < img.width * img.channels; ++n, ++i) {
      const uint32_t v = sample_at(img, i);
      if (img.bits > 8) rows.push_back(uint8_t(v >> 8));  // PNG is big-endian
      rows.push_back(uint8_t(v));
    }
  }
  const Bytes signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes png = tk::cat({signature, png_chunk("IHDR", ihdr)});
  for (const Bytes &c : extra) png.insert(png.end(), c.begin(), c.end());
  return tk::cat({png, png_chunk("IDAT", deflated(rows)), png_chunk("IEND", {})});
}

Bytes read_file(const std::string &path) { return tk::read_file(path); }

void write_file(const std::string &path, const Bytes &bytes) { tk::write_file(path, bytes); }

void write_file(const std::string &path, const std::string &text) {
  write_file(path, Bytes(text.begin(), text.end()));
}

bool exists(const std::string &path) { return tk::exists(path); }

std::string temporaries(const std::string &dir) {
  std::string found;
  std::error_code ec;
  // A directory that cannot be opened sets 'ec' and yields no entries, so the result is "" rather
  // than an exception.
  for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    // All three marks are required: ".a.png.vardel-12-x.tmp" counts, the same name without its
    // leading dot does not. The size test keeps the subtraction in compare() from wrapping.
    if (name[0] == '.' && name.find(".vardel-") != std::string::npos &&
        name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0)
      found += (found.empty() ? "" : " ") + name;
  }
  return found;
}

std::string head(const std::string &path, size_t n) {
  Bytes b = read_file(path);
  if (b.size() > n) b.resize(n);
  return std::string(b.begin(), b.end());
}

int max_abs_diff(const Image &a, const Image &b) {
  // Byte values differ by at most 255, so 256 marks a mismatch in shape that no tolerance for
  // pixel differences can accept.
  if (a.width != b.width || a.height != b.height || a.channels != b.channels ||
      a.pixels.size() != b.pixels.size())
    return 256;
  int worst = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) worst = std::max(worst, std::abs(a.pixels[i] - b.pixels[i]));
  return worst;
}

TempDir::TempDir() {
  const char *base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/vardel-test-XXXXXX";
  // mkdtemp() replaces the X's in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator enters a directory only on the next increment, so access is granted just before
    // it is needed. Symlinks are skipped because permissions() would follow them and change a
    // target outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  // Runs even if the walk stopped on an error; reporting through 'ec' keeps the destructor from
  // throwing.
  std::filesystem::remove_all(path_, ec);
}

std::string corpus_dir() {
  const char *env = getenv("VARDEL_CORPUS");
  std::string dir = env && *env ? env : std::string(VARDEL_CORPUS_DIR);
  std::error_code ec;
  // Only a directory with a "heic" subdirectory counts. When VARDEL_CORPUS is set but lacks one,
  // the result is "", with no fall back to the built-in path.
  return std::filesystem::is_directory(dir + "/heic", ec) ? dir : std::string();
}

}  // namespace fx
