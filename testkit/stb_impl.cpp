// SPDX-License-Identifier: MIT
// stb_impl.cpp: stb_image and stb_image_write for test programs, the only file built with stb's flags.
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
