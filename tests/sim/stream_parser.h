#pragma once
// A small parser of camera word streams, written apart from the generator so that the tests check the
// generator against the stream grammar rather than against itself. It cuts the words at sync words into
// frames, splits each frame into header runs and pixel runs, and names what is wrong with a frame.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sim/camera_stream.h"

namespace sim_test {

struct parsed_frame {
    sim::fault_kind fault = sim::fault_kind::none;  // what the parser found wrong, none for a good frame
    std::uint16_t ccd = 0;                          // of the first line
    std::uint16_t frame = 0;                        // of the first line
    int width = 0;                                  // pixels of the first line
    int height = 0;                                 // lines
    std::vector<int> extra_headers;     // values of header words before the last three of the first line
    std::vector<std::uint16_t> pixels;  // good frames: width x height, row by row
    std::size_t first_word = 0;         // index of the frame's first header word in the parsed words
};

// Parses words[0..]. A frame is the words between one sync word and the next sync word that follows a
// header word; frames before the first sync word and after the last complete frame are left out.
std::vector<parsed_frame> parse_stream(std::span<const std::uint16_t> words);

// The words of data thread `thread` of `threads` interleaved streams (2 for 32-bit samples).
std::vector<std::uint16_t> thread_words(std::span<const std::uint16_t> samples, int threads, int thread);

}  // namespace sim_test
