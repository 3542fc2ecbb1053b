#include "tools/fits_checksum.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <memory>

#include "platform/cpu.h"
#include "platform/event.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "platform/thread.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define ZFG_CHECKSUM_X86 1
#endif

namespace {

constexpr std::size_t kBlock = 2880;
// Data is read 256 KiB at a time and summed at once by the thread that read it, while the bytes are still
// in its core's cache: the read's copy then costs what `cat`'s does, and the sum a fraction on top. Two
// threads each read and sum their own chunks (see Helper); one reading while the other sums measured
// slower, as every chunk then crosses between two cores' caches.
constexpr std::size_t kChunk = 256 * 1024;
// The helper thread's ring of chunks, and the least data after the first header for which it is started
// (below that, starting it costs more than it saves).
constexpr std::size_t kSlots = 4;
constexpr std::uint64_t kShareFrom = 4 * kChunk;
// The longest the summing waits for a chunk of the helper, and the helper for a free slot, before the
// reading counts as stalled.
constexpr int kStallMs = 60000;

// Adds the big-endian 32-bit words of bytes to sum (carries kept above bit 31); a last partial word counts
// as if zeros followed it. Each of the four byte positions of a word is summed apart: 32 bytes a step into
// 16-bit lanes (at most 256 steps of 255 before they move to 64 bits), a loop the compiler vectorises with
// the build's baseline SIMD.
std::uint64_t AddWordsPortable(std::uint64_t sum, const std::uint8_t* bytes, std::size_t size) {
    constexpr std::size_t kStep = 32;
    constexpr std::size_t kSteps = 256;
    std::uint64_t positions[4] = {0, 0, 0, 0};
    std::size_t i = 0;
    while (i + kStep <= size) {
        std::uint16_t lanes[kStep] = {};
        const std::size_t steps = std::min(kSteps, (size - i) / kStep);
        for (std::size_t step = 0; step < steps; ++step, i += kStep)
            for (std::size_t k = 0; k < kStep; ++k)
                lanes[k] = static_cast<std::uint16_t>(lanes[k] + bytes[i + k]);
        for (std::size_t k = 0; k < kStep; ++k) positions[k % 4] += lanes[k];
    }
    for (; i < size; ++i) positions[i % 4] += bytes[i];
    return sum + (positions[0] << 24) + (positions[1] << 16) + (positions[2] << 8) + positions[3];
}

#if ZFG_CHECKSUM_X86
// 64 bytes per step: each word's bytes reversed into a 32-bit lane, its halves summed apart in 32-bit
// lanes (at most 2^15 steps of 2 x 65535 each before they move to 64 bits).
[[gnu::target("avx2")]] std::uint64_t AddWordsAvx2(std::uint64_t sum, const std::uint8_t* bytes,
                                                   std::size_t size) {
    const __m256i reverse = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12,  //
                                             3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    const __m256i lowMask = _mm256_set1_epi32(0xFFFF);
    constexpr std::size_t kFlushSteps = 32768;
    std::size_t i = 0;
    while (i + 64 <= size) {
        __m256i high = _mm256_setzero_si256();
        __m256i low = _mm256_setzero_si256();
        const std::size_t steps = std::min(kFlushSteps, (size - i) / 64);
        for (std::size_t step = 0; step < steps; ++step, i += 64) {
            const __m256i a =
                _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i)), reverse);
            const __m256i b = _mm256_shuffle_epi8(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + i + 32)), reverse);
            high =
                _mm256_add_epi32(high, _mm256_add_epi32(_mm256_srli_epi32(a, 16), _mm256_srli_epi32(b, 16)));
            low = _mm256_add_epi32(
                low, _mm256_add_epi32(_mm256_and_si256(a, lowMask), _mm256_and_si256(b, lowMask)));
        }
        alignas(32) std::uint32_t lanes[2][8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[0]), high);
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[1]), low);
        for (int k = 0; k < 8; ++k) sum += (std::uint64_t{lanes[0][k]} << 16) + lanes[1][k];
    }
    return AddWordsPortable(sum, bytes + i, size - i);
}
#endif

std::uint32_t Fold(std::uint64_t sum) {
    while (sum >> 32) sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
    return static_cast<std::uint32_t>(sum);
}

// Adds the words of bytes to sum, folded after each call, so that no file is long enough to overflow it.
std::uint64_t AddWords(std::uint64_t sum, const std::uint8_t* bytes, std::size_t size) {
#if ZFG_CHECKSUM_X86
    static const bool avx2 = platform::cpu_has_avx2();
    if (avx2) return Fold(sum + std::uint64_t{Fold(AddWordsAvx2(0, bytes, size))});
#endif
    return Fold(sum + std::uint64_t{Fold(AddWordsPortable(0, bytes, size))});
}

// Memory of its own for one chunk, page-aligned; null when it cannot be had.
struct ChunkMemory {
    std::uint8_t* const m_Bytes;
    explicit ChunkMemory(std::size_t size)
        : m_Bytes(static_cast<std::uint8_t*>(platform::allocate_large(size))), m_Size(size) {}
    ~ChunkMemory() {
        if (m_Bytes != nullptr) platform::free_large(m_Bytes, m_Size);
    }
    ChunkMemory(const ChunkMemory&) = delete;
    ChunkMemory& operator=(const ChunkMemory&) = delete;

  private:
    const std::size_t m_Size;
};

// A second thread that reads and sums every other chunk of a file's data (chunks 1, 3, 5, ... from m_Start)
// into a ring of kSlots, while the calling thread reads and sums the others: the two copies out of the page
// cache run side by side, and each chunk is summed by the thread that read it, while it is in that core's
// cache. The summing thread takes the helper's chunks in order: a chunk that lies wholly inside summed
// data is taken as its sum alone, without touching its bytes. The helper reads through a descriptor of its
// own, so that nothing it touches goes away if it must be abandoned inside a read that does not return.
struct Helper {
    struct Slot {
        std::int64_t m_Length = 0;  // bytes read, -1 on an error
        std::uint32_t m_Sum = 0;
    };
    platform::File m_File;
    ChunkMemory m_Memory{kSlots * kChunk};
    std::int64_t m_Start = 0;
    Slot m_Slots[kSlots];
    std::atomic<std::uint64_t> m_Done{0};      // helper chunks read and summed
    std::atomic<std::uint64_t> m_Released{0};  // helper chunks the summing has finished with
    std::atomic<bool> m_Stop{false};
    platform::Event m_DoneEvent{platform::ResetMode::Auto, false};
    platform::Event m_ReleasedEvent{platform::ResetMode::Auto, false};

    std::uint8_t* Chunk(std::uint64_t index) const { return m_Memory.m_Bytes + index % kSlots * kChunk; }

    // Opens the file again through path and readies the counts for data from start on.
    bool Begin(const std::string& path, std::int64_t start) {
        m_File.close();
        m_Start = start;
        m_Done.store(0);
        m_Released.store(0);
        m_Stop.store(false);
        m_DoneEvent.reset();
        m_ReleasedEvent.reset();
        return !path.empty() && m_File.open(path.c_str(), platform::FileMode::ReadExisting).ok();
    }

    // The helper thread: its chunks to the end of the file, a read error, or the stop.
    void Run() {
        for (std::uint64_t index = 0;; ++index) {
            while (index - m_Released.load(std::memory_order_acquire) == kSlots)
                if (m_Stop.load(std::memory_order_acquire) || !m_ReleasedEvent.wait(kStallMs)) return;
            if (m_Stop.load(std::memory_order_acquire)) return;
            const std::int64_t offset = m_Start + static_cast<std::int64_t>((2 * index + 1) * kChunk);
            std::uint8_t* chunk = Chunk(index);
            Slot& slot = m_Slots[index % kSlots];
            slot.m_Length = m_File.read_at(offset, chunk, kChunk);
            slot.m_Sum =
                slot.m_Length > 0 ? Fold(AddWords(0, chunk, static_cast<std::size_t>(slot.m_Length))) : 0;
            m_Done.store(index + 1, std::memory_order_release);
            m_DoneEvent.set();
            if (slot.m_Length != static_cast<std::int64_t>(kChunk))
                return;  // the end of the file, or an error
        }
    }
};

// The calling thread's chunk and helper, made at its first use and kept for the next files (new memory
// costs a page fault for each of its pages). The chunk is null when the memory cannot be had; the helper
// is dropped when it had to be abandoned.
struct Kept {
    ChunkMemory m_Chunk{kChunk};
    std::shared_ptr<Helper> m_Helper;
};
Kept& KeptForThread() {
    thread_local Kept kept;
    return kept;
}

// Reads an open file front to back: small reads while only headers are wanted, whole chunks once data is
// summed, shared with a helper thread when enough follows. Data that is not summed is skipped with a seek.
class Reader {
  public:
    explicit Reader(platform::File& file)
        : m_File(file), m_Kept(KeptForThread()), m_Chunk(m_Kept.m_Chunk.m_Bytes) {}
    ~Reader() {
        if (!m_Sharing) return;
        Helper& helper = *m_Kept.m_Helper;
        helper.m_Stop.store(true, std::memory_order_release);
        helper.m_ReleasedEvent.set();
        if (m_Thread.join(kStallMs)) {
            m_Thread.release();
            helper.m_File.close();
            return;
        }
        // Inside a read that does not return: the thread keeps its helper (its function holds it), and the
        // next file gets a new one.
        m_Thread.abandon("zfg-verify's checksum reading");
        m_Kept.m_Helper.reset();
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    bool HasMemory() const { return m_Chunk != nullptr; }
    // True when a chunk of the helper did not come within kStallMs.
    bool HasStalled() const { return m_Stalled; }
    // Starts at the file's first byte.
    bool Rewind() { return m_File.seek(0).ok(); }
    // From here to the end of the file data is read in whole chunks; the helper takes every other one when
    // at least kShareFrom bytes follow.
    void ReadWholeChunks() {
        if (m_ReadSize == kChunk) return;
        m_ReadSize = kChunk;
        const std::int64_t start = m_Offset + static_cast<std::int64_t>(m_Length);
        const std::int64_t size = m_File.size();
        if (size < start || static_cast<std::uint64_t>(size - start) < kShareFrom) return;
        if (m_Kept.m_Helper == nullptr) m_Kept.m_Helper = std::make_shared<Helper>();
        const std::shared_ptr<Helper> helper = m_Kept.m_Helper;
        if (helper->m_Memory.m_Bytes == nullptr || !helper->Begin(m_File.reopen_path(), start)) return;
        if (!m_Thread.create(
                [helper] {
                    helper->Run();
                    return 0;
                },
                platform::Priority::Normal, "checksum read"))
            return;  // read alone on this thread
        m_Sharing = true;
        m_Start = start;
        m_Thread.resume();
    }
    // When the next bytes are a whole chunk the helper summed, and want covers it: its size and sum, the
    // reading position moved past it. False otherwise (then Next gives those bytes).
    bool NextSum(std::uint64_t want, std::size_t& size, std::uint32_t& sum) {
        if (m_At == m_Length) Fill();
        if (!m_HasSum || m_At != 0 || m_Length == 0 || m_Length > want || m_Length % 4 != 0) return false;
        size = m_Length;
        sum = m_Sum;
        m_At = m_Length;
        return true;
    }
    // Up to want bytes at the reading position (fewer at a read's end), advancing past them; size 0 at the
    // end of the file, on a read error or a stall.
    const std::uint8_t* Next(std::size_t want, std::size_t& size) {
        if (m_At == m_Length) Fill();
        size = std::min(want, m_Length - m_At);
        const std::uint8_t* at = m_Buffer + m_At;
        m_At += size;
        return at;
    }
    // Moves the reading position n bytes on (past the end of the file: Next then gives nothing).
    bool Skip(std::uint64_t n) {
        if (m_Sharing) {
            // Every chunk is read anyway: the bytes are taken and dropped.
            while (n > 0) {
                std::size_t size = 0;
                Next(static_cast<std::size_t>(std::min<std::uint64_t>(n, kChunk)), size);
                if (size == 0) return false;
                n -= size;
            }
            return true;
        }
        if (n <= m_Length - m_At) {
            m_At += static_cast<std::size_t>(n);
            return true;
        }
        m_Offset += static_cast<std::int64_t>(m_At + n);
        m_At = m_Length = 0;
        return m_File.seek(m_Offset).ok();
    }

  private:
    // The next bytes of the file into m_Buffer: read here, or the helper's next chunk.
    void Fill() {
        m_Offset += static_cast<std::int64_t>(m_Length);
        m_At = m_Length = 0;
        m_HasSum = false;
        if (!m_Sharing) {
            std::uint8_t* into = m_ReadSize == kChunk ? m_Chunk : m_Header;
            const std::int64_t read = m_File.read(into, m_ReadSize);
            m_Buffer = into;
            m_Length = read > 0 ? static_cast<std::size_t>(read) : 0;
            return;
        }
        Helper& helper = *m_Kept.m_Helper;
        if (m_Holding) {
            m_Holding = false;
            helper.m_Released.store(m_Index / 2, std::memory_order_release);  // chunk m_Index - 1 is done
            helper.m_ReleasedEvent.set();
        }
        if (m_Ended || m_Stalled) return;
        const std::uint64_t index = m_Index++;
        std::int64_t read = 0;
        if (index % 2 == 0) {
            read = m_File.read_at(m_Start + static_cast<std::int64_t>(index * kChunk), m_Chunk, kChunk);
            m_Buffer = m_Chunk;
        } else {
            const std::uint64_t mine = index / 2;
            while (helper.m_Done.load(std::memory_order_acquire) == mine) {
                if (!helper.m_DoneEvent.wait(kStallMs)) {
                    m_Stalled = true;
                    return;
                }
            }
            const Helper::Slot& slot = helper.m_Slots[mine % kSlots];
            read = slot.m_Length;
            m_Buffer = helper.Chunk(mine);
            m_Holding = true;
            m_HasSum = true;
            m_Sum = slot.m_Sum;
        }
        m_Ended = read != static_cast<std::int64_t>(kChunk);  // the end of the file, or an error
        m_Length = read > 0 ? static_cast<std::size_t>(read) : 0;
    }

    platform::File& m_File;
    Kept& m_Kept;
    std::uint8_t* const m_Chunk;
    platform::Thread m_Thread;
    std::size_t m_ReadSize = 2 * kBlock;  // a primary header
    std::uint8_t m_Header[2 * kBlock];
    const std::uint8_t* m_Buffer = m_Header;
    std::int64_t m_Offset = 0;  // of m_Buffer's first byte in the file, while not sharing
    std::size_t m_At = 0;
    std::size_t m_Length = 0;
    // While sharing: chunk m_Index is the next, from m_Start; m_Buffer is a helper chunk (m_Holding) with
    // its sum (m_HasSum); the last chunk has been taken (m_Ended); a helper chunk did not come (m_Stalled).
    bool m_Sharing = false;
    std::int64_t m_Start = 0;
    std::uint64_t m_Index = 0;
    bool m_Holding = false;
    bool m_HasSum = false;
    std::uint32_t m_Sum = 0;
    bool m_Ended = false;
    bool m_Stalled = false;
};

// The value text of a card (columns 11 to 80 up to a comment), blanks and quotes removed.
std::string CardValue(const char* card) {
    std::string value(card + 10, 70);
    if (const std::size_t quote = value.find('\''); quote != std::string::npos) {
        const std::size_t end = value.find('\'', quote + 1);
        value = value.substr(quote + 1, end == std::string::npos ? std::string::npos : end - quote - 1);
    } else if (const std::size_t slash = value.find('/'); slash != std::string::npos) {
        value.resize(slash);
    }
    const std::size_t first = value.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return value.substr(first, value.find_last_not_of(' ') - first + 1);
}

bool ToNumber(const std::string& text, std::uint64_t& value) {
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    return !text.empty() && result.ec == std::errc() && result.ptr == end;
}

struct Header {
    std::int64_t BitPix = 0, Axes = 0, PCount = 0, GCount = 1;
    std::int64_t Lengths[999] = {};
    bool HasChecksum = false, HasDataSum = false;
    std::string DataSum;
    bool Ended = false;
};

// Reads one header card into header.
bool ParseCard(const char* card, Header& header, std::string& problem) {
    const std::string keyword(card, 8);
    if (keyword == "END     ") {
        header.Ended = true;
        return true;
    }
    if (card[8] != '=') return true;
    const auto integer = [&](std::int64_t& out) {
        const std::string text = CardValue(card);
        const auto result = std::from_chars(text.data(), text.data() + text.size(), out);
        if (text.empty() || result.ec != std::errc() || result.ptr != text.data() + text.size()) {
            problem = keyword.substr(0, keyword.find(' ')) + " is not a whole number";
            return false;
        }
        return true;
    };
    if (keyword == "BITPIX  ") return integer(header.BitPix);
    if (keyword == "NAXIS   ") return integer(header.Axes);
    if (keyword == "PCOUNT  ") return integer(header.PCount);
    if (keyword == "GCOUNT  ") return integer(header.GCount);
    if (keyword == "CHECKSUM") header.HasChecksum = true;
    if (keyword == "DATASUM ") {
        header.HasDataSum = true;
        header.DataSum = CardValue(card);
    }
    if (keyword.compare(0, 5, "NAXIS") == 0) {
        std::int64_t axis = 0;
        const std::string digits = keyword.substr(5, keyword.find(' ', 5) - 5);
        const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), axis);
        if (result.ec == std::errc() && result.ptr == digits.data() + digits.size() && axis >= 1 &&
            axis <= 999)
            return integer(header.Lengths[axis - 1]);
    }
    return true;
}

constexpr const char* kStalled = "its reading stalled: no data came for 60 s";

}  // namespace

std::uint32_t FitsWordSumForTest(const std::uint8_t* bytes, std::size_t size, bool avx2) {
#if ZFG_CHECKSUM_X86
    if (avx2 && platform::cpu_has_avx2()) return Fold(AddWordsAvx2(0, bytes, size));
#endif
    (void)avx2;
    return Fold(AddWordsPortable(0, bytes, size));
}

ChecksumCheck VerifyFitsChecksums(platform::File& file) {
    ChecksumCheck check;
    Reader reader(file);
    if (!reader.HasMemory()) {
        check.m_Problem = "cannot be checked: no memory to read it for its checksums";
        return check;
    }
    if (!reader.Rewind()) {
        check.m_Problem = "cannot be read for its checksums";
        return check;
    }
    std::uint8_t block[kBlock];
    for (;;) {
        // The header, block after block up to the one holding END.
        Header header;
        std::uint64_t headerSum = 0;
        std::size_t headerBlocks = 0;
        while (!header.Ended) {
            std::size_t have = 0;
            while (have < kBlock) {
                std::size_t size = 0;
                const std::uint8_t* bytes = reader.Next(kBlock - have, size);
                if (size == 0) break;
                std::memcpy(block + have, bytes, size);
                have += size;
            }
            if (have == 0 && headerBlocks == 0) {
                check.m_Sound = true;
                return check;  // the end of the file after the last HDU
            }
            const std::string where = "HDU " + std::to_string(check.m_Hdus + 1) + ": ";
            if (have < kBlock) {
                check.m_Problem =
                    where + (reader.HasStalled() ? kStalled : "the file ends inside its header");
                return check;
            }
            ++headerBlocks;
            headerSum = AddWords(headerSum, block, kBlock);
            for (std::size_t card = 0; card < kBlock && !header.Ended; card += 80) {
                std::string problem;
                if (!ParseCard(reinterpret_cast<const char*>(block) + card, header, problem)) {
                    check.m_Problem = where + problem;
                    return check;
                }
            }
        }
        ++check.m_Hdus;
        const std::string where = "HDU " + std::to_string(check.m_Hdus) + ": ";
        std::int64_t elements = header.Axes > 0 ? 1 : 0;
        for (std::int64_t i = 0; i < header.Axes && i < 999; ++i) elements *= header.Lengths[i];
        const std::int64_t bits = header.BitPix < 0 ? -header.BitPix : header.BitPix;
        const std::uint64_t dataBytes =
            static_cast<std::uint64_t>(bits / 8 * header.GCount * (header.PCount + elements));
        std::uint64_t remaining = (dataBytes + kBlock - 1) / kBlock * kBlock;
        std::uint64_t dataSum = 0;
        const bool summed = header.HasChecksum || header.HasDataSum;
        // Data without a sum to check is not read: a file without the keywords costs its headers only.
        if (summed)
            reader.ReadWholeChunks();
        else if (!reader.Skip(remaining))
            remaining = 0, check.m_Problem = where + "the file ends inside its data";
        else
            remaining = 0;
        while (remaining > 0) {
            std::size_t size = 0;
            std::uint32_t sum = 0;
            if (reader.NextSum(remaining, size, sum)) {
                dataSum = Fold(dataSum + std::uint64_t{sum});
                remaining -= size;
                continue;
            }
            const std::uint8_t* bytes =
                reader.Next(static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kChunk)), size);
            if (size == 0) {
                check.m_Problem = where + (reader.HasStalled() ? kStalled : "the file ends inside its data");
                return check;
            }
            dataSum = AddWords(dataSum, bytes, size);
            remaining -= size;
        }
        if (summed) ++check.m_Summed;
        if (!check.m_Problem.empty()) return check;  // the first fault
        if (check.m_Summed != 0 && check.m_Summed != check.m_Hdus) {
            check.m_Problem = where + (summed ? "carries CHECKSUM/DATASUM, an HDU before it does not"
                                              : "carries no CHECKSUM/DATASUM, an HDU before it does");
            return check;
        }
        const std::uint32_t data = Fold(dataSum);
        std::uint64_t stated = 0;
        if (header.HasDataSum && (!ToNumber(header.DataSum, stated) || stated != data)) {
            check.m_Problem = where + "its data changed after it was written (DATASUM '" + header.DataSum +
                              "', the data sum to " + std::to_string(data) + ")";
        } else if (header.HasChecksum && Fold(Fold(headerSum) + std::uint64_t{data}) != 0xFFFFFFFFu) {
            check.m_Problem =
                where + (header.HasDataSum
                             ? "its header changed after it was written (CHECKSUM fails, DATASUM holds)"
                             : "it changed after it was written (CHECKSUM fails)");
        }
        if (!check.m_Problem.empty()) return check;
    }
}
