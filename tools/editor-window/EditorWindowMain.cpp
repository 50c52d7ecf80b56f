// kivara-editor-window: loads a VST3 bundle through JUCE's VST3 hosting (kivara_host), renders
// it in real time and shows its editor in a window. For looking at the editor under X (Xvfb in
// the window test). Usage: kivara-editor-window <bundle.vst3> [seconds]; ends after the seconds
// (default 60) or at SIGTERM/SIGINT, closing the editor and the plug-in properly. Prints
// "shown <name> <w>x<h>", a second later "editor at <x> <y>" (screen pixels), and "closed".

#include "PluginHost.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <thread>

namespace
{

constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;

std::atomic<bool> stopRequested { false };

extern "C" void requestStop (int) { stopRequested = true; }

/** Polls for a stop request or the end of the time, on the message thread; once the window
    manager has placed the window, says where the editor is on the screen. */
class Watch final : public juce::Timer
{
public:
    Watch (juce::Component& editorToReport, double seconds)
        : editor (editorToReport),
          start (juce::Time::getMillisecondCounterHiRes()),
          deadline (start + seconds * 1000.0)
    {
        startTimer (50);
    }

    void timerCallback() override
    {
        const auto now = juce::Time::getMillisecondCounterHiRes();

        if (! reported && now > start + 1000.0)
        {
            reported = true;
            const auto at = editor.getScreenPosition();
            std::cout << "editor at " << at.x << " " << at.y << std::endl;
        }

        if (stopRequested || now > deadline)
        {
            stopTimer();
            juce::MessageManager::getInstance()->stopDispatchLoop();
        }
    }

private:
    juce::Component& editor;
    const double start, deadline;
    bool reported = false;
};

class Window final : public juce::DocumentWindow
{
public:
    Window() : juce::DocumentWindow ("KIVARA", juce::Colours::black, juce::DocumentWindow::closeButton) {}

    void closeButtonPressed() override { stopRequested = true; }
};

} // namespace

int main (int argc, char** argv)
{
    if (argc < 2)
    {
        std::cerr << "usage: kivara-editor-window <bundle.vst3> [seconds]\n";
        return 2;
    }

    std::signal (SIGTERM, requestStop);
    std::signal (SIGINT, requestStop);

    juce::ScopedJuceInitialiser_GUI gui;
    const juce::String bundle = juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]).getFullPathName();
    const double seconds = argc > 2 ? juce::String (argv[2]).getDoubleValue() : 60.0;

    juce::String error;
    auto plugin = kivara::host::loadPlugin (juce::File (bundle), sampleRate, blockSize, error);

    if (plugin == nullptr)
    {
        std::cerr << "cannot load " << bundle << ": " << error << "\n";
        return 1;
    }

    // The audio thread a host would run, at real-time pace.
    std::atomic<bool> rendering { true };
    std::thread audio ([&]
    {
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration> (
            std::chrono::duration<double> (blockSize / sampleRate));
        auto due = std::chrono::steady_clock::now();

        while (rendering)
        {
            plugin->processBlock (buffer, midi);
            due += period;
            std::this_thread::sleep_until (due);
        }
    });

    {
        std::unique_ptr<juce::AudioProcessorEditor> editor (plugin->createEditorIfNeeded());

        if (editor == nullptr)
        {
            std::cerr << "the plug-in gave no editor\n";
            rendering = false;
            audio.join();
            return 1;
        }

        Window window;
        window.setUsingNativeTitleBar (true);
        window.setContentNonOwned (editor.get(), true);
        window.setTopLeftPosition (40, 40);
        window.setVisible (true);

        std::cout << "shown " << plugin->getName() << " " << editor->getWidth() << "x" << editor->getHeight() << std::endl;

        Watch watch (*editor, seconds);
        juce::MessageManager::getInstance()->runDispatchLoop();

        window.clearContentComponent();
        editor.reset();
    }

    rendering = false;
    audio.join();
    plugin->releaseResources();
    plugin.reset();
    std::cout << "closed" << std::endl;
    return 0;
}
