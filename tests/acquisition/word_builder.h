#pragma once
// Builds camera data streams word by word for decoder tests: sync, invalid, header and pixel words, whole
// lines and frames, and records the pixels of each frame it builds so tests can compare them.
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace zfg_test {

constexpr std::uint16_t kSync = 0xFFFF;     // bits 15,14 = 1,1
constexpr std::uint16_t kInvalid = 0x8000;  // bits 15,14 = 1,0

inline std::uint16_t HeaderWord(std::uint16_t value) {
    return static_cast<std::uint16_t>(0x4000 | (value & 0x3FFF));
}

// A pixel value that depends on the frame's seed and the pixel position, always below 16384.
inline std::uint16_t PixelValue(int seed, int i) {
    return static_cast<std::uint16_t>((seed * 131 + i * 7 + 3) & 0x3FFF);
}

class WordBuilder {
  public:
    WordBuilder& Sync(int count = 1) { return Repeat(kSync, count); }
    WordBuilder& Invalid(int count = 1) { return Repeat(kInvalid, count); }
    WordBuilder& Header(std::initializer_list<std::uint16_t> values) {
        for (std::uint16_t v : values) m_Words.push_back(HeaderWord(v));
        return *this;
    }
    WordBuilder& Pixels(std::initializer_list<std::uint16_t> values) {
        for (std::uint16_t v : values) m_Words.push_back(static_cast<std::uint16_t>(v & 0x3FFF));
        return *this;
    }
    // count pixel words PixelValue(seed, first), PixelValue(seed, first + 1), ...; appended to Pixels().
    WordBuilder& PixelRun(int seed, int first, int count) {
        for (int i = 0; i < count; ++i) {
            const std::uint16_t v = PixelValue(seed, first + i);
            m_Words.push_back(v);
            m_Pixels.push_back(v);
        }
        return *this;
    }
    // One line: header words CCD number, frame number, line number, then width pixel words of the frame
    // whose pixels are seeded by seed.
    WordBuilder& Line(std::uint16_t ccd, std::uint16_t frame, std::uint16_t line, int width, int seed) {
        Header({ccd, frame, line});
        return PixelRun(seed, line * width, width);
    }
    // A whole frame unit: gap sync words, height lines, one trailer header word; the next sync word ends it.
    // The frame's pixels are left in Pixels() (cleared first).
    WordBuilder& Frame(std::uint16_t ccd, std::uint16_t frame, int width, int height, int gap = 2) {
        m_Pixels.clear();
        Sync(gap);
        for (int y = 0; y < height; ++y) Line(ccd, frame, static_cast<std::uint16_t>(y), width, frame);
        return Header({static_cast<std::uint16_t>(height)});
    }

    // Pixels of the last Frame() (or of the PixelRun()s since then).
    const std::vector<std::uint16_t>& Pixels() const { return m_Pixels; }
    void ClearPixels() { m_Pixels.clear(); }
    const std::vector<std::uint16_t>& Words() const { return m_Words; }
    std::int64_t Size() const { return static_cast<std::int64_t>(m_Words.size()); }

  private:
    WordBuilder& Repeat(std::uint16_t word, int count) {
        m_Words.insert(m_Words.end(), static_cast<std::size_t>(count), word);
        return *this;
    }
    std::vector<std::uint16_t> m_Words;
    std::vector<std::uint16_t> m_Pixels;
};

}  // namespace zfg_test
