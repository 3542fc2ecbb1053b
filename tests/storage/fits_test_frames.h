#pragma once
// Frames with fixed values for the storage tests.
#include <cstdint>
#include <cstring>
#include <vector>

#include "acquisition/frame_image.h"
#include "platform/clock.h"

// Fills image as a width x height frame of the given pixels (2 bytes each) with fixed header values; data
// minimum and maximum are measured from the pixels.
inline void MakeFrame(FrameImage& image, std::int32_t width, std::int32_t height,
                      const std::vector<std::uint16_t>& pixels) {
    const std::int32_t bytes = width * height * 2;
    if (image.GetBufferBytes() < bytes) image.AllocatePixels(bytes);
    image.SetSize(width, height, 2);
    std::memcpy(image.GetPixels(), pixels.data(), pixels.size() * 2);
    std::int32_t lo = 65535, hi = 0;
    for (std::uint16_t p : pixels) {
        if (p < lo) lo = p;
        if (p > hi) hi = p;
    }
    image.SetDataMin(lo);
    image.SetDataMax(hi);
    image.SetSequenceName("Image");
    image.SetFramesPerFile(10);
    image.SetFrameIndex(35);
    image.SetCardIndex(1);
    image.SetThreadIndex(0);
    image.SetCcdNumber(2);
    image.SetFrameNumber(123456789012LL);
    image.SetGrabIndex(30);
    image.SetSaveIndex(29);
    image.SetTime(platform::kFileTimeUnixEpoch);
    image.SetTimeBias(-60);
    image.SetPixelClockCount(1000);
    image.SetDataClockCount(1000);
    image.SetPixelClockHz(20000000);
}
