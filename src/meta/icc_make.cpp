// SPDX-License-Identifier: MIT
// icc_make.cpp: an ICC profile for the colour a HEIF image states in nclx
// numbers, so that a JPEG or PNG written from it keeps its colour.
#include "meta/icc_make.h"

#include <lcms2.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace {

// CIE 1931 xy chromaticities of red, green, blue and white.
struct Primaries {
  int code;
  const char *name;
  double rx, ry, gx, gy, bx, by, wx, wy;
  int usual_transfer;  // the transfer that goes without saying in the name
};

constexpr double kD65x = 0.3127, kD65y = 0.3290;

// nclx colour primaries (ITU-T H.273) that map to an RGB profile.
constexpr Primaries kPrimaries[] = {
    {1, "sRGB", 0.640, 0.330, 0.300, 0.600, 0.150, 0.060, kD65x, kD65y, 13},
    {4, "BT.470 System M", 0.67, 0.33, 0.21, 0.71, 0.14, 0.08, 0.310, 0.316, 1},
    {5, "BT.601 625", 0.64, 0.33, 0.29, 0.60, 0.15, 0.06, kD65x, kD65y, 1},
    {6, "BT.601 525", 0.630, 0.340, 0.310, 0.595, 0.155, 0.070, kD65x, kD65y, 1},
    {7, "SMPTE 240M", 0.630, 0.340, 0.310, 0.595, 0.155, 0.070, kD65x, kD65y, 1},
    {9, "BT.2020", 0.708, 0.292, 0.170, 0.797, 0.131, 0.046, kD65x, kD65y, 1},
    {11, "DCI-P3", 0.680, 0.320, 0.265, 0.690, 0.150, 0.060, 0.314, 0.351, 0},
    {12, "Display P3", 0.680, 0.320, 0.265, 0.690, 0.150, 0.060, kD65x, kD65y, 13},
    {22, "EBU Tech 3213", 0.630, 0.340, 0.295, 0.605, 0.155, 0.077, kD65x, kD65y, 1},
};

enum class Curve { none, srgb, bt709, linear, gamma22, gamma28 };

// nclx transfer characteristics.  BT.601, BT.2020 10- and 12-bit share the
// BT.709 curve; an unstated one is taken as sRGB, as decoders show it.
Curve curve_of(int transfer) {
  switch (transfer) {
    case 2:
    case 13:
      return Curve::srgb;
    case 1:
    case 6:
    case 14:
    case 15:
      return Curve::bt709;
    case 8:
      return Curve::linear;
    case 4:
      return Curve::gamma22;
    case 5:
      return Curve::gamma28;
    default:
      return Curve::none;  // PQ, HLG and the rest
  }
}

const char *curve_name(Curve c) {
  switch (c) {
    case Curve::srgb:
      return "sRGB curve";
    case Curve::bt709:
      return "BT.709 curve";
    case Curve::linear:
      return "Linear";
    case Curve::gamma22:
      return "gamma 2.2";
    default:
      return "gamma 2.8";
  }
}

struct ToneCurveFree {
  void operator()(cmsToneCurve *c) const { cmsFreeToneCurve(c); }
};
struct ProfileClose {
  void operator()(cmsHPROFILE p) const { cmsCloseProfile(p); }
};
using CurvePtr = std::unique_ptr<cmsToneCurve, ToneCurveFree>;
using ProfilePtr = std::unique_ptr<void, ProfileClose>;

CurvePtr build_curve(Curve c) {
  // Type 4: Y = (aX + b)^g for X >= d, else cX.
  static const double kSrgb[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
  static const double kBt709[5] = {1.0 / 0.45, 1.0 / 1.099, 0.099 / 1.099, 1.0 / 4.5, 0.081};
  switch (c) {
    case Curve::srgb:
      return CurvePtr(cmsBuildParametricToneCurve(nullptr, 4, kSrgb));
    case Curve::bt709:
      return CurvePtr(cmsBuildParametricToneCurve(nullptr, 4, kBt709));
    case Curve::linear:
      return CurvePtr(cmsBuildGamma(nullptr, 1.0));
    case Curve::gamma22:
      return CurvePtr(cmsBuildGamma(nullptr, 2.2));
    default:
      return CurvePtr(cmsBuildGamma(nullptr, 2.8));
  }
}

bool set_text_tag(cmsHPROFILE profile, cmsTagSignature sig, const std::string &text) {
  cmsMLU *mlu = cmsMLUalloc(nullptr, 1);
  if (mlu == nullptr) return false;
  const bool ok = cmsMLUsetASCII(mlu, "en", "US", text.c_str()) && cmsWriteTag(profile, sig, mlu);
  cmsMLUfree(mlu);
  return ok;
}

}  // namespace

bool icc_from_nclx(int colour_primaries, int transfer_characteristics, std::vector<uint8_t> *icc) {
  const Curve curve = curve_of(transfer_characteristics);
  if (curve == Curve::none) return false;
  const int code = colour_primaries == 2 ? 1 : colour_primaries;
  const Primaries *pr = nullptr;
  for (const Primaries &p : kPrimaries)
    if (p.code == code) pr = &p;
  if (pr == nullptr) return false;
  // sRGB primaries with either of its near-identical curves are what a
  // reader assumes of an image without a profile.
  if (code == 1 && (curve == Curve::srgb || curve == Curve::bt709)) return false;

  const cmsCIExyY white = {pr->wx, pr->wy, 1.0};
  const cmsCIExyYTRIPLE rgb = {{pr->rx, pr->ry, 1.0}, {pr->gx, pr->gy, 1.0}, {pr->bx, pr->by, 1.0}};
  const CurvePtr tone = build_curve(curve);
  if (!tone) return false;
  cmsToneCurve *curves[3] = {tone.get(), tone.get(), tone.get()};
  const ProfilePtr profile(cmsCreateRGBProfile(&white, &rgb, curves));
  if (!profile) return false;

  std::string description = pr->name;
  if (curve_of(pr->usual_transfer) != curve) description += std::string(" ") + curve_name(curve);
  if (!set_text_tag(profile.get(), cmsSigProfileDescriptionTag, description) ||
      !set_text_tag(profile.get(), cmsSigCopyrightTag, "No copyright, use freely"))
    return false;

  cmsUInt32Number size = 0;
  if (!cmsSaveProfileToMem(profile.get(), nullptr, &size) || size == 0) return false;
  std::vector<uint8_t> bytes(size);
  if (!cmsSaveProfileToMem(profile.get(), bytes.data(), &size)) return false;
  bytes.resize(size);
  // lcms2 stamps the header with the moment of making (bytes 24..35), so
  // that one photo converted twice, a second apart, carried two profiles.
  // The profile follows from the two codes alone: it gets a date of its
  // own, 2000-01-01 00:00:00, and the same bytes every time.
  static constexpr uint8_t kFixedDate[12] = {0x07, 0xD0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0};
  if (bytes.size() < 128) return false;
  memcpy(bytes.data() + 24, kFixedDate, sizeof kFixedDate);
  *icc = std::move(bytes);
  return true;
}
