// pyramid/direct/: the in-process engine: one pass over the source, every
// level made while it is read.

#include "pyramid/direct/level_one.h"

#include "pyramid/direct/rgba_rows.h"
#include "pyramid/halving.h"

#include <cstring>
#include <vector>

namespace direct {

namespace {

using Failure = std::optional<std::string>;

// Hands each level row on.
class Feed : public LevelOneFeed {
protected:
  explicit Feed(const LevelOneSource &s)
      : s_(s), half_(s.src.width / 2), halved_(std::size_t(half_) * 3) {}

  Failure add(const std::uint32_t *upper, const std::uint32_t *lower) {
    halve_rgba_rows(upper, lower, half_, halved_.data(),
                    s_.level1->reduction());
    return add_halved();
  }
  Failure add_halved() {
    s_.level1->add_row(halved_.data());
    return std::nullopt;
  }

  const LevelOneSource s_;
  const std::uint32_t half_;
  std::vector<std::uint8_t> halved_;
};

// Each pair of stored rows halved as it stands.
class HalvingFeed : public Feed {
public:
  HalvingFeed(const LevelOneSource &s, const Halving &halving)
      : Feed(s), halving_(halving), upper_(s.row_bytes) {
    halved_.resize(s.level1->row_bytes());
  }

  Failure take(std::uint16_t, std::uint32_t y,
               const std::uint8_t *line) override {
    if (y % 2 == 0) {
      std::memcpy(upper_.data(), line, upper_.size());
      return std::nullopt;
    }
    halving_(upper_.data(), line, half_, halved_.data());
    return add_halved();
  }

private:
  const Halving halving_;
  std::vector<std::uint8_t> upper_;
};

// The same of separate planes: a band's rows of every plane are kept until
// the last plane is read, then each pair of rows is put together, sample
// after sample, and halved; the levels hold their samples together.
class KeptPlanesFeed : public Feed {
public:
  explicit KeptPlanesFeed(const LevelOneSource &s)
      : Feed(s), kind_(level_samples(s.level1->directory())),
        band_(std::size_t(s.planes) * s.side * s.row_bytes),
        pair_(2 * std::size_t(s.src.width) * kind_.pixel_bytes()) {
    halved_.resize(std::size_t(half_) * kind_.pixel_bytes());
  }

  Failure take(std::uint16_t plane, std::uint32_t y,
               const std::uint8_t *line) override {
    std::memcpy(at(plane, y % s_.side), line, s_.row_bytes);
    return std::nullopt;
  }

  Failure band_read(std::uint32_t, std::uint32_t rows) override {
    const std::size_t sample = kind_.bits / 8, pixel = kind_.pixel_bytes();
    const std::size_t row = std::size_t(s_.src.width) * pixel;
    for (std::uint32_t r = 0; r + 1 < rows; r += 2) {
      for (std::uint32_t half = 0; half < 2; ++half)
        for (std::uint16_t p = 0; p < s_.planes; ++p) {
          const std::uint8_t *from = at(p, r + half);
          std::uint8_t *to = pair_.data() + half * row + p * sample;
          for (std::uint32_t x = 0; x < s_.src.width; ++x)
            std::memcpy(to + x * pixel, from + x * sample, sample);
        }
      halve_rows(kind_, s_.level1->reduction(), pair_.data(),
                 pair_.data() + row, half_, halved_.data());
      if (Failure f = add_halved())
        return f;
    }
    return std::nullopt;
  }

private:
  std::uint8_t *at(std::uint16_t plane, std::uint32_t r) {
    return band_.data() + (std::size_t(plane) * s_.side + r) * s_.row_bytes;
  }

  const PixelSamples kind_;
  std::vector<std::uint8_t> band_, pair_;
};

// Contiguous samples through libtiff's conversion, a pair of rows at a time.
class ConvertedFeed : public Feed {
public:
  ConvertedFeed(const LevelOneSource &s, std::unique_ptr<RgbaConversion> c)
      : Feed(s), convert_(std::move(c)), pair_(2 * s.row_bytes) {}

  Failure take(std::uint16_t, std::uint32_t y,
               const std::uint8_t *line) override {
    std::memcpy(pair_.data() + (y % 2) * s_.row_bytes, line, s_.row_bytes);
    if (y % 2 == 0)
      return std::nullopt;
    const std::uint32_t *words = convert_->convert(pair_.data());
    return add(words, words + s_.src.width);
  }

private:
  std::unique_ptr<RgbaConversion> convert_;
  std::vector<std::uint8_t> pair_;
};

// Separate red, green and blue planes through libtiff's conversion: a
// band's rows of every plane are kept until the last plane is read.
class ConvertedPlanesFeed : public Feed {
public:
  ConvertedPlanesFeed(const LevelOneSource &s,
                      std::unique_ptr<RgbaConversion> c)
      : Feed(s), convert_(std::move(c)),
        band_(std::size_t(s.planes) * s.side * s.row_bytes) {}

  Failure take(std::uint16_t plane, std::uint32_t y,
               const std::uint8_t *line) override {
    std::memcpy(at(plane, y % s_.side), line, s_.row_bytes);
    return std::nullopt;
  }

  Failure band_read(std::uint32_t, std::uint32_t rows) override {
    for (std::uint32_t r = 0; r + 1 < rows; r += 2) {
      const std::uint32_t *words =
          convert_->convert(at(0, r), at(1, r), at(2, r));
      if (Failure f = add(words, words + s_.src.width))
        return f;
    }
    return std::nullopt;
  }

private:
  std::uint8_t *at(std::uint16_t plane, std::uint32_t r) {
    return band_.data() + (std::size_t(plane) * s_.side + r) * s_.row_bytes;
  }

  std::unique_ptr<RgbaConversion> convert_;
  std::vector<std::uint8_t> band_;
};

// What the conversion cannot take: libtiff's RGBA read of the file, through
// a handle of its own, a band at a time.
class RgbaReadFeed : public Feed {
public:
  RgbaReadFeed(const LevelOneSource &s, std::unique_ptr<RgbaRows> rows)
      : Feed(s), rgba_(std::move(rows)) {}

  Failure band_read(std::uint32_t top, std::uint32_t rows) override {
    for (std::uint32_t y = top; y + 1 < top + rows; y += 2) {
      const std::uint32_t *up = rgba_->row(y);
      const std::uint32_t *down = up ? rgba_->row(y + 1) : nullptr;
      if (!down)
        return rgba_->error();
      if (Failure f = add(up, down))
        return f;
    }
    return std::nullopt;
  }

private:
  std::unique_ptr<RgbaRows> rgba_;
};

// Where libtiff's RGBA read would only repack the stored samples (JPEG's
// YCbCr libjpeg has made RGB).
bool samples_are_rgb_or_grey(const SourceLayout &src) {
  return src.bits == 8 && src.extra_count == 0 &&
         ((src.samples == 3 && src.planar == PLANARCONFIG_CONTIG &&
           src.photometric == PHOTOMETRIC_RGB) ||
          (src.samples == 1 && src.photometric == PHOTOMETRIC_MINISBLACK));
}

// Whether level 1 keeps the source's samples as directory 0 stores them,
// rather than 8-bit RGB; 8-bit RGB itself is either.
bool level_keeps_samples(const LevelOneSource &s) {
  const TileSamples &level = s.level1->directory().samples;
  return level.samples == s.src.samples && level.bits == s.src.bits &&
         level.sample_format == s.src.sample_format &&
         level.photometric == s.src.photometric &&
         !(level.samples == 3 && level.bits == 8 &&
           level.photometric == PHOTOMETRIC_RGB);
}

} // namespace

std::optional<Halving> halving_of_stored_rows(const LevelOneSource &s,
                                              LevelOneRead read) {
  const Reduction how = s.level1->reduction();
  if (level_keeps_samples(s))
    return s.planes > 1 ? std::nullopt
                        : std::optional<Halving>(Halving{
                              Halving::Way::samples,
                              level_samples(s.level1->directory()), how});
  // Directory 0's rows that are libtiff's RGBA read already are taken as
  // they are, whichever way was asked for.
  if (s.src.rgba_read ||
      (read == LevelOneRead::automatic && samples_are_rgb_or_grey(s.src)))
    return Halving{s.src.samples == 1 ? Halving::Way::grey_to_rgb
                                      : Halving::Way::rgb,
                   {},
                   how};
  return std::nullopt;
}

Failure make_level_one_feed(const LevelOneSource &s, LevelOneRead read,
                            std::unique_ptr<LevelOneFeed> &feed) {
  if (!s.level1) {
    feed = std::make_unique<LevelOneFeed>();
    return std::nullopt;
  }
  if (level_keeps_samples(s) && s.planes > 1) {
    feed = std::make_unique<KeptPlanesFeed>(s);
    return std::nullopt;
  }
  if (const auto halving = halving_of_stored_rows(s, read)) {
    feed = std::make_unique<HalvingFeed>(s, *halving);
    return std::nullopt;
  }
  if (RgbaConversion::fits(s.src)) {
    auto convert = std::make_unique<RgbaConversion>();
    if (Failure f = convert->begin(s.tif, s.src))
      return f;
    if (s.planes > 1)
      feed = std::make_unique<ConvertedPlanesFeed>(s, std::move(convert));
    else
      feed = std::make_unique<ConvertedFeed>(s, std::move(convert));
    return std::nullopt;
  }
  auto rows = std::make_unique<RgbaRows>(s.file, s.src);
  if (Failure f = rows->open())
    return f;
  feed = std::make_unique<RgbaReadFeed>(s, std::move(rows));
  return std::nullopt;
}

} // namespace direct
