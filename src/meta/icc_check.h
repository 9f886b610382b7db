// SPDX-License-Identifier: MIT
// icc_check.h: whether a carried colour profile is a profile at all.
#ifndef VARDEL_META_ICC_CHECK_H
#define VARDEL_META_ICC_CHECK_H

#include <cstdint>
#include <vector>

// True when lcms2 opens 'icc' as an ICC profile: its header (a size it
// holds, the 'acsp' signature) and tag table hold together.  A block that does not is noise
// to every reader and is not carried.
bool icc_profile_opens(const std::vector<uint8_t> &icc);

// What a photo call says of a profile it did not carry.
constexpr const char *kIccLeftOut =
    "the colour profile is not a valid ICC profile and was left out";

#endif  // VARDEL_META_ICC_CHECK_H
