// photo_convert.cpp: the primary image of a HEIC file as JPEG, PNG or BMP,
// with its EXIF, XMP and colour profile, and its 10- or 12-bit samples kept
// in a 16-bit PNG.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "buffered_sink.h"
#include "callback_sink.h"
#include "output_file.h"
#include "photo.h"
#include "photo_meta.h"
#include "photo_write.h"

namespace {

struct NclxFree {
  void operator()(heif_color_profile_nclx *p) const { heif_nclx_color_profile_free(p); }
};
using NclxPtr = std::unique_ptr<heif_color_profile_nclx, NclxFree>;

// The bytes of one metadata block, or empty when libheif will not give them.
std::vector<uint8_t> block_bytes(heif_image_handle *handle, heif_item_id id) {
  const size_t n = heif_image_handle_get_metadata_size(handle, id);
  std::vector<uint8_t> bytes(n);
  if (n == 0 || heif_image_handle_get_metadata(handle, id, bytes.data()).code != heif_error_Ok)
    bytes.clear();
  return bytes;
}

// libheif has turned the pixels by the file's rotation and mirror already,
// so the EXIF carried along says 1; one without an Orientation stays as it is.
void take_exif(heif_image_handle *handle, Metadata *meta) {
  heif_item_id id = 0;
  if (heif_image_handle_get_list_of_metadata_block_IDs(handle, "Exif", &id, 1) < 1) return;
  const std::vector<uint8_t> block = block_bytes(handle, id);
  std::vector<uint8_t> tiff;
  if (block.empty() || !exif_block_to_tiff(block.data(), block.size(), &tiff)) return;
  set_exif_orientation(tiff, 1);
  meta->exif = std::move(tiff);
}

// The first "mime" block that holds XMP.
void take_xmp(heif_image_handle *handle, Metadata *meta) {
  const int count = heif_image_handle_get_number_of_metadata_blocks(handle, "mime");
  if (count <= 0) return;
  std::vector<heif_item_id> ids(static_cast<size_t>(count));
  const int listed = heif_image_handle_get_list_of_metadata_block_IDs(handle, "mime", ids.data(), count);
  for (int i = 0; i < listed; ++i) {
    const char *type = heif_image_handle_get_metadata_content_type(handle, ids[static_cast<size_t>(i)]);
    if (type == nullptr || strcmp(type, "application/rdf+xml") != 0) continue;
    std::vector<uint8_t> xmp = block_bytes(handle, ids[static_cast<size_t>(i)]);
    // Writers often store the packet with a C string's terminator; it is no
    // part of the packet, and PNG's text chunk cannot hold it.
    while (!xmp.empty() && xmp.back() == 0) xmp.pop_back();
    if (xmp.empty()) return;
    set_xmp_orientation_one(xmp);
    meta->xmp = std::move(xmp);
    return;
  }
}

// An ICC profile is carried as stored; an nclx description becomes the
// profile it stands for, and sRGB-like or unspecified colour none.
void take_icc(heif_image_handle *handle, Metadata *meta) {
  switch (heif_image_handle_get_color_profile_type(handle)) {
    case heif_color_profile_type_prof:
    case heif_color_profile_type_rICC: {
      const size_t n = heif_image_handle_get_raw_color_profile_size(handle);
      std::vector<uint8_t> icc(n);
      if (n > 0 && heif_image_handle_get_raw_color_profile(handle, icc.data()).code == heif_error_Ok)
        meta->icc = std::move(icc);
      return;
    }
    default: {  // nclx, or a description libheif finds in the coded image
      NclxPtr nclx;
      heif_color_profile_nclx *raw = nullptr;
      const heif_error err = heif_image_handle_get_nclx_color_profile(handle, &raw);
      nclx.reset(raw);
      if (err.code == heif_error_Ok && nclx)
        icc_from_nclx(nclx->color_primaries, nclx->transfer_characteristics, &meta->icc);
      return;
    }
  }
}

Metadata take_metadata(heif_image_handle *handle, unsigned keep) {
  Metadata meta;
  if (keep & kKeepExif) take_exif(handle, &meta);
  if (keep & kKeepXmp) take_xmp(handle, &meta);
  if (keep & kKeepIcc) take_icc(handle, &meta);
  return meta;
}

// Decoded samples ready for a writer, rows inside libheif's image: 8-bit,
// or two big-endian bytes holding 'source_bits' bits.
struct Decoded {
  ImagePtr image;  // owns the plane
  const void *pixels = nullptr;
  size_t stride = 0;
  int width = 0, height = 0, channels = 0, bit_depth = 8, source_bits = 8;
};

int decode_failure(DecodeStatus status, const heif_error &err) {
  char message[kStagingSize];
  decode_failure_message(status, err, message);
  return thread_fail(message);
}

int decode_8(heif_image_handle *handle, Decoded *d) {
  RgbImage image;
  heif_error err;
  const DecodeStatus status = decode_rgb(handle, &image, &err);
  if (status != DecodeStatus::ok) return decode_failure(status, err);
  d->pixels = image.plane;
  d->stride = image.stride;
  d->width = image.width;
  d->height = image.height;
  d->channels = image.channels;
  d->image = std::move(image.image);
  return 1;
}

// libheif's own plane goes to the writer: big-endian samples of 'bits'
// bits, which the writer stretches to 16 row by row.  Big-endian is asked
// for because libheif 1.15 makes the little-endian form through one more
// image-sized plane.
int decode_16(heif_image_handle *handle, Decoded *d) {
  const bool alpha = heif_image_handle_has_alpha_channel(handle) != 0;
  const int channels = alpha ? 4 : 3;
  const heif_chroma chroma =
      alpha ? heif_chroma_interleaved_RRGGBBAA_BE : heif_chroma_interleaved_RRGGBB_BE;
  ImagePtr image;
  const heif_error err = heif_decode_image(handle, out(image), heif_colorspace_RGB, chroma, nullptr);
  if (err.code != heif_error_Ok || !image) return decode_failure(DecodeStatus::decode_failed, err);

  int stride = 0;
  const uint8_t *plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  const int width = heif_image_get_primary_width(image.get());
  const int height = heif_image_get_primary_height(image.get());
  const int bits = heif_image_get_bits_per_pixel_range(image.get(), heif_channel_interleaved);
  const size_t row_samples = static_cast<size_t>(width) * static_cast<size_t>(channels);
  if (plane == nullptr || width <= 0 || height <= 0 || stride < 0 || bits < 9 || bits > 16 ||
      static_cast<size_t>(stride) < row_samples * 2)
    return thread_fail("Failed to retrieve decoded image plane");
  if (!has_stated_size(handle, width, height))
    return decode_failure(DecodeStatus::decode_failed, kUnstatedSize);

  d->image = std::move(image);
  d->pixels = plane;
  d->stride = static_cast<size_t>(stride);
  d->width = width;
  d->height = height;
  d->channels = channels;
  d->bit_depth = 16;
  d->source_bits = bits;
  return 1;
}

const char *format_name(PhotoFormat format) {
  switch (format) {
    case PhotoFormat::jpeg:
      return "JPEG";
    case PhotoFormat::png:
      return "PNG";
    case PhotoFormat::bmp:
      return "BMP";
  }
  return "?";
}

// Encodes the image into 'sink'; false with '*why' when the encoder failed
// (the sink's own failure is the caller's to tell).
bool encode_output(Sink &sink, const ConvertRequest &request, const Decoded &d, const Metadata &meta,
                   const uint8_t *packed, const char **why) {
  switch (request.format) {
    case PhotoFormat::jpeg:
      return write_photo_jpeg(sink, static_cast<const uint8_t *>(d.pixels), d.stride, d.width,
                              d.height, d.channels, request.jpeg_quality, meta, why);
    case PhotoFormat::png:
      return write_photo_png(sink, d.pixels, d.stride, d.width, d.height, d.channels, d.bit_depth,
                             meta, why, d.source_bits);
    case PhotoFormat::bmp:
      if (stb_write_bmp_to(sink, d.width, d.height, d.channels, packed != nullptr ? packed : d.pixels))
        return true;
      *why = "image too large for BMP";
      return false;
  }
  return false;
}

// Where the bytes go: the file at 'out_path', or (when it is null) the
// caller's callback.
int write_output(const char *out_path, const MemoryOutput *memory, const ConvertRequest &request,
                 const Decoded &d, const Metadata &meta) {
  const char *name = format_name(request.format);
  BufferPtr packed;  // stb's BMP writer takes rows without gaps
  if (request.format == PhotoFormat::bmp && d.stride != static_cast<size_t>(d.width) * d.channels) {
    RgbImage rows;
    rows.plane = static_cast<const uint8_t *>(d.pixels);
    rows.stride = d.stride;
    rows.width = d.width;
    rows.height = d.height;
    rows.channels = d.channels;
    packed = pack_rows(rows);
    if (!packed) return thread_fail("Out of memory allocating pixel buffer");
  }

  const char *why = nullptr;
  if (out_path == nullptr) {
    CallbackSink target(memory->write, memory->user);
    BufferedSink sink(target);
    const bool written = encode_output(sink, request, d, meta, packed.get(), &why) && sink.flush();
    if (target.refused()) return thread_failf("Failed writing %s output: %s", name, kCallbackRefused);
    if (!written)
      return thread_failf("Failed writing %s output: %s", name, why != nullptr ? why : "unknown");
    return 1;
  }

  OutputFile file(out_path, request.replace);
  const bool written = encode_output(file, request, d, meta, packed.get(), &why);
  // The system's reason wins: the encoders only know that a write failed.
  if (!written || file.failed())
    return thread_failf("Failed writing %s output file '%s': %s", name, out_path,
                        file.failed() ? file.reason() : (why != nullptr ? why : "unknown"));
  if (!file.commit())
    return thread_failf("Failed writing %s output file '%s': %s", name, out_path, file.reason());
  return 1;
}

// An open file's primary image, with its metadata, into the output.
int convert_open(const HeifFile &file, const char *out_path, const MemoryOutput *memory,
                 const ConvertRequest &request) {
  heif_image_handle *primary = file.primary.get();

  // BMP carries no metadata.
  const Metadata meta = request.format == PhotoFormat::bmp ? Metadata{} : take_metadata(primary, request.keep);

  Decoded decoded;
  const bool wide = request.format == PhotoFormat::png && !request.eight_bit &&
                    heif_image_handle_get_luma_bits_per_pixel(primary) > 8;
  if (!(wide ? decode_16(primary, &decoded) : decode_8(primary, &decoded))) return 0;
  return write_output(out_path, memory, request, decoded, meta);
}

// Everything but the final clearing of the slot; every guard is released
// on the way out.
int convert(const char *heic_path, const char *out_path, const ConvertRequest &request) {
  HeifFile file;
  heif_error err;
  if (const ReadStatus status = open_heic(heic_path, &file, &err); status != ReadStatus::ok) {
    char message[kStagingSize];
    read_failure_message(status, heic_path, err, message);
    return thread_fail(message);
  }
  return convert_open(file, out_path, nullptr, request);
}

int convert_memory(const uint8_t *data, size_t size, const MemoryOutput &output,
                   const ConvertRequest &request) {
  if (size == 0) return thread_fail("Failed to read HEIC data: the input is empty");
  HeifFile file;
  heif_error err;
  char why[kStagingSize];
  switch (open_heic_memory(data, size, &file, &err, why, sizeof why)) {
    case ReadStatus::ok:
      break;
    case ReadStatus::no_context:
      return thread_fail("Failed to allocate heif context");
    case ReadStatus::not_regular:  // no path, no such answer
    case ReadStatus::read_failed:
      return thread_failf("Failed to read HEIC data: %s", Reason(err).c_str());
    case ReadStatus::no_primary:
      return thread_failf("Failed to get primary image handle: %s", Reason(err).c_str());
  }
  return convert_open(file, nullptr, &output, request);
}

}  // namespace

bool photo_format_for_path(const char *out_path, PhotoFormat *format) {
  const char *dot = strrchr(out_path, '.');
  const char *slash = strrchr(out_path, '/');
  // A dot in a directory's name, or one that starts the file name, is no extension.
  const char *name = slash != nullptr ? slash + 1 : out_path;
  if (dot == nullptr || dot <= name)
    return false;
  struct Known {
    const char *ext;
    PhotoFormat format;
  };
  static constexpr Known kKnown[] = {{".jpg", PhotoFormat::jpeg},
                                     {".jpeg", PhotoFormat::jpeg},
                                     {".png", PhotoFormat::png},
                                     {".bmp", PhotoFormat::bmp}};
  for (const Known &k : kKnown) {
    if (strlen(dot) == strlen(k.ext) && str_ends_with_nocase(dot, k.ext)) {
      *format = k.format;
      return true;
    }
  }
  return false;
}

int convert_photo(const char *heic_path, const char *out_path, const ConvertRequest &request) {
  if (!convert(heic_path, out_path, request)) return 0;
  thread_clear_error();  // after the image, handle and context have been released
  return 1;
}

int convert_photo_memory(const uint8_t *data, size_t size, const MemoryOutput &output,
                         const ConvertRequest &request) {
  if (!convert_memory(data, size, output, request)) return 0;
  thread_clear_error();  // as convert_photo
  return 1;
}
