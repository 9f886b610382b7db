// SPDX-License-Identifier: MIT
// files.h: what keeps the tool from losing or faking a photo: checks on an
// OUT operand, standard input and output as '-', and the sweep of what a
// killed worker leaves.  The library puts every output in place itself,
// whole, and without --overwrite never over an existing file.
#ifndef VARDEL_CLI_FILES_H
#define VARDEL_CLI_FILES_H

#include <sys/stat.h>

#include <string>

// The output formats, in the order of VARDEL_FORMAT_* (by_name is AUTO).
enum class Format { by_name, jpeg, png, bmp };

// "jpg", "png" or "bmp" (jpg for by_name).
const char *format_extension(Format format);
bool parse_format(const char *text, Format *format);

// --strip's word into the library's keep and strip flags: none (or
// "metadata") leaves out EXIF and XMP and keeps the colour profile, which is
// part of the picture; "location" only the GPS fields; "all" the profile
// too.  False for another word.
bool parse_strip(const char *word, unsigned *keep, unsigned *strip);

// The format that a name gives by the library's rule of vardel_to_image
// (vardel_format_of_name): the extension is the text from the last '.',
// none when that '.' is the path's first byte; by_name when it is none of
// .jpg, .jpeg, .png, .bmp.
Format format_of_name(const char *path);

// Whether two paths name one file (device and inode, links followed).
bool same_file(const char *a, const char *b);

// Why OUT may not be written for input IN ("" when it may): the input file
// itself, a HEIF file already, or (by_name only) a name without one of the
// four extensions.  'both_heic' is set when IN and OUT are two HEIC files
// and OUT's name is no image's, the mark of `convert *.heic` over a folder
// of two photos; a HEIF file under an image's name is refused as one.
std::string refuse_output(const char *in, const char *out, Format format, bool *both_heic);

// A fresh private file under $TMPDIR (or /tmp) ending in 'suffix'; "" and
// 'error' set on failure.
std::string make_private_temp(const char *suffix, std::string *error);

// Standard input copied to a private temporary file; "" and 'error' set on
// failure.  The caller removes the file.
std::string stdin_to_temp(std::string *error);

// Copies the file to standard output and flushes it; false with 'error' set
// when a byte did not get there (a closed pipe, a full disk).
bool copy_to_stdout(const std::string &path, std::string *error);

// Removes the library's temporaries of 'path' that a killed worker left
// (those of processes that no longer run) and, when 'also_path', 'path'
// itself.
void remove_begun(const std::string &path, bool also_path);

// The times utimensat gives a file: the access time left as it is, the
// modification time of a source.
struct FileTimes {
  timespec at[2];
};

// The modification time of 'path' (links followed); false when it cannot be
// examined.
bool source_times(const char *path, FileTimes *times);

// Gives the file 'path' (not a link it may be) the times; "" or why not.
std::string set_times(const std::string &path, const FileTimes &times);

#endif  // VARDEL_CLI_FILES_H
