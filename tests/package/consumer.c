/* consumer.c: a host built against an installed vardel. */
#include <stdio.h>
#include <vardel.h>

int main(void) {
  int ok = vardel_init() == 1 && vardel_is_heic("/nonexistent") == 0 && vardel_info(NULL) == NULL;
  printf("%s\n", vardel_last_error());
  return ok ? 0 : 1;
}
