#include "util/sha1_engine.h"

#include <atomic>
#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define VELMORA_SHA1_X86 1
#endif

namespace util::sha1_engine {
namespace {

using CompressFn = void (*)(std::uint32_t state[5], const unsigned char* blocks, std::size_t count);

// The portable engine keeps the message schedule in vectors of four words
// (compiler vector extensions: SSE2 on any x86-64, scalar code where a target
// has no vectors), so the scalar units do nothing but the rounds. The 80
// rounds are written out so that the five working variables stay in
// registers and change roles by renaming; schedule groups are computed a few
// rounds before they are needed, which lets the CPU overlap the two.
typedef std::uint32_t Words __attribute__((vector_size(16)));

inline Words splat(std::uint32_t k) {
    return Words{k, k, k, k};
}
inline Words rotlWords(Words x, int n) {
    return (x << n) | (x >> (32 - n));
}

// Four message words from 16 bytes, read big-endian.
inline Words loadWords(const unsigned char* p) {
    Words x;
    std::memcpy(&x, p, sizeof x);
    if constexpr (std::endian::native == std::endian::little) {
        x = (x << 16) | (x >> 16);
        x = ((x & splat(0x00ff00ffu)) << 8) | ((x >> 8) & splat(0x00ff00ffu));
    }
    return x;
}

// Group g (words 4g..4g+3) for g = 4..7: W[t] = rotl1(W[t-3] ^ W[t-8] ^
// W[t-14] ^ W[t-16]). The last lane's W[t-3] is lane 0 of this very group,
// so it is left out and folded in afterwards.
inline Words scheduleEarly(const Words* w, int g) {
    const Words zero = {0, 0, 0, 0};
    Words minus3 = __builtin_shufflevector(w[g - 1], zero, 1, 2, 3, 4);
    Words minus14 = __builtin_shufflevector(w[g - 4], w[g - 3], 2, 3, 4, 5);
    Words x = minus3 ^ w[g - 2] ^ minus14 ^ w[g - 4];
    Words lane0 = __builtin_shufflevector(x, zero, 4, 4, 4, 0);
    return rotlWords(x, 1) ^ rotlWords(lane0, 2);
}

// Group g for g >= 8, from the equivalent recurrence (valid for t >= 32)
// W[t] = rotl2(W[t-6] ^ W[t-16] ^ W[t-28] ^ W[t-32]), whose inputs all lie
// in earlier groups.
inline Words scheduleLate(const Words* w, int g) {
    Words minus6 = __builtin_shufflevector(w[g - 2], w[g - 1], 2, 3, 4, 5);
    return rotlWords(minus6 ^ w[g - 4] ^ w[g - 7] ^ w[g - 8], 2);
}

// Makes the compiler store W + K to memory and let the rounds add it from
// there, instead of keeping it in vector registers and extracting each lane
// with extra instructions.
inline void keepInMemory(std::uint32_t* words) {
    __asm__ volatile("" : : "r"(words) : "memory");
}

constexpr std::uint32_t roundConstant(int group) {
    return group < 5    ? 0x5a827999u
           : group < 10 ? 0x6ed9eba1u
           : group < 15 ? 0x8f1bbcdcu
                        : 0xca62c1d6u;
}

#define SHA1_CH(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define SHA1_PARITY(b, c, d) ((b) ^ (c) ^ (d))
#define SHA1_MAJ(b, c, d) (((b) & (c)) + ((d) & ((b) ^ (c))))
// One round; wk[i] holds W[i] + K.
#define SHA1_ROUND(a, b, c, d, e, f, i)            \
    do {                                           \
        e += wk[i] + f(b, c, d) + std::rotl(a, 5); \
        b = std::rotl(b, 30);                      \
    } while (0)
// Five rounds bring the variables back to their original roles.
#define SHA1_FIVE(f, i)                    \
    SHA1_ROUND(a, b, c, d, e, f, (i));     \
    SHA1_ROUND(e, a, b, c, d, f, (i) + 1); \
    SHA1_ROUND(d, e, a, b, c, f, (i) + 2); \
    SHA1_ROUND(c, d, e, a, b, f, (i) + 3); \
    SHA1_ROUND(b, c, d, e, a, f, (i) + 4)
#define SHA1_SCHEDULE(g)                                           \
    do {                                                           \
        w[g] = (g) < 8 ? scheduleEarly(w, g) : scheduleLate(w, g); \
        const Words sum = w[g] + splat(roundConstant(g));          \
        std::memcpy(wk + 4 * (g), &sum, sizeof sum);               \
        keepInMemory(wk);                                          \
    } while (0)

void compressPortable(std::uint32_t state[5], const unsigned char* p, std::size_t count) {
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    Words w[20];
    alignas(16) std::uint32_t wk[80];
    for (; count > 0; --count, p += 64) {
        for (int g = 0; g < 4; ++g) {
            w[g] = loadWords(p + 16 * g);
            const Words sum = w[g] + splat(roundConstant(0));
            std::memcpy(wk + 4 * g, &sum, sizeof sum);
            keepInMemory(wk);
        }
        SHA1_SCHEDULE(4);
        SHA1_SCHEDULE(5);
        const std::uint32_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e;
        SHA1_SCHEDULE(6);
        SHA1_FIVE(SHA1_CH, 0);
        SHA1_SCHEDULE(7);
        SHA1_FIVE(SHA1_CH, 5);
        SHA1_SCHEDULE(8);
        SHA1_FIVE(SHA1_CH, 10);
        SHA1_SCHEDULE(9);
        SHA1_FIVE(SHA1_CH, 15);
        SHA1_SCHEDULE(10);
        SHA1_FIVE(SHA1_PARITY, 20);
        SHA1_SCHEDULE(11);
        SHA1_FIVE(SHA1_PARITY, 25);
        SHA1_SCHEDULE(12);
        SHA1_FIVE(SHA1_PARITY, 30);
        SHA1_SCHEDULE(13);
        SHA1_FIVE(SHA1_PARITY, 35);
        SHA1_SCHEDULE(14);
        SHA1_FIVE(SHA1_MAJ, 40);
        SHA1_SCHEDULE(15);
        SHA1_FIVE(SHA1_MAJ, 45);
        SHA1_SCHEDULE(16);
        SHA1_FIVE(SHA1_MAJ, 50);
        SHA1_SCHEDULE(17);
        SHA1_FIVE(SHA1_MAJ, 55);
        SHA1_SCHEDULE(18);
        SHA1_FIVE(SHA1_PARITY, 60);
        SHA1_SCHEDULE(19);
        SHA1_FIVE(SHA1_PARITY, 65);
        SHA1_FIVE(SHA1_PARITY, 70);
        SHA1_FIVE(SHA1_PARITY, 75);
        a += a0;
        b += b0;
        c += c0;
        d += d0;
        e += e0;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
    state[4] = e;
}

#undef SHA1_SCHEDULE
#undef SHA1_FIVE
#undef SHA1_ROUND
#undef SHA1_MAJ
#undef SHA1_PARITY
#undef SHA1_CH

#ifdef VELMORA_SHA1_X86

bool cpuHasShaNi() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0)
        return false;
    const bool ssse3 = (ecx & (1u << 9)) != 0;
    const bool sse41 = (ecx & (1u << 19)) != 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0)
        return false;
    const bool sha = (ebx & (1u << 29)) != 0;
    return ssse3 && sse41 && sha;
}

// Four rounds per instruction. The state travels as ABCD in one register
// (A in the highest lane) and E in the highest lane of another; each group
// of four message words is byte-swapped and lane-reversed on load so that
// word 0 sits in the highest lane as well. Only this function is compiled
// for the SHA extensions; it runs only after cpuHasShaNi() said yes.
__attribute__((target("sha,sse4.1"))) void compressShaNi(std::uint32_t state[5],
                                                         const unsigned char* p,
                                                         std::size_t count) {
    const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1b);
    __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);

    for (; count > 0; --count, p += 64) {
        const __m128i abcdSaved = abcd;
        const __m128i eSaved = e0;
        __m128i e1;
        __m128i m0 =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), byteSwap);
        __m128i m1 =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), byteSwap);
        __m128i m2 =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), byteSwap);
        __m128i m3 =
            _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48)), byteSwap);

        // Rounds 0-3 (E needs no rotation here), in the form of SHA1_NI_ROUNDS.
        e0 = _mm_add_epi32(e0, m0);
        __asm__("movdqa %[a], %[o]\n\tsha1rnds4 $0, %[e], %[a]"
                : [a] "+x"(abcd), [o] "=&x"(e1)
                : [e] "x"(e0));

// Four rounds with message group `m` and round function `f`; `eIn` holds the
// A of four rounds ago (the next E once rotated), `eOut` receives this A.
// The copy of ABCD and the rounds form one asm statement so that the rounds
// update ABCD in place while the copy runs beside them. Left to itself the
// compiler copies first and rounds on the copy, which puts the move on the
// chain of dependent round instructions and costs about 7%.
#define SHA1_NI_ROUNDS(eIn, eOut, m, f)                          \
    eIn = _mm_sha1nexte_epu32(eIn, m);                           \
    __asm__("movdqa %[a], %[o]\n\tsha1rnds4 $" #f ", %[e], %[a]" \
            : [a] "+x"(abcd), [o] "=&x"(eOut)                    \
            : [e] "x"(eIn))
// W[i..i+3] from the four previous groups: `a` holds W[i-16..], and becomes
// the new group.
#define SHA1_NI_SCHEDULE(a, b, c, d) \
    a = _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(a, b), c), d)

        SHA1_NI_ROUNDS(e1, e0, m1, 0);  // rounds 4-7
        SHA1_NI_ROUNDS(e0, e1, m2, 0);  // 8-11
        SHA1_NI_ROUNDS(e1, e0, m3, 0);  // 12-15
        SHA1_NI_SCHEDULE(m0, m1, m2, m3);
        SHA1_NI_ROUNDS(e0, e1, m0, 0);  // 16-19
        SHA1_NI_SCHEDULE(m1, m2, m3, m0);
        SHA1_NI_ROUNDS(e1, e0, m1, 1);  // 20-23
        SHA1_NI_SCHEDULE(m2, m3, m0, m1);
        SHA1_NI_ROUNDS(e0, e1, m2, 1);  // 24-27
        SHA1_NI_SCHEDULE(m3, m0, m1, m2);
        SHA1_NI_ROUNDS(e1, e0, m3, 1);  // 28-31
        SHA1_NI_SCHEDULE(m0, m1, m2, m3);
        SHA1_NI_ROUNDS(e0, e1, m0, 1);  // 32-35
        SHA1_NI_SCHEDULE(m1, m2, m3, m0);
        SHA1_NI_ROUNDS(e1, e0, m1, 1);  // 36-39
        SHA1_NI_SCHEDULE(m2, m3, m0, m1);
        SHA1_NI_ROUNDS(e0, e1, m2, 2);  // 40-43
        SHA1_NI_SCHEDULE(m3, m0, m1, m2);
        SHA1_NI_ROUNDS(e1, e0, m3, 2);  // 44-47
        SHA1_NI_SCHEDULE(m0, m1, m2, m3);
        SHA1_NI_ROUNDS(e0, e1, m0, 2);  // 48-51
        SHA1_NI_SCHEDULE(m1, m2, m3, m0);
        SHA1_NI_ROUNDS(e1, e0, m1, 2);  // 52-55
        SHA1_NI_SCHEDULE(m2, m3, m0, m1);
        SHA1_NI_ROUNDS(e0, e1, m2, 2);  // 56-59
        SHA1_NI_SCHEDULE(m3, m0, m1, m2);
        SHA1_NI_ROUNDS(e1, e0, m3, 3);  // 60-63
        SHA1_NI_SCHEDULE(m0, m1, m2, m3);
        SHA1_NI_ROUNDS(e0, e1, m0, 3);  // 64-67
        SHA1_NI_SCHEDULE(m1, m2, m3, m0);
        SHA1_NI_ROUNDS(e1, e0, m1, 3);  // 68-71
        SHA1_NI_SCHEDULE(m2, m3, m0, m1);
        SHA1_NI_ROUNDS(e0, e1, m2, 3);  // 72-75
        SHA1_NI_SCHEDULE(m3, m0, m1, m2);
        SHA1_NI_ROUNDS(e1, e0, m3, 3);  // 76-79

#undef SHA1_NI_SCHEDULE
#undef SHA1_NI_ROUNDS

        // E after round 79 is the rotated A from before rounds 76-79.
        e0 = _mm_sha1nexte_epu32(e0, eSaved);
        abcd = _mm_add_epi32(abcd, abcdSaved);
    }

    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1b));
    state[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e0, 3));
}

#endif  // VELMORA_SHA1_X86

bool cpuCanRun(Engine engine) {
    switch (engine) {
        case Engine::Portable:
            return true;
        case Engine::ShaNi:
#ifdef VELMORA_SHA1_X86
        {
            static const bool supported = cpuHasShaNi();
            return supported;
        }
#else
            return false;
#endif
    }
    return false;
}

CompressFn functionFor(Engine engine) {
#ifdef VELMORA_SHA1_X86
    if (engine == Engine::ShaNi)
        return compressShaNi;
#endif
    (void)engine;
    return compressPortable;
}

std::atomic<CompressFn>& activeFunction() {
    static std::atomic<CompressFn> active{
        functionFor(cpuCanRun(Engine::ShaNi) ? Engine::ShaNi : Engine::Portable)};
    return active;
}

}  // namespace

bool available(Engine engine) {
    return cpuCanRun(engine);
}

Engine current() {
#ifdef VELMORA_SHA1_X86
    if (activeFunction().load(std::memory_order_relaxed) == compressShaNi)
        return Engine::ShaNi;
#endif
    return Engine::Portable;
}

bool select(Engine engine) {
    if (!cpuCanRun(engine))
        return false;
    activeFunction().store(functionFor(engine), std::memory_order_relaxed);
    return true;
}

void compress(std::uint32_t state[5], const unsigned char* blocks, std::size_t count) {
    activeFunction().load(std::memory_order_relaxed)(state, blocks, count);
}

}  // namespace util::sha1_engine
