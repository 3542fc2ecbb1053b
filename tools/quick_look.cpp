/*
 * Computes a zscale display range from a sample of a frame's pixels, maps the frame through that
 * range to an upright 8-bit gray image scaled by a whole factor, and writes byte rows to a PNG
 * file through libpng. ZScale's result is the range GrayImage takes, and GrayImage's buffer, width
 * and height are what WritePng takes with one channel. No state is shared between calls.
 */
#include "tools/quick_look.h"

#include <png.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// The stride is the pixel count over this: 1,000,000 pixels give a stride of 1000 and 1000
// samples, while fewer than 2000 pixels give stride 1 and every pixel.
constexpr std::size_t kZScaleSamples = 1000;
constexpr double kContrast = 0.25;
constexpr double kRejectSigma = 2.5;
constexpr int kMaxIterations = 5;
constexpr std::int64_t kMinSide = 256;
constexpr std::int64_t kMaxSide = 2048;

// Least-squares line through (i, y[i]) for the samples not marked bad.
bool FitLine(const std::vector<float>& y, const std::vector<bool>& bad, double& slope, double& intercept) {
    // Ordinary least squares with x the sample's place in the sorted list; false with fewer than
    // two good samples or a zero determinant, leaving slope and intercept untouched.
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (std::size_t i = 0; i < y.size(); ++i) {
        if (bad[i]) continue;
        const double x = static_cast<double>(i);
        n += 1;
        sx += x;
        sy += y[i];
        sxx += x * x;
        sxy += x * y[i];
    }
    const double d = n * sxx - sx * sx;
    if (n < 2 || d == 0) return false;
    slope = (n * sxy - sx * sy) / d;
    intercept = (sy - slope * sx) / n;
    return true;
}

}  // namespace

DisplayRange ZScale(const std::vector<float>& pixels) {
    std::vector<float> samples;
    const std::size_t stride = std::max<std::size_t>(1, pixels.size() / kZScaleSamples);
    for (std::size_t i = 0; i < pixels.size(); i += stride)
        if (std::isfinite(pixels[i])) samples.push_back(pixels[i]);
    // No finite sample, as in an empty frame or one of only NaN and infinity, gives the default
    // 0..0 range.
    if (samples.empty()) return {};
    std::sort(samples.begin(), samples.end());
    const std::size_t count = samples.size();
    const DisplayRange whole{samples.front(), samples.back()};
    // At least half the samples, and never fewer than 5, must survive rejection, or the samples'
    // whole range is returned.
    const std::size_t minGood = std::max<std::size_t>(5, count / 2);
    const std::size_t grow = std::max<std::size_t>(1, count / 100);  // rejected samples take neighbours along

    std::vector<bool> bad(count, false);
    std::size_t good = count;
    // Starts above count so the first pass always runs; later passes run only while the previous
    // one rejected more samples.
    std::size_t lastGood = count + 1;
    double slope = 0, intercept = 0;
    for (int iteration = 0; iteration < kMaxIterations && good < lastGood && good >= minGood; ++iteration) {
        if (!FitLine(samples, bad, slope, intercept)) return whole;
        double sum = 0, sumSquares = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (bad[i]) continue;
            const double r = samples[i] - (intercept + slope * static_cast<double>(i));
            sum += r;
            sumSquares += r * r;
        }
        const double mean = sum / static_cast<double>(good);
        // The threshold is kRejectSigma standard deviations of the residuals of the good samples;
        // the variance is clamped at zero against rounding.
        const double threshold =
            kRejectSigma * std::sqrt(std::max(0.0, sumSquares / static_cast<double>(good) - mean * mean));
        // Rejection only grows: next starts from bad, and every sample is tested against the new
        // line. With 1000 samples grow is 10, so an outlier at 500 rejects 495 to 504.
        std::vector<bool> next = bad;
        for (std::size_t i = 0; i < count; ++i) {
            const double r = samples[i] - (intercept + slope * static_cast<double>(i));
            if (r < -threshold || r > threshold) {
                const std::size_t from = i >= grow / 2 ? i - grow / 2 : 0;
                for (std::size_t j = from; j < std::min(count, from + grow); ++j) next[j] = true;
            }
        }
        bad.swap(next);
        lastGood = good;
        good = static_cast<std::size_t>(std::count(bad.begin(), bad.end(), false));
    }
    if (good < minGood) return whole;
    // The median of all sorted samples, rejected ones included.
    const double median =
        count % 2 == 1 ? samples[count / 2] : 0.5 * (samples[count / 2 - 1] + samples[count / 2]);
    // The range is the fitted slope over the contrast, extended from the median across the samples
    // on either side of the middle. With 1000 samples center is 499; slope 0.1 gives 0.4 per
    // sample, so low is median - 199.6 and high median + 500 x 0.4 = median + 200, each clamped to
    // the smallest and largest sample.
    const double center = static_cast<double>((count - 1) / 2);
    const double scaled = slope / kContrast;
    DisplayRange range;
    range.m_Low = static_cast<float>(std::max<double>(whole.m_Low, median - center * scaled));
    range.m_High = static_cast<float>(
        std::min<double>(whole.m_High, median + (static_cast<double>(count) - 1 - center) * scaled));
    // A flat or inverted range, as from a zero slope, falls back to the whole range.
    if (!(range.m_High > range.m_Low)) return whole;
    return range;
}

std::vector<std::uint8_t> GrayImage(const std::vector<float>& pixels, std::int64_t frameWidth,
                                    std::int64_t frameHeight, DisplayRange range, std::int64_t& width,
                                    std::int64_t& height) {
    // Zero size and an empty image when the frame has no area or fewer pixels than width times
    // height.
    width = height = 0;
    if (frameWidth <= 0 || frameHeight <= 0 ||
        static_cast<std::int64_t>(pixels.size()) < frameWidth * frameHeight)
        return {};
    const std::int64_t longer = std::max(frameWidth, frameHeight);
    // up > 1 repeats each pixel; down > 1 takes every down-th pixel.
    const std::int64_t up =
        longer < kMinSide ? std::max<std::int64_t>(1, std::min(kMinSide / longer, kMaxSide / longer)) : 1;
    // Ceiling division: a longer side of 5000 gives down = 3 and 1667 pixels.
    const std::int64_t down = longer > kMaxSide ? (longer + kMaxSide - 1) / kMaxSide : 1;
    width = (frameWidth + down - 1) / down * up;
    height = (frameHeight + down - 1) / down * up;
    // A range of zero width would divide by zero; span 1 is used instead.
    const double span = range.m_High > range.m_Low ? range.m_High - range.m_Low : 1.0;
    std::vector<std::uint8_t> image(static_cast<std::size_t>(width * height));
    for (std::int64_t y = 0; y < height; ++y) {
        const std::int64_t fy = frameHeight - 1 - (y / up) * down;  // the first FITS line at the bottom
        for (std::int64_t x = 0; x < width; ++x) {
            // x / up repeats each source pixel up times and the multiplication by down skips to
            // every down-th one; width was rounded up from frameWidth / down, so the largest index
            // stays inside the row.
            const float value = pixels[static_cast<std::size_t>(fy * frameWidth + (x / up) * down)];
            double level = (value - range.m_Low) / span;
            if (!(level > 0)) level = 0;  // NaN too
            if (level > 1) level = 1;
            image[static_cast<std::size_t>(y * width + x)] =
                static_cast<std::uint8_t>(std::lround(level * 255.0));
        }
    }
    return image;
}

bool WritePng(const std::string& path, const std::uint8_t* pixels, std::int64_t width, std::int64_t height,
              int channels, const std::string& comment, std::string& problem) {
    // The checks keep the casts to png_uint_32 from truncating and allow only gray or RGB.
    if (width <= 0 || height <= 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF ||
        (channels != 1 && channels != 3)) {
        problem = "no image to write";
        return false;
    }
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        problem = std::strerror(errno);
        return false;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    // volatile so its value can be relied on after a longjmp out of the libpng calls.
    volatile bool written = false;
    // libpng reports its errors by longjmp back here; nothing with a destructor lives in between.
    if (png != nullptr && info != nullptr && setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                     channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_text text{};
        text.compression = PNG_TEXT_COMPRESSION_NONE;
        text.key = const_cast<char*>("Comment");
        text.text = const_cast<char*>(comment.c_str());
        if (!comment.empty()) png_set_text(png, info, &text, 1);
        png_write_info(png, info);
        const std::size_t rowBytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
        for (std::int64_t y = 0; y < height; ++y)
            png_write_row(png, pixels + static_cast<std::size_t>(y) * rowBytes);
        png_write_end(png, nullptr);
        written = true;
    }
    // Reached on every path after fopen, so the file is closed whether writing finished or not.
    png_destroy_write_struct(&png, &info);
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        // A half-written or unflushed file is removed, leaving no broken PNG under path.
        problem = written ? std::strerror(errno) : "libpng could not write it";
        std::remove(path.c_str());
        return false;
    }
    return true;
}
