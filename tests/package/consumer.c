/* SPDX-License-Identifier: MIT */
/* consumer.c: a host built against an installed vardel. */
#include <stdio.h>
#include <vardel.h>

int main(void) {
  int ok = vardel_init() == 1 && vardel_is_heic("/nonexistent") == 0 && vardel_info(NULL) == NULL;
  printf("%s\n", vardel_last_error());
  /* The header's version is the library's: this host was built against it. */
  printf("%d.%d.%d %s\n", VARDEL_VERSION_MAJOR, VARDEL_VERSION_MINOR, VARDEL_VERSION_PATCH,
         vardel_version());
  return ok ? 0 : 1;
}
