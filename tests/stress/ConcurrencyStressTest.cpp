// The processor under the threads a host and the editor bring: an audio thread renders blocks of
// random sizes while a host thread automates all seventeen parameters at random and saves and
// restores the state, and the message thread builds the editor's state message and runs the
// parameter tree's timer. Built with ThreadSanitizer (tools/run-sanitizer-tests.sh) it must
// report no race; in every build every sample must stay finite and within the clip's +-0.891.

#include "EditorTestSupport.h"
#include "HelperTestSupport.h"
#include "KivaraEditor.h"
#include "KivaraProcessor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>

namespace juce
{
// The framework's own step of the message loop (its Linux messaging); dispatches what is pending.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace kivara::test
{
namespace
{

struct Checked
{
    std::atomic<long> samples { 0 };
    std::atomic<long> badSamples { 0 };
    std::atomic<long> badMessages { 0 };
    std::atomic<long> messages { 0 };
    std::atomic<long> changes { 0 };
    std::atomic<long> restores { 0 };
};

/** Renders blocks of random sizes and counts samples that are not finite or exceed the clip. */
void renderOnAudioThread (KivaraProcessor& processor, int blocks, Checked& checked)
{
    std::mt19937 random (1234);
    std::uniform_int_distribution<int> blockSize (1, 1024);
    juce::AudioBuffer<float> buffer (2, 1024);
    juce::MidiBuffer midi;

    for (int block = 0; block < blocks; ++block)
    {
        const int n = blockSize (random);
        buffer.setSize (2, n, false, false, true);
        processor.processBlock (buffer, midi);

        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < n; ++i)
            {
                const float x = buffer.getSample (ch, i);

                if (! std::isfinite (x) || std::abs (x) > 0.891f)
                    ++checked.badSamples;
            }

        checked.samples += n;
    }
}

/** Sets random values on every parameter as a host would, and saves and restores the state. */
void automateOnHostThread (KivaraProcessor& processor, const std::atomic<bool>& stop, Checked& checked)
{
    std::mt19937 random (99);
    std::uniform_real_distribution<float> unit (0.0f, 1.0f);
    const auto parameters = processor.getParameters();
    juce::MemoryBlock saved;

    while (! stop.load())
    {
        for (auto* parameter : parameters)
        {
            parameter->beginChangeGesture();
            parameter->setValueNotifyingHost (unit (random));
            parameter->endChangeGesture();
            ++checked.changes;
        }

        if (random() % 4 == 0)
        {
            processor.getStateInformation (saved);
            processor.setStateInformation (saved.getData(), (int) saved.getSize());
            ++checked.restores;
        }

        std::this_thread::yield();
    }
}

/** Whether a state message holds the seventeen parameters, each finite and within its range. */
bool isSoundMessage (const juce::var& message, KivaraProcessor& processor)
{
    auto* params = message["params"].getDynamicObject();

    if (params == nullptr || params->getProperties().size() != 17)
        return false;

    for (const auto& property : params->getProperties())
    {
        auto* parameter = processor.apvts.getParameter (property.name.toString());

        if (parameter == nullptr)
            return false;

        const auto value = (double) property.value;
        const auto& range = parameter->getNormalisableRange();

        if (! std::isfinite (value) || value < range.start || value > range.end)
            return false;
    }

    return std::isfinite ((double) message["gust"]) && std::isfinite ((double) message["peak"])
           && std::isfinite ((double) message["twist"]);
}

TEST (ConcurrencyStress, AudioHostAndEditorThreadsTogether)
{
    RecordingBackends backends;
    KivaraProcessor processor;
    processor.prepareToPlay (48000.0, 1024);
    auto editor = std::make_unique<KivaraEditor> (processor);

    Checked checked;
    std::atomic<bool> audioDone { false };

    std::thread audio ([&]
    {
        renderOnAudioThread (processor, 1500, checked);
        audioDone = true;
    });

    std::thread host ([&] { automateOnHostThread (processor, audioDone, checked); });

    // This is the message thread: the editor's state message and the tree's own timer run here.
    while (! audioDone.load())
    {
        if (! isSoundMessage (editor->makeStateMessage(), processor))
            ++checked.badMessages;

        ++checked.messages;
        while (juce::dispatchNextMessageOnSystemQueue (true))
        {
        }

        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    audio.join();
    host.join();
    editor.reset();

    EXPECT_EQ (checked.badSamples.load(), 0) << "of " << checked.samples.load() << " samples";
    EXPECT_EQ (checked.badMessages.load(), 0) << "of " << checked.messages.load() << " state messages";
    EXPECT_GT (checked.changes.load(), 17) << "the host thread must have run alongside";
    EXPECT_GT (checked.messages.load(), 1) << "the message thread must have run alongside";
}

} // namespace
} // namespace kivara::test

namespace kivara::test
{
namespace
{

// The editor's channel under load: the message thread emits while the channel's own thread writes,
// reads and answers page-file requests, and page events come back to the message thread, until the
// web view closes with frames still in flight. Under ThreadSanitizer it must report no race.
TEST (ConcurrencyStress, EditorChannelAndItsThreadTogether)
{
    FakeHelpers helpers ("serve");
    std::atomic<int> echoed { 0 };
    const auto options = WebView::Options {}
                             .withNativeIntegrationEnabled()
                             .withResourceProvider ([] (const juce::String&) -> std::optional<WebView::Resource>
                                                    { return WebView::Resource { std::vector<std::byte> (4096), "text/html" }; })
                             .withEventListener ("kv_set", [&echoed] (juce::var) { ++echoed; });

    for (int round = 0; round < 3; ++round)
    {
        WebView webView (options);
        webView.setVisible (true);

        auto* message = new juce::DynamicObject();
        const juce::var payload (message);
        message->setProperty ("eventId", "kv_set");
        message->setProperty ("payload", juce::JSON::parse (R"({"id":"speed","value":4})"));

        // In bursts smaller than the bound on page events waiting for the message thread: none is lost.
        for (int burst = 0; burst < 4; ++burst)
        {
            const auto before = echoed.load();

            for (int i = 0; i < 100; ++i)
            {
                webView.goToURL (webView.getResourceProviderRoot()); // a request and its answer each time
                webView.emitEventIfBrowserIsVisible ("fake_send", payload);
                juce::dispatchNextMessageOnSystemQueue (true);
            }

            EXPECT_TRUE (deliverUntil ([&] { return echoed.load() - before == 100; }, 30000)) << echoed.load() - before;
        }

        // The last burst's frames may still be on their way when the web view closes.
        for (int i = 0; i < 100; ++i)
            webView.emitEventIfBrowserIsVisible ("fake_send", payload);
    }

    // Reaped off this thread, once each has ended.
    for (const auto pid : helpers.started)
        EXPECT_TRUE (deliverUntil ([pid] { return ! processExists (pid); })) << pid;
}

} // namespace
} // namespace kivara::test
