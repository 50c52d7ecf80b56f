#pragma once

// The engine's hottest loops exist twice: for any x86-64 (SSE2, two doubles per instruction)
// and, chosen at run time, for processors with AVX2 (four). Both do the same IEEE operations
// on each value in the same order and neither contracts to FMA, so they give the same bits;
// the wide one only does more values per instruction.

#if (defined (__GNUC__) || defined (__clang__)) && (defined (__x86_64__) || defined (__i386__))
 #define KIVARA_WIDE_VECTORS 1
 // A function compiled for AVX2 (never FMA, which would change results).
 #define KIVARA_TARGET_WIDE __attribute__ ((target ("avx2")))
 #define KIVARA_ALWAYS_INLINE __attribute__ ((always_inline)) inline
#else
 #define KIVARA_WIDE_VECTORS 0
 #define KIVARA_TARGET_WIDE
 #define KIVARA_ALWAYS_INLINE inline
#endif

namespace kivara
{

/** True when the processor (and the system) run AVX2 and the wide paths are allowed. */
bool wideVectorsInUse() noexcept;

/** Allows or forbids the wide paths (they are allowed by default); gives whether they are
    now in use, which they can only be where the processor has AVX2. For tests that compare
    the two paths. */
bool allowWideVectors (bool allowed) noexcept;

} // namespace kivara
