/*
 * Splits a stream of 16-bit words into frames by the top two bits of each word. parse_stream walks
 * the words once: it opens a frame at the first header word after a sync word and gathers header
 * runs and pixel runs into lines. When the next sync word arrives, it hands those lines to judge.
 * judge checks every later line's ccd, frame and line number against the first line, then flattens
 * the pixels row by row. thread_words takes every threads-th word to undo interleaving.
 */
#include "tests/sim/stream_parser.h"

namespace sim_test {

namespace {

enum kind { sync, invalid, header, pixel };

// Only the top two bits decide the kind, so each kind covers a quarter of the 16-bit range; header
// values are the low 14 bits, masked off in parse_stream.
kind kind_of(std::uint16_t w) {
    switch (w >> 14) {
        case 3:
            return sync;
        case 2:
            return invalid;
        case 1:
            return header;
        default:
            return pixel;
    }
}

struct line {
    std::vector<int> headers;
    std::vector<std::uint16_t> pixels;
};

parsed_frame judge(const std::vector<line>& lines, bool invalid_seen, std::size_t first_word) {
    parsed_frame f;
    f.first_word = first_word;
    if (invalid_seen) {
        f.fault = sim::fault_kind::invalid_word;
        return f;
    }
    // The last run holds only header words (the trailer); every run before it is a line.
    const std::size_t count = lines.empty() ? 0 : lines.size() - 1;
    f.height = static_cast<int>(count);
    if (count == 0 || lines.back().headers.size() < 1) {
        f.fault = sim::fault_kind::short_line;  // no line at all: unusable
        return f;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const auto& h = lines[i].headers;
        if (h.size() < 3) {
            f.fault = sim::fault_kind::line_order;
            return f;
        }
        // The last three header words of a line carry ccd, frame and line number; any words before
        // them are extras, kept only from the first line.
        const int ccd = h[h.size() - 3], frame = h[h.size() - 2], number = h[h.size() - 1];
        if (i == 0) {
            f.ccd = static_cast<std::uint16_t>(ccd);
            f.frame = static_cast<std::uint16_t>(frame);
            f.width = static_cast<int>(lines[0].pixels.size());
            f.extra_headers.assign(h.begin(), h.end() - 3);
            if (number != 0) {
                f.fault = sim::fault_kind::nonzero_start;
                return f;
            }
            continue;
        }
        // The else-if order picks which fault is reported when several apply: a line with both a
        // wrong ccd and a wrong number reports wrong_ccd.
        if (ccd != f.ccd)
            f.fault = sim::fault_kind::wrong_ccd;
        else if (frame != f.frame)
            f.fault = sim::fault_kind::wrong_frame;
        else if (number != static_cast<int>(i))
            f.fault = sim::fault_kind::line_order;
        else if (static_cast<int>(lines[i].pixels.size()) != f.width)
            f.fault = sim::fault_kind::short_line;
        if (f.fault != sim::fault_kind::none) return f;
    }
    for (std::size_t i = 0; i < count; ++i)
        f.pixels.insert(f.pixels.end(), lines[i].pixels.begin(), lines[i].pixels.end());
    return f;
}

}  // namespace

std::vector<parsed_frame> parse_stream(std::span<const std::uint16_t> words) {
    std::vector<parsed_frame> frames;
    bool synced = false;    // a sync word was seen
    bool in_frame = false;  // header words seen since the last sync word
    bool invalid_seen = false;
    std::size_t first = 0;
    std::vector<line> lines;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::uint16_t w = words[i];
        const kind k = kind_of(w);
        if (k == sync) {
            // A frame is judged only when a sync word closes it, so a frame still open when the
            // words run out is dropped.
            if (in_frame) frames.push_back(judge(lines, invalid_seen, first));
            synced = true;
            in_frame = false;
            invalid_seen = false;
            lines.clear();
            continue;
        }
        // Words before the first sync, or after a frame that failed to open with a header, are
        // skipped until the next sync word.
        if (!synced) continue;
        if (!in_frame) {
            if (k != header) {  // a frame must open with a header word
                synced = false;
                continue;
            }
            in_frame = true;
            first = i;
            lines.emplace_back();
        }
        if (k == invalid) {
            invalid_seen = true;
        } else if (k == header) {
            // A header that follows pixels starts a new line, so consecutive header words gather
            // into one run.
            if (!lines.back().pixels.empty()) lines.emplace_back();
            lines.back().headers.push_back(w & 0x3FFF);
        } else {
            lines.back().pixels.push_back(w);
        }
    }
    return frames;
}

std::vector<std::uint16_t> thread_words(std::span<const std::uint16_t> samples, int threads, int thread) {
    std::vector<std::uint16_t> out;
    out.reserve(samples.size() / threads);
    // Starts at index thread and steps by threads: with threads 2 and thread 1 it takes words 1,
    // 3, 5 and so on.
    for (std::size_t i = thread; i < samples.size(); i += threads) out.push_back(samples[i]);
    return out;
}

}  // namespace sim_test
