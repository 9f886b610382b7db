/* SPDX-License-Identifier: MIT */
/* header_c.c: the public header compiles as C99 with every warning. */
#include <vardel.h>

int vardel_header_c_probe(void) {
  const char *(*report)(const char *) = vardel_info;
  return report != 0 && vardel_init() == 1;
}
