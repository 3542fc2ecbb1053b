/*
 * Generates one simulated camera data thread's word stream, one frame unit at a time. The
 * constructor checks the settings and builds a single frame unit in frame_: the sync gap, every
 * line's header words, and the sky background or ramp data. prepare() turns that buffer into a
 * given frame by undoing the previous frame's patches, writing frame numbers, drawing stars or
 * ramp lines and applying at most one fault. A short line is produced by skipping one physical
 * index on output, not by moving words. fill() and skip() move a cursor through the current frame
 * and start new frames as they go, while build_frame() reuses the same buffer and so forces fill()
 * to prepare again.
 */
#include "sim/camera_stream.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {

// All 16 bits set, so bits 15 and 14 are both 1; the constructor uses it to fill the gap and every
// other unwritten word.
constexpr std::uint16_t kSyncWord = 0xFFFF;
constexpr std::uint16_t kHeaderBit = 0x4000;
constexpr std::uint16_t kInvalidBit = 0x8000;
// 2^25 words; check_settings rejects any frame unit larger than this, which also keeps every index
// within the 32 bits that undo_ stores.
constexpr std::size_t kMaxFrameWords = std::size_t{1} << 25;
// The star image is 7 by 7 with its centre at offset 3 in each direction.
constexpr int kStampSize = 7;

// begin_next_frame draws uniformly from this list; none is left out, so a drawn fault is a real
// one unless pick_fault later drops it.
constexpr fault_kind kAllFaults[] = {fault_kind::wrong_ccd,  fault_kind::wrong_frame,
                                     fault_kind::line_order, fault_kind::nonzero_start,
                                     fault_kind::short_line, fault_kind::invalid_word};

// splitmix64: small, fast and the same on every platform and library.
std::uint64_t next(std::uint64_t& state) {
    // The state advances by a fixed constant on each call, so the whole sequence depends only on
    // the starting seed.
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

double uniform(std::uint64_t& state) { return static_cast<double>(next(state) >> 11) * 0x1.0p-53; }

// Keeps only the low 14 bits, so ccd + 1 with ccd = 16383 becomes header(0), which still differs
// from the true CCD number.
std::uint16_t header(unsigned value) { return static_cast<std::uint16_t>(kHeaderBit | (value & 0x3FFF)); }

// out must have room for (n - 1) * stride + 1 words; strides 1 and 2 get their own paths.
void copy_strided(std::uint16_t* out, const std::uint16_t* src, std::size_t n, std::size_t stride) {
    if (stride == 1) {
        std::memcpy(out, src, n * sizeof(std::uint16_t));
    } else if (stride == 2) {
        for (std::size_t i = 0; i < n; ++i) out[2 * i] = src[i];
    } else {
        for (std::size_t i = 0; i < n; ++i) out[i * stride] = src[i];
    }
}

// These faults go on a line y >= 1, so they need a height of at least 2.
bool needs_later_line(fault_kind kind) {
    return kind == fault_kind::wrong_ccd || kind == fault_kind::wrong_frame ||
           kind == fault_kind::line_order || kind == fault_kind::short_line;
}

}  // namespace

const char* fault_name(fault_kind kind) {
    switch (kind) {
        case fault_kind::none:
            return "none";
        case fault_kind::wrong_ccd:
            return "wrong_ccd";
        case fault_kind::wrong_frame:
            return "wrong_frame";
        case fault_kind::line_order:
            return "line_order";
        case fault_kind::nonzero_start:
            return "nonzero_start";
        case fault_kind::short_line:
            return "short_line";
        case fault_kind::invalid_word:
            return "invalid_word";
    }
    return "?";
}

// Returns at the first bad value, so only one problem is reported at a time.
std::string check_settings(const stream_settings& s) {
    if (s.width < 1 || s.width > 65536) return "width must be 1 to 65536";
    if (s.height < 1 || s.height > 16384) return "height must be 1 to 16384";
    if (s.headers < 3 || s.headers > 1024) return "headers must be 3 to 1024";
    if (s.gap < 1 || s.gap > 1000000) return "gap must be 1 to 1000000";
    if (s.ccd > 0x3FFF) return "ccd must be 0 to 16383";
    if (s.first_frame > 0x3FFF) return "frame must be 0 to 16383";
    // The negated form also rejects NaN, for which both comparisons are false.
    if (!(s.errors >= 0.0 && s.errors <= 1.0)) return "errors must be 0 to 1";
    // Gap, then height lines of headers + width, then the trailer of headers words; the defaults
    // give 64 + 512 * 515 + 3 = 263747.
    const std::size_t words =
        static_cast<std::size_t>(s.gap) +
        static_cast<std::size_t>(s.height) * static_cast<std::size_t>(s.headers + s.width) +
        static_cast<std::size_t>(s.headers);
    if (words > kMaxFrameWords)
        return "frame too large: (headers + width) * height must stay below 32 Mi words";
    return {};
}

camera_stream::camera_stream(const stream_settings& settings) : settings_(settings) {
    const std::string problem = check_settings(settings);
    if (!problem.empty()) throw std::invalid_argument(problem);

    const int w = settings.width, h = settings.height, hd = settings.headers;
    line_words_ = static_cast<std::size_t>(hd + w);
    frame_words_ = static_cast<std::size_t>(settings.gap) + h * line_words_ + static_cast<std::size_t>(hd);
    // Three separate random streams from one seed, so draws made by build_frame() never shift the
    // faults of the continuous stream.
    random_ = settings.seed ^ 0x5EED0F0A17ull;
    build_random_ = settings.seed ^ 0xB01D0F0A17ull;
    std::uint64_t pattern_random = settings.seed;

    if (settings.pattern == pattern_kind::sky) {
        // Background near 1000 with noise of a few tens, fixed per stream; stars move over it.
        background_.resize(static_cast<std::size_t>(w) * h);
        for (auto& v : background_) {
            const std::uint64_t r = next(pattern_random);
            // Four 6-bit fields of 0 to 63 each, so every background value lies between 900 and
            // 1152.
            v = static_cast<std::uint16_t>(900 + (r & 63) + ((r >> 8) & 63) + ((r >> 16) & 63) +
                                           ((r >> 24) & 63));
        }
        stamp_.resize(kStampSize * kStampSize);
        for (int dy = 0; dy < kStampSize; ++dy)
            for (int dx = 0; dx < kStampSize; ++dx) {
                // Gaussian fall-off from the centre: 9000 at (3,3) and, at a corner where r2 = 18,
                // 9000 * exp(-4), which truncates to 164.
                const double r2 = (dx - 3) * (dx - 3) + (dy - 3) * (dy - 3);
                stamp_[dy * kStampSize + dx] = static_cast<std::uint16_t>(9000.0 * std::exp(-r2 / 4.5));
            }
        for (int i = 0; i < 5; ++i) {
            star s{};
            s.x0 = static_cast<int>(next(pattern_random) % static_cast<unsigned>(w));
            s.y0 = static_cast<int>(next(pattern_random) % static_cast<unsigned>(h));
            // vx ranges from -3 to 3 and vy from -2 to 2; the next line turns a zero velocity into
            // vx = 1, so every star moves.
            s.vx = static_cast<int>(next(pattern_random) % 7) - 3;
            s.vy = static_cast<int>(next(pattern_random) % 5) - 2;
            if (s.vx == 0 && s.vy == 0) s.vx = 1;
            stars_.push_back(s);
        }
    } else {
        // Large enough for the widest read in prepare: an offset of up to 16383 plus width words.
        ramp_.resize(static_cast<std::size_t>(w) + h + 16384);
        for (std::size_t i = 0; i < ramp_.size(); ++i) ramp_[i] = static_cast<std::uint16_t>(i & 0x3FFF);
    }

    frame_.assign(frame_words_, kSyncWord);
    // With height 16384 the trailer's line-number header is header(16384), which masks to 0.
    for (int y = 0; y <= h; ++y) {  // line h is the trailer
        std::uint16_t* line = frame_.data() + line_start(y);
        for (int i = 0; i < hd - 3; ++i) line[i] = header(0);
        line[hd - 3] = header(settings.ccd);
        line[hd - 2] = header(0);
        line[hd - 1] = header(static_cast<unsigned>(y));
        if (y < h && settings.pattern == pattern_kind::sky)
            std::memcpy(line + hd, background_.data() + static_cast<std::size_t>(y) * w,
                        w * sizeof(std::uint16_t));
    }
}

// Records the original word first; prepare undoes in reverse order, so an index patched twice gets
// back its first, unpatched value.
void camera_stream::patch(std::size_t index, std::uint16_t value) {
    undo_.emplace_back(static_cast<std::uint32_t>(index), frame_[index]);
    frame_[index] = value;
}

void camera_stream::pick_fault(std::uint64_t& random, fault_kind& kind, int& line) const {
    const int h = settings_.height;
    if (needs_later_line(kind)) {
        if (h < 2) {
            kind = fault_kind::none;
            line = -1;
        } else if (line < 1 || line >= h) {
            // For height 512 this picks 1 + r % 511, a line from 1 to 511; a given line inside
            // that range is kept as passed.
            line = 1 + static_cast<int>(next(random) % static_cast<unsigned>(h - 1));
        }
    } else if (kind == fault_kind::nonzero_start) {
        line = 0;
    } else if (kind == fault_kind::invalid_word) {
        // Any line from 0 to height - 1 is valid, because the fault hits a pixel word.
        if (line < 0 || line >= h) line = static_cast<int>(next(random) % static_cast<unsigned>(h));
    } else {
        // Every other kind, none included, carries no line.
        line = -1;
    }
}

void camera_stream::prepare(std::uint64_t sequence, std::uint16_t frame_number, fault_kind fault,
                            int fault_line) {
    // Restores the previous frame's star pixels and fault before anything new is drawn.
    for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) frame_[it->first] = it->second;
    undo_.clear();
    omitted_ = SIZE_MAX;

    const int w = settings_.width, h = settings_.height, hd = settings_.headers;
    // Includes y = h, so the trailer carries the frame number as well.
    for (int y = 0; y <= h; ++y) frame_[line_start(y) + hd - 2] = header(frame_number);

    if (settings_.pattern == pattern_kind::ramp) {
        for (int y = 0; y < h; ++y)
            std::memcpy(frame_.data() + line_start(y) + hd, ramp_.data() + ((y + frame_number) & 0x3FFF),
                        w * sizeof(std::uint16_t));
    } else {
        for (const star& s : stars_) {
            const std::uint64_t sw = static_cast<std::uint64_t>(w), sh = static_cast<std::uint64_t>(h);
            // Velocity is mapped to a non-negative value modulo width so unsigned arithmetic wraps
            // correctly: for w = 512 and vx = -3 it becomes 509, and at sequence 2 the star sits
            // at x0 + 1018, which is x0 - 6 modulo 512.
            const int cx =
                static_cast<int>((s.x0 + (static_cast<std::uint64_t>(s.vx + w) % sw) * (sequence % sw)) % sw);
            const int cy =
                static_cast<int>((s.y0 + (static_cast<std::uint64_t>(s.vy + h) % sh) * (sequence % sh)) % sh);
            for (int dy = 0; dy < kStampSize; ++dy) {
                const int y = cy + dy - 3;
                // The stamp is clipped at the frame edges instead of wrapping to the other side.
                if (y < 0 || y >= h) continue;
                for (int dx = 0; dx < kStampSize; ++dx) {
                    const int x = cx + dx - 3;
                    if (x < 0 || x >= w) continue;
                    // Adds the stamp to the background, not to the current word, so where two
                    // stars overlap the later one's value wins; the result is clamped to 16383 to
                    // stay a pixel word.
                    const unsigned v =
                        background_[static_cast<std::size_t>(y) * w + x] + stamp_[dy * kStampSize + dx];
                    patch(line_start(y) + hd + x, static_cast<std::uint16_t>(std::min(v, 16383u)));
                }
            }
        }
    }

    switch (fault) {
        case fault_kind::none:
            break;
        case fault_kind::wrong_ccd:
            patch(line_start(fault_line) + hd - 3, header(settings_.ccd + 1u));
            break;
        case fault_kind::wrong_frame:
            patch(line_start(fault_line) + hd - 2, header(frame_number + 1u));
            break;
        case fault_kind::line_order:
            patch(line_start(fault_line) + hd - 1, header(static_cast<unsigned>(fault_line) + 1u));
            break;
        case fault_kind::nonzero_start:
            patch(line_start(0) + hd - 1, header(1));
            break;
        case fault_kind::short_line:
            // No word is moved or patched; copy_out leaves out this physical index, which is the
            // line's last pixel word.
            omitted_ = line_start(fault_line) + hd + w - 1;
            break;
        case fault_kind::invalid_word: {
            const std::size_t i = line_start(fault_line) + hd + w / 2;
            // Keeps the pixel's low 14 bits and sets bit 15 alone, the invalid kind.
            patch(i, static_cast<std::uint16_t>(kInvalidBit | (frame_[i] & 0x3FFF)));
            break;
        }
    }
}

std::span<const std::uint16_t> camera_stream::build_frame(std::uint16_t frame_number, fault_kind fault,
                                                          int fault_line) {
    frame_number &= 0x3FFF;
    if (fault != fault_kind::none)
        pick_fault(build_random_, fault, fault_line);
    else
        fault_line = -1;
    // The frame number also serves as the sequence, so star positions follow the frame number
    // here.
    prepare(frame_number, frame_number, fault, fault_line);
    built_fault_ = fault;
    built_fault_line_ = fault_line;
    built_.clear();
    if (omitted_ == SIZE_MAX) {
        built_.assign(frame_.begin(), frame_.end());
    } else {
        built_.assign(frame_.begin(), frame_.begin() + static_cast<std::ptrdiff_t>(omitted_));
        // Copies around the omitted word, so the span is one word shorter than frame_words().
        built_.insert(built_.end(), frame_.begin() + static_cast<std::ptrdiff_t>(omitted_) + 1, frame_.end());
    }
    prepared_ = false;  // frame_ no longer holds the continuous stream's frame
    return built_;
}

void camera_stream::begin_next_frame() {
    // The first frame keeps sequence 0; every later frame adds one.
    if (started_) ++sequence_;
    started_ = true;
    fault_ = fault_kind::none;
    fault_line_ = -1;
    // With errors at 0 no draw is made, so random_ does not advance.
    if (settings_.errors > 0.0 && uniform(random_) < settings_.errors) {
        fault_ = kAllFaults[next(random_) % std::size(kAllFaults)];
        pick_fault(random_, fault_, fault_line_);
    }
    length_ = frame_words_ - (fault_ == fault_kind::short_line ? 1 : 0);
    cursor_ = 0;
    // Preparation waits for fill(); skip() never prepares, so frames that are only skipped cost
    // O(1).
    prepared_ = false;
    if (log_) {
        frame_record r;
        r.sequence = sequence_;
        r.frame_number = static_cast<std::uint16_t>((settings_.first_frame + sequence_) & 0x3FFF);
        r.ccd = settings_.ccd;
        r.fault = fault_;
        r.fault_line = fault_line_;
        r.first_word = position_;
        r.word_count = length_;
        log_->push_back(r);
    }
}

void camera_stream::copy_out(std::uint16_t* out, std::size_t n, std::size_t stride) {
    // cursor_ is a virtual index: words at or past omitted_ come from one physical index higher.
    // For omitted_ = 100, cursor_ = 98 and n = 5, physical words 98 and 99 are copied, then 101 to
    // 103.
    std::size_t before = 0;  // words taken from below the omitted index
    // When there is no short line, omitted_ is SIZE_MAX, so the whole copy happens here.
    if (cursor_ < omitted_) {
        before = std::min(n, omitted_ - cursor_);
        copy_strided(out, frame_.data() + cursor_, before, stride);
    }
    if (before < n) {
        const std::size_t physical = cursor_ + before + 1;
        copy_strided(out + before * stride, frame_.data() + physical, n - before, stride);
    }
}

void camera_stream::fill(std::uint16_t* out, std::size_t count, std::size_t stride) {
    // One call may cross any number of frame boundaries; each pass copies at most what is left of
    // the current frame.
    while (count > 0) {
        if (!started_ || cursor_ == length_) begin_next_frame();
        if (!prepared_) {
            prepare(sequence_, static_cast<std::uint16_t>((settings_.first_frame + sequence_) & 0x3FFF),
                    fault_, fault_line_);
            prepared_ = true;
        }
        const std::size_t n = std::min(count, length_ - cursor_);
        copy_out(out, n, stride);
        out += n * stride;
        cursor_ += n;
        position_ += n;
        count -= n;
    }
}

// Advances the same counters as fill() and logs each frame begun, but never writes frame_.
void camera_stream::skip(std::uint64_t count) {
    while (count > 0) {
        if (!started_ || cursor_ == length_) begin_next_frame();
        const std::uint64_t n = std::min<std::uint64_t>(count, length_ - cursor_);
        cursor_ += static_cast<std::size_t>(n);
        position_ += n;
        count -= n;
    }
}

}  // namespace sim
