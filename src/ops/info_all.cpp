// SPDX-License-Identifier: MIT
// info_all.cpp: the full info report of a HEIC file: the info report's
// fields, then its image sequence and each of its top-level images.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "heif/metadata.h"
#include "heif/read.h"
#include "meta/gain_map.h"
#include "ops/report.h"
#include "ops/wording.h"

namespace {

// Builds one JSON object describing a HEIC file by appending text to a single string, field by
// field. The report opens the file, writes the primary image's fields, then hands each listed
// top-level image to a helper that adds its thumbnails, depth and auxiliary images, HDR kind,
// colour profile and metadata sizes. The helpers share no state but that string, and several write
// only a fragment starting with a comma or leaving a bracket open, so they must run in the order
// shown for the JSON to stay valid.
const char *flag(bool value) { return value ? "true" : "false"; }

// Appends printf-style text to 'out'.
__attribute__((format(printf, 2, 3))) void add(std::string *json, const char *format, ...) {
  // One call adds at most 511 characters; longer text is cut without notice. The longest file
  // string json_text returns is 402 characters (200 escaped pairs and two quotes), which still
  // fits with add_aux's fields around it.
  char text[512];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // vsnprintf returns the length the whole text needed, not what it stored: for a result of 600,
  // the 511 characters in the buffer are appended. A negative result, an error, appends nothing.
  if (n > 0) json->append(text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
}

// A string of the file's as a JSON string: printable ASCII only, quotes
// and backslashes escaped, at most 200 characters.
std::string json_text(const char *text) {
  std::string out = "\"";
  // The limit counts characters read, so skipped ones use it up too. A null 'text' gives an empty
  // JSON string.
  for (size_t i = 0; text != nullptr && text[i] != '\0' && i < 200; ++i) {
    const char c = text[i];
    // Where char is signed, bytes from 0x80 up are negative and fall to the first test; where it
    // is unsigned, the second catches them.
    if (c < 0x20 || c >= 0x7F) continue;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The result goes into the JSON between quotes without escaping, so a new name must need none. A
// missing profile and any type not listed here both read "none".
const char *profile_name(heif_color_profile_type type) {
  switch (type) {
    case heif_color_profile_type_nclx:
      return "nclx";
    case heif_color_profile_type_prof:
      return "prof";
    case heif_color_profile_type_rICC:
      return "rICC";
    default:
      return "none";
  }
}

// The stored size of the first metadata block of 'type' (and, when given,
// content type), 0 when there is none.
size_t block_size(heif_image_handle *h, const char *type, const char *content_type = nullptr) {
  const int count = heif_image_handle_get_number_of_metadata_blocks(h, type);
  if (count <= 0) return 0;
  std::vector<heif_item_id> ids(static_cast<size_t>(count));
  const int listed = heif_image_handle_get_list_of_metadata_block_IDs(h, type, ids.data(), count);
  for (int i = 0; i < listed; ++i) {
    const heif_item_id id = ids[static_cast<size_t>(i)];
    const char *content = heif_image_handle_get_metadata_content_type(h, id);
    // Blocks of type "mime" can hold things other than XMP, so the content type decides which one
    // is measured. A block that states no content type never matches a requested one.
    if (content_type == nullptr || (content != nullptr && std::string(content) == content_type))
      return heif_image_handle_get_metadata_size(h, id);
  }
  return 0;
}

// {"type":..,"width":..,"height":..,"bit_depth":..} of an auxiliary image.
void add_aux(std::string *json, heif_image_handle *aux) {
  // Stays null unless libheif hands over a string, which is how the end of the function knows
  // whether there is one to free.
  const char *type = nullptr;
  const bool typed =
      heif_image_handle_get_auxiliary_type(aux, &type).code == heif_error_Ok && type != nullptr;
  const int bits = heif_image_handle_get_luma_bits_per_pixel(aux);
  add(json, "{\"type\":%s,\"width\":%d,\"height\":%d,\"bit_depth\":%d}",
      json_text(typed ? type : "").c_str(), heif_image_handle_get_width(aux),
      heif_image_handle_get_height(aux), bits > 0 ? bits : 8);
  // Freed only now, since the text was read while the object was being written.
  if (type != nullptr) heif_image_handle_free_auxiliary_types(aux, &type);
}

// The list of handles that 'list' names, each through 'get', as JSON.
template <typename Count, typename List, typename Get>
void add_handles(std::string *json, Count count, List list, Get get) {
  json->push_back('[');
  const int n = count();
  if (n > 0) {
    std::vector<heif_item_id> ids(static_cast<size_t>(n));
    const int listed = list(ids.data(), n);
    // The comma depends on what has been written, not on 'i': if the first of three handles fails,
    // the second must still open the list without a comma.
    bool first = true;
    for (int i = 0; i < listed; ++i) {
      HandlePtr h;
      // out() hands the handle over when its statement ends.
      const heif_error err = get(ids[static_cast<size_t>(i)], h);
      if (err.code != heif_error_Ok || !h) continue;
      if (!first) json->push_back(',');
      first = false;
      add_aux(json, h.get());
    }
  }
  json->push_back(']');
}

// "gainmap" (with the headroom it states, null when it states none), "pq"
// or "hlg" (by the transfer of the image's nclx colour), or null.
void add_hdr(std::string *json, heif_image_handle *h) {
  // Alpha and depth planes are left out, so a gain map is looked for among the remaining auxiliary
  // images only.
  constexpr int kFilter = LIBHEIF_AUX_IMAGE_FILTER_OMIT_ALPHA | LIBHEIF_AUX_IMAGE_FILTER_OMIT_DEPTH;
  const int count = heif_image_handle_get_number_of_auxiliary_images(h, kFilter);
  std::vector<heif_item_id> ids(static_cast<size_t>(count > 0 ? count : 0));
  const int listed =
      count > 0 ? heif_image_handle_get_list_of_auxiliary_image_IDs(h, kFilter, ids.data(), count) : 0;
  for (int i = 0; i < listed; ++i) {
    HandlePtr aux;
    const heif_error err =
        heif_image_handle_get_auxiliary_image_handle(h, ids[static_cast<size_t>(i)], out(aux));
    const char *type = nullptr;
    if (err.code != heif_error_Ok || !aux ||
        heif_image_handle_get_auxiliary_type(aux.get(), &type).code != heif_error_Ok || !type)
      continue;
    // Copied because libheif's string is freed on the next line, before the name is compared.
    const std::string name = type;
    heif_image_handle_free_auxiliary_types(aux.get(), &type);
    double headroom = 0;
    // The headroom comes from the main image's own metadata, not the gain map's: EXIF for the
    // first type, XMP for the second.
    if (name == "urn:com:apple:photo:2020:aux:hdrgainmap")
      headroom = apple_headroom(exif_tiff_of(h));
    else if (name == "urn:com:samsung:photo:2024:aux:hdrgainmap")
      headroom = gain_map_headroom(gain_map_xmp_of(take_metadata(h, kKeepXmp).xmp));
    else
      continue;
    // A headroom left at 0 means none was found and is written as null, so the "headroom" key is
    // present for every gain map.
    if (headroom > 0)
      add(json, ",\"hdr\":\"gainmap\",\"headroom\":%.4f", headroom);
    else
      json->append(",\"hdr\":\"gainmap\",\"headroom\":null");
    // The first recognised gain map settles the answer; the transfer below is consulted only when
    // there is none.
    return;
  }
  heif_color_profile_nclx *nclx = nullptr;
  if (heif_image_handle_get_nclx_color_profile(h, &nclx).code == heif_error_Ok && nclx != nullptr) {
    const int transfer = nclx->transfer_characteristics;
    heif_nclx_color_profile_free(nclx);
    // In nclx colour, transfer 16 is PQ and 18 is HLG. Any other value falls through to null.
    if (transfer == 16 || transfer == 18) {
      json->append(transfer == 16 ? ",\"hdr\":\"pq\"" : ",\"hdr\":\"hlg\"");
      return;
    }
  }
  json->append(",\"hdr\":null");
}

void add_image(std::string *json, heif_context *ctx, heif_item_id id, int index, bool primary) {
  HandlePtr handle;
  const heif_error err = heif_context_get_image_handle(ctx, id, out(handle));
  if (err.code != heif_error_Ok || !handle) {
    // An image that can't be opened still gets an entry, so the indexes of the images after it
    // don't shift.
    add(json, "{\"index\":%d,\"primary\":%s,\"readable\":false}", index, flag(primary));
    return;
  }
  heif_image_handle *h = handle.get();
  const int bits = heif_image_handle_get_luma_bits_per_pixel(h);
  // Leaves the "thumbnails" array open; it is closed after the loop, even when there are no
  // thumbnails.
  add(json,
      "{\"index\":%d,\"primary\":%s,\"width\":%d,\"height\":%d,\"bit_depth\":%d,"
      "\"has_alpha\":%s,\"thumbnails\":[",
      index, flag(primary), heif_image_handle_get_width(h), heif_image_handle_get_height(h),
      bits > 0 ? bits : 8, flag(heif_image_handle_has_alpha_channel(h) != 0));
  const int thumbs = heif_image_handle_get_number_of_thumbnails(h);
  if (thumbs > 0) {
    std::vector<heif_item_id> ids(static_cast<size_t>(thumbs));
    const int listed = heif_image_handle_get_list_of_thumbnail_IDs(h, ids.data(), thumbs);
    bool first = true;
    for (int i = 0; i < listed; ++i) {
      HandlePtr t;
      const heif_error got = heif_image_handle_get_thumbnail(h, ids[static_cast<size_t>(i)], out(t));
      if (got.code != heif_error_Ok || !t) continue;
      add(json, "%s\"%dx%d\"", first ? "" : ",", heif_image_handle_get_width(t.get()),
          heif_image_handle_get_height(t.get()));
      first = false;
    }
  }
  json->append("],\"depth_images\":");
  add_handles(
      json, [&] { return heif_image_handle_get_number_of_depth_images(h); },
      [&](heif_item_id *ids, int n) { return heif_image_handle_get_list_of_depth_image_IDs(h, ids, n); },
      [&](heif_item_id aux, HandlePtr &into) {
        return heif_image_handle_get_depth_image_handle(h, aux, out(into));
      });
  constexpr int kFilter = LIBHEIF_AUX_IMAGE_FILTER_OMIT_ALPHA | LIBHEIF_AUX_IMAGE_FILTER_OMIT_DEPTH;
  json->append(",\"auxiliary_images\":");
  add_handles(
      json, [&] { return heif_image_handle_get_number_of_auxiliary_images(h, kFilter); },
      [&](heif_item_id *ids, int n) {
        return heif_image_handle_get_list_of_auxiliary_image_IDs(h, kFilter, ids, n);
      },
      [&](heif_item_id aux, HandlePtr &into) {
        return heif_image_handle_get_auxiliary_image_handle(h, aux, out(into));
      });
  // Adds its own leading comma, so it has to follow a finished field.
  add_hdr(json, h);
  add(json, ",\"color_profile\":\"%s\",\"exif_size\":%zu,\"xmp_size\":%zu}",
      profile_name(heif_image_handle_get_color_profile_type(h)), block_size(h, "Exif"),
      block_size(h, "mime", "application/rdf+xml"));
}

}  // namespace

bool full_info_report(const char *heic_path, std::string *report) {
  // Owns the context and the primary handle; the raw pointers taken from it below are valid only
  // while it lives.
  HeifFile file;
  heif_error err;
  // On failure the message is recorded for this thread and 'report' is left untouched.
  if (const ReadStatus status = open_heic(heic_path, &file, &err); status != ReadStatus::ok) {
    word_read_failure(kThreadMessages, kInfoWording, status, heic_path, err);
    return false;
  }
  heif_context *ctx = file.ctx.get();
  heif_image_handle *h = file.primary.get();
  const int bits = heif_image_handle_get_luma_bits_per_pixel(h);
  const int images = heif_context_get_number_of_top_level_images(ctx);
  std::string out;
  // The first fields are the info report's, as it words them.
  add(&out,
      "{\"width\":%d,\"height\":%d,\"bit_depth\":%d,\"has_alpha\":%s,\"has_thumbnail\":%s,"
      "\"color_space\":\"%s\",\"exif\":%s,\"image_count\":%d,\"sequence_frames\":%u,\"images\":[",
      heif_image_handle_get_width(h), heif_image_handle_get_height(h), bits > 0 ? bits : 8,
      flag(heif_image_handle_has_alpha_channel(h) != 0),
      flag(heif_image_handle_get_number_of_thumbnails(h) > 0), "YCbCr",
      flag(heif_image_handle_get_number_of_metadata_blocks(h, "Exif") > 0), images > 0 ? images : 1,
      unsigned(file.sequence_frames));
  heif_item_id primary = 0;
  heif_context_get_primary_image_ID(ctx, &primary);
  if (images > 0) {
    std::vector<heif_item_id> ids(static_cast<size_t>(images));
    const int listed = heif_context_get_list_of_top_level_image_IDs(ctx, ids.data(), images);
    for (int i = 0; i < listed; ++i) {
      // Testing 'i' is enough here, because add_image writes an object for every ID, readable or
      // not.
      if (i > 0) out.push_back(',');
      // Indexes in the report count from 1, and the primary image is recognised by its ID,
      // wherever it stands in the list.
      add_image(&out, ctx, ids[static_cast<size_t>(i)], i + 1, ids[static_cast<size_t>(i)] == primary);
    }
  }
  out.append("]}");
  *report = std::move(out);
  thread_clear_error();
  return true;
}
