/*
 * Produces media in memory. WavTone describes a 16-bit mono PCM WAV file without storing it: it
 * keeps the 44-byte header and one second of tone. Read answers any byte range by copying header
 * bytes, tiling the one-second period, and then recomputing the bytes that fall into the fade-in
 * and fade-out through sample(). EncodePNG packs raw RGB rows into a three-chunk PNG. CoverPNG
 * derives colours and the position of a disc from a hash of the id and hands the pixels to
 * EncodePNG.
 */
#include "media.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include <zlib.h>

namespace onyx::demo {
namespace {

// At 22050 Hz this is 882 samples of fade at each end.
constexpr std::uint32_t kFadeMillis = 40;

// Writes the low byte first, which is the byte order WAV uses.
void PutLE(unsigned char* p, std::uint64_t v, int bytes) {
  for (int k = 0; k < bytes; ++k) p[k] = static_cast<unsigned char>(v >> (8 * k));
}

void PutBE32(std::string& out, std::uint32_t v) {
  for (int k = 3; k >= 0; --k) out.push_back(static_cast<char>(v >> (8 * k)));
}

// The length counts only the data. The CRC covers the type and data, which start at `start`.
void AppendChunk(std::string& png, std::string_view type, std::string_view data) {
  PutBE32(png, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = png.size();
  png += type;
  png += data;
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(png.data() + start),
              static_cast<uInt>(png.size() - start));
  PutBE32(png, static_cast<std::uint32_t>(crc));
}

struct Rgb {
  double R, G, B;
};

// h is in degrees and wraps at 360; s and v are 0 to 1. The integer sector of h/60 picks which
// channels get c and x, so hue 200 gives 3.33, sector 3, and the result (0, x, c) plus m.
Rgb Hsv(double h, double s, double v) {
  h = std::fmod(h, 360.0) / 60.0;
  const double c = v * s;
  const double x = c * (1 - std::fabs(std::fmod(h, 2.0) - 1));
  const double m = v - c;
  Rgb out{};
  switch (static_cast<int>(h)) {
    case 0:
      out = {c, x, 0};
      break;
    case 1:
      out = {x, c, 0};
      break;
    case 2:
      out = {0, c, x};
      break;
    case 3:
      out = {0, x, c};
      break;
    case 4:
      out = {x, 0, c};
      break;
    default:
      out = {c, 0, x};
      break;
  }
  return {out.R + m, out.G + m, out.B + m};
}

// Scales 0 to 1 up to 0 to 255 with rounding and clamps values that fall outside the range.
unsigned char Byte(double v) {
  return static_cast<unsigned char>(std::clamp(std::lround(v * 255.0), 0L, 255L));
}

}  // namespace

// The fade is at most half the samples, so fade-in and fade-out never overlap.
WavTone::WavTone(int toneHz, std::uint64_t samples, std::uint32_t rate)
    : samples_(std::min(samples, kMaxSamples)),
      fade_(std::min<std::uint64_t>(rate * kFadeMillis / 1000, samples_ / 2)) {
  const std::uint64_t data = 2 * samples_;
  unsigned char* h = header_.data();
  std::memcpy(h, "RIFF", 4);
  // The RIFF size is the file size minus 8, which is 36 plus the data bytes.
  PutLE(h + 4, 36 + data, 4);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  PutLE(h + 16, 16, 4);        // fmt chunk size
  PutLE(h + 20, 1, 2);         // PCM
  PutLE(h + 22, 1, 2);         // mono
  PutLE(h + 24, rate, 4);      // sample rate
  PutLE(h + 28, rate * 2, 4);  // bytes per second
  PutLE(h + 32, 2, 2);         // block align
  PutLE(h + 34, 16, 2);        // bits per sample
  std::memcpy(h + 36, "data", 4);
  PutLE(h + 40, data, 4);

  // Computes one second, rate samples, of a fundamental plus its second harmonic, peaking below
  // 0.6 of full scale. A whole-number frequency completes a whole number of cycles in rate
  // samples, so tiling the second repeats the tone without a seam.
  period_.resize(rate);
  periodBytes_.resize(2 * static_cast<std::size_t>(rate));
  const double w = 2 * std::numbers::pi * toneHz / rate;
  for (std::uint32_t n = 0; n < rate; ++n) {
    const double v = 0.45 * std::sin(w * n) + 0.15 * std::sin(2 * w * n);
    period_[n] = static_cast<std::int16_t>(std::lround(v * 32767.0));
    PutLE(&periodBytes_[2 * n], static_cast<std::uint16_t>(period_[n]), 2);
  }
}

// Applies a linear envelope: n/fade on the way in and (samples-1-n)/fade on the way out, so the
// first and last samples are 0. With fade 882, sample 441 gets half amplitude.
std::int16_t WavTone::sample(std::uint64_t n) const {
  const std::int16_t raw = period_[n % period_.size()];
  if (fade_ == 0) return raw;
  double env = 1.0;
  if (n < fade_) {
    env = static_cast<double>(n) / static_cast<double>(fade_);
  } else if (n >= samples_ - fade_) {
    env = static_cast<double>(samples_ - 1 - n) / static_cast<double>(fade_);
  }
  return static_cast<std::int16_t>(std::lround(raw * env));
}

void WavTone::Read(std::uint64_t offset, std::span<char> out) const {
  std::size_t pos = 0;
  // Header bytes come first, and offsets below 44 are served from header_.
  while (pos < out.size() && offset + pos < kHeaderSize) {
    out[pos] = static_cast<char>(header_[offset + pos]);
    ++pos;
  }
  if (pos == out.size()) return;

  // Data bytes [first, end) relative to the start of the samples.
  const std::uint64_t first = offset + pos - kHeaderSize;
  const std::uint64_t end = first + (out.size() - pos);
  const std::uint64_t period = periodBytes_.size();
  // Copies in runs that stop at the end of the one-second period, so a range that crosses the
  // boundary starts again at the beginning of periodBytes_.
  for (std::uint64_t k = first; k < end;) {
    const std::uint64_t in = k % period;
    const std::uint64_t n = std::min(end - k, period - in);
    std::memcpy(out.data() + pos + (k - first), periodBytes_.data() + in, n);
    k += n;
  }
  // The fades differ from the repeating second: patch the bytes that fall into them.
  auto patch = [&](std::uint64_t from, std::uint64_t to) {  // data bytes [from, to)
    // Clamps each fade range to the bytes requested, so a read away from the ends does no
    // recomputing.
    from = std::max(from, first);
    to = std::min(to, end);
    for (std::uint64_t b = from; b < to; ++b) {
      const auto s = static_cast<std::uint16_t>(sample(b / 2));
      // Even data bytes hold the low byte of a sample and odd bytes the high byte.
      out[pos + (b - first)] = static_cast<char>(b % 2 == 0 ? s & 0xFF : s >> 8);
    }
  };
  patch(0, 2 * fade_);
  patch(2 * (samples_ - fade_), 2 * samples_);
}

void StringSource::Read(std::uint64_t offset, std::span<char> out) const {
  // Copies out.size() bytes starting at offset.
  std::memcpy(out.data(), data_.data() + offset, out.size());
}

// Each row is prefixed with filter byte 0 (None) and compressed with zlib at level 6 into a single
// IDAT chunk. A width × height image needs exactly width × height × 3 bytes, for example 12 bytes
// for 2 × 2.
core::Result<std::string> EncodePNG(std::uint32_t width, std::uint32_t height,
                                    std::span<const unsigned char> rgb) {
  const std::size_t row = static_cast<std::size_t>(width) * 3;
  if (rgb.size() != row * height)
    return core::Fail(core::Error("png: pixel data has the wrong size"));
  std::string raw;
  raw.reserve((row + 1) * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back('\0');  // filter type None
    raw.append(reinterpret_cast<const char*>(rgb.data() + y * row), row);
  }
  // compressBound leaves enough room for a single call, and compress2 sets packedSize to the real
  // length.
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::string packed(packedSize, '\0');
  int rc = compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                     reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), 6);
  if (rc != Z_OK) return core::Fail(core::Errorf("png: compress failed ({})", rc));
  packed.resize(packedSize);

  std::string ihdr;
  PutBE32(ihdr, width);
  PutBE32(ihdr, height);
  ihdr +=
      std::string_view("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no interlace

  std::string png("\x89PNG\r\n\x1a\n", 8);
  AppendChunk(png, "IHDR", ihdr);
  AppendChunk(png, "IDAT", packed);
  AppendChunk(png, "IEND", "");
  return png;
}

core::Result<std::string> CoverPNG(std::string_view id) {
  // Different bit ranges of the 32-bit hash choose the hue, the offset of the bottom hue and the
  // disc centre, so equal ids give equal covers.
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (char c : id) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  const double hue = h % 360;
  const Rgb top = Hsv(hue, 0.75, 0.55);
  const Rgb bottom = Hsv(hue + 40 + (h >> 9) % 80, 0.85, 0.12);
  const Rgb disc = Hsv(hue + 180, 0.35, 0.85);
  // The disc centre lies between 0.30 and 0.69 of the size along each axis.
  const double cx = kCoverSize * (0.3 + ((h >> 17) % 40) / 100.0);
  const double cy = kCoverSize * (0.3 + ((h >> 23) % 40) / 100.0);
  const double radius = kCoverSize * 0.22;

  std::vector<unsigned char> rgb(static_cast<std::size_t>(kCoverSize) * kCoverSize * 3);
  for (std::uint32_t y = 0; y < kCoverSize; ++y) {
    for (std::uint32_t x = 0; x < kCoverSize; ++x) {
      // t goes from 0 at the top-left corner to 1 at the bottom-right, giving a diagonal gradient.
      const double t = (x + y) / (2.0 * (kCoverSize - 1));
      Rgb c{top.R + (bottom.R - top.R) * t, top.G + (bottom.G - top.G) * t,
            top.B + (bottom.B - top.B) * t};
      const double d = std::hypot(x - cx, y - cy);
      // Inside the disc the colour moves at most 80% towards the disc colour, and the last 2
      // pixels before the rim fade out. A ring about 3 pixels wide at 1.45 times the radius gets a
      // 40% tint.
      if (d < radius) {
        const double a = std::min(1.0, (radius - d) / 2.0) * 0.8;  // soft edge
        c = {c.R + (disc.R - c.R) * a, c.G + (disc.G - c.G) * a, c.B + (disc.B - c.B) * a};
      } else if (std::fabs(d - radius * 1.45) < 1.5) {
        c = {c.R * 0.6 + 0.4 * disc.R, c.G * 0.6 + 0.4 * disc.G, c.B * 0.6 + 0.4 * disc.B};
      }
      unsigned char* p = &rgb[(static_cast<std::size_t>(y) * kCoverSize + x) * 3];
      p[0] = Byte(c.R);
      p[1] = Byte(c.G);
      p[2] = Byte(c.B);
    }
  }
  return EncodePNG(kCoverSize, kCoverSize, rgb);
}

}  // namespace onyx::demo
