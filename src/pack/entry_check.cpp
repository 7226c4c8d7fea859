/*
 * Judges index entries in the 14-byte form they have in the file, from overlapping 8-byte loads
 * and without copying them into records. EntriesSound picks the form for the processor; the wide
 * one takes groups of four and hands the zero to three left over, with the last column seen, to
 * the plain one. A row checked in several runs is joined through prevX alone.
 */
#include "pack/entry_check.h"

#include <climits>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "pack/tile_pack.h"

namespace {

uint64_t Load64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

} // namespace

// The column and the length come in one load, the offset in the top of another.
bool EntryOutside(const uint8_t* entry, int64_t dataEnd)
{
    const uint64_t head = Load64(entry);
    // The load at byte 6 starts with the upper half of the length, which the shift drops; a load
    // at byte 8 would run two bytes past the entry. The offset stays below 2^48, so adding the
    // length cannot overflow.
    const int64_t length = static_cast<int64_t>(head) >> 32, offset = static_cast<int64_t>(Load64(entry + 6) >> 16);
    // A negative length means no data in the file, so its offset is not judged. Data ending
    // exactly at dataEnd passes.
    return (~head >> 63) & ((offset < kPackHeaderSize) | (offset + length > dataEnd));
}

bool EntriesSoundPlain(const uint8_t* in, size_t n, int64_t dataEnd, int64_t prevX)
{
    bool sound = true;
    for (const uint8_t* entry = in, *end = in + n * kPackEntrySize; entry != end; entry += kPackEntrySize) {
        const int64_t x = static_cast<int32_t>(Load64(entry));
        sound &= !EntryOutside(entry, dataEnd) & (prevX < x);
        prevX = x;
    }
    return sound;
}

#if defined(__x86_64__)

bool HasWideEntryCheck()
{
    static const bool wide = __builtin_cpu_supports("avx2");
    return wide;
}

__attribute__((target("avx2"))) bool EntriesSoundWide(const uint8_t* in, size_t n, int64_t dataEnd, int64_t prevX)
{
    const uint8_t* entry = in;
    const uint8_t* const wideEnd = in + n / 4 * 4 * kPackEntrySize;
    // Columns in the top halves of the lanes keep their signed order. Before the first entry
    // of a row nothing precedes it: its lane is left out of the first comparison.
    __m256i last = _mm256_set1_epi64x(static_cast<int64_t>(uint64_t(prevX) << 32));
    __m256i unordered = prevX == INT64_MIN ? _mm256_set_epi64x(0, 0, 0, -1) : _mm256_setzero_si256();
    __m256i bad = _mm256_setzero_si256();
    // An offset is outside when the header's size is greater than it, as in EntryOutside.
    const __m256i header = _mm256_set1_epi64x(kPackHeaderSize), end = _mm256_set1_epi64x(dataEnd);
    const __m256i none = _mm256_set1_epi64x(-1);
    for (; entry != wideEnd; entry += 4 * kPackEntrySize) {
        const __m256i head = _mm256_set_epi64x(Load64(entry + 42), Load64(entry + 28), Load64(entry + 14), Load64(entry));
        const __m256i tail = _mm256_set_epi64x(Load64(entry + 48), Load64(entry + 34), Load64(entry + 20), Load64(entry + 6));
        const __m256i x = _mm256_slli_epi64(head, 32);
        // Each column's predecessor: after column 4, the columns 5, 6, 7, 9 are compared with 4,
        // 5, 6, 7.
        const __m256i before = _mm256_blend_epi32(_mm256_permute4x64_epi64(x, 0x90), _mm256_permute4x64_epi64(last, 0xFF), 0x03);
        // Inverting "greater" makes an equal column fail too, so duplicates are refused.
        const __m256i descending = _mm256_xor_si256(_mm256_cmpgt_epi64(x, before), none);
        bad = _mm256_or_si256(bad, _mm256_andnot_si256(unordered, descending));
        unordered = _mm256_setzero_si256();
        last = x;
        const __m256i notData = _mm256_cmpgt_epi64(_mm256_setzero_si256(), head);
        // A negative length turns into a large positive one here, which does no harm because
        // notData masks that lane below.
        const __m256i offset = _mm256_srli_epi64(tail, 16), length = _mm256_srli_epi64(head, 32);
        const __m256i outside = _mm256_or_si256(_mm256_cmpgt_epi64(header, offset),
                                                _mm256_cmpgt_epi64(_mm256_add_epi64(offset, length), end));
        bad = _mm256_or_si256(bad, _mm256_andnot_si256(notData, outside));
    }
    // Without a full group prevX must stay as given: INT64_MIN went into last as column 0, and
    // would wrongly refuse a first column of 0 or less.
    if (entry != in)
        prevX = _mm256_extract_epi64(last, 3) >> 32;
    return _mm256_testz_si256(bad, bad) &&
           EntriesSoundPlain(entry, static_cast<size_t>(in + n * kPackEntrySize - entry) / kPackEntrySize, dataEnd, prevX);
}

#else

bool HasWideEntryCheck()
{
    return false;
}

bool EntriesSoundWide(const uint8_t* in, size_t n, int64_t dataEnd, int64_t prevX)
{
    return EntriesSoundPlain(in, n, dataEnd, prevX);
}

#endif

bool EntriesSound(const uint8_t* in, size_t n, int64_t dataEnd, int64_t prevX)
{
    return HasWideEntryCheck() ? EntriesSoundWide(in, n, dataEnd, prevX) : EntriesSoundPlain(in, n, dataEnd, prevX);
}
