// The demo site's media: WAV audio produced on demand from a tone, and PNG covers.
// Audio is never held whole: any byte range of it can be produced from its offset, so even
// a track of gigabytes streams in constant memory.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace onyx::demo {

// A representation of known size that can be read at any offset.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t Size() const = 0;
  // Fills out with the bytes at [offset, offset + out.size()); that span must lie within Size().
  virtual void Read(std::uint64_t offset, std::span<char> out) const = 0;
};

// A RIFF/WAVE file, PCM 16-bit mono: a tone of tone_hz and its octave with a short fade in
// and out. The tone frequency is a whole number of hertz, so one second of samples repeats
// exactly and is all that is kept.
class WavTone final : public ByteSource {
 public:
  static constexpr std::uint64_t kHeaderSize = 44;
  static constexpr std::uint64_t kMaxSamples = (0xFFFFFFFFull - 36) / 2;  // RIFF size is 32-bit

  WavTone(int toneHz, std::uint64_t samples, std::uint32_t sampleRate);

  std::uint64_t Size() const override { return kHeaderSize + 2 * samples_; }
  void Read(std::uint64_t offset, std::span<char> out) const override;

 private:
  std::int16_t sample(std::uint64_t n) const;  // with the fade applied

  std::uint64_t samples_;
  std::uint64_t fade_;
  std::array<unsigned char, kHeaderSize> header_{};
  std::vector<std::int16_t> period_;        // one second of samples
  std::vector<unsigned char> periodBytes_;  // the same, little-endian
};

// A small in-memory body.
class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  std::uint64_t Size() const override { return data_.size(); }
  void Read(std::uint64_t offset, std::span<char> out) const override;

 private:
  std::string data_;
};

// PNG of an 8-bit RGB image (rgb holds width * height * 3 bytes, rows top to bottom).
core::Result<std::string> EncodePNG(std::uint32_t width, std::uint32_t height,
                                    std::span<const unsigned char> rgb);

// The cover of a track: a 200x200 picture whose colours follow from the id.
core::Result<std::string> CoverPNG(std::string_view id);
inline constexpr std::uint32_t kCoverSize = 200;

}  // namespace onyx::demo
