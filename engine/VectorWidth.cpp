#include "VectorWidth.h"

#include <atomic>

namespace kivara
{

namespace
{
    bool processorHasAvx2() noexcept
    {
       #if KIVARA_WIDE_VECTORS
        // The library's check also asks whether the system saves the wide registers.
        __builtin_cpu_init();
        return __builtin_cpu_supports ("avx2");
       #else
        return false;
       #endif
    }

    const bool hasAvx2 = processorHasAvx2();
    std::atomic<bool> wideAllowed { true };
}

bool wideVectorsInUse() noexcept
{
    return hasAvx2 && wideAllowed.load (std::memory_order_relaxed);
}

bool allowWideVectors (bool allowed) noexcept
{
    wideAllowed.store (allowed, std::memory_order_relaxed);
    return wideVectorsInUse();
}

} // namespace kivara
