// SPDX-License-Identifier: MIT
// formats.h: the output formats, the two rules that take one from a file
// name, and the quality rule.
#ifndef VARDEL_BASE_FORMATS_H
#define VARDEL_BASE_FORMATS_H

enum class Format { jpeg, png, bmp };

// "JPEG", "PNG" or "BMP", as messages name them.
const char *format_name(Format format);

// 1 when 'text' ends with 'suffix', comparing bytes through tolower().
int str_ends_with_nocase(const char *text, const char *suffix);

// The two rules that read an extension.  original: the extension is the
// text from the last '.' of the path, none when that '.' starts the path.
// photo: the extension of the file name, none when its '.' lies in a
// folder's name or starts the file name.  Either way .jpg and .jpeg name
// JPEG, .png PNG and .bmp BMP, in any case; false for any other extension
// or none, '*format' then untouched.
enum class NameRule { original, photo };
bool format_of_extension(const char *path, NameRule rule, Format *format);

// The rule of the thirteen original exports: format_of_extension(
// NameRule::original), and PNG for any other extension or none.
Format writer_for_path(const char *path);

// The photo family's rule, which the tool follows too: the extension of the
// file name (a '.' in a folder's name, or one that starts the file name, is
// none) names .jpg, .jpeg, .png or .bmp in any case; false for anything
// else, '*format' then untouched.
bool photo_format_for_path(const char *path, Format *format);

// Quality 0 or less means 'fallback', above 100 means 100.
int clamp_quality(int quality, int fallback);
constexpr int kJpegDefaultQuality = 90;
constexpr int kHeifDefaultQuality = 85;

#endif  // VARDEL_BASE_FORMATS_H
