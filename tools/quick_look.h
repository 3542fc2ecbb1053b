#pragma once
// Quick-look images: a frame stretched for the eye the way astronomers' viewers do (zscale), written as
// an 8-bit PNG with libpng, and the PNG writer the rate plot uses too.
#include <cstdint>
#include <string>
#include <vector>

// The pixel values shown from black (m_Low) to white (m_High).
struct DisplayRange {
    float m_Low = 0;
    float m_High = 0;
};

// IRAF's zscale: about 1000 pixels sampled evenly, sorted, and a line fitted to them with outliers (stars,
// hot pixels) rejected at 2.5 sigma; the range is the median -/+ the fitted slope / 0.25 over the samples,
// kept within the smallest and largest sample. When too few samples survive the rejection, the samples'
// whole range. An empty image gives 0..0.
DisplayRange ZScale(const std::vector<float>& pixels);

// The frame as 8-bit gray, linear from range.m_Low to range.m_High, FITS line 1 at the bottom (as FITS
// viewers show it), scaled by a whole factor so that its longer side is 256 to 2048 pixels where it can.
// Sets width and height to the image's.
std::vector<std::uint8_t> GrayImage(const std::vector<float>& pixels, std::int64_t frameWidth,
                                    std::int64_t frameHeight, DisplayRange range, std::int64_t& width,
                                    std::int64_t& height);

// Writes rows of 8-bit pixels (channels 1: gray, 3: RGB) as a PNG file, with an optional text comment.
// False with the reason in problem.
bool WritePng(const std::string& path, const std::uint8_t* pixels, std::int64_t width, std::int64_t height,
              int channels, const std::string& comment, std::string& problem);
