/* SPDX-License-Identifier: MIT */
/* vardel.h: HEIC/HEIF to JPEG, PNG and BMP, images to HEIF, and JSON reports, as a plain C API. */
#ifndef VARDEL_H
#define VARDEL_H

/*
 * Every function but the two memory forms of the photo family works from
 * file-system paths: NUL-terminated byte strings that the library reads and
 * never modifies.  The library never hands the caller an allocation: the
 * only pointers it returns point into its own buffers.
 *
 * Failures are reported by the result (0, NULL or -1) together with one
 * English sentence in a process-wide message slot that vardel_last_error()
 * returns.  A success clears the slot.  Two calls leave it alone:
 * vardel_last_error() and vardel_is_heic().  vardel_batch() clears it once
 * its walk of the directory has ended.
 *
 * Threads: the library takes no locks, and its own code runs on the calling
 * thread.  The message slot and the two report buffers are shared by the
 * whole process, so a host that calls from several threads must serialise its
 * calls, each together with the read of its message or report that follows.
 * Apart from that, every call works only on objects of its own.  The photo
 * family at the end of this header (vardel_convert(), vardel_encode() and
 * their memory forms) keeps its messages per thread instead and needs no
 * such care.
 *
 * Decoding threads: a call that decodes a HEIC image lets libheif decode its
 * tiles on several threads.  They are libheif's, at most as many as the
 * environment variable VARDEL_DECODING_THREADS says, and gone when the call
 * returns.  VARDEL_DECODING_THREADS set to a positive number means that many
 * (at most 256); 0 means libheif's own default; unset (or not a number of 0
 * or more) means the number of CPUs the process may run on
 * (sched_getaffinity).  A host that runs one conversion per CPU in parallel
 * processes does better with 0.  The variable is read at every call.
 * Under an address-space limit (RLIMIT_AS) a decode first makes sure of the
 * room it will need: it decodes the tiles one at a time when there is no
 * room for several side by side, and fails with "Out of memory decoding
 * image" when there is no room for one at a time.
 *
 * Grid images (a picture stored as tiles, as phones and cameras store
 * photos): the photo family decodes their tiles itself, each through
 * libheif on a thread of its own (the same number of threads), applies the
 * grid's rotations and mirrors, and hands finished rows to the JPEG or PNG
 * writer a band at a time, so that the image is never whole in memory; the
 * rows are libheif's own, byte for byte.  A grid with alpha, a crop box,
 * transformed tiles or one tile in several cells, and every other output,
 * keep libheif's whole decode, as does every image when the environment
 * variable VARDEL_TILE_DECODE is "0".  A single picture that its file turns
 * or mirrors is decoded as coded and placed on every CPU (without alpha or
 * a crop box).
 * Memory: converting a grid of 512 x 512 tiles (at most 16384 pixels a
 * side) to JPEG or PNG needs 256 MiB of address space beyond what the
 * process maps when the call starts, whatever the picture's size, and holds
 * a few rows of tiles resident (under 96 MiB at 200 MP); a single picture
 * needs 160 MiB and 8 bytes a pixel.  Under RLIMIT_AS with that much room
 * the call converts; with too little for one decoding thread it fails with
 * "Out of memory decoding image", and never ends by a signal or waits for
 * ever.
 *
 * Encoding threads: the photo family writes a large JPEG or PNG in strips
 * (about 1 MiB of rows each) encoded on several threads, the calling thread
 * among them, and written out in order by the calling thread; the helper
 * threads are gone when the call returns.  The strips follow from the image
 * alone, so the bytes written never depend on the threads: a JPEG of more
 * than one strip has a restart marker after every row of 16 pixel rows, a
 * PNG a full flush of its zlib stream after every strip.  A call uses at
 * most VARDEL_ENCODING_THREADS threads when it is set to a positive number
 * (at most 256), else as many as the CPUs the process may run on.  The
 * process holds one helper per CPU but one, shared by all its calls at
 * once; without the variable a call also takes none for a CPU that a
 * runnable thread of the machine already holds (so that hosts that run a
 * conversion per CPU, in threads or processes, keep one thread each).  The
 * variable is read at every call.  Beyond the
 * decoded image a call holds up to 4 strips' output a thread (some 4 MiB)
 * and each thread's working rows.  A helper that cannot be started leaves
 * its strips to the others; under an address-space limit, helpers are
 * started only when their stacks and heaps have room.
 *
 * No function throws, aborts, prints or ends the process on bad input.  The
 * codecs below libheif may write to stderr themselves, which no libheif 1.15
 * setting stops: x265 reports its own failed allocations ("x265 [error]:
 * malloc of size ... failed"), and dav1d, decoding AV1, warns of bitstream
 * faults ("Unknown OBU type ...").
 */

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VARDEL_BUILDING_LIBRARY) && defined(__GNUC__)
#define VARDEL_API __attribute__((visibility("default")))
#else
#define VARDEL_API
#endif

/* ------------------------------------------------------------------------
 * The version: of this header at compile time, of the library at run time.
 * A library of the same major version and a minor version no older than
 * the header's has every function that the header declares.
 * ------------------------------------------------------------------------ */

#define VARDEL_VERSION_MAJOR 1
#define VARDEL_VERSION_MINOR 0
#define VARDEL_VERSION_PATCH 0

/*
 * vardel_version() returns the version of the library that runs, as
 * "MAJOR.MINOR.PATCH" ("1.0.0"), the same text as `pkg-config --modversion
 * vardel`.  Never NULL; the text is static.  Touches no message slot.
 */
VARDEL_API const char *vardel_version(void);

/* vardel_init() clears the message slot and returns 1.  Calling it is optional. */
VARDEL_API int vardel_init(void);

/*
 * vardel_cleanup() empties the message slot and both report buffers.  It is
 * optional, may be called any number of times, and the library stays usable.
 * Pointers returned earlier by vardel_info() or vardel_exif() then read as "".
 */
VARDEL_API void vardel_cleanup(void);

/*
 * vardel_last_error() returns the message of the most recent failure, or ""
 * after a success.  The address never changes and is never NULL; the text
 * belongs to the library and changes with later calls: copy it to keep it.
 */
VARDEL_API const char *vardel_last_error(void);

/*
 * vardel_is_heic() answers 1 when the first 64 bytes of the file at 'in_path'
 * show a HEIF/HEIC file, else 0 (also for NULL, "", a missing file, a
 * directory or anything that is not a regular file).  It never touches the
 * message slot.
 */
VARDEL_API int vardel_is_heic(const char *in_path);

/*
 * No call writes over its own input: an output path that names the input
 * file (the same file, also through a link) fails before anything is read.
 *
 * vardel_to_jpg() writes the primary image of the HEIC file 'heic_path' as a
 * JPEG file at 'out_path'.  'quality' 0 or less means 90; above 100 means 100.
 * Returns 1 when the file was written, else 0.
 */
VARDEL_API int vardel_to_jpg(const char *heic_path, const char *out_path, int quality);

/* vardel_to_png() writes the primary image as PNG (RGBA when it has alpha).  1 or 0. */
VARDEL_API int vardel_to_png(const char *heic_path, const char *out_path);

/* vardel_to_bmp() writes the primary image as BMP (RGBA when it has alpha).  1 or 0. */
VARDEL_API int vardel_to_bmp(const char *heic_path, const char *out_path);

/*
 * vardel_to_image() chooses the format by the extension of 'out_path':
 * ".jpg" or ".jpeg" (any case) give JPEG at quality 90, ".bmp" BMP, anything
 * else PNG.  Returns the result of the conversion it forwards to.
 */
VARDEL_API int vardel_to_image(const char *heic_path, const char *out_path);

/*
 * vardel_from_image() encodes the JPEG, PNG, BMP, GIF, PSD, TGA, PIC or PNM
 * file 'in_path' into the HEIF file 'out_path' (HEVC, or AV1 when no HEVC
 * encoder exists).  'quality' 0 or less means 85; above 100 means 100.  A
 * source of at least 160 x 160 gets a thumbnail in a 160 box, and a JPEG
 * source's EXIF block is carried over.  Returns 1 when written, else 0.
 * A source of more than 32768 pixels on a side, or more pixels than half the
 * machine's memory holds at 64 bytes a pixel, is refused from its header.
 * x265 keeps 1,168 bytes of every encoder it opens (one per image, one more
 * per thumbnail) until the process ends: a long-running host loses some
 * 2 KiB a call.
 */
VARDEL_API int vardel_from_image(const char *in_path, const char *out_path, int quality);

/*
 * vardel_info() describes the HEIC file at 'heic_path' as one JSON line.
 * The text is the library's: do not free it.  The next successful call
 * replaces it.  On failure: NULL; vardel_last_error() says why, and the
 * previous report stays as it was.
 */
VARDEL_API const char *vardel_info(const char *heic_path);

/*
 * vardel_thumbnail() writes the file's embedded thumbnail, or its primary
 * image reduced to at most 320 pixels on the longer side, to 'out_path' in
 * the format its extension chooses (JPEG at quality 85).  1 or 0.
 */
VARDEL_API int vardel_thumbnail(const char *heic_path, const char *out_path);

/*
 * vardel_exif() reports selected EXIF fields of the primary image as one
 * JSON line, or {"ExifPresent":false} when it has none (not a failure).
 * Ownership and lifetime as for vardel_info().  On failure: NULL.
 */
VARDEL_API const char *vardel_exif(const char *heic_path);

/*
 * The format codes of vardel_batch(): VARDEL_BATCH_PNG (1) means PNG, and
 * every other value, VARDEL_BATCH_JPEG (2) among them, means JPEG.
 */
#define VARDEL_BATCH_PNG 1
#define VARDEL_BATCH_JPEG 2

/*
 * vardel_batch() converts every HEIC file directly inside 'in_dir' into a
 * file of the same base name in 'out_dir': PNG when 'format' is
 * VARDEL_BATCH_PNG, else JPEG at 'quality' (0 or less means 90; above 100
 * means 100).  Returns the number converted, or -1 when 'in_dir' cannot be
 * opened (or a path is NULL).  After a completed walk the slot is empty.
 */
VARDEL_API int vardel_batch(const char *in_dir, const char *out_dir, int format, int quality);

/* ------------------------------------------------------------------------
 * The photo family: conversions that keep what makes a photo a photo
 * (EXIF, XMP, colour profile, bit depth), with options.  Unlike the
 * thirteen calls above, these are safe to call from many threads at once:
 * each keeps its message in a slot of the calling thread, read with
 * vardel_thread_error(), and none touches vardel_last_error()'s slot.
 * ------------------------------------------------------------------------ */

/* Output formats of vardel_convert(). */
#define VARDEL_FORMAT_AUTO 0 /* by the output path's extension: .jpg/.jpeg, .png or .bmp */
#define VARDEL_FORMAT_JPEG 1
#define VARDEL_FORMAT_PNG 2
#define VARDEL_FORMAT_BMP 3
#define VARDEL_FORMAT_RAW 4 /* the decoded pixels alone: never chosen by a name */

/*
 * VARDEL_FORMAT_RAW hands over the decoded image as packed rows, top row
 * first, with no header, no padding and no metadata: interleaved RGB, or
 * RGBA when the image has alpha, 8 bits a sample, or with 'depth' 0 and a
 * source of more than 8 bits 16 bits a sample in the machine's own byte
 * order, stretched to the full 0..65535 range as a 16-bit PNG holds them.
 * The output is width x height x channels x (1 or 2) bytes, width, height,
 * has_alpha and bit_depth being those that vardel_info_all() (or
 * vardel_info_all_memory()) lists for the image.  Its pixels are upright,
 * as those of every other format; vardel_metadata_memory() gives the
 * blocks that a PNG of the same image would carry.  Leaving the metadata
 * out is no warning here.
 */

/*
 * What an existing file at the output path may be, as flags of 'replace'.
 * 0: none, the call fails and leaves it.  An output never replaces its own
 * input, whatever the flags.
 */
#define VARDEL_REPLACE_FILE 1u   /* a regular file that holds no HEIF image is replaced */
#define VARDEL_REPLACE_HEIF 2u   /* with VARDEL_REPLACE_FILE: a HEIF file is replaced too */
#define VARDEL_WRITE_SPECIAL 4u  /* a pipe, device or socket is written into */

/* Metadata to keep, as flags. */
#define VARDEL_KEEP_EXIF 1u
#define VARDEL_KEEP_XMP 2u
#define VARDEL_KEEP_ICC 4u
#define VARDEL_KEEP_ALL 7u

/* Parts of the kept metadata to leave out, as flags of 'strip'. */
#define VARDEL_STRIP_LOCATION 1u /* where the photo was taken: EXIF's GPS IFD, XMP's exif:GPS* */

typedef struct vardel_convert_options {
  size_t struct_size; /* set by vardel_convert_options_init(); later fields go after the last */
  int format;         /* VARDEL_FORMAT_*; default VARDEL_FORMAT_AUTO */
  int quality;        /* JPEG quality 1..100; 0 or less: 90, above 100: 100 */
  unsigned keep;      /* VARDEL_KEEP_* flags; default VARDEL_KEEP_ALL */
  int depth;          /* 0 (default): the source's (PNG of a 10/12-bit file: 16 bits); 8 */
  int replace;        /* VARDEL_REPLACE_* flags: what may stand at out_path; default VARDEL_REPLACE_FILE */
  unsigned strip;     /* VARDEL_STRIP_* flags; default 0 */
  int index;          /* 0 (default): the primary image; 1..N: the file's Nth top-level image */
  int aux;            /* 1: depth maps and HDR gain maps also written beside the output */
  int hdr;            /* 1 (default): a JPEG of a photo with an HDR gain map is Ultra HDR; 0: SDR */
  int png_level;      /* PNG's zlib level 1..9; 0 or less: 6; above 9: 9 (see below) */
} vardel_convert_options;

/*
 * vardel_convert_options_init() fills 'options' with the defaults.  It
 * hands the library the size of the struct this header declares, so that a
 * later library writes no field that the caller's struct does not have;
 * bindings that declare the struct themselves call
 * vardel_convert_options_init_size() with their own size.  (The function
 * of that name, for programs built before, fills only the fields up to
 * 'strip'.)
 */
VARDEL_API void vardel_convert_options_init_size(vardel_convert_options *options, size_t size);
VARDEL_API void vardel_convert_options_init(vardel_convert_options *options);
#define vardel_convert_options_init(options) \
  vardel_convert_options_init_size((options), sizeof *(options))

/*
 * vardel_convert() writes the primary image of 'heic_path' to 'out_path' as
 * JPEG, PNG or BMP (or raw rows, when named as the format).  NULL options
 * mean the defaults.  EXIF (with Orientation set to 1: the pixels are
 * already upright), XMP and the colour profile go into JPEG and PNG
 * outputs; BMP and raw rows carry none.  1 or 0; the output appears
 * whole or not at all.  'out_path' is never the input itself (the same
 * file, also through a link), never a HEIF file unless 'replace' has
 * VARDEL_REPLACE_HEIF, and never a pipe or device unless it has
 * VARDEL_WRITE_SPECIAL: each is refused before anything is decoded.
 */
VARDEL_API int vardel_convert(const char *heic_path, const char *out_path,
                              const vardel_convert_options *options);

/*
 * With 'index' K from 1 to N, vardel_convert() writes the Kth of the file's
 * N top-level images in file order (a collection's, a burst's, a stereo
 * pair's; vardel_info_all() lists them) with that image's own metadata, in
 * place of the primary image; an index past N fails.  With 'aux' 1, the path
 * forms also write each depth map and HDR gain map of the image as a PNG
 * beside the output, named as the output up to its last '.' then
 * ".depth.png" or ".gainmap.png" ("-2" before ".png" for a second one of a
 * kind): grey, 16-bit where the plane is deeper than 8 bits, with its
 * auxiliary type and depth representation in iTXt chunks ("AuxiliaryType",
 * "DepthRepresentation").  Each appears whole or not at all, before the
 * output, so that an output in place has its planes beside it (planes
 * whose output is not there yet are left from a conversion that stopped,
 * and are replaced whatever 'replace' says); one that fails fails the
 * call, and the planes already in place stay.  Without 'aux', the XMP properties that describe a gain map or depth
 * image the output does not hold (hdrgm:*, GDepth:*, Container:Directory)
 * are taken out of the carried XMP, the rest of the packet kept as it is.
 *
 * With 'hdr' 1 (the default), a JPEG of an image that has Apple's or
 * Samsung's HDR gain map is an Ultra HDR JPEG: the picture as without it
 * (readers that know no gain map show it as always), followed by the gain
 * map as a second JPEG, which its XMP (hdrgm:Version and a
 * Container:Directory) and an MPF index (APP2) point to.  The gain map's
 * parameters are Samsung's XMP values as they stand; Apple's headroom comes
 * from its maker note, and the map is re-encoded to the Ultra HDR relation
 * so that the HDR picture rebuilt from it is Apple's.  PNG and BMP outputs
 * hold the picture alone, and name the gain map as left out.
 *
 * A PQ or HLG photo (BT.2100, 10 or 12 bits) gets an SDR rendering in its
 * 8-bit outputs (JPEG, BMP, PNG with 'depth' 8): BT.2390's EETF from a
 * 1000-nit source to 203 nits on its brightest channel, 203-nit reference
 * white as SDR white, in Display P3 (with its profile) for BT.2020 and P3
 * sources, else sRGB.  A 16-bit PNG keeps its code values and says what
 * they are in a cICP chunk.
 *
 * 'png_level' trades a PNG's size for its time.  At 2 to 9 each 8-bit row
 * takes the filter libpng would choose for it and zlib deflates it for
 * filtered data: at the default 6, photos come out the size libpng's
 * defaults give them; 16-bit rows take the Up filter, smaller still.  Level
 * 1, the fast one, puts Up on every row: photos 3 to 30 % larger, in some
 * 40 % of the default's processor time.  The depth maps and gain maps
 * beside the output take the same level.
 *
 * vardel_convert_fd() is vardel_convert() reading the HEIC file through
 * 'fd', a descriptor of a regular file open for reading that the caller
 * keeps (it is neither moved nor closed): a host that checked the file it
 * opened converts that file, whatever its name leads to by then.  'name'
 * stands for the input in messages (NULL: "descriptor N"); the output is
 * never that file itself, and gets no wider permissions than it has.
 */
VARDEL_API int vardel_convert_fd(int fd, const char *name, const char *out_path,
                                 const vardel_convert_options *options);

/*
 * vardel_exif_all() reports every named EXIF field of the HEIC file (its
 * primary image's first Exif block) or JPEG file 'in_path' as one JSON
 * object: IFD0's fields, then the Exif, GPS and Interop IFDs', under their
 * common tag names ("ModifyDate", "DateTimeOriginal", "OffsetTimeOriginal",
 * "LensModel", ...).  Numbers are JSON numbers, a list of numbers one string
 * ("1 2 3 0"), a rational a decimal of 10 significant digits; GPSLatitude
 * and GPSLongitude are signed decimal degrees (south and west negative),
 * GPSPosition is "LAT LON".  Binary data (maker notes) is left out.  "{}"
 * when the file has no EXIF.
 *
 * The report and its NUL go into 'out' when 'out_size' bytes hold them;
 * otherwise 'out' gets "" (when out_size is not 0).  Returns the report's
 * length without the NUL, so a caller may ask with (NULL, 0) first; 0 on
 * failure, with the message in vardel_thread_error().  Safe from many
 * threads at once.
 */
VARDEL_API size_t vardel_exif_all(const char *in_path, char *out, size_t out_size);

/*
 * vardel_info_all() reports the HEIC file 'in_path' as one JSON object that
 * begins with vardel_info()'s fields and goes on with "sequence_frames" (the
 * frames of an image sequence the file also holds, 0 when none) and
 * "images": each top-level image in file order, with its "index" (1..N, as
 * vardel_convert_options.index takes it), "primary", "width", "height",
 * "bit_depth", "has_alpha",
 * "thumbnails" (each "WxH"), "depth_images" and "auxiliary_images" (each
 * with its "type", "width", "height" and "bit_depth"), "hdr" ("gainmap"
 * with the "headroom" it states, "pq", "hlg" or null), "color_profile"
 * ("none", "nclx", "prof" or "rICC"), "exif_size" and "xmp_size" (bytes).
 * Out, length and failure as for vardel_exif_all().
 */
VARDEL_API size_t vardel_info_all(const char *in_path, char *out, size_t out_size);

/*
 * vardel_info_all_memory() is vardel_info_all() for a HEIC/HEIF file held
 * in memory ('data', 'size' bytes, read where they lie and only during the
 * call, at most VARDEL_MAX_MEMORY_INPUT bytes): the same report as the
 * path form gives for a file of the same bytes.  Out, length and failure
 * as for vardel_exif_all().
 */
VARDEL_API size_t vardel_info_all_memory(const void *data, size_t size, char *out, size_t out_size);

/*
 * vardel_metadata_memory() gives one metadata block of an image of a
 * HEIC/HEIF file held in memory (as for vardel_info_all_memory()), as
 * vardel_convert() puts it into a PNG of that image: 'index' 0 is the
 * primary image, 1..N the file's Nth top-level image; 'block' is one of
 * VARDEL_KEEP_EXIF (the TIFF data, from its byte-order mark on, with
 * Orientation 1: the decoded pixels are already upright), VARDEL_KEEP_XMP
 * (the packet, UTF-8, without the properties of planes the output does not
 * hold) or VARDEL_KEEP_ICC (the profile as stored, or made from the
 * file's colour description; none for sRGB-like or unspecified colour,
 * none when it is no valid profile).  Nothing is decoded.
 *
 * The block goes into 'out' when its 'out_size' bytes hold it; otherwise
 * 'out' is left as it was.  Returns the block's length, so a caller may ask
 * with (NULL, 0) first.  0 when the image has no such block, with
 * vardel_thread_error() "", and 0 on failure, with the message there.
 */
VARDEL_API size_t vardel_metadata_memory(const void *data, size_t size, int index, unsigned block,
                                         void *out, size_t out_size);

/* ------------------------------------------------------------------------
 * The info and EXIF reports of a HEIC/HEIF file held in memory: 'data',
 * 'size' bytes, read where they lie and only during the call (at most
 * VARDEL_MAX_MEMORY_INPUT bytes).  The report is the same text that
 * vardel_info() and vardel_exif() give for a file of the same bytes, but it
 * goes into the caller's buffer as vardel_exif_all()'s does: the report and
 * its NUL go into 'out' when 'out_size' bytes hold them, otherwise 'out'
 * gets "" (when out_size is not 0).  Each returns the report's length
 * without the NUL, so a caller may ask with (NULL, 0) first; an info report
 * is shorter than 1024 bytes and an EXIF report shorter than 8192, so
 * buffers of those sizes always do.  0 on failure, with the message in
 * vardel_thread_error().  Safe from many threads at once, as the photo
 * family; neither touches vardel_last_error()'s slot or the report buffers.
 * ------------------------------------------------------------------------ */

VARDEL_API size_t vardel_info_memory(const void *data, size_t size, char *out, size_t out_size);
VARDEL_API size_t vardel_exif_memory(const void *data, size_t size, char *out, size_t out_size);

typedef struct vardel_encode_options {
  size_t struct_size; /* set by vardel_encode_options_init() */
  int quality;        /* 1..100; 0 or less: 85, above 100: 100 */
  unsigned keep;      /* VARDEL_KEEP_* of the source's metadata; default VARDEL_KEEP_ALL */
  int thumbnail;      /* 1 (default): a thumbnail in a 160 box when both sides are at least 160 */
  unsigned long long max_pixels; /* the source's pixel budget; 0: the library's default */
  int replace;        /* as in vardel_convert_options (VARDEL_REPLACE_HEIF is implied) */
  unsigned strip;     /* VARDEL_STRIP_* flags of the source's kept metadata; default 0 */
  int depth;          /* bits a sample: 8, 10 or 12; 0 (default): 10 for a 16-bit source, else 8 */
} vardel_encode_options;

/* The defaults, as vardel_convert_options_init() gives them (the function,
 * for programs built before, fills the fields up to 'strip'). */
VARDEL_API void vardel_encode_options_init_size(vardel_encode_options *options, size_t size);
VARDEL_API void vardel_encode_options_init(vardel_encode_options *options);
#define vardel_encode_options_init(options) \
  vardel_encode_options_init_size((options), sizeof *(options))

/*
 * vardel_encode() encodes the image file 'in_path' into the HEIF file
 * 'out_path', keeping the source's EXIF, XMP and ICC profile as asked.  A
 * JPEG's EXIF orientation becomes the HEIF file's rotation and mirror
 * (the carried EXIF then says 1).  A grey source stays grey (a monochrome
 * image, its alpha kept), a colour one is RGB or RGBA; a source of 16 bits
 * a sample (PNG, PNM, or a PSD without alpha) becomes a 10-bit image unless
 * 'depth' says otherwise (its samples rounded to the depth), and 8-bit
 * samples are scaled up exactly for a depth of 10 or 12.  A depth other
 * than 0, 8, 10 or 12 is refused.  Where only the AV1 encoder is at hand,
 * which cannot write 10 bits, a deep source becomes 12-bit and a depth of
 * 10 is refused.  1 or 0.
 * 'out_path' is never the input itself, and never a pipe or device unless
 * 'replace' has VARDEL_WRITE_SPECIAL.
 */
VARDEL_API int vardel_encode(const char *in_path, const char *out_path,
                             const vardel_encode_options *options);

/* ------------------------------------------------------------------------
 * The photo family from memory: the same conversions, bytes in and bytes
 * out.  The input is read where it lies ('data', 'size' bytes: no copy is
 * made) and only during the call.  The output is handed to 'write' in
 * pieces, in order, each of at most 64 KiB: a call of 'write' with 'user',
 * the bytes and their number (never 0) for each piece.  The pieces are the
 * library's only during that call of 'write'; the library hands the caller
 * no allocation.  'write' returns 1 to go on, or 0 to end the conversion:
 * the call then fails ("Failed writing PNG output: the write callback
 * refused it") and calls 'write' no more.  The bytes are those that the path
 * forms write to a file.  A call that fails may already have handed over
 * some bytes: they are no output.
 *
 * Limits: an input of more than VARDEL_MAX_MEMORY_INPUT bytes (512 MiB) is
 * refused before it is read ("Input of N bytes exceeds the limit of
 * 536870912 bytes"); HEIC input keeps libheif's own limits on image sizes,
 * and encode's source the pixel budget (vardel_encode_options.max_pixels),
 * each refused with a message.
 *
 * Threads: every function of the photo family, path and memory forms alike,
 * may be called from any number of threads at once with no lock in the host.
 * Each call works on objects of its own, and its message goes to the
 * calling thread's slot only.  'write' is called on the calling thread.
 * ------------------------------------------------------------------------ */

#define VARDEL_MAX_MEMORY_INPUT 536870912u /* 512 MiB */

/* Receives one piece of output; 1 to go on, 0 to fail the call. */
typedef int (*vardel_write_fn)(void *user, const void *data, size_t size);

/*
 * vardel_convert_memory() is vardel_convert() with a HEIC/HEIF file in
 * memory and the output handed to 'write'.  'options' must name the format
 * (VARDEL_FORMAT_JPEG, _PNG, _BMP or _RAW: there is no path to take it from), so
 * NULL options are refused; 'replace' has no meaning here.  1 or 0.
 */
VARDEL_API int vardel_convert_memory(const void *data, size_t size, vardel_write_fn write,
                                     void *user, const vardel_convert_options *options);

/*
 * vardel_encode_memory() is vardel_encode() with the source image file in
 * memory and the HEIF file handed to 'write'.  NULL options mean the
 * defaults; 'replace' has no meaning here.  1 or 0.
 */
VARDEL_API int vardel_encode_memory(const void *data, size_t size, vardel_write_fn write,
                                    void *user, const vardel_encode_options *options);

/*
 * vardel_thread_error() returns the message of the calling thread's most
 * recent failed call of the photo family, or "" after a success.  The text
 * belongs to the thread and changes with its next such call.
 */
VARDEL_API const char *vardel_thread_error(void);

/*
 * vardel_thread_warning() returns what the calling thread's most recent
 * call of the photo family left out of its output, or "" when it left
 * nothing out: "; " between warnings, each a sentence without a full stop,
 * such as "the colour profile is not a valid ICC profile and was left out".
 * A conversion names the file's other images, image sequence, depth map
 * and auxiliary images (HDR gain maps), EXIF cut to fit a JPEG, and the
 * metadata a BMP cannot carry.  Set on success as on failure; the text belongs to the thread and changes
 * with its next such call.
 */
VARDEL_API const char *vardel_thread_warning(void);

/* ------------------------------------------------------------------------
 * For hosts that name and place outputs themselves: the library's own
 * rules, so that a host need not keep a copy of them.  Safe from many
 * threads at once, as the photo family.
 * ------------------------------------------------------------------------ */

/* The two rules that read a format from a name. */
#define VARDEL_NAME_RULE_CONVERT 0  /* vardel_convert()'s VARDEL_FORMAT_AUTO: the file name's extension */
#define VARDEL_NAME_RULE_TO_IMAGE 1 /* vardel_to_image(), vardel_thumbnail(): the path's last '.' on */

/*
 * vardel_format_of_name() returns the format that the extension of 'path'
 * names under 'rule': VARDEL_FORMAT_JPEG for .jpg or .jpeg, _PNG for .png,
 * _BMP for .bmp, in any case.  Under VARDEL_NAME_RULE_CONVERT the extension
 * is that of the file name (a '.' in a folder's name, or one that starts
 * the file name, is none); under VARDEL_NAME_RULE_TO_IMAGE it is the text
 * from the path's last '.' (none when that '.' starts the path).
 * VARDEL_FORMAT_AUTO for any other extension or none (where
 * vardel_to_image() writes PNG), an unknown rule, or NULL.
 */
VARDEL_API int vardel_format_of_name(const char *path, int rule);

#define VARDEL_TEMPORARIES_DEAD_ONLY 1u /* only those whose process has ended */

/*
 * Every output of the library is written to a temporary file beside it and
 * renamed into place whole; a process killed meanwhile leaves that
 * temporary behind (a write that returns, however it ends, leaves none).
 * vardel_remove_temporaries() removes those of 'out_path'.  With
 * VARDEL_TEMPORARIES_DEAD_ONLY only those whose writer was a process of
 * this host that no longer runs; without it every one, also the temporary
 * of a write still running (call it when no writer of 'out_path' runs, on
 * any host that shares the folder).  Returns the number removed (0 when the
 * folder does not exist), or -1 with the reason in vardel_thread_error().
 */
VARDEL_API int vardel_remove_temporaries(const char *out_path, unsigned flags);

#ifdef __cplusplus
}
#endif

#endif /* VARDEL_H */
