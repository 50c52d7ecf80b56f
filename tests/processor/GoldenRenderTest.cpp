// Every output bit of the processor, pinned: a few scenarios rendered through a real
// KivaraProcessor and compared with fingerprints recorded before any speed work, so that an
// optimisation that changes a single sample, or the published live state, fails here.
//
// The fingerprints are those of this platform's build (x86-64, GCC, glibc's libm, SSE2 doubles,
// -ffp-contract=off). To print the values of a deliberate change of sound, run
//   KIVARA_PRINT_GOLDEN=1 build/tests/kivara_plugin_tests --gtest_filter='GoldenRender*'

#include "KivaraProcessor.h"
#include "ProcessorTestHelpers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using kivara::KivaraProcessor;

namespace
{

/** 64-bit FNV-1a over the bit patterns of floats. */
struct BitHash
{
    std::uint64_t value = 14695981039346656037ull;

    void add (float x)
    {
        std::uint32_t bits;
        std::memcpy (&bits, &x, sizeof bits);

        for (int i = 0; i < 4; ++i)
        {
            value ^= (bits >> (8 * i)) & 0xffu;
            value *= 1099511628211ull;
        }
    }
};

std::uint32_t bitsOf (float x)
{
    std::uint32_t bits;
    std::memcpy (&bits, &x, sizeof bits);
    return bits;
}

/** What a scenario's render left behind: a hash of every sample, a hash of the live state
    published after every block, a few samples kept as bits, and the knock count. */
struct Fingerprint
{
    std::uint64_t audio = 0;
    std::uint64_t liveState = 0;
    std::uint32_t probes[4] {};
    int knocks = 0;
    long samples = 0;
};

/** Renders stereo blocks and records them into running hashes and a sample store. */
class Recorder
{
public:
    explicit Recorder (KivaraProcessor& p) : processor (p) {}

    void render (int numSamples, int blockSize)
    {
        for (int done = 0; done < numSamples;)
        {
            const int n = std::min (blockSize, numSamples - done);
            block (n);
            done += n;

            if (blockSize == 0)
                break;
        }
    }

    void block (int n)
    {
        buffer.setSize (2, n, false, false, true);

        // Whatever the host left in its buffer must not matter.
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < n; ++i)
                buffer.setSample (ch, i, 0.25f);

        processor.processBlock (buffer, midi);

        for (int i = 0; i < n; ++i)
        {
            audio.add (buffer.getSample (0, i));
            audio.add (buffer.getSample (1, i));
            left.push_back (buffer.getSample (0, i));
        }

        live.add (processor.displayGust.load());
        live.add (processor.displayTwist.load());
        live.add (processor.displayPeak.load());

        for (const auto& angle : processor.displayAngles)
            live.add (angle.load());

        live.add ((float) processor.displayKnocks.load());
    }

    Fingerprint fingerprint() const
    {
        Fingerprint f;
        f.audio = audio.value;
        f.liveState = live.value;
        f.knocks = processor.displayKnocks.load();
        f.samples = (long) left.size();

        const size_t size = left.size();
        const size_t at[4] { size / 7, size / 3, (size * 2) / 3, size - 1 };

        for (int i = 0; i < 4; ++i)
            f.probes[i] = bitsOf (left[at[i]]);

        return f;
    }

    KivaraProcessor& processor;
    juce::AudioBuffer<float> buffer { 2, 0 };
    juce::MidiBuffer midi;
    BitHash audio, live;
    std::vector<float> left;
};

Fingerprint renderDefault()
{
    KivaraProcessor p;
    p.prepareToPlay (48000.0, 512);
    Recorder r (p);
    r.render (48000 * 8, 512);
    return r.fingerprint();
}

Fingerprint renderHeavy()
{
    KivaraProcessor p;
    kivara::test::setHeavyScene (p);
    p.prepareToPlay (48000.0, 512);
    Recorder r (p);
    r.render (48000 * 8, 512);
    return r.fingerprint();
}

Fingerprint renderCardioidPorch()
{
    KivaraProcessor p;
    kivara::test::setOwnValue (p, "listener", 1.0f);
    kivara::test::setOwnValue (p, "space", 1.0f);
    kivara::test::setOwnValue (p, "furin", 1.0f);
    kivara::test::setOwnValue (p, "speed", 9.0f);
    kivara::test::setOwnValue (p, "gusts", 0.5f);
    kivara::test::setOwnValue (p, "direction", -60.0f);
    kivara::test::setOwnValue (p, "output", 6.0f);
    kivara::test::setOwnValue (p, "capsuleLevel", -6.0f);
    kivara::test::setOwnValue (p, "airLevel", 3.0f);
    kivara::test::setOwnValue (p, "leavesLevel", 6.0f);
    kivara::test::setOwnValue (p, "wiresLevel", -3.0f);
    kivara::test::setOwnValue (p, "furinLevel", 4.5f);
    p.prepareToPlay (48000.0, 256);
    Recorder r (p);
    r.render (48000 * 8, 256);
    return r.fingerprint();
}

/** Parameter changes between blocks of changing sizes, the wind stopping and starting, and the
    listener and the space switching back and forth. */
Fingerprint renderAutomation()
{
    KivaraProcessor p;
    kivara::test::setOwnValue (p, "furin", 1.0f);
    kivara::test::setOwnValue (p, "speed", 7.0f);
    p.prepareToPlay (48000.0, 1024);
    Recorder r (p);

    const int blockSizes[] { 512, 17, 1024, 0, 64, 333, 1, 256, 999 };
    const std::function<void()> changes[] {
        [&] { kivara::test::setOwnValue (p, "speed", 12.5f); },
        [&] { kivara::test::setOwnValue (p, "space", 2.0f); },
        [&] { kivara::test::setOwnValue (p, "listener", 1.0f); },
        [&] { kivara::test::setOwnValue (p, "gusts", 0.8f); kivara::test::setOwnValue (p, "direction", 175.0f); },
        [&] { kivara::test::setOwnValue (p, "air", 0.0f); kivara::test::setOwnValue (p, "wiresLevel", 12.0f); },
        [&] { kivara::test::setOwnValue (p, "space", 1.0f); kivara::test::setOwnValue (p, "listener", 0.0f); },
        [&] { kivara::test::setOwnValue (p, "on", 0.0f); },
        [&] { kivara::test::setOwnValue (p, "output", -12.0f); kivara::test::setOwnValue (p, "furinLevel", 24.0f); },
        [&] { kivara::test::setOwnValue (p, "space", 0.0f); },
        [&] { kivara::test::setOwnValue (p, "on", 1.0f); kivara::test::setOwnValue (p, "speed", 3.2f); },
        [&] { kivara::test::setOwnValue (p, "furin", 0.0f); kivara::test::setOwnValue (p, "air", 1.0f); },
        [&] { kivara::test::setOwnValue (p, "listener", 1.0f); kivara::test::setOwnValue (p, "space", 2.0f); },
    };

    int next = 0;

    for (int block = 0; block < 1200; ++block)
    {
        // A change every hundred blocks, each through a different block size.
        if (block % 100 == 50)
            changes[next++]();

        r.block (blockSizes[block % 9]);
    }

    return r.fingerprint();
}

/** The busy scene at 48 kHz, then a second preparation at 44.1 kHz. */
Fingerprint renderSecondPrepare()
{
    KivaraProcessor p;
    kivara::test::setHeavyScene (p);
    kivara::test::setOwnValue (p, "speed", 11.0f);
    kivara::test::setOwnValue (p, "space", 1.0f);
    p.prepareToPlay (48000.0, 512);
    Recorder r (p);
    r.render (48000 * 3, 480);
    p.prepareToPlay (44100.0, 512);
    r.render (44100 * 6, 441);
    return r.fingerprint();
}

struct GoldenCase
{
    const char* name;
    Fingerprint (*render)();
    Fingerprint expected;
};

void PrintTo (const GoldenCase& c, std::ostream* os) { *os << c.name; }

const GoldenCase goldenCases[] {
    { "Default", renderDefault, { 0xdf170d8250875446ull, 0x8f0353cee9818818ull, { 0x3bb4ae3bu, 0x3c261d7cu, 0xbcab37a8u, 0xbcdde1c3u }, 78, 384000 } },
    { "Heavy", renderHeavy, { 0xa6c70c71ea3ec244ull, 0x1d998ee279934932ull, { 0x3ee072a9u, 0x3e115b0cu, 0x3e86451fu, 0x3d26379bu }, 547, 384000 } },
    { "CardioidPorch", renderCardioidPorch, { 0x7de1bcd322e22a1dull, 0x9a4c9b320037d9ceull, { 0x3d7eab72u, 0x3eec6209u, 0xbeec5a19u, 0xbecada6fu }, 194, 384000 } },
    { "Automation", renderAutomation, { 0x4ab29f22e65b802dull, 0x2a690c728f13e888ull, { 0x3dc0f42du, 0x3e8186f9u, 0x3dccc748u, 0x3a55b785u }, 123, 427951 } },
    { "SecondPrepare", renderSecondPrepare, { 0xf856439c69872693ull, 0xcf9cc8cc835064a1ull, { 0xbd802a11u, 0x3e3bd8e4u, 0x3cab04e2u, 0x3f116f56u }, 118, 408600 } },
};

class GoldenRender : public testing::TestWithParam<GoldenCase>
{
};

TEST_P (GoldenRender, EverySampleMatchesTheRecordedBits)
{
    const GoldenCase& c = GetParam();
    const Fingerprint got = c.render();

    if (std::getenv ("KIVARA_PRINT_GOLDEN") != nullptr)
        std::printf ("    { \"%s\", render%s, { 0x%016llxull, 0x%016llxull, { 0x%08xu, 0x%08xu, 0x%08xu, 0x%08xu }, %d, %ld } },\n",
                     c.name, c.name, (unsigned long long) got.audio, (unsigned long long) got.liveState,
                     got.probes[0], got.probes[1], got.probes[2], got.probes[3], got.knocks, got.samples);

    EXPECT_EQ (got.samples, c.expected.samples);
    EXPECT_EQ (got.knocks, c.expected.knocks);

    for (int i = 0; i < 4; ++i)
        EXPECT_EQ (got.probes[i], c.expected.probes[i]) << "probe " << i;

    EXPECT_EQ (got.audio, c.expected.audio) << "a sample differs in at least one bit";
    EXPECT_EQ (got.liveState, c.expected.liveState) << "the published live state differs";
}

INSTANTIATE_TEST_SUITE_P (Scenarios, GoldenRender, testing::ValuesIn (goldenCases),
                          [] (const testing::TestParamInfo<GoldenCase>& info) { return std::string (info.param.name); });

} // namespace
