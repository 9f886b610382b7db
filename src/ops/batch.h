// SPDX-License-Identifier: MIT
// batch.h: every HEIC file of a directory converted into another.
#ifndef VARDEL_OPS_BATCH_H
#define VARDEL_OPS_BATCH_H

// 'format' kBatchPng means PNG, anything else JPEG at 'jpeg_quality'
// (1..100).  The number of files converted, or -1 when 'in_dir' cannot be
// opened; the body of vardel_batch.
constexpr int kBatchPng = 1;  // VARDEL_BATCH_PNG
int batch_convert(const char *in_dir, const char *out_dir, int format, int jpeg_quality);

#endif  // VARDEL_OPS_BATCH_H
