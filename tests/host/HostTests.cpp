// The built bundle as a host sees it through JUCE's VST3 hosting: scan, parameters and their
// texts, automation, the saved state, and rendering at several rates and block sizes.

#include "HostTestHelpers.h"
#include "../processor/CommaLocale.h"

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <thread>

using namespace kivara::test;
namespace host = kivara::host;

namespace
{
// Builds the string as UTF-8 on purpose, because the expected texts hold escaped multibyte
// characters such as the degree sign, which the plain char-pointer constructor does not read as
// UTF-8.
juce::String utf8 (const char* text)
{
    return juce::String (juce::CharPointer_UTF8 (text));
}
} // namespace

// The scan must find exactly one plug-in type; every field below is what a host would list for it.
TEST (HostScan, ListsOneInstrumentKivaraFromTovelamika)
{
    const auto types = host::scanBundle (bundle());
    ASSERT_EQ (types.size(), 1);

    const auto& d = *types[0];
    EXPECT_EQ (d.name, "KIVARA");
    EXPECT_EQ (d.descriptiveName, "KIVARA");
    EXPECT_EQ (d.manufacturerName, "Tovelamika");
    EXPECT_EQ (d.version, "0.1.0");
    EXPECT_EQ (d.category, "Instrument|Generator");
    EXPECT_EQ (d.pluginFormatName, "VST3");
    EXPECT_TRUE (d.isInstrument);
    EXPECT_EQ (d.numInputChannels, 0);
    EXPECT_EQ (d.numOutputChannels, 2);
    // fileOrIdentifier must point back at the normalised bundle path that bundle() returns.
    EXPECT_EQ (juce::File (d.fileOrIdentifier), bundle());
}

// Only questions a host asks before it renders anything; loadInstance has already prepared the
// instance.
TEST (HostInstance, AnswersAHostAsksBeforePlaying)
{
    auto instance = loadInstance();
    ASSERT_NE (instance, nullptr);

    EXPECT_EQ (instance->getName(), "KIVARA");
    EXPECT_EQ (instance->getTotalNumInputChannels(), 0);
    EXPECT_EQ (instance->getTotalNumOutputChannels(), 2);
    EXPECT_TRUE (instance->acceptsMidi());
    EXPECT_FALSE (instance->producesMidi());
    EXPECT_DOUBLE_EQ (instance->getTailLengthSeconds(), 3.0);
    EXPECT_TRUE (instance->hasEditor());
}

// Changes the layout of an instance that is not prepared, then prepares it again for the new
// layout; 5.1 must be refused and mono accepted.
TEST (HostInstance, OutputCanBeMonoButNotSurround)
{
    auto instance = loadInstance();
    ASSERT_NE (instance, nullptr);
    // A layout change is only valid on an unprepared processor, so the instance is released first.
    instance->releaseResources();

    auto layout = instance->getBusesLayout();
    layout.outputBuses.getReference (0) = juce::AudioChannelSet::create5point1();
    EXPECT_FALSE (instance->setBusesLayout (layout));

    layout.outputBuses.getReference (0) = juce::AudioChannelSet::mono();
    // After the switch to mono, one output channel must render 4800 finite samples in 256-sample
    // blocks.
    ASSERT_TRUE (instance->setBusesLayout (layout));
    EXPECT_EQ (instance->getTotalNumOutputChannels(), 1);

    instance->prepareToPlay (48000.0, 256);
    const auto audio = host::render (*instance, 4800, 256);

    for (int i = 0; i < audio.getNumSamples(); ++i)
        ASSERT_TRUE (std::isfinite (audio.getSample (0, i)));
}

//==============================================================================
namespace
{
// One row per parameter of the plug-in, in host order: the index into getParameters, the plug-in's
// own ID, the name and unit label shown by the host, the step count, and the texts at the default
// and at normalised 0 and 1.
struct HostParameterRow
{
    int index;
    const char* id;
    const char* name;
    const char* label;
    int steps; // 0: continuous
    const char* defaultText;
    const char* lowestText;
    const char* highestText;
};

// Lets gtest print a failing row by its ID instead of dumping raw bytes.
std::ostream& operator<< (std::ostream& out, const HostParameterRow& row) { return out << row.id; }

class HostParameters : public testing::TestWithParam<HostParameterRow>
{
};
} // namespace

TEST_P (HostParameters, InHostOrderWithNamesRangesDefaultsAndTexts)
{
    const auto& row = GetParam();
    auto instance = loadInstance();
    ASSERT_NE (instance, nullptr);

    // The entry at the row's index must be a HostedAudioProcessorParameter whose ID is the
    // host-side form of the row's own ID, and findParameter must reach the same object.
    auto* p = dynamic_cast<juce::HostedAudioProcessorParameter*> (instance->getParameters()[row.index]);
    ASSERT_NE (p, nullptr);

    EXPECT_EQ (p->getParameterID(), host::hostParameterId (row.id));
    EXPECT_EQ (host::findParameter (*instance, row.id), p);
    EXPECT_EQ (p->getName (128), row.name);
    EXPECT_EQ (p->getLabel(), row.label);
    EXPECT_TRUE (p->isAutomatable());

    if (row.steps > 0)
    {
        EXPECT_TRUE (p->isDiscrete());
        EXPECT_EQ (p->getNumSteps(), row.steps);
    }
    else
    {
        EXPECT_FALSE (p->isDiscrete());
    }

    // The text at the default and the current text must agree, so a freshly loaded instance sits
    // at its default.
    EXPECT_EQ (p->getText (p->getDefaultValue(), 128), utf8 (row.defaultText));
    EXPECT_EQ (p->getCurrentValueAsText(), utf8 (row.defaultText));
    EXPECT_EQ (p->getText (0.0f, 128), utf8 (row.lowestText));
    EXPECT_EQ (p->getText (1.0f, 128), utf8 (row.highestText));

    // The tool's own mapping from values in own units agrees with the plug-in.
    const auto& ranges = host::knownParameterIds();
    // The tool's table of ranges must know every ID the plug-in exposes.
    ASSERT_TRUE (ranges.contains (row.id));
    // Reads the default in own units from the saved XML; normalisedValue must map it back to the
    // host's normalised default within 1e-6.
    const auto defaultOwnValue = (float) savedValue (*instance, row.id);
    ASSERT_TRUE (std::isfinite (defaultOwnValue));
    EXPECT_NEAR (*host::normalisedValue (row.id, defaultOwnValue), p->getDefaultValue(), 1e-6);
}

// Direction's lowest and highest ends show the same text, because both ends name the direction
// straight behind the listener. The name lambda turns each ID into the test's name.
INSTANTIATE_TEST_SUITE_P (
    Kivara,
    HostParameters,
    testing::Values (
        HostParameterRow { 0, "on", "On", "", 2, "On", "Off", "On" },
        HostParameterRow { 1, "speed", "Speed", "m/s", 0, "4.0 m/s", "0.0 m/s", "20.0 m/s" },
        HostParameterRow { 2, "gusts", "Gusts", "%", 0, "30 %", "0 %", "80 %" },
        HostParameterRow { 3, "direction", "Direction", "deg", 0, "120\xc2\xb0 R", "180\xc2\xb0 back", "180\xc2\xb0 back" },
        HostParameterRow { 4, "listener", "Listener", "", 2, "Head", "Head", "Cardioid" },
        HostParameterRow { 5, "furin", "Furin", "", 2, "Off", "Off", "On" },
        HostParameterRow { 6, "space", "Space", "", 3, "Open", "Open", "Courtyard" },
        HostParameterRow { 7, "output", "Output", "dB", 0, "+18.0 dB", "-24.0 dB", "+36.0 dB" },
        HostParameterRow { 8, "capsule", "Capsule", "", 2, "On", "Off", "On" },
        HostParameterRow { 9, "capsuleLevel", "Capsule Level", "dB", 0, "0.0 dB", "-36.0 dB", "+24.0 dB" },
        HostParameterRow { 10, "air", "Air", "", 2, "On", "Off", "On" },
        HostParameterRow { 11, "airLevel", "Air Level", "dB", 0, "0.0 dB", "-36.0 dB", "+24.0 dB" },
        HostParameterRow { 12, "leaves", "Leaves", "", 2, "On", "Off", "On" },
        HostParameterRow { 13, "leavesLevel", "Leaves Level", "dB", 0, "0.0 dB", "-36.0 dB", "+24.0 dB" },
        HostParameterRow { 14, "wires", "Wires", "", 2, "On", "Off", "On" },
        HostParameterRow { 15, "wiresLevel", "Wires Level", "dB", 0, "0.0 dB", "-36.0 dB", "+24.0 dB" },
        HostParameterRow { 16, "furinLevel", "Furin Level", "dB", 0, "0.0 dB", "-36.0 dB", "+24.0 dB" }),
    [] (const testing::TestParamInfo<HostParameterRow>& row) { return std::string (row.param.id); });

// Exactly 18 host parameters: the plug-in's own ones at indices 0 to 16 and the wrapper's Bypass
// last.
TEST (HostParameterOrder, OurSeventeenThenTheWrappersBypassAndNothingElse)
{
    auto instance = loadInstance();
    ASSERT_NE (instance, nullptr);
    const auto& parameters = instance->getParameters();
    ASSERT_EQ (parameters.size(), 18);

    // Bypass must sit at index 17 and must also be the one the instance reports as its bypass
    // parameter.
    EXPECT_EQ (parameters[17]->getName (128), "Bypass");
    EXPECT_EQ (instance->getBypassParameter(), parameters[17]);

    // No MIDI controller stands in for a parameter: KIVARA discards MIDI.
    for (auto* p : parameters)
        EXPECT_FALSE (p->getName (128).startsWith ("MIDI CC")) << p->getName (128);
}

// The IDs hosts store in sessions and automation lanes. They must never change, or projects saved
// before would lose their values: the hashes of the string IDs as the wrapper makes them (the top bit
// cleared), and the wrapper's own Bypass ID ('byps').
TEST (HostParameterIds, EveryParameterKeepsTheIdSessionsStore)
{
    // Listed in host order, so entry i pairs the name shown at index i with the ID stored for it.
    const std::pair<const char*, juce::uint32> expected[] {
        { "On", 3551u },               { "Speed", 109641799u },        { "Gusts", 98722436u },
        { "Direction", 1184892799u },  { "Listener", 1346159796u },    { "Furin", 97797608u },
        { "Space", 109637894u },       { "Output", 1141971201u },      { "Capsule", 552555053u },
        { "Capsule Level", 1526508887u }, { "Air", 96586u },           { "Air Level", 1437036634u },
        { "Leaves", 1040746652u },     { "Leaves Level", 1755259976u }, { "Wires", 113139854u },
        { "Wires Level", 1206678422u }, { "Furin Level", 1297208956u }, { "Bypass", 0x62797073u },
    };

    auto instance = loadInstance();
    ASSERT_NE (instance, nullptr);
    const auto& parameters = instance->getParameters();
    // Any parameter added or removed fails here, before the loop below compares names and IDs.
    ASSERT_EQ (parameters.size(), (int) std::size (expected));

    for (int i = 0; i < parameters.size(); ++i)
    {
        auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (parameters[i]);
        ASSERT_NE (hosted, nullptr) << i;
        EXPECT_EQ (hosted->getName (128), expected[i].first) << i;
        // The hosted parameter reports its numeric ID as decimal text, so the expected number goes
        // through juce::String.
        EXPECT_EQ (hosted->getParameterID(), juce::String (expected[i].second)) << expected[i].first;
    }
}

namespace
{
// A value in the parameter's own units, together with the text the plug-in must show for it.
struct OwnValueCase
{
    const char* id;
    float value;
    const char* text;
};

std::ostream& operator<< (std::ostream& out, const OwnValueCase& c) { return out << c.id << "=" << c.value; }

class HostTextsOfOwnValues : public testing::TestWithParam<OwnValueCase>
{
};
} // namespace

// Covers the tool's own-unit mapping and the plug-in's text formatting at points between the ends.
TEST_P (HostTextsOfOwnValues, MappedByTheToolAndShownByThePlugin)
{
    const auto& c = GetParam();
    auto instance = loadInstance();
    ASSERT_NE (instance, nullptr);
    auto* p = host::findParameter (*instance, c.id);
    ASSERT_NE (p, nullptr);

    // normalisedValue must accept every case here; a missing value fails before any text is
    // compared.
    const auto normalised = host::normalisedValue (c.id, c.value);
    ASSERT_TRUE (normalised.has_value());
    EXPECT_EQ (p->getText (*normalised, 128), utf8 (c.text));

    // And the plug-in reads its own text back to the same place.
    EXPECT_NEAR (p->getValueForText (utf8 (c.text)), *normalised, 1e-4);
}

// 0.3 m/s and -0.5 dB check the one-decimal rounding; -45, 1 and 0 degrees check the L side, the R
// side and the front; the switches and choices check their names.
INSTANTIATE_TEST_SUITE_P (Kivara,
                          HostTextsOfOwnValues,
                          testing::Values (OwnValueCase { "speed", 9.0f, "9.0 m/s" },
                                           OwnValueCase { "speed", 0.3f, "0.3 m/s" },
                                           OwnValueCase { "gusts", 0.5f, "50 %" },
                                           OwnValueCase { "direction", -45.0f, "45\xc2\xb0 L" },
                                           OwnValueCase { "direction", 1.0f, "1\xc2\xb0 R" },
                                           OwnValueCase { "direction", 0.0f, "0\xc2\xb0 front" },
                                           OwnValueCase { "output", 6.0f, "+6.0 dB" },
                                           OwnValueCase { "output", -0.5f, "-0.5 dB" },
                                           OwnValueCase { "wiresLevel", -12.0f, "-12.0 dB" },
                                           OwnValueCase { "space", 1.0f, "Porch" },
                                           OwnValueCase { "listener", 1.0f, "Cardioid" },
                                           OwnValueCase { "on", 0.0f, "Off" }));

// Out-of-range own values clamp to 0 or 1, while an unknown ID or a NaN gives no value, so callers
// must check has_value before dereferencing.
TEST (HostParameterLimits, ToolLimitsOutOfRangeValuesAndRefusesUnknownIds)
{
    EXPECT_FLOAT_EQ (*host::normalisedValue ("speed", 99.0f), 1.0f);
    EXPECT_FLOAT_EQ (*host::normalisedValue ("direction", -500.0f), 0.0f);
    EXPECT_FLOAT_EQ (*host::normalisedValue ("space", 2.0f), 1.0f);
    EXPECT_FALSE (host::normalisedValue ("tempo", 1.0f).has_value());
    EXPECT_FALSE (host::normalisedValue ("speed", std::nanf ("")).has_value());
}

//==============================================================================
TEST (HostAutomation, ReachesTheProcessorsParameters)
{
    auto instance = loadInstance();
    ASSERT_NE (instance, nullptr);
    // Renders once first, so the changes below reach an instance that has already been running.
    host::render (*instance, 1024, 512);

    // Values are in own units; setOrFail maps them through the tool and fails the test if the ID
    // is refused.
    setOrFail (*instance, "output", -6.5f);
    setOrFail (*instance, "on", 0.0f);
    setOrFail (*instance, "space", 2.0f);
    setOrFail (*instance, "direction", -45.0f);
    host::render (*instance, 512, 512);

    // The render above delivered the changes, so the saved state must now hold exactly these
    // own-unit values.
    EXPECT_FLOAT_EQ (savedValue (*instance, "output"), -6.5f);
    EXPECT_FLOAT_EQ (savedValue (*instance, "on"), 0.0f);
    EXPECT_FLOAT_EQ (savedValue (*instance, "space"), 2.0f);
    EXPECT_FLOAT_EQ (savedValue (*instance, "direction"), -45.0f);
}

TEST (HostAutomation, NaNFromTheHostIsIgnored)
{
    auto instance = loadInstance();
    ASSERT_NE (instance, nullptr);
    // Known values are set and delivered first, so that after a NaN the saved state can be checked
    // against them.
    setOrFail (*instance, "speed", 7.0f);
    setOrFail (*instance, "space", 1.0f);
    setOrFail (*instance, "on", 1.0f);
    host::render (*instance, 512, 512);

    // NaN only: the wrapper's edit controller limits +-Inf to the ends of the range before any
    // of our code sees it (the audio path's +-Inf is covered by the processor tests).
    for (float bad : { std::nanf (""), -std::nanf ("") })
    {
        // The NaN goes straight onto the hosted parameters, around the own-unit mapping, which
        // refuses NaN.
        for (auto* id : { "speed", "space", "on" })
            host::findParameter (*instance, id)->setValueNotifyingHost (bad);

        // This render delivers the NaNs to the plug-in.
        const auto audio = host::render (*instance, 512, 512);

        // Each saved value must still be the one set before, and every channel's peak must stay
        // finite.
        EXPECT_FLOAT_EQ (savedValue (*instance, "speed"), 7.0f) << bad;
        EXPECT_FLOAT_EQ (savedValue (*instance, "space"), 1.0f) << bad;
        EXPECT_FLOAT_EQ (savedValue (*instance, "on"), 1.0f) << bad;

        for (const auto& levels : host::measure (audio))
            EXPECT_TRUE (std::isfinite (levels.peak)) << bad;
    }
}

namespace
{
/** Renders two instances side by side from the same settings; automates one of them after the
    first second. The engine is deterministic, so the untouched one is the reference. */
struct AutomationRun
{
    // automated receives the change at the one-second mark; reference renders the same settings
    // untouched.
    juce::AudioBuffer<float> automated, reference;
};

// Works at 48 kHz in 480-sample blocks. If either instance fails to load, the returned buffers
// stay empty.
AutomationRun renderWithAutomation (const char* id, float value, int seconds)
{
    constexpr double rate = 48000.0;
    constexpr int block = 480;
    AutomationRun run;

    auto a = loadInstance (rate, block);
    auto b = loadInstance (rate, block);

    if (a == nullptr || b == nullptr)
        return run;

    for (auto* instance : { a.get(), b.get() })
    {
        // Both instances get the same output level and a restart, so they start from identical
        // state.
        setOrFail (*instance, "output", -12.0f);
        host::applyParametersAndRestart (*instance);
    }

    // 48000 times 3 gives 144000 samples for the output test, and times 8 gives 384000 for the
    // switch-off test. Both are multiples of 480, so the last block ends exactly at the buffer's
    // end.
    const auto total = (int) rate * seconds;
    run.automated.setSize (2, total);
    run.reference.setSize (2, total);

    for (int position = 0; position < total; position += block)
    {
        // 48000 is 100 blocks of 480, so the change lands exactly on a block start, one second in.
        if (position == (int) rate)
            setOrFail (*a, id, value);

        const auto blockA = host::render (*a, block, block);
        const auto blockB = host::render (*b, block, block);

        for (int channel = 0; channel < 2; ++channel)
        {
            run.automated.copyFrom (channel, position, blockA, channel, 0, block);
            run.reference.copyFrom (channel, position, blockB, channel, 0, block);
        }
    }

    return run;
}
} // namespace

TEST (HostAutomation, OutputLevelAutomationReachesTheSound)
{
    // -24 dB against the reference's -12 dB, for three seconds.
    const auto run = renderWithAutomation ("output", -24.0f, 3);

    ASSERT_FALSE (isSilent (run.reference)) << "the wind at its defaults must be heard";

    // Before the change both render the same samples.
    EXPECT_EQ (rms (run.automated, 0, 48000), rms (run.reference, 0, 48000));

    // After the gain glide, -24 dB against -12 dB: a factor of 10^(-12/20).
    const auto ratio = rms (run.automated, 96000, 48000) / rms (run.reference, 96000, 48000);
    // 10^(-12/20) is about 0.251. The window starts at 96000, one second after the change, to
    // leave the glide behind.
    EXPECT_NEAR (ratio, std::pow (10.0, -12.0 / 20.0), 0.01);
}

TEST (HostAutomation, SwitchingOffReachesTheSound)
{
    // Switched off one second in, and rendered for eight seconds to give the tail time to die
    // away.
    const auto run = renderWithAutomation ("on", 0.0f, 8);

    ASSERT_FALSE (isSilent (run.reference)) << "the wind at its defaults must be heard";

    // The last second starts at 336000; there the automated RMS must be below 1 % of the
    // reference's, while the reference still sounds.
    const auto lastSecond = 7 * 48000;
    EXPECT_GT (rms (run.reference, lastSecond, 48000), 0.0);
    EXPECT_LT (rms (run.automated, lastSecond, 48000), 0.01 * rms (run.reference, lastSecond, 48000));
}

//==============================================================================
TEST (HostState, SavedByTheHostRestoresIntoAFreshInstance)
{
    auto source = loadInstance();
    ASSERT_NE (source, nullptr);

    // Non-default values across continuous, switch and choice parameters, so the saved state
    // differs from a default one everywhere it is checked.
    const std::pair<const char*, float> settings[] { { "speed", 12.5f }, { "gusts", 0.55f }, { "direction", -90.0f },
                                                     { "listener", 1.0f }, { "furin", 1.0f },  { "space", 2.0f },
                                                     { "output", -6.5f },  { "air", 0.0f },    { "leavesLevel", 7.5f } };

    for (const auto& [id, value] : settings)
        setOrFail (*source, id, value);

    // The restart carries the settings into the plug-in before the state is read.
    host::applyParametersAndRestart (*source);

    juce::MemoryBlock hostState;
    source->getStateInformation (hostState);

    // The plug-in's own block sits inside it.
    const auto block = pluginBlock (*source);
    // The block is a four-byte tag, a four-byte length, the XML text and one trailing byte, so
    // more than 9 bytes means some XML is there.
    ASSERT_GT (block.getSize(), 9u);
    EXPECT_EQ (std::memcmp (block.getData(), "VC2!", 4), 0);

    auto target = loadInstance();
    ASSERT_NE (target, nullptr);
    // The whole host state is restored, as a host would restore it, not only the plug-in's block.
    target->setStateInformation (hostState.getData(), (int) hostState.getSize());

    for (const auto& [id, value] : settings)
    {
        // Both the own-unit values in the target's saved XML and the normalised host values must
        // match the source.
        EXPECT_FLOAT_EQ (savedValue (*target, id), value) << id;
        EXPECT_NEAR (host::findParameter (*target, id)->getValue(), host::findParameter (*source, id)->getValue(), 1e-6)
            << id;
    }

    // The target must save, byte for byte, the block it was restored from.
    EXPECT_EQ (pluginBlock (*target), block);

    // Prepared afresh, both render the same samples.
    for (auto* instance : { source.get(), target.get() })
        host::applyParametersAndRestart (*instance);

    // 24000 samples each in 512-sample blocks; the samples must be exactly equal, not just near,
    // since both instances start from the same state after the restart.
    const auto a = host::render (*source, 24000, 512);
    const auto b = host::render (*target, 24000, 512);

    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < a.getNumSamples(); ++i)
            ASSERT_EQ (a.getSample (channel, i), b.getSample (channel, i)) << channel << " " << i;
}

namespace
{
using HostUnderACommaLocale = UnderCommaLocale<>;
} // namespace

// Runs under the fixture's comma locale; the state text and the parameter texts must still use a
// point and restore exactly.
TEST_F (HostUnderACommaLocale, StateAndTextsUseAPointAndRestoreExactly)
{
    auto source = loadInstance();
    ASSERT_NE (source, nullptr);

    const std::pair<const char*, float> settings[] { { "speed", 12.3f }, { "gusts", 0.55f }, { "direction", -90.0f },
                                                     { "output", -6.5f }, { "airLevel", 7.3f }, { "space", 2.0f } };

    for (const auto& [id, value] : settings)
        setOrFail (*source, id, value);

    host::applyParametersAndRestart (*source);

    const auto block = pluginBlock (*source);
    ASSERT_GT (block.getSize(), 9u);
    // Skips the 8-byte tag and length and drops the trailing byte, leaving only the XML text.
    const auto text = juce::String::fromUTF8 (static_cast<const char*> (block.getData()) + 8, (int) block.getSize() - 9);
    EXPECT_FALSE (text.containsChar (',')) << text;
    // 12.3f is written as its float value to 16 significant digits, so reading the text back gives
    // the same float.
    EXPECT_TRUE (text.contains ("<PARAM id=\"speed\" value=\"12.30000019073486\"/>")) << text;

    auto* speed = host::findParameter (*source, "speed");
    ASSERT_NE (speed, nullptr);
    // The shown text is rounded to one decimal with a point, and reading it back lands within 1e-6
    // of the current value.
    EXPECT_EQ (speed->getText (speed->getValue(), 128), "12.3 m/s");
    EXPECT_NEAR (speed->getValueForText ("12.3 m/s"), speed->getValue(), 1e-6);

    juce::MemoryBlock hostState;
    source->getStateInformation (hostState);

    auto target = loadInstance();
    ASSERT_NE (target, nullptr);
    target->setStateInformation (hostState.getData(), (int) hostState.getSize());

    for (const auto& [id, value] : settings)
    {
        EXPECT_FLOAT_EQ (savedValue (*target, id), value) << id;
        // Exact equality, stricter than EXPECT_FLOAT_EQ, shows that the point-separated text
        // restores bit for bit.
        EXPECT_EQ (savedValue (*target, id), savedValue (*source, id)) << id;
    }

    EXPECT_EQ (pluginBlock (*target), block);
}

// A host's state saved by the build that still exported 2,080 MIDI controller parameters after
// ours (JUCE's host keeps the component's state under "IComponent", as hosts keep it in their
// sessions): every value and the Bypass come back.
TEST (HostState, SavedWhenMidiControllersWereParametersRestoresEveryValue)
{
    juce::MemoryBlock saved;
    // KIVARA_HOST_FIXTURES is the fixtures folder given by the build; the file is a whole host
    // state, not just the plug-in's block.
    ASSERT_TRUE (juce::File (KIVARA_HOST_FIXTURES).getChildFile ("saved-with-midi-cc-parameters.bin").loadFileAsData (saved));

    const std::pair<const char*, float> expected[] {
        { "on", 0.0f },       { "speed", 12.5f },     { "gusts", 0.55f },       { "direction", -90.0f },
        { "listener", 1.0f }, { "furin", 1.0f },      { "space", 2.0f },        { "output", -6.5f },
        { "capsule", 0.0f },  { "capsuleLevel", 3.0f }, { "air", 0.0f },        { "airLevel", -12.0f },
        { "leaves", 0.0f },   { "leavesLevel", 7.5f }, { "wires", 0.0f },       { "wiresLevel", -30.0f },
        { "furinLevel", 20.0f },
    };

    auto instance = loadInstance();
    ASSERT_NE (instance, nullptr);
    // The older state is restored into a current instance, whose parameter list no longer has
    // those extra entries.
    instance->setStateInformation (saved.getData(), (int) saved.getSize());

    for (const auto& [id, value] : expected)
    {
        EXPECT_FLOAT_EQ (savedValue (*instance, id), value) << id;
        EXPECT_NEAR (host::findParameter (*instance, id)->getValue(), *host::normalisedValue (id, value), 1e-6) << id;
    }

    // The saved state also had Bypass switched on, which must come back as normalised 1.
    EXPECT_EQ (instance->getBypassParameter()->getValue(), 1.0f);
}

//==============================================================================
namespace
{
// One rate and block size; every corner below is rendered with it.
struct RenderCase
{
    double sampleRate;
    int blockSize;
};

std::ostream& operator<< (std::ostream& out, const RenderCase& c) { return out << c.sampleRate << "/" << c.blockSize; }

class HostRender : public testing::TestWithParam<RenderCase>
{
};
} // namespace

TEST_P (HostRender, FiniteAndWithinTheClipAtEveryCorner)
{
    // Corner 0 is the defaults, corner 1 everything at its loud end, corner 2 everything at its
    // quiet end.
    const auto& c = GetParam();

    // Quiet and loud corners: defaults, everything at the top, everything at the bottom.
    const std::vector<std::vector<std::pair<const char*, float>>> corners {
        {},
        { { "speed", 20.0f }, { "gusts", 0.8f }, { "output", 36.0f }, { "furin", 1.0f }, { "space", 2.0f },
          { "listener", 1.0f }, { "capsuleLevel", 24.0f }, { "airLevel", 24.0f }, { "leavesLevel", 24.0f },
          { "wiresLevel", 24.0f }, { "furinLevel", 24.0f }, { "direction", -180.0f } },
        { { "speed", 0.0f }, { "gusts", 0.0f }, { "output", -24.0f }, { "furin", 1.0f }, { "space", 1.0f },
          { "capsuleLevel", -36.0f }, { "airLevel", -36.0f }, { "leavesLevel", -36.0f }, { "wiresLevel", -36.0f },
          { "furinLevel", -36.0f } },
    };

    for (size_t corner = 0; corner < corners.size(); ++corner)
    {
        SCOPED_TRACE (corner);
        // A fresh instance for each corner, so no state from one corner carries into the next.
        auto instance = loadInstance (c.sampleRate, c.blockSize);
        ASSERT_NE (instance, nullptr);

        for (const auto& [id, value] : corners[corner])
            setOrFail (*instance, id, value);

        host::applyParametersAndRestart (*instance);
        // Three quarters of a second: 22050 gives 16537 samples (16537.5 truncated), and 192000
        // gives 144000.
        const auto audio = host::render (*instance, (int) (c.sampleRate * 0.75), c.blockSize);

        for (int channel = 0; channel < audio.getNumChannels(); ++channel)
            for (int i = 0; i < audio.getNumSamples(); ++i)
            {
                const float x = audio.getSample (channel, i);
                ASSERT_TRUE (std::isfinite (x)) << channel << " " << i;
                // 0.891 is the same bound the fuzz checks use; every sample of every corner must
                // stay at or below it.
                ASSERT_LE (std::abs (x), 0.891f) << channel << " " << i;
            }
    }
}

// Rates from 22.05 to 192 kHz, with blocks from a single sample up to 4096; 333 does not divide
// the 66150 samples rendered at 88.2 kHz.
INSTANTIATE_TEST_SUITE_P (Kivara,
                          HostRender,
                          testing::Values (RenderCase { 22050.0, 1 },
                                           RenderCase { 44100.0, 64 },
                                           RenderCase { 48000.0, 512 },
                                           RenderCase { 88200.0, 333 },
                                           RenderCase { 96000.0, 1024 },
                                           RenderCase { 192000.0, 4096 }),
                          [] (const testing::TestParamInfo<RenderCase>& row)
                          { return std::to_string ((int) row.param.sampleRate) + "_" + std::to_string (row.param.blockSize); });

//==============================================================================
// Where the view helper cannot start (no X display here, or its libraries hidden by
// tests/host/module-without-webkit.sh), opening the window gives the generic editor at once.
TEST (HostEditor, GenericWhereThePageCannotBeShown)
{
    if (std::getenv ("KIVARA_EXPECT_GENERIC_EDITOR") == nullptr)
        GTEST_SKIP() << "run by module-without-webkit.sh";

    // The instance is created before the wait below, so the plug-in's check of the helper starts
    // at load.
    auto instance = loadInstance();
    ASSERT_NE (instance, nullptr);

    // The plug-in checks the helper once, in the background, as it is created; a window opened
    // before the answer shows the page's editor and lets the helper find out for itself. The
    // check is this process's only child, and its answer is kept before it is reaped.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);
    // waitid with WNOWAIT only looks and reaps nothing; with WNOHANG it returns 0 both while the
    // check still runs and once it has exited unreaped.
    siginfo_t child {};

    // So the loop only ends on ECHILD, when no child is left, that is, after the plug-in has
    // reaped its check; it polls every 5 ms and fails after 60 seconds.
    while (! (::waitid (P_ALL, 0, &child, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD))
    {
        ASSERT_LT (std::chrono::steady_clock::now(), deadline) << "the helper's check did not end";
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }

    // Opened twice, so both a first opening and a later one must give the generic editor.
    for (int opening = 0; opening < 2; ++opening)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (instance->createEditorIfNeeded());
        ASSERT_NE (editor, nullptr);
        EXPECT_NE (editor->getBounds().withZeroOrigin(), juce::Rectangle<int> (600, 660)); // the page's editor opens at 600 x 660
        EXPECT_GT (editor->getWidth() * editor->getHeight(), 0);
        // Tells the instance before the unique_ptr deletes the editor, as a host does when it
        // closes the window.
        instance->editorBeingDeleted (editor.get());
    }
}
