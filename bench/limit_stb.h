// limit_stb.h: the benchmark's own copies of stb_image and stb_image_write,
// one compiled like the library's (limit_o3) and one at -O2 (limit_o2).
#ifndef VARDEL_BENCH_LIMIT_STB_H
#define VARDEL_BENCH_LIMIT_STB_H

// Declares the same five functions in two namespaces and gathers each set into a table of function
// pointers, so that code taking an Stb can run with either build. The signatures must stay equal
// to the definitions compiled under LIMIT_STB_NS, or the link fails.
#define VARDEL_BENCH_DECLARE_STB(ns)                                                      \
  namespace ns {                                                                          \
  unsigned char *load(const char *path, int *w, int *h, int *channels);                   \
  void image_free(void *pixels);                                                          \
  int write_jpg(const char *path, int w, int h, int comp, const void *data, int quality); \
  int write_png(const char *path, int w, int h, int comp, const void *data, int stride);  \
  int write_bmp(const char *path, int w, int h, int comp, const void *data);              \
  }

VARDEL_BENCH_DECLARE_STB(limit_o3)
VARDEL_BENCH_DECLARE_STB(limit_o2)

namespace bench {

// One copy of stb, chosen at run time.
struct Stb {
  const char *name;
  // Pixels from load go back through the image_free of the same table, because each build carries
  // its own static stb.
  unsigned char *(*load)(const char *, int *, int *, int *);
  void (*image_free)(void *);
  // The writers return 0 on failure, as stb does.
  int (*write_jpg)(const char *, int, int, int, const void *, int);
  // The last argument is the row stride in bytes.
  int (*write_png)(const char *, int, int, int, const void *, int);
  int (*write_bmp)(const char *, int, int, int, const void *);
};

// The table is built on the first call and lives until exit, so the reference may be kept.
inline const Stb &stb_o3() {
  static const Stb s{"-O3",
                     limit_o3::load,
                     limit_o3::image_free,
                     limit_o3::write_jpg,
                     limit_o3::write_png,
                     limit_o3::write_bmp};
  return s;
}
inline const Stb &stb_o2() {
  static const Stb s{"-O2",
                     limit_o2::load,
                     limit_o2::image_free,
                     limit_o2::write_jpg,
                     limit_o2::write_png,
                     limit_o2::write_bmp};
  return s;
}

}  // namespace bench

#endif  // VARDEL_BENCH_LIMIT_STB_H
