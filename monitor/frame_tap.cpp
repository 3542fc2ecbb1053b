/*
 * Copies a data thread's frame, decimated, into a slot of its tap on the worker side and hands it
 * to the monitor through m_Exchange; on the monitor side it turns a copy into 8-bit pixels and a
 * histogram. Offer copies only while m_Wanted is set: the flag starts set, and Request sets it
 * again at most kCopiesPerSecond times a second. Latest returns the slot the exchange gives its
 * one reader. FrameTaps keeps every tap in one card-major array. ZScaleLimits and StretchFrame
 * share MinMax and ZScaleWithin, which fits a line to a sorted sample to choose the black and
 * white levels.
 */
#include "monitor/frame_tap.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "acquisition/frame_image.h"

// One reader, the monitor thread, which Latest identifies as reader 0.
FrameTap::FrameTap() { m_Exchange.Initialise(1); }

bool FrameTap::Reserve() {
    // 256 x 256 = 65536 pixels a slot, 196608 for all three, taken once here so that Offer never
    // allocates; nothrow turns running out of memory into false.
    constexpr std::size_t kSlotPixels = static_cast<std::size_t>(kMaxSide) * kMaxSide;
    m_Memory.reset(new (std::nothrow) std::uint16_t[kSlotPixels * kSlots]);
    if (!m_Memory) return false;
    std::fill_n(m_Memory.get(), kSlotPixels * kSlots, std::uint16_t{0});
    // Each slot points at its own third of the one block.
    for (int i = 0; i < kSlots; ++i) m_Slots[i].m_Pixels = m_Memory.get() + kSlotPixels * i;
    return true;
}

void FrameTap::Offer(const FrameImage& frame) {
    // The usual case when nobody asked: one relaxed load, then return.
    if (!m_Wanted.load(std::memory_order_relaxed)) return;
    const std::int32_t width = frame.GetWidth();
    const std::int32_t height = frame.GetHeight();
    const std::uint16_t* source = frame.GetPixels();
    // m_Wanted stays set here, so the next frame that has memory, pixels and 2-byte pixels is
    // copied instead.
    if (!m_Memory || source == nullptr || width <= 0 || height <= 0 || frame.GetBytesPerPixel() != 2) return;
    // Cleared before copying, so a Request arriving during the copy asks for a later frame rather
    // than being lost.
    m_Wanted.store(false, std::memory_order_relaxed);
    StatusWriteLock lock(m_Exchange);
    // The request is already used up, so nothing is copied until the next Request.
    if (!m_Exchange.HasWriteSlot()) return;
    FramePreview& slot = m_Slots[m_Exchange.GetWriteSlot()];
    // The smallest step that fits both sides in kMaxSide: a 1000 x 600 frame gives max(4, 3) = 4
    // and a 250 x 150 copy.
    const std::int32_t step = std::max((width + kMaxSide - 1) / kMaxSide, (height + kMaxSide - 1) / kMaxSide);
    slot.m_Step = step;
    slot.m_Width = (width + step - 1) / step;
    slot.m_Height = (height + step - 1) / step;
    slot.m_SourceWidth = width;
    slot.m_SourceHeight = height;
    slot.m_FrameIndex = frame.GetFrameIndex();
    slot.m_GrabIndex = frame.GetGrabIndex();
    slot.m_FrameNumber = frame.GetFrameNumber();
    // Pre-increment, so the first copy is 1.
    slot.m_Sequence = ++m_Copies;
    std::uint16_t* out = slot.m_Pixels;
    for (std::int32_t y = 0; y < slot.m_Height; ++y) {
        // Line y of the copy is source line y * step; computed in size_t so large frames do not
        // overflow 32 bits.
        const std::uint16_t* line = source + static_cast<std::size_t>(y) * step * width;
        for (std::int32_t x = 0; x < slot.m_Width; ++x) *out++ = line[static_cast<std::size_t>(x) * step];
    }
}

void FrameTap::Request(std::uint64_t nowNs) {
    constexpr std::uint64_t kIntervalNs = 1'000'000'000ULL / kCopiesPerSecond;
    // The first call always passes because m_Requested is false; the interval is 250,000,000 ns at
    // four copies a second.
    if (m_Requested && nowNs - m_LastRequestNs < kIntervalNs) return;
    m_Requested = true;
    m_LastRequestNs = nowNs;
    m_Wanted.store(true, std::memory_order_relaxed);
}

const FramePreview* FrameTap::Latest() {
    const std::int32_t slot = m_Exchange.Acquire(0);
    // An index outside the slots means nothing has been published yet.
    if (slot < 0 || slot >= kSlots) return nullptr;
    return &m_Slots[slot];
}

bool FrameTaps::Reserve(std::int32_t cardCount, std::int32_t threadsPerCard) {
    // Reset first, so a failed reservation leaves Get returning null for every tap; a zero count
    // is success with no taps.
    m_CardCount = 0;
    m_ThreadsPerCard = 0;
    m_Taps.reset();
    if (cardCount <= 0 || threadsPerCard <= 0) return true;
    m_Taps.reset(new (std::nothrow) FrameTap[static_cast<std::size_t>(cardCount) * threadsPerCard]);
    if (!m_Taps) return false;
    for (std::int32_t i = 0; i < cardCount * threadsPerCard; ++i) {
        if (!m_Taps[i].Reserve()) {
            m_Taps.reset();
            return false;
        }
    }
    m_CardCount = cardCount;
    m_ThreadsPerCard = threadsPerCard;
    return true;
}

FrameTap* FrameTaps::Get(std::int32_t c, std::int32_t t) {
    if (!m_Taps || c < 0 || c >= m_CardCount || t < 0 || t >= m_ThreadsPerCard) return nullptr;
    // Card-major: with 4 threads per card, card 1 thread 2 is tap 6.
    return &m_Taps[static_cast<std::size_t>(c) * m_ThreadsPerCard + t];
}

namespace {

// Smallest and largest value in one pass the compiler vectorises (std::minmax_element does not).
void MinMax(const std::uint16_t* pixels, std::int32_t count, std::int32_t& min, std::int32_t& max) {
    // Starting at the extremes, so the first pixel replaces both.
    std::uint16_t lo = 0xFFFF, hi = 0;
    for (std::int32_t i = 0; i < count; ++i) {
        lo = std::min(lo, pixels[i]);
        hi = std::max(hi, pixels[i]);
    }
    min = lo;
    max = hi;
}

void ZScaleWithin(const std::uint16_t* pixels, std::int32_t count, std::int32_t dataMin, std::int32_t dataMax,
                  std::int32_t& low, std::int32_t& high) {
    constexpr std::int32_t kSampleSize = 1000;
    constexpr double kContrast = 0.25;
    constexpr double kRejection = 2.5;
    constexpr int kIterations = 5;
    constexpr std::int32_t kMinPixels = 5;

    // An evenly spread sample, sorted.
    const std::int32_t stride = std::max<std::int32_t>(1, count / kSampleSize);
    std::int32_t sample[kSampleSize];
    std::int32_t n = 0;
    // 65536 pixels give stride 65 and exactly 1000 samples; fewer than 1000 pixels are all taken.
    for (std::int32_t i = 0; i < count && n < kSampleSize; i += stride) sample[n++] = pixels[i];
    std::sort(sample, sample + n);
    // n is at least 1, since both callers return early on an empty input.
    const double median = n % 2 == 1 ? sample[n / 2] : 0.5 * (sample[n / 2 - 1] + sample[n / 2]);

    // Fit value = a + b * (i - centre) to the sorted sample, rejecting outliers of the fit.
    bool kept[kSampleSize];
    std::fill_n(kept, n, true);
    std::int32_t keptCount = n;
    // Centring x makes sx zero while every point is kept, so the intercept starts as the sample
    // mean.
    const double centre = 0.5 * (n - 1);
    double slope = 0.0;
    for (int iteration = 0; iteration < kIterations && keptCount >= kMinPixels; ++iteration) {
        double sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (std::int32_t i = 0; i < n; ++i) {
            if (!kept[i]) continue;
            const double x = i - centre;
            sx += x;
            sy += sample[i];
            sxx += x * x;
            sxy += x * sample[i];
        }
        const double m = keptCount;
        const double denominator = m * sxx - sx * sx;
        // Guards a degenerate fit.
        if (denominator <= 0.0) break;
        slope = (m * sxy - sx * sy) / denominator;
        const double intercept = (sy - slope * sx) / m;
        double sumSquares = 0.0;
        for (std::int32_t i = 0; i < n; ++i) {
            if (!kept[i]) continue;
            const double residual = sample[i] - (intercept + slope * (i - centre));
            sumSquares += residual * residual;
        }
        const double sigma = std::sqrt(sumSquares / m);
        std::int32_t rejected = 0;
        for (std::int32_t i = 0; i < n; ++i) {
            const double residual = sample[i] - (intercept + slope * (i - centre));
            const bool keep = std::fabs(residual) <= kRejection * sigma;
            if (kept[i] && !keep) ++rejected;
            // A rejected point is never taken back, even if a later fit brings it within range.
            kept[i] = kept[i] && keep;
        }
        keptCount -= rejected;
        // Converged: no point left the fit in this round.
        if (rejected == 0) break;
    }
    // Fewer than 5 points left, including samples of fewer than 5 pixels, fall back to the data's
    // range.
    if (keptCount < kMinPixels) {
        low = dataMin;
        high = dataMax;
        return;
    }
    // Example: n = 1000, centre 499.5, slope 0.1 give spread 0.4 and limits median -/+ 199.8; a
    // flat sample has slope 0, so both limits are the median.
    const double spread = slope / kContrast;
    const double z1 = median - centre * spread;
    const double z2 = median + (n - 1 - centre) * spread;
    low = std::clamp(static_cast<std::int32_t>(std::floor(z1)), dataMin, dataMax);
    high = std::clamp(static_cast<std::int32_t>(std::ceil(z2)), dataMin, dataMax);
    if (high < low) high = low;
}

}  // namespace

void ZScaleLimits(const std::uint16_t* pixels, std::int32_t count, std::int32_t& low, std::int32_t& high) {
    // Null or empty input leaves both limits at 0.
    low = 0;
    high = 0;
    if (pixels == nullptr || count <= 0) return;
    std::int32_t dataMin = 0, dataMax = 0;
    MinMax(pixels, count, dataMin, dataMax);
    ZScaleWithin(pixels, count, dataMin, dataMax, low, high);
}

void StretchFrame(const FramePreview& preview, StretchedFrame& out) {
    out.m_Width = std::max(0, preview.m_Width);
    out.m_Height = std::max(0, preview.m_Height);
    const std::int32_t count = out.m_Width * out.m_Height;
    out.m_Pixels.resize(static_cast<std::size_t>(count));
    std::fill(std::begin(out.m_Histogram), std::end(out.m_Histogram), 0u);
    out.m_Low = out.m_High = out.m_Min = out.m_Max = 0;
    // An empty copy leaves every output value at zero.
    if (count == 0 || preview.m_Pixels == nullptr) return;
    const std::uint16_t* pixels = preview.m_Pixels;
    MinMax(pixels, count, out.m_Min, out.m_Max);
    ZScaleWithin(pixels, count, out.m_Min, out.m_Max, out.m_Low, out.m_High);
    std::uint8_t* shown = out.m_Pixels.data();
    // A single limit: values above it white, below it black, equal to it 128.
    if (out.m_High <= out.m_Low) {
        for (std::int32_t i = 0; i < count; ++i)
            shown[i] = pixels[i] > out.m_Low ? 255 : (pixels[i] < out.m_Low ? 0 : 128);
    } else {
        // Integer steps the compiler vectorises: clamp, then (v - low) * 255 / (high - low) rounded, as a
        // multiply by a 16-bit fixed-point factor (span < 65536, so v * factor stays within 32 bits).
        const std::uint16_t low = static_cast<std::uint16_t>(out.m_Low);
        const std::uint16_t high = static_cast<std::uint16_t>(out.m_High);
        const std::uint32_t span = static_cast<std::uint32_t>(high - low);
        // The factor is round(255 * 65536 / span): span 1000 gives 16712, and v = 1000 maps to
        // (16712000 + 32768) >> 16 = 255.
        const std::uint32_t factor = ((255u << 16) + span / 2) / span;
        for (std::int32_t i = 0; i < count; ++i) {
            const std::uint32_t v = static_cast<std::uint32_t>(std::clamp(pixels[i], low, high) - low);
            // The min catches rounding that would pass 255.
            shown[i] = static_cast<std::uint8_t>(std::min<std::uint32_t>((v * factor + 0x8000u) >> 16, 255u));
        }
    }
    // Bins by a multiply and a shift: (value - min) * 256 / range, rounded down, without a division per
    // pixel. range is at most 65536, so the factor fits and the bin stays below 256.
    const std::uint64_t range = static_cast<std::uint64_t>(out.m_Max - out.m_Min) + 1;
    // Example: min 100, max 1123 give range 1024 and a factor of 2^30, so raw 1123 lands in bin
    // 1023 * 2^30 >> 32 = 255.
    const std::uint64_t factor = (std::uint64_t{StretchedFrame::kHistogramBins} << 32) / range;
    const std::uint32_t min = static_cast<std::uint32_t>(out.m_Min);
    for (std::int32_t i = 0; i < count; ++i) ++out.m_Histogram[((pixels[i] - min) * factor) >> 32];
}
