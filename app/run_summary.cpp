#include "app/run_summary.h"

#include <cinttypes>
#include <cstdio>

#include "acquisition/frame_grabber.h"
#include "app/status_screen.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/folder.h"

std::string FormatUtcTime(std::uint64_t fileTime) {
    const std::uint64_t sinceEpoch =
        fileTime > platform::kFileTimeUnixEpoch ? fileTime - platform::kFileTimeUnixEpoch : 0;
    const std::int64_t seconds = static_cast<std::int64_t>(sinceEpoch / 10'000'000ULL);
    const int millis = static_cast<int>(sinceEpoch / 10'000ULL % 1000);
    // Civil date from the day count (the C library's gmtime_r/gmtime_s differ between systems).
    std::int64_t days = seconds / 86400;
    const std::int64_t secondsOfDay = seconds % 86400;
    days += 719468;
    const std::int64_t era = days / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    const std::int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    const std::int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    const std::int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", static_cast<int>(year),
                  static_cast<int>(month), static_cast<int>(day), static_cast<int>(secondsOfDay / 3600),
                  static_cast<int>(secondsOfDay / 60 % 60), static_cast<int>(secondsOfDay % 60), millis);
    return text;
}

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto byte = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += ch;
        } else if (byte < 0x20 || byte > 0x7E) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += ch;
        }
    }
    out += '"';
    return out;
}

std::string FormatRunSummary(const RunSettings& settings, std::uint64_t startTime, std::uint64_t stopTime,
                             SavingFrameGrabber& grabber, std::int64_t filesNotWritten,
                             const std::vector<std::string>& failures) {
    const auto number = [](std::int64_t value) {
        char text[32];
        std::snprintf(text, sizeof text, "%" PRId64, value);
        return std::string(text);
    };
    std::string out = "{\"program\": \"ZarnoFrameGrabber\", \"summary_version\": 1,\n \"settings\": {";
    out += "\"RootFolder\": " + JsonString(settings.m_RootFolder);
    out += ", \"SequenceName\": " + JsonString(settings.m_SequenceName);
    out += ", \"FileExtension\": " + JsonString(settings.m_FileExtension);
    out += ", \"FramesPerFile\": " + number(settings.m_FramesPerFile);
    out += ", \"MaxFrameCount\": " + number(settings.m_MaxFrameCount);
    out += ", \"FrameBufferBytes\": " + number(settings.m_FrameBufferBytes);
    out += ", \"FileBufferBytes\": " + number(settings.m_FileBufferBytes);
    out += ", \"PixelClockHz\": " + number(settings.m_PixelClockHz);
    out += ", \"CardCount\": " + number(settings.m_CardCount);
    out += ", \"ThreadsPerCard\": " + number(settings.m_ThreadsPerCard);
    out += ", \"CardLibrary\": " + JsonString(settings.m_CardLibrary);
    out += "},\n \"start_time\": \"" + FormatUtcTime(startTime) + "\", \"stop_time\": \"" +
           FormatUtcTime(stopTime);
    out += "\",\n \"threads\": [";
    for (std::int32_t c = 0; c < settings.m_CardCount; ++c) {
        for (std::int32_t t = 0; t < settings.m_ThreadsPerCard; ++t) {
            std::int64_t values[kStatusLineCount];
            GetThreadValues(grabber, c, t, values);
            out += c + t == 0 ? "\n  {" : ",\n  {";
            out += "\"card\": " + number(c) + ", \"thread\": " + number(t);
            for (int i = 0; i < kStatusLineCount; ++i) {
                out += ", \"" + std::string(kStatusNames[i]) + "\": " + number(values[i]);
            }
            std::int64_t repeats[kRepeatCount];
            GetRepeatValues(grabber, c, t, repeats);
            for (int i = 0; i < kRepeatCount; ++i)
                out += ", \"" + std::string(kRepeatNames[i]) + "\": " + number(repeats[i]);
            out += "}";
        }
    }
    out += "],\n \"files_not_written\": " + number(filesNotWritten) + ", \"files_not_written_reasons\": [";
    for (std::size_t i = 0; i < failures.size(); ++i) out += (i == 0 ? "" : ", ") + JsonString(failures[i]);
    out += "]}\n";
    return out;
}

bool WriteRunSummary(const platform::OpenFolder& folder, const std::string& text, std::string& problem) {
    const std::string temporary = std::string(".") + kRunSummaryName + ".part";
    platform::File file;
    bool ok = file.create_in(folder, temporary.c_str(), false) &&
              file.write(text.data(), text.size()) == static_cast<std::int64_t>(text.size()) && file.sync();
    int error = ok ? 0 : platform::last_file_error();
    ok = file.close() && ok;
    if (ok && !platform::rename_in(folder, temporary.c_str(), kRunSummaryName)) ok = false;
    if (!ok) {
        if (error == 0) error = platform::last_file_error();
        platform::remove_in(folder, temporary.c_str());
        char reason[160];
        platform::describe_file_error(error, reason, sizeof reason);
        problem = reason;
    }
    return ok;
}
