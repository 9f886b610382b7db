// thumbnail.cpp: the embedded thumbnail, or the primary image reduced to 320.
#include "internal.h"

int thumbnail_heic(const char *, const char *) { return fail("vardel_thumbnail is not built yet"); }
