// The frame tap (copies only when asked, decimated, into reserved memory) and the stretch of a copy.
#include "monitor/frame_tap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "acquisition/frame_image.h"

namespace {

// One second on the tap's clock, in nanoseconds, as Request takes its times; kSecond /
// FrameTap::kCopiesPerSecond is the shortest gap between two requests that count as separate.
constexpr std::uint64_t kSecond = 1'000'000'000ULL;

// A 2-byte image of width x height whose pixel (x, y) is value(x, y).
template <typename Value>
void MakeFrame(FrameImage& image, std::int32_t width, std::int32_t height, Value value) {
    // An ASSERT failing here returns from MakeFrame only, so the calling test goes on with
    // whatever image it has.
    ASSERT_TRUE(image.AllocatePixels(width * height * 2));
    ASSERT_TRUE(image.SetSize(width, height, 2));
    for (std::int32_t y = 0; y < height; ++y)
        for (std::int32_t x = 0; x < width; ++x)
            image.GetPixels()[y * width + x] = static_cast<std::uint16_t>(value(x, y));
}

TEST(FrameTap, CopiesOnlyWhenAskedAndAtMostSoOftenAsAsked) {
    FrameTap tap;
    ASSERT_TRUE(tap.Reserve());
    FrameImage image;
    // Pixel (x, y) holds x + 100 * y, so pixel (3, 5) is 503, which is read at index 5 * 64 + 3
    // below.
    MakeFrame(image, 64, 32, [](int x, int y) { return x + 100 * y; });
    image.SetFrameIndex(7);

    EXPECT_EQ(tap.Latest(), nullptr);
    tap.Offer(image);
    const FramePreview* first = tap.Latest();
    ASSERT_NE(first, nullptr);
    // Sequence numbers count the copies made and start at 1.
    EXPECT_EQ(first->m_Sequence, 1u);
    EXPECT_EQ(first->m_FrameIndex, 7);
    // A 64 x 32 frame fits as it is, so step 1 and the copy keeps the source size.
    EXPECT_EQ(first->m_Step, 1);
    EXPECT_EQ(first->m_Width, 64);
    EXPECT_EQ(first->m_Height, 32);
    EXPECT_EQ(first->m_Pixels[5 * 64 + 3], 503);

    // The first frame is copied unasked; the next ones only when asked, one copy per request.
    image.SetFrameIndex(8);
    tap.Offer(image);
    EXPECT_EQ(tap.Latest()->m_Sequence, 1u) << "a copy nobody asked for";
    // One request at 10 s followed by two offers gives one copy only: the sequence goes from 1 to
    // 2, not 3.
    tap.Request(10 * kSecond);
    tap.Offer(image);
    tap.Offer(image);
    EXPECT_EQ(tap.Latest()->m_Sequence, 2u);
    // A second request within 1/kCopiesPerSecond s is the same request.
    tap.Request(10 * kSecond + kSecond / FrameTap::kCopiesPerSecond / 2);
    tap.Offer(image);
    EXPECT_EQ(tap.Latest()->m_Sequence, 2u);
    // Exactly one interval after the previous request counts as a new request, so the boundary is
    // inclusive.
    tap.Request(10 * kSecond + kSecond / FrameTap::kCopiesPerSecond);
    tap.Offer(image);
    const FramePreview* second = tap.Latest();
    EXPECT_EQ(second->m_Sequence, 3u);
    // The image still carries frame index 8 from the earlier offers.
    EXPECT_EQ(second->m_FrameIndex, 8);
}

TEST(FrameTap, DecimatesLargeFramesIntoTheReservedSlots) {
    struct Case {
        std::int32_t width, height, step, outWidth, outHeight;
    };
    // Each case matches the smallest step that brings both sides to at most 256, with the out size
    // rounded up from size / step. For example, 257 columns at step 2 give 129, and 3000 lines
    // need step 12 to give 250, since step 11 would give 273.
    const Case cases[] = {
        {256, 256, 1, 256, 256}, {257, 10, 2, 129, 5},       {512, 512, 2, 256, 256},
        {1000, 300, 4, 250, 75}, {4096, 4096, 16, 256, 256}, {1, 3000, 12, 1, 250},
    };
    FrameTap tap;
    ASSERT_TRUE(tap.Reserve());
    std::vector<const std::uint16_t*> slots;
    // Moving the clock one second per case makes each Request a new one, so every offer is copied.
    std::uint64_t now = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        FrameImage image;
        MakeFrame(image, c.width, c.height, [](int x, int y) { return (x * 7 + y * 13) & 0x3FFF; });
        now += kSecond;
        tap.Request(now);
        tap.Offer(image);
        const FramePreview* copy = tap.Latest();
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->m_Step, c.step);
        EXPECT_EQ(copy->m_Width, c.outWidth);
        EXPECT_EQ(copy->m_Height, c.outHeight);
        EXPECT_EQ(copy->m_SourceWidth, c.width);
        // Copy pixel (x, y) must equal source pixel (x * step, y * step); every 17th line and 11th
        // column is sampled.
        for (std::int32_t y = 0; y < copy->m_Height; y += 17)
            for (std::int32_t x = 0; x < copy->m_Width; x += 11)
                ASSERT_EQ(copy->m_Pixels[y * copy->m_Width + x],
                          ((x * c.step) * 7 + (y * c.step) * 13) & 0x3FFF);
        // Distinct buffer addresses are gathered here; having no more than kSlots over six cases
        // shows the copies reuse the reserved memory.
        if (std::find(slots.begin(), slots.end(), copy->m_Pixels) == slots.end())
            slots.push_back(copy->m_Pixels);
    }
    EXPECT_LE(slots.size(), static_cast<std::size_t>(FrameTap::kSlots))
        << "copies outside the reserved slots";
}

TEST(FrameTap, LeavesOutWhatItCannotShow) {
    FrameTap tap;
    ASSERT_TRUE(tap.Reserve());
    FrameImage image;
    ASSERT_TRUE(image.AllocatePixels(64));
    tap.Offer(image);  // no size yet
    ASSERT_TRUE(image.SetSize(8, 8, 1));
    tap.Offer(image);  // 1 byte per pixel
    EXPECT_EQ(tap.Latest(), nullptr);
    // 4 x 8 at 2 bytes per pixel needs exactly the 64 bytes allocated.
    ASSERT_TRUE(image.SetSize(4, 8, 2));
    tap.Offer(image);  // the request still stands
    EXPECT_NE(tap.Latest(), nullptr);

    // Without Reserve a tap never copies.
    FrameTap unreserved;
    unreserved.Offer(image);
    EXPECT_EQ(unreserved.Latest(), nullptr);

    FrameTaps taps;
    // Get takes two indexes, each in [0, 2) here; any index out of range, negative included, gives
    // nullptr.
    ASSERT_TRUE(taps.Reserve(2, 2));
    EXPECT_NE(taps.Get(1, 1), nullptr);
    EXPECT_EQ(taps.Get(2, 0), nullptr);
    EXPECT_EQ(taps.Get(0, 2), nullptr);
    EXPECT_EQ(taps.Get(-1, 0), nullptr);
    // An offer to indexes out of range must be ignored without a fault.
    taps.Offer(5, 5, image);  // outside: nothing
}

// A sky: a noisy background, a few bright stars, one hot pixel at the top of the range.
std::vector<std::uint16_t> Sky(std::int32_t count, std::uint32_t seed) {
    // The fixed seed makes every run draw the same sky.
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(1000.0, 20.0);
    std::vector<std::uint16_t> pixels(static_cast<std::size_t>(count));
    // Noise around 1000 with sigma 20, clamped to the 14-bit range 0..16383.
    for (auto& p : pixels) p = static_cast<std::uint16_t>(std::clamp(noise(random), 0.0, 16383.0));
    // Every 997th pixel is a star at 12000.
    for (std::int32_t i = 0; i < count; i += 997) pixels[static_cast<std::size_t>(i)] = 12000;
    pixels[static_cast<std::size_t>(count / 2)] = 16383;
    return pixels;
}

TEST(FrameStretch, ZScaleLimitsFollowTheBulkOfThePixels) {
    const std::vector<std::uint16_t> sky = Sky(256 * 256, 3);
    std::vector<std::uint16_t> ramp(10000);
    std::iota(ramp.begin(), ramp.end(), std::uint16_t{0});
    const std::vector<std::uint16_t> flat(500, 777);
    const std::vector<std::uint16_t> two = {5, 9};
    struct Case {
        const char* name;
        const std::vector<std::uint16_t>* pixels;
        std::int32_t lowMin, lowMax, highMin, highMax;
    };
    const Case cases[] = {
        // The background's spread, not the stars' or the hot pixel's: limits within a few sigma of 1000.
        {"sky", &sky, 850, 1000, 1000, 1150},
        // A ramp's sorted sample is its own line: the limits reach (and are kept within) its range.
        {"ramp", &ramp, 0, 0, 9999, 9999},
        {"flat", &flat, 777, 777, 777, 777},
        // Too few pixels for a fit: the data's range.
        {"two pixels", &two, 5, 5, 9, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting at -1 shows whether ZScaleLimits wrote both outputs.
        std::int32_t low = -1, high = -1;
        ZScaleLimits(c.pixels->data(), static_cast<std::int32_t>(c.pixels->size()), low, high);
        EXPECT_GE(low, c.lowMin);
        EXPECT_LE(low, c.lowMax);
        EXPECT_GE(high, c.highMin);
        EXPECT_LE(high, c.highMax);
        EXPECT_LE(low, high);
    }
    std::int32_t low = -1, high = -1;
    // With no pixels at all, both limits are 0.
    ZScaleLimits(nullptr, 0, low, high);
    EXPECT_EQ(low, 0);
    EXPECT_EQ(high, 0);
}

TEST(FrameStretch, MapsTheLimitsOntoBlackAndWhiteAndCountsEveryPixel) {
    std::vector<std::uint16_t> pixels = Sky(128 * 64, 9);
    FramePreview preview;
    preview.m_Width = 128;
    preview.m_Height = 64;
    preview.m_Pixels = pixels.data();
    StretchedFrame out;
    StretchFrame(preview, out);
    ASSERT_EQ(out.m_Pixels.size(), pixels.size());
    // m_Min and m_Max are the data's extremes; m_Max here is the hot pixel at 16383.
    EXPECT_EQ(out.m_Min, *std::min_element(pixels.begin(), pixels.end()));
    EXPECT_EQ(out.m_Max, 16383);
    EXPECT_LT(out.m_Low, out.m_High);
    std::size_t black = 0, white = 0, grey = 0;
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        // Pixels at or below m_Low must map to black, and those at or above m_High to white.
        if (pixels[i] <= out.m_Low) {
            EXPECT_EQ(out.m_Pixels[i], 0);
        }
        if (pixels[i] >= out.m_High) {
            EXPECT_EQ(out.m_Pixels[i], 255);
        }
        black += out.m_Pixels[i] == 0;
        white += out.m_Pixels[i] == 255;
        grey += out.m_Pixels[i] > 0 && out.m_Pixels[i] < 255;
    }
    EXPECT_GT(grey, pixels.size() / 2) << "the background must show as greys, not black or white";
    EXPECT_GT(white, 0u) << "the stars";
    // Every pixel lands in exactly one histogram bin.
    const std::uint64_t counted =
        std::accumulate(std::begin(out.m_Histogram), std::end(out.m_Histogram), std::uint64_t{0});
    EXPECT_EQ(counted, pixels.size());
    EXPECT_EQ(out.m_Histogram[StretchedFrame::kHistogramBins - 1], 1u)
        << "the hot pixel alone in the top bin";

    // A flat frame: mid grey, one histogram bin.
    std::vector<std::uint16_t> flat(100, 42);
    preview.m_Width = 10;
    preview.m_Height = 10;
    preview.m_Pixels = flat.data();
    // The same out is reused, so StretchFrame must replace the earlier result, not add to it.
    StretchFrame(preview, out);
    EXPECT_EQ(out.m_Pixels.size(), 100u);
    // A flat frame has no spread to stretch, so every pixel maps to 128 and all 100 fall into bin
    // 0.
    EXPECT_TRUE(
        std::all_of(out.m_Pixels.begin(), out.m_Pixels.end(), [](std::uint8_t v) { return v == 128; }));
    EXPECT_EQ(out.m_Histogram[0], 100u);
}

}  // namespace
