#include "app/root_folder.h"

#include <string>
#include <vector>

#include "app/refusal.h"
#include "app/run_summary.h"
#include "base/messages.h"
#include "platform/file.h"
#include "platform/folder.h"
#include "platform/keyboard.h"

namespace {

std::string SystemReason(int code) {
    char reason[160];
    platform::describe_file_error(code, reason, sizeof reason);
    return reason;
}

// The most obstacles named before the question; the count of the rest is given.
constexpr std::size_t kObstaclesShown = 10;

platform::Status Lock(RootFolderCheck& root, const std::string& shown) {
    using Kind = platform::Status::Kind;
    platform::Status failure;
    switch (root.Folder.lock(kRootFolderLockName, &failure)) {
        case platform::LockResult::Locked:
            return {};
        case platform::LockResult::Busy: {
            platform::LockHolder holder;
            if (root.Folder.lock_holder(kRootFolderLockName, holder)) {
                const std::string started =
                    holder.start_time != 0 ? ", started " + FormatUtcTime(holder.start_time) : std::string();
                return Refusal(Kind::Busy, "RootFolder %s is in use by another recording (process %lld%s)",
                               shown.c_str(), holder.process_id, started.c_str());
            }
            return Refusal(Kind::Busy, "RootFolder %s is in use by another recording", shown.c_str());
        }
        case platform::LockResult::Failed:
            break;
    }
    return failure.reworded("RootFolder " + shown + " cannot be locked");
}

// Refuses, before the question, a folder that holds what cannot be removed.
platform::Status NothingInTheWay(const RootFolderCheck& root, const std::string& shown,
                                 const std::function<bool()>& stop) {
    using Kind = platform::Status::Kind;
    std::vector<platform::Obstacle> found;
    const char* keep = root.Folder.lock_name().empty() ? nullptr : root.Folder.lock_name().c_str();
    if (!platform::find_obstacles(root.Folder, keep, kObstaclesShown + 1, stop, found)) {
        return Refusal(Kind::Failed, "Looking through RootFolder %s stopped by a signal; nothing is touched",
                       shown.c_str());
    }
    if (found.empty()) return {};
    ConsoleOutput()("RootFolder %s cannot be emptied; nothing is touched:\n", shown.c_str());
    for (std::size_t i = 0; i < found.size() && i < kObstaclesShown; ++i) {
        const platform::Obstacle& o = found[i];
        const std::string where = o.path.empty() ? std::string("the folder itself") : ShownText(o.path);
        if (o.error != 0) {
            ConsoleOutput()("  %s %s: %s\n", where.c_str(), o.why.c_str(), SystemReason(o.error).c_str());
        } else {
            ConsoleOutput()("  %s %s\n", where.c_str(), o.why.c_str());
        }
    }
    if (found.size() > kObstaclesShown) ConsoleOutput()("  and more\n");
    return Refusal(Kind::Exists, "RootFolder %s refused: clear the entries above or give another folder",
                   shown.c_str());
}

}  // namespace

platform::Status ReadyRootFolder(RootFolderCheck& root, const std::function<bool()>& stopRequested) {
    using Kind = platform::Status::Kind;
    if (platform::Status created = CreateRootFolder(root); !created) return created;
    // The folder as the system names it now: the one the question is about and the delete empties.
    std::string current = root.Folder.current_path();
    if (current.empty()) current = root.Resolved;
    const std::string shown = ShownText(current);
    if (platform::Status locked = Lock(root, shown); !locked) return locked;
    if (!root.Exists) return {};

    if (platform::Status clear = NothingInTheWay(root, shown, stopRequested); !clear) return clear;
    // Files of a run that was killed or lost its power: complete data may be among them.
    if (const long long unfinished = platform::count_hidden_with_suffix(root.Folder, ".part");
        unfinished > 0) {
        ConsoleOutput()(
            "RootFolder %s holds %lld unfinished file%s from an interrupted run (.part: their data may be "
            "complete); they are deleted too\n",
            shown.c_str(), unfinished, unfinished == 1 ? "" : "s");
    }
    // Only a key pressed after the question answers it.
    platform::discard_typed_ahead();
    // The path has at most 299 characters (times 4 when escaped) here, so the question is printed whole.
    ConsoleOutput()("\n");
    ConsoleOutput()("OK to replace existing folder %s? (y/n) ", shown.c_str());
    const int key = platform::read_key();
    ConsoleOutput()("\n");
    if (key != 'Y' && key != 'y')
        return Refusal(Kind::Exists, "RootFolder %s is kept as it is; nothing recorded", shown.c_str());
    // The answer may come much later: the folder is checked again as it is now.
    if (platform::Status held = CheckHeldRootFolder(root, shown); !held) return held;
    platform::RemoveCount removed;
    const char* keep = root.Folder.lock_name().empty() ? nullptr : root.Folder.lock_name().c_str();
    switch (platform::remove_folder_contents(root.Folder, keep, stopRequested, removed)) {
        case platform::RemoveResult::Done:
            return {};
        case platform::RemoveResult::Stopped:
            return Refusal(
                Kind::Failed,
                "Emptying RootFolder %s stopped by a signal: %llu entries removed, %llu left at its "
                "top level; nothing recorded",
                shown.c_str(), static_cast<unsigned long long>(removed.removed),
                static_cast<unsigned long long>(removed.left));
        case platform::RemoveResult::Failed:
            break;
    }
    // The system's reason stands inside the line, before the counts.
    const std::string reason = removed.error.reason();
    const std::string where =
        removed.failed.empty() ? std::string("the folder itself") : ShownText(removed.failed);
    return Refusal(
        removed.error.kind(),
        "RootFolder %s cannot be emptied: %s: %s (%llu entries removed, %llu left at its top level)",
        shown.c_str(), where.c_str(), reason.c_str(), static_cast<unsigned long long>(removed.removed),
        static_cast<unsigned long long>(removed.left));
}
