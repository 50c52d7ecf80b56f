// The audio thread never allocates: every allocation and release made through operator new and
// delete or through the C allocator is counted on the thread that asks for counting, and
// processBlock must count none, whatever the block size, the parameters, the space or the
// listener. Preparing again at a lower rate reuses the space's storage. This executable replaces
// the global allocation functions, so it is its own test binary.

#include "KivaraProcessor.h"
#include "Parameters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <string>

// These are the C library's own allocation entry points. The replacement malloc, free and operator
// new below forward to them, so they reach the real allocator without calling back into
// themselves.
extern "C"
{
    void* __libc_malloc (std::size_t size);
    void* __libc_calloc (std::size_t count, std::size_t size);
    void* __libc_realloc (void* pointer, std::size_t size);
    void* __libc_memalign (std::size_t alignment, std::size_t size);
    void __libc_free (void* pointer);
}

namespace
{
// The count is shared by all threads, but only a thread whose countingOnThisThread is set adds to
// it. Work that the framework or the library does on other threads is never counted.
std::atomic<long> countedCalls { 0 };
thread_local bool countingOnThisThread = false;

// Relaxed ordering is enough, because the count is only read by the thread that asked for
// counting.
inline void note() noexcept
{
    if (countingOnThisThread)
        countedCalls.fetch_add (1, std::memory_order_relaxed);
}

// A request for zero bytes asks for one, so each call still returns a distinct non-null pointer.
// Failure throws, as a throwing operator new must.
void* allocate (std::size_t size)
{
    note();

    if (void* p = __libc_malloc (size == 0 ? 1 : size))
        return p;

    throw std::bad_alloc();
}

void* allocateAligned (std::size_t size, std::align_val_t alignment)
{
    note();

    // The alignment comes from std::align_val_t as a plain size. A zero size is raised to one here
    // as well.
    if (void* p = __libc_memalign ((std::size_t) alignment, size == 0 ? 1 : size))
        return p;

    throw std::bad_alloc();
}

// Releasing null is not counted, so deleting a null pointer inside processBlock adds nothing.
void release (void* p) noexcept
{
    if (p != nullptr)
        note();

    __libc_free (p);
}

/** Counts allocation calls made on this thread while it lives. */
class AllocationCounter
{
public:
    // Counters do not nest: constructing one resets the shared count, and destroying any counter
    // stops counting on this thread.
    AllocationCounter()
    {
        countedCalls = 0;
        countingOnThisThread = true;
    }

    // Counting ends with the scope, so anything a test does after the counter is gone is not
    // counted, including its assertions and its parameter changes for the next block.
    ~AllocationCounter() { countingOnThisThread = false; }

    long calls() const { return countedCalls.load(); }
};
} // namespace

// The C allocator, for the framework and the standard library alike.
extern "C"
{
    // Each C entry point counts once and then forwards. calloc, realloc and the aligned forms are
    // replaced too, so no path around the counter is left open.
    void* malloc (std::size_t size)
    {
        note();
        return __libc_malloc (size);
    }

    void* calloc (std::size_t count, std::size_t size)
    {
        note();
        return __libc_calloc (count, size);
    }

    void* realloc (void* pointer, std::size_t size)
    {
        note();
        return __libc_realloc (pointer, size);
    }

    void* memalign (std::size_t alignment, std::size_t size)
    {
        note();
        return __libc_memalign (alignment, size);
    }

    void* aligned_alloc (std::size_t alignment, std::size_t size)
    {
        note();
        return __libc_memalign (alignment, size);
    }

    // posix_memalign reports failure as ENOMEM and leaves *result untouched; it returns 0 only
    // after storing the pointer.
    int posix_memalign (void** result, std::size_t alignment, std::size_t size)
    {
        note();
        void* p = __libc_memalign (alignment, size);

        if (p == nullptr)
            return ENOMEM;

        *result = p;
        return 0;
    }

    void free (void* pointer)
    {
        if (pointer != nullptr)
            note();

        __libc_free (pointer);
    }
}

// The C++ allocation functions, counted once each (they do not go through malloc above).
void* operator new (std::size_t size) { return allocate (size); }
void* operator new[] (std::size_t size) { return allocate (size); }
// The nothrow forms return null on failure instead of throwing, and are still counted once.
void* operator new (std::size_t size, const std::nothrow_t&) noexcept { note(); return __libc_malloc (size == 0 ? 1 : size); }
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept { note(); return __libc_malloc (size == 0 ? 1 : size); }
void* operator new (std::size_t size, std::align_val_t alignment) { return allocateAligned (size, alignment); }
void* operator new[] (std::size_t size, std::align_val_t alignment) { return allocateAligned (size, alignment); }
// Every plain, array, sized and aligned delete funnels into release, so each release counts
// exactly once whichever form the compiler picks.
void operator delete (void* p) noexcept { release (p); }
void operator delete[] (void* p) noexcept { release (p); }
void operator delete (void* p, std::size_t) noexcept { release (p); }
void operator delete[] (void* p, std::size_t) noexcept { release (p); }
void operator delete (void* p, std::align_val_t) noexcept { release (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { release (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { release (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { release (p); }

namespace
{
using kivara::KivaraProcessor;

// The plain value is mapped through the parameter's own range to 0..1 and then set as a host edit
// would set it. When the ID is unknown, ASSERT_NE records the failure and returns from this helper
// only, not from the calling test.
void setParameter (KivaraProcessor& p, const char* id, float value)
{
    auto* param = p.apvts.getParameter (id);
    ASSERT_NE (param, nullptr) << id;
    param->setValueNotifyingHost (param->convertTo0to1 (value));
}

// This checks the counter itself. new and delete, and malloc and free, are four calls. A
// 100-character string outgrows any small-string buffer, adding an allocation and a release. The
// library may add more, hence EXPECT_GE. The volatile pointers keep the compiler from removing the
// pairs.
TEST (AllocationCounter, SeesEveryKindOfAllocation)
{
    long calls = 0;

    {
        AllocationCounter counter;
        int* volatile number = new int (3);
        delete number;
        void* volatile block = std::malloc (16);
        std::free (block);

        {
            std::string grown (100, 'x');
        }

        calls = counter.calls();
    }

    EXPECT_GE (calls, 6) << "new, delete, malloc, free, and a string's storage and its release";
}

/** One of the changes a host or the page makes between blocks. */
void changeSomething (KivaraProcessor& p, int step)
{
    // step % 12 picks the change, and the other arithmetic spreads the values. For example, step
    // 14 is case 2: (14 * 37) % 361 - 180 = 518 % 361 - 180 = -23 degrees. Case 3 flips the
    // listener every 12 steps: step 3 gives 0 and step 15 gives 1.
    switch (step % 12)
    {
        case 0: setParameter (p, "speed", (float) (step % 21)); break;
        case 1: setParameter (p, "gusts", 0.08f * (float) (step % 11)); break;
        case 2: setParameter (p, "direction", (float) ((step * 37) % 361 - 180)); break;
        case 3: setParameter (p, "listener", (float) ((step / 12) % 2)); break;
        case 4: setParameter (p, "space", (float) ((step / 12) % 3)); break;
        case 5: setParameter (p, "furin", (float) ((step / 12 + 1) % 2)); break;
        case 6: setParameter (p, "output", (float) (step % 61 - 24)); break;
        // layerIds needs at least 4 entries and layerLevelIds at least 5 for these indices.
        case 7: setParameter (p, kivara::layerIds[step % 4], (float) ((step / 12) % 2)); break;
        case 8: setParameter (p, kivara::layerLevelIds[step % 5], (float) (step % 61 - 36)); break;
        case 9: setParameter (p, "on", (float) ((step / 120 + 1) % 2)); break;
        case 10: setParameter (p, "speed", 20.0f); break;
        default: setParameter (p, "furinLevel", 24.0f); break;
    }
}

// Every block size from 0 to the prepared 8192 is tried, each after a different change.
TEST (ProcessBlockAllocations, NoneForAnyBlockSizeOrSetting)
{
    KivaraProcessor p;
    setParameter (p, "furin", 1.0f);
    p.prepareToPlay (48000.0, 8192);

    juce::AudioBuffer<float> buffer (2, 8192);
    juce::MidiBuffer midi;
    long calls = 0;

    for (int blockSize = 0; blockSize <= 8192; ++blockSize)
    {
        changeSomething (p, blockSize);
        // With avoidReallocating set, shrinking and regrowing within 8192 samples reuses the
        // buffer's storage. This happens before the counter exists, so it is not counted either
        // way.
        buffer.setSize (2, blockSize, false, false, true);

        AllocationCounter counter;
        p.processBlock (buffer, midi);
        calls += counter.calls();
    }

    EXPECT_EQ (calls, 0);
}

// Prepared for 512 samples but handed 4096 each time, both the normal and the bypassed path must
// still allocate nothing.
TEST (ProcessBlockAllocations, NoneForBlocksLargerThanPrepared)
{
    KivaraProcessor p;
    setParameter (p, "furin", 1.0f);
    p.prepareToPlay (48000.0, 512);

    juce::AudioBuffer<float> buffer (2, 4096);
    juce::MidiBuffer midi;
    long calls = 0;

    for (int block = 0; block < 200; ++block)
    {
        AllocationCounter counter;
        p.processBlock (buffer, midi);
        p.processBlockBypassed (buffer, midi);
        calls += counter.calls();
    }

    EXPECT_EQ (calls, 0);
}

struct LayoutCase
{
    const char* name;
    int channels;
};

class ProcessBlockAllocationsByLayout : public testing::TestWithParam<LayoutCase>
{
};

TEST_P (ProcessBlockAllocationsByLayout, NoneWithSwitchesEveryBlock)
{
    KivaraProcessor p;
    setParameter (p, "speed", 14.0f);
    setParameter (p, "furin", 1.0f);
    p.prepareToPlay (44100.0, 512);

    juce::AudioBuffer<float> buffer (GetParam().channels, 512);
    juce::MidiBuffer midi;
    // Room for the events is reserved up front; each block's note-on is added before the counter
    // starts.
    midi.ensureSize (64);
    long calls = 0;

    for (int block = 0; block < 600; ++block)
    {
        // The listener and the space change every few blocks; MIDI arrives and is dropped.
        setParameter (p, "listener", (float) ((block / 3) % 2));
        setParameter (p, "space", (float) ((block / 2) % 3));
        midi.addEvent (juce::MidiMessage::noteOn (1, 60, 0.5f), 0);

        AllocationCounter counter;
        p.processBlock (buffer, midi);
        calls += counter.calls();
    }

    EXPECT_EQ (calls, 0);
}

// Mono, stereo and four channels, each test named by its case.
INSTANTIATE_TEST_SUITE_P (Channels, ProcessBlockAllocationsByLayout,
                          testing::Values (LayoutCase { "Mono", 1 }, LayoutCase { "Stereo", 2 }, LayoutCase { "Quad", 4 }),
                          [] (const testing::TestParamInfo<LayoutCase>& info) { return std::string (info.param.name); });

struct RatePair
{
    double first, second;
};

class PrepareAllocations : public testing::TestWithParam<RatePair>
{
};

// One processed block at the first rate makes the space's storage exist. The second prepare, at an
// equal or lower rate, must then reuse it.
TEST_P (PrepareAllocations, NoneAtALowerRateAfterAHigherOne)
{
    KivaraProcessor p;
    p.prepareToPlay (GetParam().first, 512);

    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    p.processBlock (buffer, midi);

    AllocationCounter counter;
    p.prepareToPlay (GetParam().second, 512);
    EXPECT_EQ (counter.calls(), 0);
}

// Names are built from the whole-number rates, for example "96000Then44100".
INSTANTIATE_TEST_SUITE_P (Rates, PrepareAllocations,
                          testing::Values (RatePair { 96000.0, 44100.0 }, RatePair { 192000.0, 8000.0 },
                                           RatePair { 48000.0, 48000.0 }, RatePair { 88200.0, 22050.0 }),
                          [] (const testing::TestParamInfo<RatePair>& info)
                          { return std::to_string ((int) info.param.first) + "Then" + std::to_string ((int) info.param.second); });

} // namespace
