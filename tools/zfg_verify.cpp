// zfg-verify: did a run keep every frame, and do the frames look right? Checks a run folder from its
// files alone (and the run summary when the folder has one) and draws quick-look images.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>

#include "platform/console.h"
#include "platform/folder.h"
#include "tools/fits_scan.h"
#include "tools/folder_check.h"
#include "tools/quick_look.h"
#include "tools/rate_plot.h"
#include "tools/verify_report.h"

namespace {

// Exit code 2 covers more than bad arguments: it is also returned when images cannot be written or
// when folder entries could not be read.
constexpr int kExitOk = 0;
constexpr int kExitProblems = 1;
constexpr int kExitUsage = 2;
// The longer side of a quick-look frame as read: a frame is decimated to this while it is read, so that its
// memory is at most 2048 x 2048 values (16 MiB) whatever the frame's size.
constexpr std::int64_t kLookSide = 2048;

const char* const kUsage =
    "usage: zfg-verify [--json] [--images DIR] [--frame N] FOLDER\n"
    "\n"
    "Checks the run folder FOLDER of ZarnoFrameGrabber: every FITS file of the series (headers only), the\n"
    "frames of each data thread (lost before decoding, refused by the saver, missing or damaged files), and\n"
    "the run summary ZarnoFrameGrabber-run.json when the folder holds it.\n"
    "\n"
    "  --json        print the result as one JSON object instead of the report\n"
    "  --images DIR  write into DIR (made when missing), per data thread, a quick-look PNG of its last "
    "frame\n"
    "                (zscale stretch) and a PNG plot of its frame rate and losses over the run\n"
    "  --frame N     the quick-look images show the frame with FRAMINDX N instead\n"
    "  -h, --help    this text\n"
    "\n"
    "Exit code: 0 nothing is missing, damaged or inconsistent; 1 something is; 2 bad usage, a folder or\n"
    "file that cannot be read, or images that cannot be written.\n";

// m_Frame stays -1 unless --frame is given and is passed on as m_LookFrameIndex; an empty m_Images
// means no images are drawn.
struct Options {
    bool m_Json = false;
    std::string m_Images;
    std::int64_t m_Frame = -1;
    std::string m_Folder;
};

// Prints the message, a blank line and the whole usage text to standard error, and returns 2 so
// that callers can return its result directly.
int UsageError(const std::string& message) {
    std::fprintf(stderr, "zfg-verify: %s\n\n%s", message.c_str(), kUsage);
    return kExitUsage;
}

// Reads the command line; returns -1 to go on, else the exit code.
int ParseArguments(int argc, char** argv, Options& options) {
    bool frameGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Accepts both "--name=value" and "--name value"; the second form takes the next argument
        // by advancing i, and it fails when the name is the last argument.
        const auto value = [&](const std::string& name, std::string& out) {
            // The size test keeps a bare "--images" from matching here; "--images=" yields an
            // empty value, which the callers below refuse.
            if (arg.size() > name.size() && arg.compare(0, name.size() + 1, name + "=") == 0) {
                out = arg.substr(name.size() + 1);
                return true;
            }
            if (arg != name) return false;
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string text;
        // Help returns 0 at once, before later arguments are checked.
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return kExitOk;
        } else if (arg == "--json") {
            options.m_Json = true;
        } else if (arg.rfind("--images", 0) == 0) {
            if (!value("--images", options.m_Images) || options.m_Images.empty())
                return UsageError("--images needs a folder");
        } else if (arg.rfind("--frame", 0) == 0) {
            char* end = nullptr;
            // A leading '-' is refused so that negative indexes never reach strtoll; the comma
            // expression stores the value and then requires that strtoll used every character, so
            // "12x" is refused while "12" sets m_Frame to 12.
            if (!value("--frame", text) || text.empty() || text[0] == '-' ||
                (options.m_Frame = std::strtoll(text.c_str(), &end, 10), *end != '\0'))
                return UsageError("--frame needs a frame index (FRAMINDX, 0 or more)");
            frameGiven = true;
        } else if (arg.size() > 1 && arg[0] == '-' && arg != "--") {
            return UsageError("unknown option " + arg);
        } else {
            // "--" makes the next argument the folder even when it starts with '-'; a "--" at the
            // very end just ends the loop.
            if (arg == "--") {
                if (++i >= argc) break;
            }
            if (!options.m_Folder.empty()) return UsageError("one run folder only");
            options.m_Folder = argv[i];
        }
    }
    if (options.m_Folder.empty()) return UsageError("no run folder given");
    // Checked after the loop, so the two options may come in any order.
    if (frameGiven && options.m_Images.empty())
        return UsageError("--frame chooses the frame of --images; give --images too");
    return -1;
}

// A progress line on standard error when it is a terminal, from one second into the check on.
class Progress {
  public:
    // The terminal test is made once; m_Last starts at m_Start, so the 100 ms gap also counts from
    // construction.
    Progress() : m_Terminal(platform::error_output_is_terminal()), m_Start(Clock::now()), m_Last(m_Start) {}
    void Update(std::int64_t done, std::int64_t total) {
        if (!m_Terminal) return;
        const auto now = Clock::now();
        // Nothing is shown in the first second, so quick checks print no progress; after that at
        // most one line is printed per 100 ms.
        if (now - m_Start < std::chrono::seconds(1) || now - m_Last < std::chrono::milliseconds(100)) return;
        m_Last = now;
        m_Shown = true;
        std::fprintf(stderr, "\rzfg-verify: %lld of %lld files checked", static_cast<long long>(done),
                     static_cast<long long>(total));
        std::fflush(stderr);
    }
    ~Progress() {
        // A carriage return followed by the ANSI erase-to-end-of-line sequence removes the
        // progress line before anything else goes to standard error.
        if (m_Shown) std::fputs("\r\033[K", stderr);
    }

  private:
    using Clock = std::chrono::steady_clock;
    bool m_Terminal;
    bool m_Shown = false;
    Clock::time_point m_Start;
    Clock::time_point m_Last;
};

// Falls back to "run" when there is no sequence name; card 0 thread 1 of series "seq" gives
// "seq_0_1".
std::string ImagePrefix(const RunCheck& check, const ThreadCheck& thread) {
    return (check.m_SequenceName.empty() ? std::string("run") : check.m_SequenceName) + "_" +
           std::to_string(thread.m_Card) + "_" + std::to_string(thread.m_Thread);
}

// Writes the quick-look image of the thread's look frame as prefix_frame_FRAMINDX.png. False (the reason on
// standard error) when the PNG cannot be written; a frame that cannot be drawn gets a note.
bool WriteLookImage(RunCheck& check, const platform::OpenFolder& folder, const ThreadCheck& thread,
                    const std::string& prefix, const std::string& where) {
    std::string problem;
    LookPixels look;
    // A closed folder or an unreadable frame only adds a note and returns true, so drawing alone
    // never fails the run.
    if (!folder.is_open() ||
        !ReadLookFrame(folder, thread.m_Look.m_Name, thread.m_Look.m_Hdu, kLookSide, look, problem)) {
        check.m_Notes.push_back(where + ": no quick-look image: " + thread.m_Look.m_Name + " " + problem);
        return true;
    }
    // Pixels outside the header's DATAMIN..DATAMAX are recorded as a problem of the run, not a
    // note, so they count in the result even though they were found while drawing.
    if (look.m_OutOfRange > 0)
        check.m_Problems.push_back(
            where + ": " + thread.m_Look.m_Name + " HDU " + std::to_string(thread.m_Look.m_Hdu) +
            " (FRAMINDX " + std::to_string(thread.m_Look.m_FrameIndex) +
            "): " + std::to_string(look.m_OutOfRange) +
            " pixel(s) outside DATAMIN..DATAMAX, the first at column " + std::to_string(look.m_FirstOutX) +
            " line " + std::to_string(look.m_FirstOutY) + " (" + std::to_string(look.m_FirstOutValue) + ")");
    std::int64_t width = 0, height = 0;
    // The display range comes from ZScale over the pixels as read, which may be decimated;
    // GrayImage maps them to 8-bit gray and sets the width and height of its result.
    const DisplayRange range = ZScale(look.m_Pixels);
    const std::vector<std::uint8_t> gray =
        GrayImage(look.m_Pixels, look.m_Width, look.m_Height, range, width, height);
    if (gray.empty()) {
        check.m_Notes.push_back(where + ": no quick-look image: " + thread.m_Look.m_Name +
                                " has no pixels to draw");
        return true;
    }
    char name[64];
    // FRAMINDX is zero-padded to nine digits so that the names sort by frame: 42 gives
    // "_frame_000000042.png".
    std::snprintf(name, sizeof name, "_frame_%09lld.png", static_cast<long long>(thread.m_Look.m_FrameIndex));
    // The PNG comment records the source file, HDU, FRAMINDX, zscale range and, when m_Step is 4
    // for instance, ", every 4th pixel".
    const std::string comment =
        thread.m_Look.m_Name + " HDU " + std::to_string(thread.m_Look.m_Hdu) + ", FRAMINDX " +
        std::to_string(thread.m_Look.m_FrameIndex) + ", zscale " + std::to_string(range.m_Low) + " to " +
        std::to_string(range.m_High) +
        (look.m_Step > 1 ? ", every " + std::to_string(look.m_Step) + "th pixel" : "");
    if (!WritePng(prefix + name, gray.data(), width, height, 1, comment, problem)) {
        std::fprintf(stderr, "zfg-verify: cannot write %s%s: %s\n", prefix.c_str(), name, problem.c_str());
        return false;
    }
    // Only images that were actually written are listed, so the output names no file that is
    // absent.
    check.m_Images.push_back(prefix + name);
    return true;
}

// Writes each data thread's quick-look frame and rate plot into folder. False (reason on standard error)
// when a file cannot be written; threads without a frame to show get a note.
bool WriteImages(RunCheck& check, const std::string& folder) {
    bool ok = true;
    platform::OpenFolder folderOpen;
    // When the path cannot be resolved the folder stays closed, and each thread with a look frame
    // gets a note from WriteLookImage instead of an image.
    const std::string resolved = platform::resolve_path(check.m_Folder.c_str());
    if (!resolved.empty()) folderOpen.open(resolved.c_str());
    for (const ThreadCheck& thread : check.m_Threads) {
        const std::string where =
            "card " + std::to_string(thread.m_Card) + " thread " + std::to_string(thread.m_Thread);
        const std::string prefix = (std::filesystem::path(folder) / ImagePrefix(check, thread)).string();
        std::string problem;
        if (thread.m_Look.m_Found) {
            // Drawing is a look, never the verdict: whatever stops it (unreadable pixels, memory) is a
            // note; only an image that cannot be written into DIR fails the run (exit code 2).
            try {
                // ok comes last in the && so that a failure on an earlier thread does not skip
                // writing this thread's image.
                ok = WriteLookImage(check, folderOpen, thread, prefix, where) && ok;
            } catch (const std::bad_alloc&) {
                // A bad_alloc while reading or scaling becomes a note like any other drawing
                // failure, and the loop goes on to the rate plot.
                check.m_Notes.push_back(where + ": no quick-look image: not enough memory");
            }
        } else if (thread.m_Ledger.HasFrames() || thread.m_Files > 0) {
            check.m_Notes.push_back(where + ": no frame for a quick-look image");
        }
        // Without a rate to plot the thread is skipped; the note is added only when the thread has
        // frames.
        if (!HasRateToPlot(thread.m_Ledger.GetHistogram())) {
            if (thread.m_Ledger.HasFrames())
                check.m_Notes.push_back(where + ": no rate plot: its frames span no time");
            continue;
        }
        const std::string title = ImagePrefix(check, thread) + ": frame rate and losses, from " +
                                  FormatUtcMs(thread.m_Ledger.GetHistogram().GetStartMs());
        if (WriteRatePlot(prefix + "_rate.png", title, thread.m_Ledger.GetHistogram(), problem)) {
            check.m_Images.push_back(prefix + "_rate.png");
        } else {
            std::fprintf(stderr, "zfg-verify: cannot write %s_rate.png: %s\n", prefix.c_str(),
                         problem.c_str());
            ok = false;
        }
    }
    return ok;
}

}  // namespace

// The steps run in this order: arguments, image folder, check, images, output. Images come before
// formatting because WriteImages adds notes, problems and image names that the report and the JSON
// show.
int main(int argc, char** argv) {
    Options options;
    const int parsed = ParseArguments(argc, argv, options);
    if (parsed >= 0) return parsed;
    if (!options.m_Images.empty()) {
        std::error_code error;
        // create_directories reports into error instead of throwing; is_directory then decides on
        // its own, and "not a folder" covers a failure that left error unset.
        std::filesystem::create_directories(options.m_Images, error);
        if (!std::filesystem::is_directory(options.m_Images)) {
            std::fprintf(stderr, "zfg-verify: cannot make the image folder %s: %s\n",
                         options.m_Images.c_str(), error ? error.message().c_str() : "not a folder");
            return kExitUsage;
        }
    }

    RunCheck check;
    std::string error;
    CheckOptions checkOptions;
    checkOptions.m_LookFrameIndex = options.m_Frame;
    bool checked = false;
    {
        Progress progress;
        checkOptions.m_Progress = [&progress](std::int64_t done, std::int64_t total) {
            progress.Update(done, total);
        };
        checked = CheckRunFolder(options.m_Folder, checkOptions, check, error);
    }
    if (!checked) {
        std::fprintf(stderr, "zfg-verify: %s\n", error.c_str());
        return kExitUsage;
    }
    // Images are drawn only with --images; a failure to write them is acted on after the output,
    // so the report or JSON is printed either way.
    const bool imagesWritten = options.m_Images.empty() || WriteImages(check, options.m_Images);
    const std::string text = options.m_Json ? FormatJson(check) : FormatReport(check);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    if (!imagesWritten) return kExitUsage;
    // Unread entries make the check incomplete, so the exit code is 2 even when IsOk would be
    // true.
    if (check.m_UnreadableCount > 0) {
        std::fprintf(stderr, "zfg-verify: %lld entr%s of %s could not be read; the check is incomplete\n",
                     static_cast<long long>(check.m_UnreadableCount),
                     check.m_UnreadableCount == 1 ? "y" : "ies", options.m_Folder.c_str());
        return kExitUsage;
    }
    return check.IsOk() ? kExitOk : kExitProblems;
}
