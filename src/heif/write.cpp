// SPDX-License-Identifier: MIT
// write.cpp: an encoded HEIF context written whole into a file or to a
// host's callback.
#include "heif/write.h"

#include <cstring>
#include <string>

#include "io/buffered_sink.h"
#include "io/output_file.h"

namespace {

// libheif's heif_context_write_to_file answers success when the file cannot
// be created or written whole, so the bytes go through an OutputFile, which
// checks the open, every write and the close and keeps the system's reason.
heif_error write_to_output(heif_context *, const void *data, size_t size, void *userdata) {
  auto *file = static_cast<OutputFile *>(userdata);
  if (!file->write(data, size))
    return {heif_error_Encoding_error, heif_suberror_Cannot_write_output_data, file->reason()};
  return {heif_error_Ok, heif_suberror_Unspecified, "Success"};
}

heif_error write_to_sink(heif_context *, const void *data, size_t size, void *userdata) {
  if (!static_cast<Sink *>(userdata)->write(data, size))
    return {heif_error_Encoding_error, heif_suberror_Cannot_write_output_data, kCallbackRefused};
  return {heif_error_Ok, heif_suberror_Unspecified, "Success"};
}

}  // namespace

int fail_heif_write(const Messages &m, const char *out_path, const char *reason) {
  // The path is cut as for the quoted form with a reason; " to disk" sits
  // between the two here.
  const std::string cut = quoted_output(out_path, reason);
  return m.failf("Failed writing HEIF file %s to disk: %s",
                 cut.substr(0, cut.size() - strlen(reason) - 2).c_str(), reason);
}

int write_heif_memory(heif_context *ctx, CallbackSink::WriteFn write, void *user,
                      const Messages &m) {
  CallbackSink target(write, user);
  BufferedSink sink(target);
  heif_writer writer = {1, &write_to_sink};
  const heif_error err = heif_context_write(ctx, &writer, &sink);
  if (target.refused()) return m.failf("Failed writing HEIF output: %s", kCallbackRefused);
  if (err.code != heif_error_Ok)
    return m.failf("Failed writing HEIF output: %s", Reason(err).c_str());
  if (!sink.flush()) return m.failf("Failed writing HEIF output: %s", kCallbackRefused);
  return 1;
}

int write_heif(heif_context *ctx, const char *out_path, bool replace, unsigned mode_limit,
               const Messages &m) {
  OutputFile file(out_path, replace, mode_limit);
  heif_writer writer = {1, &write_to_output};
  const heif_error err = heif_context_write(ctx, &writer, &file);
  if (file.failed()) return fail_heif_write(m, out_path, file.reason());
  if (err.code != heif_error_Ok) {
    file.discard();
    return fail_heif_write(m, out_path, Reason(err).c_str());
  }
  if (!file.commit()) return fail_heif_write(m, out_path, file.reason());
  return 1;
}
