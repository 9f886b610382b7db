// SPDX-License-Identifier: MIT
// tone_map.cpp: PQ and HLG to SDR, through tables: a sample's display
// light, the EETF's gain for the brightest channel, the sRGB curve.
#include "base/tone_map.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr double kSourcePeak = 1000;  // nits: what PQ photos are graded to, HLG's display
constexpr double kReferenceWhite = 203;  // nits: HDR reference white, SDR's 1.0

// SMPTE ST 2084.
constexpr double kM1 = 2610.0 / 16384, kM2 = 2523.0 / 4096 * 128, kC1 = 3424.0 / 4096,
                 kC2 = 2413.0 / 4096 * 32, kC3 = 2392.0 / 4096 * 32;

// The max() matters near black, where p falls below kC1 and a negative base would make pow()
// return NaN. Code 0 gives 0 nits, code 1 gives 10000.
double pq_to_nits(double e) {
  const double p = std::pow(std::clamp(e, 0.0, 1.0), 1 / kM2);
  return 10000 * std::pow(std::max(p - kC1, 0.0) / (kC2 - kC3 * p), 1 / kM1);
}

// The inverse of pq_to_nits; light above 10000 nits is clamped to code 1.
double nits_to_pq(double nits) {
  const double y = std::pow(std::clamp(nits / 10000, 0.0, 1.0), kM1);
  return std::pow((kC1 + kC2 * y) / (1 + kC3 * y), kM2);
}

// ARIB STD-B67's inverse OETF: scene light 0..1.
double hlg_to_scene(double e) {
  // The two branches meet at e = 0.5, where both give 1/12; e = 1 gives scene light 1.
  constexpr double a = 0.17883277, b = 1 - 4 * a, c = 0.55991073;
  e = std::clamp(e, 0.0, 1.0);
  return e <= 0.5 ? e * e / 3 : (std::exp((e - c) / a) + b) / 12;
}

// ITU-R BT.2390's EETF from [0, kSourcePeak] to [0, kReferenceWhite] nits.
double eetf(double nits) {
  // Works on PQ codes scaled so that the source peak is 1. The target peak is then about 0.77 and
  // the knee 'ks' about 0.66, roughly 90 nits; light below the knee passes unchanged.
  const double source = nits_to_pq(kSourcePeak);
  const double e1 = nits_to_pq(nits) / source;
  const double max_lum = nits_to_pq(kReferenceWhite) / source;
  const double ks = 1.5 * max_lum - 0.5;
  double e2 = e1;
  if (e1 > ks) {
    // A Hermite spline from the knee (t = 0, slope 1, so the join is smooth) to max_lum (t = 1,
    // slope 0). Input above the source peak is held at t = 1.
    const double t = (std::min(e1, 1.0) - ks) / (1 - ks), t2 = t * t, t3 = t2 * t;
    e2 = (2 * t3 - 3 * t2 + 1) * ks + (t3 - 2 * t2 + t) * (1 - ks) + (-2 * t3 + 3 * t2) * max_lum;
  }
  return pq_to_nits(e2 * source);
}

struct Chromaticity {
  double rx, ry, gx, gy, bx, by;
};
constexpr Chromaticity kBt709 = {0.640, 0.330, 0.300, 0.600, 0.150, 0.060};
constexpr Chromaticity kDisplayP3 = {0.680, 0.320, 0.265, 0.690, 0.150, 0.060};
constexpr Chromaticity kBt2020 = {0.708, 0.292, 0.170, 0.797, 0.131, 0.046};

using Matrix = double[3][3];

// Cofactors over the determinant. The cyclic indices supply the signs, and taking row from 'c' and
// column from 'r' does the transpose. 'out' must not be 'm', which is still being read while 'out'
// is filled.
void invert(const Matrix m, Matrix out) {
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
      out[r][c] = (m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) / det;
    }
}

// RGB to XYZ of primaries with the D65 white.
void to_xyz(const Chromaticity &p, Matrix out) {
  const double xs[3] = {p.rx, p.gx, p.bx}, ys[3] = {p.ry, p.gy, p.by};
  Matrix m;
  for (int i = 0; i < 3; ++i) {
    // Column i is the XYZ of primary i at luminance 1.
    m[0][i] = xs[i] / ys[i];
    m[1][i] = 1;
    m[2][i] = (1 - xs[i] - ys[i]) / ys[i];
  }
  Matrix inv;
  invert(m, inv);
  constexpr double wx = 0.3127, wy = 0.3290;
  const double white[3] = {wx / wy, 1, (1 - wx - wy) / wy};
  for (int i = 0; i < 3; ++i) {
    // Scales the columns so that RGB (1, 1, 1) adds up to the white point. As the spaces share
    // that white, greys stay grey through conversion().
    const double s = inv[i][0] * white[0] + inv[i][1] * white[1] + inv[i][2] * white[2];
    for (int r = 0; r < 3; ++r) out[r][i] = m[r][i] * s;
  }
}

// Any code other than 9 and 12 is treated as BT.709.
const Chromaticity &primaries_of(int colour_primaries) {
  return colour_primaries == 9 ? kBt2020 : colour_primaries == 12 ? kDisplayP3 : kBt709;
}

// The linear-light conversion from the source's primaries to 'space''s.
void conversion(int colour_primaries, SdrSpace space, Matrix out) {
  Matrix from, to, to_inv;
  to_xyz(primaries_of(colour_primaries), from);
  to_xyz(space == SdrSpace::display_p3 ? kDisplayP3 : kBt709, to);
  invert(to, to_inv);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      out[r][c] = to_inv[r][0] * from[0][c] + to_inv[r][1] * from[1][c] + to_inv[r][2] * from[2][c];
}

// The sRGB curve over 0..1 in 65536 steps, fine enough for 8-bit shadows.
constexpr int kCurveSteps = 65535;

}  // namespace

// The wide primaries go to Display P3, which keeps more of their colours than sRGB could.
SdrSpace sdr_space_for(int colour_primaries) {
  return colour_primaries == 9 || colour_primaries == 12 ? SdrSpace::display_p3 : SdrSpace::srgb;
}

// Builds three tables, then takes each pixel from code to light, through one gain shared by its
// channels, the primaries matrix and the sRGB curve. Returns null for unsupported rows or when the
// output buffer cannot be had; the tables are vectors, so running out of memory there throws
// instead.
BufferPtr tone_map_to_sdr(const Rows &rows, int transfer, int colour_primaries, SdrSpace space) {
  const int channels = rows.channels;
  const size_t width = static_cast<size_t>(rows.width), height = static_cast<size_t>(rows.height);
  BufferPtr out(static_cast<uint8_t *>(malloc(width * height * static_cast<size_t>(channels))));
  if (!out || rows.bit_depth != 16 || (channels != 3 && channels != 4) || rows.source_bits < 1 ||
      rows.source_bits > 16)
    return nullptr;
  // The bounds on source_bits checked above keep this shift valid and the light table at 65536
  // entries or fewer.
  const uint32_t max_code = (1u << rows.source_bits) - 1;
  const bool hlg = transfer == kTransferHlg;
  // A code to display nits (PQ), or to scene light (HLG).
  std::vector<float> light(max_code + 1);
  for (uint32_t v = 0; v <= max_code; ++v)
    light[v] = static_cast<float>(hlg ? hlg_to_scene(v / double(max_code))
                                      : pq_to_nits(v / double(max_code)));
  // The EETF's gain for the brightest channel, by its nits, 4096 steps.
  constexpr int kGainSteps = 4096;
  // The extra entry lets the interpolation read i + 1 at the top of the range.
  std::vector<float> gain(kGainSteps + 1);
  for (int i = 0; i <= kGainSteps; ++i) {
    const double nits = kSourcePeak * i / kGainSteps;
    // Entry 0 is set to 1 to avoid dividing by zero; the last entry is 203 / 1000 = 0.203.
    gain[static_cast<size_t>(i)] = static_cast<float>(i == 0 ? 1 : eetf(nits) / nits);
  }
  std::vector<uint8_t> curve(kCurveSteps + 1);
  for (int i = 0; i <= kCurveSteps; ++i) {
    const double l = i / double(kCurveSteps);
    const double v = l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1 / 2.4) - 0.055;
    curve[static_cast<size_t>(i)] = static_cast<uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
  }
  Matrix m;
  conversion(colour_primaries, space, m);
  float mf[3][3];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) mf[r][c] = static_cast<float>(m[r][c] / kReferenceWhite);

  uint8_t *dst = out.get();
  for (size_t y = 0; y < height; ++y) {
    const uint8_t *src = static_cast<const uint8_t *>(rows.pixels) + y * rows.stride;
    for (size_t x = 0; x < width; ++x, src += 2 * channels, dst += channels) {
      float rgb[3];
      // Joins the two big-endian bytes; the min() keeps a sample with bits above source_bits
      // inside the table.
      for (int c = 0; c < 3; ++c)
        rgb[c] = light[std::min<uint32_t>(uint32_t{src[2 * c]} << 8 | src[2 * c + 1], max_code)];
      if (hlg) {
        // The OOTF: display light of a 1000-nit display, gamma 1.2 on BT.2020 luminance.
        const float ys = 0.2627f * rgb[0] + 0.6780f * rgb[1] + 0.0593f * rgb[2];
        // Multiplying by luminance to the power 0.2 gives the overall 1.2. An HLG grey of 0.75 is
        // scene light 0.265, and 1000 * 0.265^1.2 is about 203 nits, the reference white.
        const float k = static_cast<float>(kSourcePeak) * (ys > 0 ? std::pow(ys, 0.2f) : 0.0f);
        for (float &v : rgb) v *= k;
      }
      // Past the source's peak the brightest channel is held at the target's.
      const float peak = std::max({rgb[0], rgb[1], rgb[2]});
      // Black makes this infinite, but a peak of 0 takes the branch below, which replaces it.
      float g = static_cast<float>(kReferenceWhite) / peak;
      if (peak <= static_cast<float>(kSourcePeak)) {
        const float at = peak * (kGainSteps / static_cast<float>(kSourcePeak));
        // Capped so that a peak of exactly 1000 nits uses i = 4095 with f = 1, the last entry. A
        // peak of 203 gives at = 831.49, so it blends entries 831 and 832.
        const int i = std::min(static_cast<int>(at), kGainSteps - 1);
        const float f = at - static_cast<float>(i);
        g = gain[static_cast<size_t>(i)] * (1 - f) + gain[static_cast<size_t>(i) + 1] * f;
      }
      for (int r = 0; r < 3; ++r) {
        // Sharing 'g' keeps the ratios between channels. The matrix can still yield values below 0
        // or above 1 for colours outside the target space, so the lookup clamps them.
        const float l = g * (mf[r][0] * rgb[0] + mf[r][1] * rgb[1] + mf[r][2] * rgb[2]);
        dst[r] = curve[static_cast<size_t>(std::clamp(l, 0.0f, 1.0f) * kCurveSteps + 0.5f)];
      }
      if (channels == 4) {
        // Alpha is coverage, not light, so it skips the curves and is scaled linearly with
        // rounding: at 10 bits, 512 becomes (512 * 255 + 511) / 1023 = 128.
        const uint32_t a = uint32_t{src[6]} << 8 | src[7];
        dst[3] = static_cast<uint8_t>((std::min(a, max_code) * 255 + max_code / 2) / max_code);
      }
    }
  }
  return out;
}
