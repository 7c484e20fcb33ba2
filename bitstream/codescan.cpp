#include "codescan.h"

#include <cstring>

#if defined(__i386__) || defined(__x86_64__)
#define RAVLO_HAVE_X86_SCANNERS 1
#include <immintrin.h>
#endif

static uint8_t CodeByte(uint32_t code, int index)
{
    return static_cast<uint8_t>(code >> (24 - 8 * index));
}

static bool CodeEndsAt(const uint8_t *bytes, int32_t k, uint32_t code)
{
    return bytes[k - 3] == CodeByte(code, 0) && bytes[k - 2] == CodeByte(code, 1) &&
           bytes[k - 1] == CodeByte(code, 2) && bytes[k] == CodeByte(code, 3);
}

static bool EitherCodeEndsAt(const uint8_t *bytes, int32_t k, uint32_t code, uint32_t other)
{
    return CodeEndsAt(bytes, k, code) || CodeEndsAt(bytes, k, other);
}

// Eight bytes with bytes[0] in the lowest lane, whatever the byte order.
static uint64_t LoadLanes(const uint8_t *bytes)
{
    uint64_t lanes;
    std::memcpy(&lanes, bytes, sizeof lanes);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    lanes = __builtin_bswap64(lanes);
#endif
    return lanes;
}

// The first of the candidate code ends (bit i: base + i) that is a real
// match of either code, or -1.
static int32_t ConfirmFirstCandidate(const uint8_t *bytes, int32_t base, uint64_t candidates, uint32_t code,
                                     uint32_t other)
{
    for (; candidates; candidates &= candidates - 1) {
        int32_t at = base + __builtin_ctzll(candidates);
        if (EitherCodeEndsAt(bytes, at, code, other))
            return at;
    }
    return -1;
}

// The lowest lane flagged is the lowest zero lane of differ.
static uint64_t ZeroLanes(uint64_t differ)
{
    const uint64_t ones = 0x0101010101010101u;
    const uint64_t highs = 0x8080808080808080u;
    return (differ - ones) & ~differ & highs;
}

static int32_t FindEitherCodeEndPortable(const uint8_t *bytes, int32_t from, int32_t end, uint32_t code, uint32_t other)
{
    const uint64_t ones = 0x0101010101010101u;
    const uint64_t spread[5] = {ones * CodeByte(code, 0), ones * CodeByte(code, 1), ones * CodeByte(code, 2),
                                ones * CodeByte(code, 3), ones * CodeByte(other, 3)};
    int32_t k = from;
    // Lane i of each word stands for the code ending at k + i; it is zero
    // exactly when all four bytes match. The lowest lane flagged for either
    // code is the first match of either.
    for (; k + 8 <= end; k += 8) {
        const uint64_t first = (LoadLanes(bytes + k - 3) ^ spread[0]) | (LoadLanes(bytes + k - 2) ^ spread[1]) |
                               (LoadLanes(bytes + k - 1) ^ spread[2]);
        const uint64_t last = LoadLanes(bytes + k);
        const uint64_t zeroLanes = ZeroLanes(first | (last ^ spread[3])) | ZeroLanes(first | (last ^ spread[4]));
        if (zeroLanes)
            return k + __builtin_ctzll(zeroLanes) / 8;
    }
    for (; k < end; k++) {
        if (EitherCodeEndsAt(bytes, k, code, other))
            return k;
    }
    return end;
}

static int32_t FindCodeEndPortable(const uint8_t *bytes, int32_t from, int32_t end, uint32_t code)
{
    return FindEitherCodeEndPortable(bytes, from, end, code, code);
}

#ifdef RAVLO_HAVE_X86_SCANNERS

// The vector scanners filter on the code's last two bytes (AVX2's strict
// form on three) and confirm each candidate on all four. SSE2 has no strict
// form: its strict search is the plain one.

// The pair scanners look for either of two codes that differ in their last
// byte only, as start codes do; the single-code scanners are the same search
// with the code twice.

__attribute__((target("sse2"))) static uint32_t MatchLastTwo16(const uint8_t *p, __m128i third, __m128i last,
                                                               __m128i otherLast)
{
    const __m128i at = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    __m128i both = _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p - 1)), third),
                                 _mm_or_si128(_mm_cmpeq_epi8(at, last), _mm_cmpeq_epi8(at, otherLast)));
    return static_cast<uint32_t>(_mm_movemask_epi8(both));
}

__attribute__((target("sse2"))) static int32_t FindEitherCodeEndSse2(const uint8_t *bytes, int32_t from, int32_t end,
                                                                     uint32_t code, uint32_t other)
{
    const __m128i third = _mm_set1_epi8(static_cast<char>(CodeByte(code, 2)));
    const __m128i last = _mm_set1_epi8(static_cast<char>(CodeByte(code, 3)));
    const __m128i otherLast = _mm_set1_epi8(static_cast<char>(CodeByte(other, 3)));
    int32_t k = from;
    for (; k + 32 <= end; k += 32) {
        uint32_t candidates = MatchLastTwo16(bytes + k, third, last, otherLast) |
                              MatchLastTwo16(bytes + k + 16, third, last, otherLast) << 16;
        if (candidates) {
            int32_t at = ConfirmFirstCandidate(bytes, k, candidates, code, other);
            if (at >= 0)
                return at;
        }
    }
    return FindEitherCodeEndPortable(bytes, k, end, code, other);
}

__attribute__((target("sse2"))) static int32_t FindCodeEndSse2(const uint8_t *bytes, int32_t from, int32_t end,
                                                               uint32_t code)
{
    return FindEitherCodeEndSse2(bytes, from, end, code, code);
}

// Lanes where the code's last two bytes, or with STRICT its last three, stand;
// with PAIR, those of either code. A single code's search (PAIR clear) tests
// its last byte once.
template <bool STRICT, bool PAIR>
__attribute__((target("avx2"))) static __m256i MatchLast32(const uint8_t *p, __m256i second, __m256i third,
                                                           __m256i last, __m256i otherLast)
{
    const __m256i at = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    const __m256i lastByte = PAIR ? _mm256_or_si256(_mm256_cmpeq_epi8(at, last), _mm256_cmpeq_epi8(at, otherLast))
                                  : _mm256_cmpeq_epi8(at, last);
    __m256i match = _mm256_and_si256(
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p - 1)), third), lastByte);
    if (STRICT)
        match = _mm256_and_si256(
            match, _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p - 2)), second));
    return match;
}

// Of the lanes MatchLast32 gave, those where the whole code stands.
template <bool STRICT>
__attribute__((target("avx2"))) static __m256i MatchRest32(const uint8_t *p, __m256i candidates, __m256i first,
                                                           __m256i second)
{
    __m256i match = _mm256_and_si256(
        candidates, _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p - 3)), first));
    if (!STRICT)
        match = _mm256_and_si256(
            match, _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p - 2)), second));
    return match;
}

__attribute__((target("avx2"))) static uint64_t LaneBits(__m256i low, __m256i high)
{
    return static_cast<uint32_t>(_mm256_movemask_epi8(low)) |
           static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(high))) << 32;
}

// The code ends at p .. p + 63 where either code stands whole, as bits.
template <bool STRICT, bool PAIR>
__attribute__((target("avx2"))) static uint64_t MatchWhole64(const uint8_t *p, __m256i first, __m256i second,
                                                             __m256i third, __m256i last, __m256i otherLast)
{
    return LaneBits(
        MatchRest32<STRICT>(p, MatchLast32<STRICT, PAIR>(p, second, third, last, otherLast), first, second),
        MatchRest32<STRICT>(p + 32, MatchLast32<STRICT, PAIR>(p + 32, second, third, last, otherLast), first, second));
}

// The survey scans its mapped windows of a file straight from memory rather
// than from a buffer just copied into the cache: loads four pages ahead keep
// the memory busy where the hardware's own prefetch stops at a page's end
// (two pages ahead were some 3 % slower on a transport stream, one page 8 %).
// A prefetch past the data does not fault.
constexpr int32_t PAIR_PREFETCH_DISTANCE = 16384;

template <bool STRICT, bool PAIR>
__attribute__((target("avx2"))) static int32_t FindEitherCodeEndAvx2(const uint8_t *bytes, int32_t from, int32_t end,
                                                                     uint32_t code, uint32_t other)
{
    if (end - from < 64)
        return FindEitherCodeEndPortable(bytes, from, end, code, other);
    const __m256i first = _mm256_set1_epi8(static_cast<char>(CodeByte(code, 0)));
    const __m256i second = _mm256_set1_epi8(static_cast<char>(CodeByte(code, 1)));
    const __m256i third = _mm256_set1_epi8(static_cast<char>(CodeByte(code, 2)));
    const __m256i last = _mm256_set1_epi8(static_cast<char>(CodeByte(code, 3)));
    const __m256i otherLast = _mm256_set1_epi8(static_cast<char>(CodeByte(other, 3)));
    // Code ends up to a 64-byte boundary first, in one unaligned step, so
    // that the loads of the main loop at p are aligned and only those before
    // p cross cache lines. A search starts after every code found, so this
    // step is taken often.
    int32_t k = from;
    const int32_t misalignment = static_cast<int32_t>(reinterpret_cast<uintptr_t>(bytes + from) % 64);
    if (misalignment) {
        k = from + 64 - misalignment;
        const uint64_t head = MatchWhole64<STRICT, PAIR>(bytes + from, first, second, third, last, otherLast) &
                              ((uint64_t{1} << (k - from)) - 1);
        if (head)
            return from + __builtin_ctzll(head);
    }
    // 128 code ends a step, tested at once: a candidate is rare, so the
    // common step is loads, compares and one test.
    for (; k + 128 <= end; k += 128) {
        const uint8_t *p = bytes + k;
        if constexpr (PAIR) {
            _mm_prefetch(reinterpret_cast<const char *>(p + PAIR_PREFETCH_DISTANCE), _MM_HINT_T0);
            _mm_prefetch(reinterpret_cast<const char *>(p + PAIR_PREFETCH_DISTANCE + 64), _MM_HINT_T0);
        }
        const __m256i m0 = MatchLast32<STRICT, PAIR>(p, second, third, last, otherLast);
        const __m256i m1 = MatchLast32<STRICT, PAIR>(p + 32, second, third, last, otherLast);
        const __m256i m2 = MatchLast32<STRICT, PAIR>(p + 64, second, third, last, otherLast);
        const __m256i m3 = MatchLast32<STRICT, PAIR>(p + 96, second, third, last, otherLast);
        const __m256i any = _mm256_or_si256(_mm256_or_si256(m0, m1), _mm256_or_si256(m2, m3));
        if (_mm256_testz_si256(any, any))
            continue;
        const uint64_t low =
            LaneBits(MatchRest32<STRICT>(p, m0, first, second), MatchRest32<STRICT>(p + 32, m1, first, second));
        if (low)
            return k + __builtin_ctzll(low);
        const uint64_t high =
            LaneBits(MatchRest32<STRICT>(p + 64, m2, first, second), MatchRest32<STRICT>(p + 96, m3, first, second));
        if (high)
            return k + 64 + __builtin_ctzll(high);
    }
    // Fewer than 128 left: steps of 64, the last one ending at end.
    for (; k + 64 <= end; k += 64) {
        const uint64_t bits = MatchWhole64<STRICT, PAIR>(bytes + k, first, second, third, last, otherLast);
        if (bits)
            return k + __builtin_ctzll(bits);
    }
    if (k == end)
        return end;
    const uint64_t tail =
        MatchWhole64<STRICT, PAIR>(bytes + end - 64, first, second, third, last, otherLast) >> (k - (end - 64));
    return tail ? k + __builtin_ctzll(tail) : end;
}

__attribute__((target("avx2"))) static int32_t FindCodeEndAvx2(const uint8_t *bytes, int32_t from, int32_t end,
                                                               uint32_t code)
{
    return FindEitherCodeEndAvx2<false, false>(bytes, from, end, code, code);
}

// Normally done by a constructor; made sure of here for hosts that call in
// before constructors have run.
static bool CpuHasSse2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse2");
}

static bool CpuHasAvx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

#endif

static bool RunsEverywhere()
{
    return true;
}

const CodeScannerVariant CODE_SCANNERS[] = {
#ifdef RAVLO_HAVE_X86_SCANNERS
    {"avx2", FindCodeEndAvx2, CpuHasAvx2, FindEitherCodeEndAvx2<false, true>, FindEitherCodeEndAvx2<true, true>},
    {"sse2", FindCodeEndSse2, CpuHasSse2, FindEitherCodeEndSse2, FindEitherCodeEndSse2},
#endif
    {"portable", FindCodeEndPortable, RunsEverywhere, FindEitherCodeEndPortable, FindEitherCodeEndPortable},
};
const int CODE_SCANNER_COUNT = sizeof CODE_SCANNERS / sizeof CODE_SCANNERS[0];

static const CodeScannerVariant &SelectVariant()
{
    int i = 0;
    while (!CODE_SCANNERS[i].isSupported())
        i++;
    return CODE_SCANNERS[i];
}

CodeScanner SelectCodeScanner()
{
    return SelectVariant().scan;
}

PairScanner SelectPairScanner(bool strict)
{
    return strict ? SelectVariant().scanPairStrict : SelectVariant().scanPair;
}
