/*
 * Turns the text of PCIDASK_SIM into a settings value. parse_settings splits the text into entries
 * at blanks, commas, tabs and newlines, skips "default", and cuts each entry at its first '='.
 * apply then checks the value against its key's range and stores it, and parse_settings stops at
 * the first bad entry with a one-line error. Checks that span several entries run only after every
 * entry is read. function_name and function_index map between function_id and kFunctionNames by
 * position, so the enum's order must match the list's.
 */
#include "sim/sim_settings.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "cards/pcidask_library.h"

namespace sim {

namespace {

// The names come from the card library's own list, so the two cannot drift apart.
constexpr auto& kFunctionNames = kPciDaskFunctionNames;
// Stops the build if the name list and the enum differ in length, since both function_name and
// function_index index the list by enum value.
static_assert(std::size(kFunctionNames) == kFunctionCount);

// Used only in the unknown-key message, so a key added to apply must be added here by hand.
constexpr const char* kKnownKeys =
    "cards, memory_kb, rate, ready, width, height, headers, gap, frame, ccd, pattern, errors, seed, replay, "
    "replay.N, fail, repeat, late, stale, previous, lag, mute, clear_count, status, hang, times";

// An entry equal to this is skipped, so it can stand alone or among others and change nothing.
constexpr std::string_view kDefaultsEntry = "default";

// Accepts only a whole decimal integer in the inclusive range [low, high], and writes value only
// on success. Text that is empty, has a sign where T has none, carries extra text or is out of
// range fails. For example, "12x" stops before 'x', and "33" for cards is over 32.
template <typename T>
bool parse_int(std::string_view text, T& value, T low, T high) {
    T v{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < low || v > high) return false;
    value = v;
    return true;
}

// strtod needs a terminated string, hence the copy. It reads the C locale's decimal point, and the
// end check rejects trailing text such as "1e10x".
bool parse_real(std::string_view text, double& value, double low, double high) {
    if (text.empty()) return false;
    const std::string s(text);
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // isfinite rejects "inf" and "nan", which strtod would otherwise accept.
    if (end != s.c_str() + s.size() || !std::isfinite(v) || v < low || v > high) return false;
    value = v;
    return true;
}

std::string bad_value(std::string_view key, std::string_view value, const char* expected) {
    return "PCIDASK_SIM: bad value '" + std::string(value) + "' for " + std::string(key) + " (expected " +
           expected + ")";
}

// The name ends at the first colon, the call number ends at the second, and the code is the rest.
// For "DI_7300B_Config:1+:-35", first is 15, callText is "1+", so onwards is true, call is 1 and
// code is -35. Without a first colon, second stays npos and the entry is refused.
bool parse_fail(std::string_view value, settings& out, std::string& error) {
    const auto first = value.find(':');
    const auto second = first == std::string_view::npos ? first : value.find(':', first + 1);
    if (second == std::string_view::npos) {
        error = bad_value("fail", value, "NAME:N:CODE, e.g. DI_7300B_Config:1:-35");
        return false;
    }
    const std::string name(value.substr(0, first));
    const int id = function_index(name.c_str());
    if (id < 0) {
        error = "PCIDASK_SIM: fail names unknown function '" + name + "'";
        return false;
    }
    long call = 0;
    int code = 0;
    std::string_view callText = value.substr(first + 1, second - first - 1);
    // The '+' must be cut off before parse_int, which would reject it as trailing text.
    const bool onwards = !callText.empty() && callText.back() == '+';
    if (onwards) callText.remove_suffix(1);
    if (!parse_int<long>(callText, call, 1, 1000000000L) ||
        !parse_int<int>(value.substr(second + 1), code, -32768, 32767)) {
        error =
            bad_value("fail", value, "NAME:N:CODE or NAME:N+:CODE with N from 1 and CODE a 16-bit status");
        return false;
    }
    // Each fail entry adds a rule, so several may target the same function.
    out.fails.push_back({static_cast<function_id>(id), call, static_cast<std::int16_t>(code), onwards});
    return true;
}

bool parse_hang(std::string_view value, settings& out, std::string& error) {
    const auto colon = value.find(':');
    const std::string name(value.substr(0, colon));
    const int id = function_index(name.c_str());
    long call = 0;
    // colon is tested first, so substr(colon + 1) is never reached when there is no colon.
    if (colon == std::string_view::npos || id < 0 ||
        !parse_int<long>(value.substr(colon + 1), call, 1, 1000000000L)) {
        error = bad_value("hang", value, "NAME:N, a library function and a call from 1");
        return false;
    }
    out.hangs.push_back({static_cast<function_id>(id), call});
    return true;
}

bool parse_status(std::string_view value, settings& out) {
    const auto colon = value.find(':');
    // status_bit is parsed before the call number, so a bad call number leaves it changed. That is
    // harmless, because out is unspecified after an error.
    return colon != std::string_view::npos && parse_int(value.substr(0, colon), out.status_bit, 0, 15) &&
           parse_int<long>(value.substr(colon + 1), out.status_call, 1, 1000000000L);
}

// Each branch sets ok and expected together, and the single check at the end builds the error.
// fail, hang, replay.N and unknown keys return their own messages. A repeated key overwrites its
// field, while fail and hang append.
bool apply(std::string_view key, std::string_view value, settings& out, std::string& error) {
    stream_settings& s = out.stream;
    bool ok = true;
    const char* expected = "";
    if (key == "cards") {
        ok = parse_int(value, out.cards, 0, 32), expected = "an integer from 0 to 32";
    } else if (key == "memory_kb") {
        ok = parse_int<std::uint32_t>(value, out.memory_kb, 0, 0xFFFFFFFFu),
        expected = "KiB, 0 to 4294967295";
    } else if (key == "rate") {
        ok = parse_real(value, out.rate, 0.0, 1e10), expected = "samples per second, 0 to 1e10";
    } else if (key == "ready") {
        // Set before the other checks: "random" leaves ready_each as it was, and any other value
        // clears ready_random.
        out.ready_random = value == "random";
        if (value == "newest")
            out.ready_each = false;
        else if (value == "each")
            out.ready_each = true;
        else if (value != "random")
            ok = false;
        expected = "newest, each or random";
    } else if (key == "width") {
        ok = parse_int(value, s.width, 1, 65536), expected = "an integer from 1 to 65536";
    } else if (key == "height") {
        ok = parse_int(value, s.height, 1, 16384), expected = "an integer from 1 to 16384";
    } else if (key == "headers") {
        ok = parse_int(value, s.headers, 3, 1024), expected = "an integer from 3 to 1024";
    } else if (key == "gap") {
        ok = parse_int(value, s.gap, 1, 1000000), expected = "an integer from 1 to 1000000";
    } else if (key == "frame") {
        ok = parse_int<std::uint16_t>(value, s.first_frame, 0, 16383),
        expected = "an integer from 0 to 16383";
    } else if (key == "ccd") {
        ok = parse_int<std::uint16_t>(value, s.ccd, 0, 16383), expected = "an integer from 0 to 16383";
    } else if (key == "pattern") {
        if (value == "sky")
            s.pattern = pattern_kind::sky;
        else if (value == "ramp")
            s.pattern = pattern_kind::ramp;
        else
            ok = false;
        expected = "sky or ramp";
    } else if (key == "errors") {
        ok = parse_real(value, s.errors, 0.0, 1.0), expected = "a probability from 0 to 1";
    } else if (key == "seed") {
        ok = parse_int<std::uint64_t>(value, s.seed, 0, UINT64_MAX), expected = "an unsigned 64-bit integer";
    } else if (key == "replay") {
        ok = !value.empty(), expected = "a file name";
        // Assigned even when empty; the empty case still fails through ok.
        out.replay = std::string(value);
    } else if (key.substr(0, 7) == "replay.") {
        int card = 0;
        // The index must fit 0 to 31 here. Whether it is below cards is checked only after every
        // entry, because cards may come later in the text.
        if (!parse_int(key.substr(7), card, 0, 31)) {
            error =
                "PCIDASK_SIM: unknown key '" + std::string(key) + "' (replay.N needs a card index 0 to 31)";
            return false;
        }
        ok = !value.empty(), expected = "a file name";
        // A repeated replay.N replaces the earlier path for that card.
        out.card_replay[card] = std::string(value);
    } else if (key == "times") {
        ok = !value.empty(), expected = "a file name";
        out.times = std::string(value);
    } else if (key == "fail") {
        return parse_fail(value, out, error);
    } else if (key == "hang") {
        return parse_hang(value, out, error);
    } else if (key == "repeat") {
        if (value == "none")
            out.repeat_oldest = false;
        else if (value == "oldest")
            out.repeat_oldest = true;
        else
            ok = false;
        expected = "none or oldest";
    } else if (key == "late") {
        ok = parse_int(value, out.late_ms, 0, 60000), expected = "milliseconds, 0 to 60000";
    } else if (key == "stale") {
        ok = parse_int<long>(value, out.stale_call, 0, 1000000000L), expected = "a call number, 0 for none";
    } else if (key == "previous") {
        ok = parse_int<long>(value, out.previous_call, 0, 1000000000L),
        expected = "a call number, 0 for none";
    } else if (key == "lag") {
        ok = parse_int(value, out.lag_ms, 0, 60000), expected = "milliseconds, 0 to 60000";
    } else if (key == "mute") {
        const std::size_t colon = value.find(':');
        // Both numbers must parse; FROM defaults to -1, which the range 0 to 3600000 never yields.
        ok = colon != std::string_view::npos &&
             parse_int(value.substr(0, colon), out.mute_from_ms, 0, 3600000) &&
             parse_int(value.substr(colon + 1), out.mute_for_ms, 0, 3600000);
        expected = "FROM:FOR in milliseconds, 0 to 3600000 each (FOR 0: for the rest of the run)";
    } else if (key == "clear_count") {
        if (value == "samples")
            out.clear_count = clear_count_kind::samples;
        else if (value == "bytes")
            out.clear_count = clear_count_kind::bytes;
        else if (value == "partial")
            out.clear_count = clear_count_kind::partial;
        else
            ok = false;
        expected = "samples, bytes or partial";
    } else if (key == "status") {
        ok = parse_status(value, out), expected = "BIT:N, a bit 0 to 15 and a call from 1";
    } else {
        error = "PCIDASK_SIM: unknown key '" + std::string(key) + "' (known keys: " + kKnownKeys + ")";
        return false;
    }
    if (!ok) error = bad_value(key, value, expected);
    return ok;
}

}  // namespace

// Indexes the name list by the enum's value.
const char* function_name(function_id id) { return kFunctionNames[static_cast<int>(id)]; }

// Linear search with exact, case-sensitive comparison; null or no match gives -1.
int function_index(const char* name) {
    if (!name) return -1;
    for (int i = 0; i < kFunctionCount; ++i)
        if (std::strcmp(kFunctionNames[i], name) == 0) return i;
    return -1;
}

bool parse_settings(const char* text, settings& out, std::string& error) {
    // Resetting first keeps rules from a previous call from piling up in fails and hangs.
    out = settings{};
    // Null reads as empty, which yields the defaults.
    const std::string_view all = text ? std::string_view(text) : std::string_view();
    std::size_t i = 0;
    while (i < all.size()) {
        if (all[i] == ' ' || all[i] == ',' || all[i] == '\t' || all[i] == '\n') {
            ++i;
            continue;
        }
        // end moves to the next separator or to the end of the text, and i resumes there.
        std::size_t end = i;
        while (end < all.size() && all[end] != ' ' && all[end] != ',' && all[end] != '\t' && all[end] != '\n')
            ++end;
        const std::string_view entry = all.substr(i, end - i);
        i = end;
        // A value that keeps every default and is not empty: cmd and PowerShell delete a variable set to "".
        if (entry == kDefaultsEntry) continue;
        const auto eq = entry.find('=');
        // eq == 0 rejects an empty key such as "=5". An empty value ("rate=") reaches apply and
        // fails there.
        if (eq == std::string_view::npos || eq == 0) {
            error = "PCIDASK_SIM: '" + std::string(entry) + "' is not key=value";
            return false;
        }
        if (!apply(entry.substr(0, eq), entry.substr(eq + 1), out, error)) return false;
    }
    for (const auto& [card, path] : out.card_replay) {
        // For example, "replay.2=a cards=2" fails here, because card indices run from 0 to cards -
        // 1.
        if (card >= out.cards) {
            error = "PCIDASK_SIM: replay." + std::to_string(card) +
                    " names no card (cards=" + std::to_string(out.cards) + ")";
            return false;
        }
    }
    // Stream values are checked as a whole only after every entry, so keys that depend on one
    // another may come in any order.
    const std::string problem = check_settings(out.stream);
    if (!problem.empty()) {
        error = "PCIDASK_SIM: " + problem;
        return false;
    }
    return true;
}

}  // namespace sim
