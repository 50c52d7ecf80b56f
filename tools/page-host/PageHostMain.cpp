// kivara-page-host: a KivaraProcessor rendering in real time and its KivaraEditor, whose web view
// talks over its real channel to a PageBridge in place of the view helper: the bridge serves the
// page over HTTP on 127.0.0.1 (no window), so any browser can open it. A test tool, not part of
// the bundle. Prints JSON lines on stdout: first
// {"event": "ready", "url": ...}, then what a host sees of the processor (change gestures, parameter
// changes from the page, automation it applied itself). Commands on stdin, one a line:
//   set <id> <value>   sets a parameter in its own units, as a host's automation does
//   values             prints every parameter in its own units and the live state
//   destroy            closes the editor (as a host closing the window)
//   quit               ends the program (so does the end of stdin)

#include "KivaraEditor.h"
#include "KivaraProcessor.h"
#include "PageBridge.h"

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace
{

constexpr double sampleRate = 48000.0;
constexpr int blockSize = 256;

std::mutex outputMutex;

void print (juce::DynamicObject* object)
{
    const juce::var line (object);
    const std::lock_guard<std::mutex> lock (outputMutex);
    std::cout << juce::JSON::toString (line, true).toStdString() << std::endl;
}

juce::DynamicObject* makeLine (const char* event)
{
    auto* line = new juce::DynamicObject();
    line->setProperty ("event", event);
    return line;
}

juce::RangedAudioParameter* parameterAt (juce::AudioProcessor& processor, int index)
{
    return dynamic_cast<juce::RangedAudioParameter*> (processor.getParameters()[index]);
}

/** What a host learns from the processor, printed as it happens. */
class Observer final : public juce::AudioProcessorListener
{
public:
    explicit Observer (juce::AudioProcessor& p) : processor (p) { processor.addListener (this); }
    ~Observer() override { processor.removeListener (this); }

    // Set while this program applies automation, as the VST3 wrapper marks its own changes.
    bool automating = false;

    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float normalised) override
    {
        auto* parameter = parameterAt (processor, index);

        if (parameter == nullptr)
            return;

        auto* line = makeLine (automating ? "automation" : "change");
        line->setProperty ("id", parameter->getParameterID());
        line->setProperty ("value", (double) parameter->convertFrom0to1 (normalised));
        line->setProperty ("normalised", (double) normalised);
        print (line);
    }

    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}

    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override { gesture ("begin", index); }
    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override { gesture ("end", index); }

private:
    void gesture (const char* event, int index)
    {
        if (auto* parameter = parameterAt (processor, index))
        {
            auto* line = makeLine (event);
            line->setProperty ("id", parameter->getParameterID());
            print (line);
        }
    }

    juce::AudioProcessor& processor;
};

/** Calls processBlock at the pace a sound card would, on a thread of its own. */
class AudioThread
{
public:
    explicit AudioThread (juce::AudioProcessor& p) : processor (p)
    {
        thread = std::thread ([this] { run(); });
    }

    ~AudioThread()
    {
        running = false;
        thread.join();
    }

    std::atomic<long long> blocks { 0 };

private:
    void run()
    {
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration> (
            std::chrono::duration<double> (blockSize / sampleRate));
        auto due = std::chrono::steady_clock::now();

        while (running)
        {
            processor.processBlock (buffer, midi);
            ++blocks;
            due += period;

            // After a stall (a busy machine) go on from now rather than rushing to catch up.
            const auto now = std::chrono::steady_clock::now();

            if (now - due > std::chrono::milliseconds (100))
                due = now;

            std::this_thread::sleep_until (due);
        }
    }

    juce::AudioProcessor& processor;
    std::atomic<bool> running { true };
    std::thread thread;
};

class PageHost
{
public:
    PageHost()
        : bridges (kivara::makeChannelBackendFactory (kivara::makePageBridgeSource ([this] (kivara::PageBridge& b) { bridge = &b; })))
    {
        processor.setPlayConfigDetails (0, 2, sampleRate, blockSize);
        processor.prepareToPlay (sampleRate, blockSize);
        audio = std::make_unique<AudioThread> (processor);

        editor.reset (processor.createEditorIfNeeded());
        auto* line = makeLine ("ready");

        if (dynamic_cast<kivara::KivaraEditor*> (editor.get()) != nullptr && bridge != nullptr)
            line->setProperty ("url", bridge->waitForRootURL (10000));

        line->setProperty ("sampleRate", sampleRate);
        line->setProperty ("blockSize", blockSize);
        print (line);
    }

    ~PageHost()
    {
        editor.reset();
        audio.reset();
        processor.releaseResources();
    }

    void handle (const juce::String& command)
    {
        const auto words = juce::StringArray::fromTokens (command, true);

        if (words.isEmpty())
            return;

        if (words[0] == "set" && words.size() == 3)
            automate (words[1], words[2].getDoubleValue());
        else if (words[0] == "values")
            printValues();
        else if (words[0] == "destroy")
            destroyEditor();
        else if (words[0] == "quit")
            juce::MessageManager::getInstance()->stopDispatchLoop();
        else
            error ("unknown command: " + command);
    }

private:
    void automate (const juce::String& id, double value)
    {
        auto* parameter = processor.apvts.getParameter (id);

        if (parameter == nullptr)
        {
            error ("no parameter " + id);
            return;
        }

        const auto& range = parameter->getNormalisableRange();
        const auto normalised = range.convertTo0to1 (range.snapToLegalValue ((float) value));

        observer.automating = true;
        parameter->setValueNotifyingHost (normalised);
        observer.automating = false;
    }

    void printValues()
    {
        auto* params = new juce::DynamicObject();
        const juce::var paramsVar (params);

        for (auto* parameter : processor.getParameters())
            if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
                params->setProperty (ranged->getParameterID(),
                                     (double) processor.apvts.getRawParameterValue (ranged->getParameterID())->load());

        auto* line = makeLine ("values");
        line->setProperty ("params", paramsVar);
        line->setProperty ("knocks", processor.displayKnocks.load());
        line->setProperty ("gust", (double) processor.displayGust.load());
        line->setProperty ("blocks", (juce::int64) audio->blocks.load());
        line->setProperty ("editor", editor != nullptr);
        print (line);
    }

    void destroyEditor()
    {
        editor.reset();
        bridge = nullptr; // went with the editor's channel
        print (makeLine ("destroyed"));
    }

    static void error (const juce::String& message)
    {
        auto* line = makeLine ("error");
        line->setProperty ("message", message);
        print (line);
    }

    kivara::PageBridge* bridge = nullptr; // owned by the editor's channel
    kivara::WebView::ScopedBackendFactory bridges;
    kivara::KivaraProcessor processor;
    Observer observer { processor };
    std::unique_ptr<AudioThread> audio;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
};

} // namespace

int main()
{
    // No window here: without a display name the framework would try ":0.0", whatever X server
    // another program happens to run there, and end with it.
    ::setenv ("DISPLAY", ":kivara-page-host-shows-no-window", 1);
    juce::ScopedJuceInitialiser_GUI juceRuntime;
    auto host = std::make_unique<PageHost>();

    std::thread input ([&host]
    {
        std::string text;

        while (std::getline (std::cin, text))
        {
            const juce::String command (text);
            juce::MessageManager::callAsync ([&host, command] { host->handle (command); });

            if (command.trim() == "quit")
                return;
        }

        juce::MessageManager::callAsync ([] { juce::MessageManager::getInstance()->stopDispatchLoop(); });
    });

    juce::MessageManager::getInstance()->runDispatchLoop();
    input.join();
    host.reset();
    return 0;
}
