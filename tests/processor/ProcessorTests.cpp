/*
 * Checks how a fresh processor is built and what it tells a host: cached parameter pointers, the
 * single output bus, the fixed answers, the bus layouts it accepts, the editor it makes and the
 * plugin creation hook. Each test builds its own KivaraProcessor, so no state carries from one
 * test to the next. The editor test swaps the web view backend through a scoped factory, and the
 * editor the processor builds depends on what that factory reports.
 */
#include "ProcessorTestHelpers.h"

#include "KivaraEditor.h"
#include "ChannelWebViewBackend.h"

#include <gtest/gtest.h>

// Declared here so the test can call the plugin creation hook directly, the way a host wrapper
// would.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter();

using kivara::KivaraProcessor;
using namespace kivara::test;

TEST (KivaraProcessorConstruction, EveryCachedPointerIsTheParametersRawValueAtItsDefault)
{
    KivaraProcessor processor;

    struct Case
    {
        std::atomic<float>* pointer;
        const char* id;
        float expected;
    };

    // The seven main parameters are listed by hand; the loop below adds two per layer, so 7 + 2 ×
    // 5 gives the 17 checked next.
    std::vector<Case> cases {
        { processor.onParam, "on", 1.0f },           { processor.speedParam, "speed", 4.0f },
        { processor.gustsParam, "gusts", 0.3f },     { processor.directionParam, "direction", 120.0f },
        { processor.listenerParam, "listener", 0.0f }, { processor.outputParam, "output", 18.0f },
        { processor.spaceParam, "space", 0.0f },
    };

    // Layer switches in layerIds order: the first four layers start on and the fifth starts off,
    // while every layer level starts at 0.
    const float layerOnDefaults[5] { 1.0f, 1.0f, 1.0f, 1.0f, 0.0f };

    for (int i = 0; i < 5; ++i)
    {
        cases.push_back ({ processor.layerOnParams[i], kivara::layerIds[i], layerOnDefaults[i] });
        cases.push_back ({ processor.layerLevelParams[i], kivara::layerLevelIds[i], 0.0f });
    }

    // Catches a layer array changing length without this list following it, since the total must
    // match the seventeen host IDs.
    ASSERT_EQ (cases.size(), 17u);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.id);
        ASSERT_NE (c.pointer, nullptr);
        // Compares pointers, not only values: the cached pointer must be the tree's own atomic, so
        // reading it sees every later change to the parameter.
        EXPECT_EQ (c.pointer, processor.apvts.getRawParameterValue (c.id));
        EXPECT_FLOAT_EQ (c.pointer->load(), c.expected);
    }
}

TEST (KivaraProcessorConstruction, OneStereoOutputBusNamedOutputAndNoInput)
{
    KivaraProcessor processor;

    EXPECT_EQ (processor.getBusCount (true), 0);
    ASSERT_EQ (processor.getBusCount (false), 1);
    EXPECT_EQ (processor.getBus (false, 0)->getName(), "Output");
    EXPECT_TRUE (processor.getBus (false, 0)->isEnabled());
    EXPECT_EQ (processor.getMainBusNumOutputChannels(), 2);
    EXPECT_EQ (processor.getTotalNumInputChannels(), 0);
    EXPECT_EQ (processor.apvts.state.getType().toString(), "KIVARA");
}

TEST (KivaraProcessorAnswers, FixedAnswersWhateverTheSettingsAndProgramCalls)
{
    KivaraProcessor processor;

    // The second round runs after the settings and program calls at the end of the first round, so
    // it shows those calls leave every answer unchanged.
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE (round == 0 ? "defaults" : "after changes");

        EXPECT_EQ (processor.getName(), "KIVARA");
        EXPECT_DOUBLE_EQ (processor.getTailLengthSeconds(), 3.0);
        EXPECT_TRUE (processor.acceptsMidi());
        EXPECT_FALSE (processor.producesMidi());
        EXPECT_FALSE (processor.isMidiEffect());
        EXPECT_TRUE (processor.hasEditor());
        EXPECT_FALSE (processor.supportsDoublePrecisionProcessing());
        EXPECT_EQ (processor.getBypassParameter(), nullptr);
        EXPECT_EQ (processor.getNumPrograms(), 1);
        EXPECT_EQ (processor.getCurrentProgram(), 0);

        // Out-of-range indices such as -1 and 7 are included to show that the name does not depend
        // on the index.
        for (int index : { -1, 0, 1, 7 })
            EXPECT_EQ (processor.getProgramName (index), "Default") << index;

        // Everything a host might try on programs and settings; none of it changes the answers.
        setNonDefaultValues (processor);
        setOwnValue (processor, "space", 1.0f);

        for (int index : { -1, 0, 1, 7 })
        {
            // Selecting or renaming a program at any index, valid or not, must leave exactly one
            // program named "Default", which the second round checks.
            processor.setCurrentProgram (index);
            processor.changeProgramName (index, "Renamed");
        }
    }
}

struct BusLayoutCase
{
    const char* name;
    std::vector<juce::AudioChannelSet> inputs;
    std::vector<juce::AudioChannelSet> outputs;
    bool accepted;
};

class BusLayouts : public testing::TestWithParam<BusLayoutCase>
{
};

TEST_P (BusLayouts, AcceptedExactlyWithoutInputAndWithStereoOrMonoOutput)
{
    const auto& c = GetParam();
    KivaraProcessor processor;

    // Built from scratch, so an empty list in the case means the layout has no bus in that
    // direction at all.
    juce::AudioProcessor::BusesLayout layout;

    for (const auto& set : c.inputs)
        layout.inputBuses.add (set);

    for (const auto& set : c.outputs)
        layout.outputBuses.add (set);

    // Accepted: stereo or mono output with no input or a disabled input. Refused: any enabled
    // input, any other output set, a disabled output and a missing output bus.
    EXPECT_EQ (processor.isBusesLayoutSupported (layout), c.accepted);
}

INSTANTIATE_TEST_SUITE_P (
    KivaraProcessor,
    BusLayouts,
    testing::Values (
        BusLayoutCase { "NoInputStereo", {}, { juce::AudioChannelSet::stereo() }, true },
        BusLayoutCase { "NoInputMono", {}, { juce::AudioChannelSet::mono() }, true },
        BusLayoutCase { "DisabledInputStereo", { juce::AudioChannelSet::disabled() }, { juce::AudioChannelSet::stereo() }, true },
        BusLayoutCase { "MonoInputStereo", { juce::AudioChannelSet::mono() }, { juce::AudioChannelSet::stereo() }, false },
        BusLayoutCase { "StereoInputStereo", { juce::AudioChannelSet::stereo() }, { juce::AudioChannelSet::stereo() }, false },
        BusLayoutCase { "SurroundOutput", {}, { juce::AudioChannelSet::create5point1() }, false },
        BusLayoutCase { "LcrOutput", {}, { juce::AudioChannelSet::createLCR() }, false },
        BusLayoutCase { "DiscreteTwoOutput", {}, { juce::AudioChannelSet::discreteChannels (2) }, false },
        BusLayoutCase { "DisabledOutput", {}, { juce::AudioChannelSet::disabled() }, false },
        BusLayoutCase { "NoOutputBus", {}, {}, false }),
    [] (const testing::TestParamInfo<BusLayoutCase>& row) { return std::string (row.param.name); });

TEST (KivaraProcessorBuses, HostCanSwitchTheOutputToMonoButNotToSurround)
{
    KivaraProcessor processor;

    auto layout = processor.getBusesLayout();
    layout.outputBuses.getReference (0) = juce::AudioChannelSet::mono();
    // Switching to mono must succeed first, so that the refused surround switch below is judged
    // against a layout that already differs from the default.
    ASSERT_TRUE (processor.setBusesLayout (layout));
    EXPECT_EQ (processor.getMainBusNumOutputChannels(), 1);

    layout.outputBuses.getReference (0) = juce::AudioChannelSet::create5point1();
    EXPECT_FALSE (processor.setBusesLayout (layout));
    // A refused layout leaves the mono layout in place rather than going back to stereo.
    EXPECT_EQ (processor.getMainBusNumOutputChannels(), 1);
}

TEST (KivaraProcessorEditor, CreateEditorGivesAnEditorForThisProcessor)
{
    KivaraProcessor processor;

    // Where the web view can run, the page's editor; elsewhere the framework's generic parameter editor.
    for (const bool webViewRuns : { true, false })
    {
        // For this scope only, the factory's first function reports whether the web view can run
        // and its second yields an empty channel; createEditor chooses its editor from that
        // report.
        kivara::WebView::ScopedBackendFactory backends (kivara::makeChannelBackendFactory (
            { [webViewRuns] { return webViewRuns; }, [] { return std::unique_ptr<kivara::WebViewChannel>(); } }));

        // Asked twice: every opening of the window builds a fresh editor.
        for (int opening = 0; opening < 2; ++opening)
        {
            std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());
            ASSERT_NE (editor, nullptr);
            EXPECT_EQ (editor->getAudioProcessor(), &processor);
            // Exactly one of the two casts succeeds, and which one it is follows the factory's
            // answer.
            EXPECT_EQ (dynamic_cast<kivara::KivaraEditor*> (editor.get()) != nullptr, webViewRuns);
            EXPECT_EQ (dynamic_cast<juce::GenericAudioProcessorEditor*> (editor.get()) != nullptr, ! webViewRuns);
        }
    }

    // Stays true even when only the generic editor can be built.
    EXPECT_TRUE (processor.hasEditor());
}

TEST (KivaraProcessorCreation, PluginFilterHookMakesAKivaraProcessor)
{
    std::unique_ptr<juce::AudioProcessor> processor (createPluginFilter());
    EXPECT_NE (dynamic_cast<KivaraProcessor*> (processor.get()), nullptr);
}
