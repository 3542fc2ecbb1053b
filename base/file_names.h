#pragma once
// The longest file name and path a run can make, checked at start-up so that a name that can never
// become a file is refused before the root folder is touched.
//
// File names are SequenceName_Card_Thread_CCD_FileIndex (FormatFileName) and paths
// RootFolder/name.FileExtension. The longest name takes the largest card index of the run, data
// thread 1, a two-digit CCD number and a nine-digit file index. A CCD number above 99 (the camera's field
// holds up to 16383) makes a name up to three characters longer than assumed here; a frame whose name or
// path then does not fit is refused, counted and reported once by its saver.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/status.h"

// Writes the name (without folder and extension) of the file that begins with a frame of this card, data
// thread, CCD number and file index, "%s_%d_%d_%02d_%09d", into out as snprintf does (out may be null when
// size is 0) and returns snprintf's result. A null sequence name counts as empty.
int FormatFileName(char* out, std::size_t size, const char* sequenceName, std::int32_t cardIndex,
                   std::int32_t threadIndex, std::int32_t ccdNumber, std::int32_t fileIndex);

// Writes folder + the system's path separator + name + "." + extension into out as snprintf does (out may be
// null when size is 0) and returns snprintf's result: the one way a series file's path is built (the
// writer's save path, the saver's check of the path length, the longest path of a run). Null texts count
// as empty.
int FormatFilePath(char* out, std::size_t size, const char* folder, const char* name, const char* extension);

// The largest CCD number a frame can carry (a 14-bit camera value): it takes five digits of a file name.
constexpr std::int32_t kLargestCcdNumber = 16383;
// Length of the longest file name, without folder and extension, for cardCount cards (0 counts as 1), with
// the largest CCD number.
std::size_t LongestFileNameLength(const char* sequenceName, std::int32_t cardCount);
// Length of the longest path: rootFolder + "/" + the longest name + "." + fileExtension.
std::size_t LongestFilePathLength(const char* rootFolder, const char* sequenceName, const char* fileExtension,
                                  std::int32_t cardCount);

// Whether the system can store the file names a run makes from these settings: the series name without its
// extension, then with it (platform::file_name_problem; the digits and underscores the run adds are fine on
// every system, and the temporary name adds a leading dot and ".part"). Ok when it can, else a failure of
// kind Invalid whose text() is one line that names the setting at fault and why, e.g. "SequenceName M31?
// refused: Windows file names cannot contain ?". A device name can arise only from the sequence name (the
// part before its first dot), and a name's end only from the extension.
platform::Status CheckFileNameSettings(const char* sequenceName, const char* fileExtension);
