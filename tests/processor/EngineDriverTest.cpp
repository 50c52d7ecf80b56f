// The processor's audio path: what it reads once per block, what it writes to the host's
// buffer, and the live state it publishes.

#include "KivaraProcessor.h"
#include "ProcessorTestHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using kivara::KivaraProcessor;

namespace
{
/** Renders seconds of audio in blocks of blockSize into one interleaved-by-channel vector. */
std::vector<std::vector<float>> render (KivaraProcessor& p, int numChannels, int totalSamples, int blockSize)
{
    std::vector<std::vector<float>> out ((size_t) numChannels);
    juce::AudioBuffer<float> buffer (numChannels, blockSize);
    juce::MidiBuffer midi;

    for (int done = 0; done < totalSamples; done += blockSize)
    {
        const int n = std::min (blockSize, totalSamples - done);
        buffer.setSize (numChannels, n, false, false, true);
        buffer.clear();
        p.processBlock (buffer, midi);

        for (int ch = 0; ch < numChannels; ++ch)
            out[(size_t) ch].insert (out[(size_t) ch].end(), buffer.getReadPointer (ch), buffer.getReadPointer (ch) + n);
    }

    return out;
}

/** A setting where every part of the engine is busy: strong gusty wind and the chime on. */
void setBusyScene (KivaraProcessor& p)
{
    kivara::test::setOwnValue (p, "speed", 14.0f);
    kivara::test::setOwnValue (p, "gusts", 0.7f);
    kivara::test::setOwnValue (p, "furin", 1.0f);
    kivara::test::setOwnValue (p, "space", 2.0f);
}
} // namespace

TEST (EngineDriver, BufferWithoutChannelsIsLeftAloneButMidiIsCleared)
{
    KivaraProcessor p;
    p.prepareToPlay (48000.0, 512);
    p.displayPeak = 0.5f;
    *p.listenerParam = 1.0f;

    juce::AudioBuffer<float> buffer (0, 64);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, 0.8f), 0);
    p.processBlock (buffer, midi);

    EXPECT_TRUE (midi.isEmpty());
    EXPECT_EQ (p.windModel.listenerMode, 0) << "no parameter may be read";
    EXPECT_FALSE (p.spaceModel.listenerCardioid);
    EXPECT_EQ (p.displayPeak.load(), 0.5f) << "nothing may be published";
}

TEST (EngineDriver, EmptyBlockReadsParametersAndDecaysThePeak)
{
    KivaraProcessor p;
    p.prepareToPlay (48000.0, 512);
    p.displayPeak = 0.5f;
    kivara::test::setOwnValue (p, "listener", 1.0f);
    kivara::test::setOwnValue (p, "space", 1.0f);

    juce::AudioBuffer<float> buffer (2, 0);
    juce::MidiBuffer midi;
    p.processBlock (buffer, midi);

    EXPECT_EQ (p.windModel.listenerMode, 2);
    EXPECT_TRUE (p.windModel.listenerCardioid);
    EXPECT_EQ (p.spaceModel.spaceType, kivara::Porch);
    EXPECT_TRUE (p.spaceModel.listenerCardioid);
    EXPECT_EQ (p.displayPeak.load(), 0.5f * 0.9f);
}

TEST (EngineDriver, BlockInputsReachTheModels)
{
    KivaraProcessor p;
    p.prepareToPlay (44100.0, 512);

    *p.gustsParam = 0.8f; // the range's end as a float lies above 0.8 in double
    kivara::test::setOwnValue (p, "direction", -90.0f);
    kivara::test::setOwnValue (p, "air", 0.0f);
    kivara::test::setOwnValue (p, "wiresLevel", -6.0f);
    *p.listenerParam = 0.5f; // exactly half counts as the Head
    render (p, 2, 16, 16);

    EXPECT_EQ (p.windModel.gustsAmount, 0.8) << "the single-precision 0.8 arrives as exactly 0.8";
    EXPECT_EQ (p.windModel.windDirection, -90.0 * 0.017453292519943295);
    EXPECT_EQ (p.windModel.listenerMode, 0);
    EXPECT_EQ (p.windModel.targetSpeed, (double) 4.0f);
    EXPECT_EQ (p.windModel.layerTarget[0], 1.0);
    EXPECT_EQ (p.windModel.layerTarget[1], 0.0);
    EXPECT_EQ (p.windModel.layerTarget[3], std::pow (10.0, (double) -6.0f * 0.05));

    kivara::test::setOwnValue (p, "on", 0.0f);
    render (p, 2, 16, 16);
    EXPECT_EQ (p.windModel.targetSpeed, 0.0) << "the wind switch silences the speed whatever it holds";
}

TEST (EngineDriver, PrepareStartsTheGainsAtTheirTargets)
{
    KivaraProcessor p;
    kivara::test::setOwnValue (p, "furin", 1.0f);
    kivara::test::setOwnValue (p, "furinLevel", -36.0f);
    kivara::test::setOwnValue (p, "output", -24.0f);
    p.prepareToPlay (48000.0, 512);

    EXPECT_EQ (p.furinGain, std::pow (10.0, (double) -36.0f * 0.05));
    EXPECT_NEAR (p.furinGain, 0.015849, 1e-6);
    EXPECT_EQ (p.outputGain, std::pow (10.0, (double) -24.0f * 0.05));
    EXPECT_EQ (p.limiterEnvelope, 0.0);
    EXPECT_EQ (p.gainSmoothing, 1.0 - std::exp (-1.0 / (48000.0 * 0.05)));
    EXPECT_EQ (p.limiterRelease, 1.0 - std::exp (-1.0 / (48000.0 * 0.2)));

    kivara::test::setOwnValue (p, "furin", 0.0f);
    EXPECT_EQ (p.layerTargetGain (4), 0.0);
}

TEST (EngineDriver, ChimeTimingAfterPrepare)
{
    KivaraProcessor p;
    render (p, 2, 100, 100); // a new processor flushes on its first sample
    EXPECT_EQ (p.chimeModel.flushCountdown, 4096 - 99);

    p.prepareToPlay (48000.0, 512);
    render (p, 2, 1, 1);
    EXPECT_EQ (p.chimeModel.physicsCountdown, p.chimeModel.physicsPeriod) << "the first sample runs a physics step";
    EXPECT_EQ (p.chimeModel.flushCountdown, 4096 - 100) << "preparing does not restart the flush count";
}

TEST (EngineDriver, ExtraChannelsAreClearedAndMonoGetsTheMean)
{
    KivaraProcessor stereo, mono, quad;

    for (auto* p : { &stereo, &mono, &quad })
    {
        setBusyScene (*p);
        p->prepareToPlay (48000.0, 256);
    }

    const auto s = render (stereo, 2, 9600, 256);
    const auto m = render (mono, 1, 9600, 256);

    juce::AudioBuffer<float> buffer (4, 256);
    juce::MidiBuffer midi;

    for (int block = 0; block < 8; ++block)
    {
        for (int ch = 0; ch < 4; ++ch)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), 1.0f, 256);

        quad.processBlock (buffer, midi);

        for (int ch = 2; ch < 4; ++ch)
            for (int n = 0; n < 256; ++n)
                ASSERT_EQ (buffer.getSample (ch, n), 0.0f);
    }

    for (size_t n = 0; n < m[0].size(); ++n)
        ASSERT_NEAR (m[0][n], 0.5f * (s[0][n] + s[1][n]), 1e-6f) << n;

    EXPECT_EQ (mono.displayPeak.load(), stereo.displayPeak.load()) << "the peak comes from both channels, not their mean";
}

TEST (EngineDriver, OutputDoesNotDependOnTheBlockSize)
{
    std::vector<std::vector<float>> reference;

    for (int blockSize : { 512, 32, 1, 1000 })
    {
        KivaraProcessor p;
        setBusyScene (p);
        p.prepareToPlay (48000.0, blockSize);
        const auto out = render (p, 2, 48000, blockSize);

        if (reference.empty())
            reference = out;
        else
            EXPECT_EQ (out, reference) << "block size " << blockSize;
    }
}

TEST (EngineDriver, PrepareRestartsTheSameSound)
{
    // The wind direction and layer gains glide on from the last block before a prepare, so
    // compare two restarts that follow the same settings; whole flush periods keep the
    // flush countdown, which preparing does not restart, in the same phase.
    constexpr int length = 4096 * 24;
    KivaraProcessor p;
    setBusyScene (p);
    p.prepareToPlay (48000.0, 512);
    render (p, 2, length, 512);

    p.prepareToPlay (48000.0, 512);
    const auto first = render (p, 2, length, 512);
    const int knocks = p.displayKnocks.load();

    p.prepareToPlay (48000.0, 512);
    const auto second = render (p, 2, length, 512);

    EXPECT_GT (knocks, 0);
    EXPECT_EQ (second, first);
    EXPECT_EQ (p.displayKnocks.load(), knocks);
}

TEST (EngineDriver, LimiterHoldsLoudSignalsBelowItsCeiling)
{
    KivaraProcessor p;
    setBusyScene (p);
    kivara::test::setOwnValue (p, "speed", 20.0f);
    kivara::test::setOwnValue (p, "output", 36.0f);
    kivara::test::setOwnValue (p, "furinLevel", 24.0f);
    p.prepareToPlay (48000.0, 512);

    const auto out = render (p, 2, 96000, 512);
    float peak = 0.0f;

    for (const auto& channel : out)
        for (float x : channel)
            peak = std::max (peak, std::abs (x));

    EXPECT_GT (peak, 0.5f) << "the setting must be loud enough to test the limiter";
    EXPECT_LE (peak, 0.79f);
    EXPECT_GT (p.limiterEnvelope, 0.79);
}

TEST (EngineDriver, NeverWritesNonFiniteSamples)
{
    KivaraProcessor p;
    setBusyScene (p);
    p.prepareToPlay (48000.0, 512);
    render (p, 2, 4800, 480);

    // Raw values that no parameter accepts, written straight into the tree's atomics.
    *p.outputParam = std::numeric_limits<float>::infinity();
    *p.layerLevelParams[4] = std::numeric_limits<float>::quiet_NaN();
    const auto out = render (p, 2, 4800, 480);

    for (const auto& channel : out)
        for (float x : channel)
            ASSERT_TRUE (std::isfinite (x));

    EXPECT_TRUE (std::isfinite (p.limiterEnvelope));
}

TEST (EngineDriver, PublishesTheLiveStateAfterEveryBlock)
{
    KivaraProcessor p;
    setBusyScene (p);
    p.prepareToPlay (48000.0, 512);
    render (p, 2, 48000 * 3, 512);

    EXPECT_EQ (p.displayGust.load(), (float) p.windModel.gustSpeed);
    EXPECT_EQ (p.displayTwist.load(), (float) p.chimeModel.twistAngle);
    EXPECT_EQ (p.displayKnocks.load(), p.chimeModel.knockCount);

    for (int i = 0; i < 5; ++i)
        EXPECT_EQ (p.displayAngles[i].load(), (float) p.chimeModel.linkAngle[i]);

    EXPECT_GT (p.displayGust.load(), 0.0f);
    EXPECT_GT (p.displayPeak.load(), 0.0f);
}

//==============================================================================
// A host that hands over more samples than it declared: the VST3 wrapper's buffer then holds only
// the declared size, so nothing may be written past it.
namespace
{
struct OversizedBlockCase
{
    const char* name;
    int channels;
    int prepared;      // prepareToPlay's block size, or -1 for a processor never prepared
    int frameworkSize; // the size the framework recorded for the host, or 0 for none
    int bufferSamples; // what the buffer claims
    int written;       // what may be written
};

void PrintTo (const OversizedBlockCase& c, std::ostream* os) { *os << c.name; }

class OversizedBlock : public testing::TestWithParam<OversizedBlockCase>
{
};

// Far outside the clip: no rendered sample can hold it.
constexpr float untouched = 7.0f;

void setUp (KivaraProcessor& p, const OversizedBlockCase& c)
{
    setBusyScene (p);

    if (c.prepared >= 0)
        p.prepareToPlay (48000.0, c.prepared);

    if (c.frameworkSize > 0)
        p.setRateAndBufferSizeDetails (48000.0, c.frameworkSize);
}

juce::AudioBuffer<float> filledBuffer (int channels, int samples)
{
    juce::AudioBuffer<float> buffer (channels, samples);

    for (int ch = 0; ch < channels; ++ch)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), untouched, samples);

    return buffer;
}
} // namespace

TEST_P (OversizedBlock, WritesOnlyWithinTheDeclaredSizeAndRendersThoseSamplesAsUsual)
{
    const auto& c = GetParam();
    KivaraProcessor p, reference;
    setUp (p, c);
    setUp (reference, c);
    juce::MidiBuffer midi;

    // Two oversized blocks in a row, each against a reference rendering only what may be written:
    // the samples match bit for bit, and the engine's time moved on by what was written.
    for (int block = 0; block < 2; ++block)
    {
        SCOPED_TRACE (block);
        auto buffer = filledBuffer (c.channels, c.bufferSamples);
        p.processBlock (buffer, midi);

        auto expected = filledBuffer (c.channels, c.written);
        reference.processBlock (expected, midi);

        for (int ch = 0; ch < c.channels; ++ch)
        {
            for (int n = 0; n < c.written; ++n)
            {
                ASSERT_NE (buffer.getSample (ch, n), untouched) << "channel " << ch << " sample " << n;
                ASSERT_EQ (buffer.getSample (ch, n), expected.getSample (ch, n)) << "channel " << ch << " sample " << n;
            }

            for (int n = c.written; n < c.bufferSamples; ++n)
                ASSERT_EQ (buffer.getSample (ch, n), untouched) << "channel " << ch << " sample " << n;
        }

        EXPECT_EQ (p.displayPeak.load(), reference.displayPeak.load());
    }

    // Bypassed, the same limit: silence within it, nothing written beyond.
    auto bypassed = filledBuffer (c.channels, c.bufferSamples);
    p.processBlockBypassed (bypassed, midi);

    for (int ch = 0; ch < c.channels; ++ch)
        for (int n = 0; n < c.bufferSamples; ++n)
            ASSERT_EQ (bypassed.getSample (ch, n), n < c.written ? 0.0f : untouched) << "channel " << ch << " sample " << n;
}

INSTANTIATE_TEST_SUITE_P (
    Cases, OversizedBlock,
    testing::Values (OversizedBlockCase { "TwiceThePreparedSize", 2, 512, 0, 1024, 512 },
                     OversizedBlockCase { "Mono", 1, 256, 0, 600, 256 },
                     OversizedBlockCase { "ExtraChannelsClearedOnlyWithin", 4, 128, 0, 515, 128 },
                     OversizedBlockCase { "OneSamplePastThePreparedSize", 2, 64, 0, 65, 64 },
                     OversizedBlockCase { "HostDeclaredLessAfterPreparing", 2, 512, 256, 512, 256 },
                     OversizedBlockCase { "WrapperSizeBeforeAnyPrepare", 2, -1, 100, 300, 100 },
                     OversizedBlockCase { "PreparedForNoSamples", 2, 0, 0, 64, 0 },
                     OversizedBlockCase { "WithinThePreparedSize", 2, 512, 512, 512, 512 },
                     OversizedBlockCase { "ShorterThanPrepared", 2, 512, 512, 77, 77 }),
    [] (const testing::TestParamInfo<OversizedBlockCase>& info) { return std::string (info.param.name); });
