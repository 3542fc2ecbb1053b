#pragma once
// The names of a run folder's series files, SequenceName_Card_Thread_CCD_FileIndex.FileExtension, read
// back. The recorder makes them with FormatFileName (base/file_names.h); a name counts as a series name
// only when FormatFileName gives it back exactly from the parts read, so "Image_00_1_..." or a file index
// of fewer than nine digits is some other file.
#include <cstdint>
#include <string>

struct SeriesName {
    std::string m_SequenceName;
    std::int32_t m_Card = 0;
    std::int32_t m_Thread = 0;
    std::int32_t m_Ccd = 0;
    std::int32_t m_FileIndex = 0;
    std::string m_Extension;
};

// Reads name (without folder) as a series name; false for any other name. A sequence name and extension
// may hold "_" and "."; the four numbers are the last four "_"-separated fields before the first "." that
// ends them, and the extension is the rest.
bool ParseSeriesName(const std::string& name, SeriesName& out);

// The file name (with extension) of a series file.
std::string FormatSeriesName(const std::string& sequenceName, std::int32_t card, std::int32_t thread,
                             std::int32_t ccd, std::int32_t fileIndex, const std::string& extension);
