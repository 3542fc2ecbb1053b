// Quick-look images: the zscale display range, the 8-bit image made from a frame, and the PNG file read
// back with libpng.
#include "tools/quick_look.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace {

// A sky as the camera sees it: a background of 1000 with noise of sigma 10, and bright stars.
std::vector<float> Sky(std::int64_t width, std::int64_t height, int stars) {
    std::mt19937 random(7);
    std::normal_distribution<float> noise(1000.0f, 10.0f);
    std::vector<float> pixels(static_cast<std::size_t>(width * height));
    for (float& p : pixels) p = noise(random);
    for (int s = 0; s < stars; ++s) {
        const std::int64_t cx = 5 + (s * 37) % (width - 10), cy = 5 + (s * 53) % (height - 10);
        for (std::int64_t y = cy - 3; y <= cy + 3; ++y)
            for (std::int64_t x = cx - 3; x <= cx + 3; ++x)
                pixels[static_cast<std::size_t>(y * width + x)] = 60000;
    }
    return pixels;
}

TEST(QuickLook, ZScaleShowsTheBackgroundNotTheExtremes) {
    struct Case {
        const char* m_What;
        std::vector<float> m_Pixels;
        float m_LowMin, m_LowMax, m_HighMin, m_HighMax;
    };
    std::vector<float> ramp(1000);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
    const Case cases[] = {
        // Stars at 60000 must not stretch the range: the background's noise (sigma 10) fills the grey
        // levels, about 4 to 6 sigma either side of its median at zscale's contrast of 0.25.
        {"sky with stars", Sky(256, 256, 40), 940, 990, 1010, 1080},
        {"sky without stars", Sky(128, 64, 0), 940, 990, 1010, 1080},
        // A ramp is its own fit: the whole range.
        {"ramp", ramp, 0, 1, 998, 999},
        {"constant", std::vector<float>(500, 123.0f), 123, 123, 123, 123},
        {"empty", {}, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.m_What);
        const DisplayRange range = ZScale(c.m_Pixels);
        EXPECT_GE(range.m_Low, c.m_LowMin);
        EXPECT_LE(range.m_Low, c.m_LowMax);
        EXPECT_GE(range.m_High, c.m_HighMin);
        EXPECT_LE(range.m_High, c.m_HighMax);
    }
}

TEST(QuickLook, GrayImageHasTheFirstLineAtTheBottomAndClampsTheRange) {
    // 2 x 2 frame: line 1 is (0, 100), line 2 is (200, 300); shown 100..200.
    const std::vector<float> pixels = {0, 100, 200, 300};
    std::int64_t width = 0, height = 0;
    const std::vector<std::uint8_t> image = GrayImage(pixels, 2, 2, {100, 200}, width, height);
    ASSERT_EQ(width, 256);  // scaled by a whole factor to 256 pixels
    ASSERT_EQ(height, 256);
    const auto at = [&](std::int64_t x, std::int64_t y) {
        return image[static_cast<std::size_t>(y * width + x)];
    };
    EXPECT_EQ(at(0, 255), 0);    // line 1, pixel 1 (0, below the range): bottom left, black
    EXPECT_EQ(at(255, 255), 0);  // line 1, pixel 2 (100, the range's low end)
    EXPECT_EQ(at(0, 0), 255);    // line 2, pixel 1 (200, the range's high end): top left, white
    EXPECT_EQ(at(255, 0), 255);  // line 2, pixel 2 (300, above the range)
    EXPECT_EQ(at(127, 128), 0);
    EXPECT_EQ(at(128, 127), 255);

    // A frame wider than 2048 pixels is shown at every n-th pixel.
    std::vector<float> wide(5000 * 3, 0.0f);
    GrayImage(wide, 5000, 3, {0, 1}, width, height);
    EXPECT_EQ(width, 1667);
    EXPECT_EQ(height, 1);
}

// The PNG as libpng reads it back: size, colour type and every pixel.
TEST(QuickLook, PngReadsBackAsWritten) {
    zfg_test::TempFolder folder;
    for (const int channels : {1, 3}) {
        SCOPED_TRACE(channels);
        const std::int64_t width = 37, height = 11;
        std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width * height * channels));
        for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
        const std::string path = folder / ("image" + std::to_string(channels) + ".png");
        std::string problem;
        ASSERT_TRUE(WritePng(path, pixels.data(), width, height, channels, "a comment", problem)) << problem;

        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        ASSERT_TRUE(png_image_begin_read_from_file(&image, path.c_str())) << image.message;
        EXPECT_EQ(image.width, static_cast<png_uint_32>(width));
        EXPECT_EQ(image.height, static_cast<png_uint_32>(height));
        image.format = channels == 1 ? PNG_FORMAT_GRAY : PNG_FORMAT_RGB;
        std::vector<std::uint8_t> read(PNG_IMAGE_SIZE(image));
        ASSERT_TRUE(png_image_finish_read(&image, nullptr, read.data(), 0, nullptr)) << image.message;
        EXPECT_EQ(read, pixels);
    }
    std::string problem;
    const std::uint8_t pixel = 0;
    EXPECT_FALSE(WritePng(folder / "no-such-folder/x.png", &pixel, 1, 1, 1, "", problem));
    EXPECT_FALSE(problem.empty());
}

}  // namespace
