#pragma once
// The simulated camera: one data thread's stream of 16-bit words.
//
// Word kinds by bits 15 and 14: 1,1 sync; 1,0 invalid; 0,1 header (14-bit value); 0,0 pixel (< 16384).
// One frame unit, as this generator emits it:
//   `gap` sync words (0xFFFF),
//   for each line y: `headers` header words: (headers - 3) zeros, then CCD number, frame number, y;
//                    then `width` pixel words,
//   a trailer of `headers` header words: zeros, CCD number, frame number, `height` (14 bits).
// The sync words that open the next frame unit end the frame. Frame numbers count by one per frame and
// wrap at 16384.
//
// Cost: the frame's words are precomputed once; each new frame patches the frame-number header words,
// the moving stars (sky) or the ramp lines, and at most one fault, and undoes the patches of the frame
// before. Emitting is a strided copy; skipping lost samples costs O(1) per frame.
//
// A camera_stream is not thread-safe: one thread uses it at a time.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace sim {

enum class pattern_kind { sky, ramp };

// Faults a decoder detects; each spoils exactly one frame.
enum class fault_kind {
    none,
    wrong_ccd,      // one line after the first carries CCD number + 1
    wrong_frame,    // one line after the first carries frame number + 1
    line_order,     // one line after the first carries line number + 1
    nonzero_start,  // the first line carries line number 1
    short_line,     // one line after the first lacks its last pixel word
    invalid_word,   // one pixel word of one line has bits 15,14 = 1,0
};

// Name of a fault kind ("none", "wrong_ccd", ...).
const char* fault_name(fault_kind kind);

struct stream_settings {
    int width = 512;                // pixels per line, 1 to 65536
    int height = 512;               // lines per frame, 1 to 16384
    int headers = 3;                // header words before each line, at least 3
    int gap = 64;                   // sync words before each frame, at least 1
    std::uint16_t ccd = 0;          // CCD number, 14 bits
    std::uint16_t first_frame = 0;  // frame number of the first frame, 14 bits
    pattern_kind pattern = pattern_kind::sky;
    double errors = 0.0;     // probability per frame of one random fault (continuous stream only)
    std::uint64_t seed = 1;  // noise, stars and faults
};

// Checks the limits above; returns an empty string or a description of the first bad value.
std::string check_settings(const stream_settings& settings);

// What was generated for one frame of the continuous stream.
struct frame_record {
    std::uint64_t sequence = 0;      // frames since the stream began, 0, 1, 2, ...
    std::uint16_t frame_number = 0;  // the 14-bit number in the header words
    std::uint16_t ccd = 0;
    fault_kind fault = fault_kind::none;
    int fault_line = -1;           // line of the fault, -1 without one
    std::uint64_t first_word = 0;  // stream position of the frame unit's first (sync) word
    std::size_t word_count = 0;    // words of the frame unit, gap included
};

class camera_stream {
  public:
    // Settings must pass check_settings; otherwise the constructor throws std::invalid_argument.
    explicit camera_stream(const stream_settings& settings);

    const stream_settings& settings() const { return settings_; }

    // Words of one frame unit with the given number and fault, independent of the continuous stream
    // (its position and random draws stay as they are). fault_line -1 picks a valid line at random;
    // a fault that needs a line after the first is ignored (none) when height is 1. The span stays valid
    // until the next call on this object.
    std::span<const std::uint16_t> build_frame(std::uint16_t frame_number,
                                               fault_kind fault = fault_kind::none, int fault_line = -1);
    // The fault and line that build_frame() applied last.
    fault_kind last_fault() const { return built_fault_; }
    int last_fault_line() const { return built_fault_line_; }

    // Continuous stream: writes the next count words to out[0], out[stride], out[2*stride], ...
    // Frames follow each other with numbers counting from first_frame; each frame carries a random fault
    // with probability `errors`.
    void fill(std::uint16_t* out, std::size_t count, std::size_t stride = 1);
    // Advances the continuous stream by count words without writing them (samples lost on the card).
    void skip(std::uint64_t count);
    // Stream position: words emitted or skipped so far.
    std::uint64_t position() const { return position_; }
    // Appends a record of every frame the continuous stream begins (filled or skipped) to log, when set.
    void set_log(std::vector<frame_record>* log) { log_ = log; }

    // Words of one frame unit without faults.
    std::size_t frame_words() const { return frame_words_; }

  private:
    struct star {
        int x0, y0, vx, vy;
    };
    void begin_next_frame();
    // Picks a fault kind (when kind is none on entry: any applicable one) and a valid line for it.
    void pick_fault(std::uint64_t& random, fault_kind& kind, int& line) const;
    void prepare(std::uint64_t sequence, std::uint16_t frame_number, fault_kind fault, int fault_line);
    void patch(std::size_t index, std::uint16_t value);
    void copy_out(std::uint16_t* out, std::size_t count, std::size_t stride);
    std::size_t line_start(int y) const { return static_cast<std::size_t>(settings_.gap) + y * line_words_; }

    stream_settings settings_;
    std::size_t line_words_ = 0;             // headers + width
    std::size_t frame_words_ = 0;            // the unit without faults
    std::vector<std::uint16_t> frame_;       // the prepared frame unit (physical words)
    std::vector<std::uint16_t> background_;  // sky: noise field, width x height
    std::vector<std::uint16_t> ramp_;        // ramp: i mod 16384 for i < width + height + 16384
    std::vector<std::uint16_t> stamp_;       // sky: star image, kStampSize x kStampSize
    std::vector<star> stars_;
    std::vector<std::pair<std::uint32_t, std::uint16_t>> undo_;  // patched index, original word
    std::vector<std::uint16_t> built_;                           // build_frame() output
    fault_kind built_fault_ = fault_kind::none;
    int built_fault_line_ = -1;
    std::uint64_t build_random_ = 0;  // random lines of build_frame()

    // Continuous stream.
    std::uint64_t random_ = 0;
    std::uint64_t position_ = 0;
    std::uint64_t sequence_ = 0;  // sequence of the current frame
    bool started_ = false;        // a current frame exists
    bool prepared_ = false;       // frame_ holds the current frame
    fault_kind fault_ = fault_kind::none;
    int fault_line_ = -1;
    std::size_t omitted_ = SIZE_MAX;  // physical index left out (short line), SIZE_MAX for none
    std::size_t length_ = 0;          // words of the current frame unit
    std::size_t cursor_ = 0;          // next word of the current frame unit (virtual index)
    std::vector<frame_record>* log_ = nullptr;
};

}  // namespace sim
