// The system-independent part of the console: the logical cursor and its lock, the owner's queue of other
// threads' messages, console_write(), console_cursor(), and the checks of console_write_at() before the
// system writes the row. The cursor follows each system's own rules (os::kCursorRules): where a full row
// wraps, and whether UTF-8 continuation bytes take a column.
#include "platform/console.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/mutex.h"
#include "platform/shared/internal.h"

namespace platform {

namespace {

// The longest piece of text one queue entry holds; a longer message is queued in pieces.
constexpr std::size_t kEntryBytes = 4096;
constexpr std::size_t kHeaderBytes = sizeof(std::uint32_t);

// The writer's lock: the cursor and everything the owner keeps between its writes.
Mutex g_mutex;
ConsolePosition g_cursor GUARDED_BY(g_mutex);
std::string g_pending GUARDED_BY(g_mutex);            // the unwritten rest of a started write
bool g_pending_moves GUARDED_BY(g_mutex) = true;      // whether that rest moves the cursor
bool g_stalled GUARDED_BY(g_mutex) = false;           // the console took nothing within the last wait
bool g_taken_in_backlog GUARDED_BY(g_mutex) = false;  // a position was taken while output was queued
std::uint64_t g_reported GUARDED_BY(g_mutex) = 0;     // the dropped count last printed

// The queue: a ring of entries, each a 32-bit length and its bytes. Producers and the owner hold its lock
// only to copy bytes in or out, never while writing to the console.
Mutex g_queue_mutex;
std::vector<char> g_ring GUARDED_BY(g_queue_mutex);  // sized once by console_open()
std::size_t g_head GUARDED_BY(g_queue_mutex) = 0;    // first byte of the oldest entry
std::size_t g_used GUARDED_BY(g_queue_mutex) = 0;
bool g_queue_open GUARDED_BY(g_queue_mutex) = false;  // other threads queue their messages
std::atomic<bool> g_open{false};  // the console has an owner; set after g_owner is written
std::atomic<std::thread::id> g_owner{};
std::atomic<std::uint64_t> g_dropped{0};
std::atomic<int> g_layout_breaks{0};

bool is_owner() {
    return g_open.load(std::memory_order_acquire) &&
           g_owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

void ring_put(const char* data, std::size_t n) REQUIRES(g_queue_mutex) {
    const std::size_t size = g_ring.size();
    const std::size_t at = (g_head + g_used) % size;
    const std::size_t first = std::min(n, size - at);
    std::memcpy(g_ring.data() + at, data, first);
    std::memcpy(g_ring.data(), data + first, n - first);
    g_used += n;
}

void ring_get(char* data, std::size_t n) REQUIRES(g_queue_mutex) {
    const std::size_t size = g_ring.size();
    const std::size_t first = std::min(n, size - g_head);
    std::memcpy(data, g_ring.data() + g_head, first);
    std::memcpy(data + first, g_ring.data(), n - first);
    g_head = (g_head + n) % size;
    g_used -= n;
}

enum class Queued { Yes, Full, Closed };

// Queues one entry of at most kEntryBytes bytes. The other threads fill the queue up to three quarters; the
// rest is the owner's, so that its own lines (the final status, the exit prompt) still find room.
Queued enqueue(const char* text, std::size_t n, bool owner) EXCLUDES(g_queue_mutex) {
    MutexLock lock(g_queue_mutex);
    if (!g_queue_open) return Queued::Closed;
    const std::size_t room = owner ? g_ring.size() : g_ring.size() / 4 * 3;
    if (g_used + kHeaderBytes + n > room) return Queued::Full;
    const std::uint32_t length = static_cast<std::uint32_t>(n);
    char header[kHeaderBytes];
    std::memcpy(header, &length, kHeaderBytes);
    ring_put(header, kHeaderBytes);
    ring_put(text, n);
    return Queued::Yes;
}

// Queues text in entries; false when the console is no longer open (nothing was queued).
bool enqueue_all(const char* text, std::size_t len, bool owner) {
    for (std::size_t done = 0; done < len;) {
        const std::size_t n = std::min(kEntryBytes, len - done);
        switch (enqueue(text + done, n, owner)) {
            case Queued::Yes:
                done += n;
                break;
            case Queued::Full:
                g_dropped.fetch_add(1, std::memory_order_relaxed);
                return true;
            case Queued::Closed:
                if (done == 0) return false;
                g_dropped.fetch_add(1, std::memory_order_relaxed);
                return true;
        }
    }
    return true;
}

// Takes the oldest entry into entry (kEntryBytes); false when the queue is empty.
bool dequeue(char* entry, std::size_t& n) EXCLUDES(g_queue_mutex) {
    MutexLock lock(g_queue_mutex);
    if (g_used == 0) return false;
    std::uint32_t length = 0;
    char header[kHeaderBytes];
    ring_get(header, kHeaderBytes);
    std::memcpy(&length, header, kHeaderBytes);
    n = length;
    ring_get(entry, n);
    return true;
}

bool queue_empty() EXCLUDES(g_queue_mutex) {
    MutexLock lock(g_queue_mutex);
    return g_used == 0;
}

// The owner's write, with g_mutex held: writes what the console takes within wait_ms (nothing more once it
// has stalled) and keeps the rest as g_pending, which goes out before anything else. True when all of text
// was written.
bool write_owned(const char* text, std::size_t n, bool moves, int wait_ms, int columns) REQUIRES(g_mutex) {
    const std::size_t put = os::write_console(text, n, g_stalled ? 0 : wait_ms);
    if (moves) shared::advance_cursor(g_cursor, text, put, columns, os::kCursorRules);
    if (put < n) {
        g_pending.assign(text + put, n - put);
        g_pending_moves = moves;
        g_stalled = true;
        return false;
    }
    g_stalled = false;
    return true;
}

// With g_mutex held: writes the rest of a started write, the queued entries and the dropped count. True
// when nothing is left to write.
bool flush_locked(int wait_ms) REQUIRES(g_mutex) {
    const int columns = console_columns();
    if (!g_pending.empty()) {
        std::string rest;
        rest.swap(g_pending);
        if (!write_owned(rest.data(), rest.size(), g_pending_moves, wait_ms, columns)) return false;
    }
    static char entry[kEntryBytes];
    std::size_t n = 0;
    while (dequeue(entry, n)) {
        if (!write_owned(entry, n, true, wait_ms, columns)) return false;
    }
    if (const std::uint64_t dropped = g_dropped.load(std::memory_order_relaxed); dropped != g_reported) {
        g_reported = dropped;
        char note[160];
        const int len = std::snprintf(note, sizeof note,
                                      "%llu console messages dropped: the console took no output in time\n",
                                      static_cast<unsigned long long>(dropped));
        if (len > 0 && !write_owned(note, static_cast<std::size_t>(len), true, wait_ms, columns))
            return false;
    }
    if (g_taken_in_backlog) {
        g_taken_in_backlog = false;
        g_layout_breaks.fetch_add(1, std::memory_order_relaxed);
    }
    return true;
}

}  // namespace

namespace shared {

void advance_cursor(ConsolePosition& cur, const char* text, std::size_t len, int columns,
                    const CursorRules& rules) {
    const auto wrap_if_full = [&] {
        if (columns > 0 && cur.column >= columns) {
            ++cur.row;
            cur.column = 0;
        }
    };
    for (std::size_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++cur.row;
            cur.column = 0;
        } else if (c == '\r') {
            cur.column = 0;
        } else if (c == '\b') {
            if (cur.column > 0) --cur.column;
        } else if (c == '\t') {
            const int next = (cur.column / 8 + 1) * 8;
            cur.column = columns > 0 ? std::min(next, columns - 1) : next;
        } else if (c < 0x20 || c == 0x7F || (rules.utf8 && (c & 0xC0) == 0x80)) {
            // Other control bytes (and, in UTF-8, continuation bytes) take no column.
        } else if (rules.deferred_wrap) {
            wrap_if_full();
            ++cur.column;
        } else {
            ++cur.column;
            wrap_if_full();
        }
    }
}

void write_in_place(const char* text, std::size_t n) {
    g_mutex.assert_held();  // by console_write_at(), through the system's write_console_row()
    if (g_open.load(std::memory_order_acquire))
        write_owned(text, n, false, 0, 0);
    else
        os::write_console(text, n, -1);
}

int console_layout_breaks() { return g_layout_breaks.load(std::memory_order_relaxed); }

// The queued entries, then the wait for the console to take them.
static void write_queued_at_end() {
    char entry[kEntryBytes];
    std::size_t n = 0;
    while (dequeue(entry, n)) {
        if (os::write_console(entry, n, kConsoleStallMs) < n) return;
    }
    os::wait_console_idle(kConsoleStallMs);
}

void write_queue_at_end() {
    // The owner may be inside a write of its own (and hold the lock) while the process ends under it.
    if (!g_mutex.try_lock()) {
        write_queued_at_end();
        return;
    }
    if (!g_pending.empty()) os::write_console(g_pending.data(), g_pending.size(), kConsoleStallMs);
    write_queued_at_end();
    g_mutex.unlock();
}

}  // namespace shared

void console_write(const char* text, std::size_t len) {
    if (text == nullptr || len == 0) return;
    if (g_open.load(std::memory_order_acquire) && !is_owner() && enqueue_all(text, len, false)) return;
    MutexLock lock(g_mutex);
    if (!is_owner()) {
        const int columns = console_columns();
        const std::size_t put = os::write_console(text, len, -1);
        shared::advance_cursor(g_cursor, text, put, columns, os::kCursorRules);
        return;
    }
    // The owner's text keeps its place behind what is queued; it joins the queue while the console stalls.
    if (!flush_locked(kConsoleStallMs)) {
        if (!enqueue_all(text, len, true)) g_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    write_owned(text, len, true, kConsoleStallMs, console_columns());
}

ConsolePosition console_cursor() {
    MutexLock lock(g_mutex);
    if (is_owner() && (!g_pending.empty() || !queue_empty())) g_taken_in_backlog = true;
    ConsolePosition pos = g_cursor;
    pos.columns = console_columns();
    return pos;
}

bool console_write_at(ConsolePosition pos, const char* text, std::size_t len) {
    if (text == nullptr) return false;
    if (g_open.load(std::memory_order_acquire) && !is_owner()) return false;
    MutexLock lock(g_mutex);
    // Rows are found from the console's own cursor: everything before must have reached it.
    if (is_owner() && (!flush_locked(0) || os::console_busy())) return false;
    os::ConsoleScreen screen;
    if (!os::console_screen(screen)) return false;
    const int columns = screen.columns;
    if (pos.columns != 0 && pos.columns != columns) return false;  // the rows may have been rewrapped since
    if (pos.column < 0 || pos.column >= columns || pos.row < 0) return false;
    const std::int64_t up = g_cursor.row - pos.row;
    // The row must still be reachable: not below the cursor, not scrolled away, and not above the row
    // where this program began to write.
    if (up < 0 || up > std::min(screen.rows_above, g_cursor.row)) return false;
    // Only one row is rewritten: the text ends at a line break and at the right edge.
    std::size_t n = 0;
    while (n < len && text[n] != '\n' && text[n] != '\r') ++n;
    n = std::min(n, static_cast<std::size_t>(columns - pos.column));
    os::write_console_row(screen, up, pos.column, text, n);
    return true;
}

void console_open(std::size_t queue_bytes) {
    MutexLock lock(g_mutex);
    if (g_open.load(std::memory_order_relaxed)) return;
    {
        MutexLock queue_lock(g_queue_mutex);
        g_ring.assign(std::max(queue_bytes, 2 * (kHeaderBytes + kEntryBytes)), '\0');
        g_head = 0;
        g_used = 0;
        g_queue_open = true;
    }
    g_owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    g_stalled = false;
    os::open_console();
    g_open.store(true, std::memory_order_release);
}

bool console_flush(int wait_ms) {
    if (!is_owner()) return true;
    MutexLock lock(g_mutex);
    return flush_locked(wait_ms);
}

void console_close(int wait_ms) {
    if (!is_owner()) return;
    MutexLock lock(g_mutex);
    flush_locked(wait_ms);
    {
        MutexLock queue_lock(g_queue_mutex);
        g_queue_open = false;
    }
    // What was queued meanwhile goes out now; what the console still does not take is lost with the run.
    flush_locked(0);
    os::wait_console_idle(g_stalled ? 0 : wait_ms);
    g_pending.clear();
    {
        MutexLock queue_lock(g_queue_mutex);
        g_used = 0;
        g_head = 0;
    }
    g_open.store(false, std::memory_order_release);
    os::close_console();
}

std::uint64_t console_dropped_count() { return g_dropped.load(std::memory_order_relaxed); }

}  // namespace platform
