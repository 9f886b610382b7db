// SPDX-License-Identifier: MIT
// icc_check.cpp: a profile opened by lcms2 before it travels on.
#include "meta/icc_check.h"

#include <lcms2.h>

namespace {

// lcms2 reports through its context's handler; a profile that does not
// open is an answer here, not a message.
void quiet(cmsContext, cmsUInt32Number, const char *) {}

}  // namespace

bool icc_profile_opens(const std::vector<uint8_t> &icc) {
  // The header alone is 128 bytes and the tag count 4 more; a block that
  // states more than it holds is cut short (one padded past the size it
  // states, as some writers pad, is a profile).
  if (icc.size() < 132 || icc.size() > UINT32_MAX) return false;
  const uint32_t stated = static_cast<uint32_t>(icc[0]) << 24 |
                          static_cast<uint32_t>(icc[1]) << 16 | static_cast<uint32_t>(icc[2]) << 8 |
                          icc[3];
  if (stated < 132 || stated > icc.size()) return false;
  cmsContext context = cmsCreateContext(nullptr, nullptr);
  if (context == nullptr) return false;
  cmsSetLogErrorHandlerTHR(context, quiet);
  cmsHPROFILE profile =
      cmsOpenProfileFromMemTHR(context, icc.data(), static_cast<cmsUInt32Number>(icc.size()));
  const bool opens = profile != nullptr;
  if (profile != nullptr) cmsCloseProfile(profile);
  cmsDeleteContext(context);
  return opens;
}
