// kivara-editor-window: loads a VST3 bundle through JUCE's VST3 hosting (kivara_host), renders
// it in real time and shows its editor in a window, as a host would. For looking at the editor
// under X (Xvfb in the window tests).
//
// Usage: kivara-editor-window <bundle.vst3> [seconds] [--gtk2] [--fatal-x-errors] [--commands]
//   seconds           ends after this long (default 60), or earlier at SIGTERM/SIGINT, closing the
//                     editor and the plug-in properly.
//   --gtk2            loads and initialises GTK2 in this process first, as a GTK2 host (Ardour's
//                     GUI) has done before it opens any plug-in window.
//   --fatal-x-errors  installs no X error handler of its own: GTK2's stays (with --gtk2), which
//                     ends the process at an X error outside GTK's own traps, as in Ardour; else
//                     Xlib's default one, which ends it too.
//   --commands        starts with the editor closed and takes one command a line on stdin:
//                     "open", "close", "value <parameter ID>" (prints "value <ID> <normalised
//                     value>", as the host sees it), "set <parameter ID> <value in its own units>"
//                     (as a host's automation would), "hold" (the message thread does nothing
//                     but wait for the line "release", as in a host busy with something else),
//                     "quit"; the end of stdin is "quit".
//
// Prints "ready" once the plug-in renders, after "x errors go to <library>" (whose handler gets
// X errors outside any trap); for each opened editor "shown <name> <w>x<h>" and then "window <X
// window id> editor <dx> <dy>" (the top-level window and where the editor sits in it); "open held
// the message thread <ms> ms" (creating the editor and showing it) and "close held the message
// thread <ms> ms" (closing it); "editor closed" when a window has closed; "gesture <ID> begin" and
// "gesture <ID> end" as the plug-in opens and closes the host's change gestures; "holding" once the
// message thread is held and "released after <ms> ms"; "closed" when the plug-in has.

#include "PluginHost.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <dlfcn.h>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <X11/Xlib.h> // for the error handler's types only: JUCE loads libX11 itself

namespace
{

constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;

std::atomic<bool> stopRequested { false };

extern "C" void requestStop (int) { stopRequested = true; }

/** What a GTK2 application has done before it loads plug-ins: GTK2's symbols are in the
    process's global scope and gtk_init has run. Never unloaded. */
bool initialiseGtk2()
{
    auto* gtk = dlopen ("libgtk-x11-2.0.so.0", RTLD_NOW | RTLD_GLOBAL);

    if (gtk == nullptr)
    {
        std::cerr << "cannot load GTK2: " << dlerror() << "\n";
        return false;
    }

    using InitCheck = int (*) (int*, char***);
    auto* initCheck = reinterpret_cast<InitCheck> (dlsym (gtk, "gtk_init_check"));

    char name[] = "kivara-editor-window";
    char* arguments[] = { name, nullptr };
    int count = 1;
    char** argv = arguments;

    if (initCheck == nullptr || initCheck (&count, &argv) == 0)
    {
        std::cerr << "gtk_init_check failed (is DISPLAY set?)\n";
        return false;
    }

    return true;
}

decltype (&XGetErrorText) getXErrorText = nullptr;

/** Reports an X error and carries on, as hosts do (JUCE installs such a handler only in its own
    applications). Without one, Xlib's default handler ends the process, and closing a window can
    give an X error that is nobody's fault: one seen here was BadWindow for a window of the window
    manager's that was already gone. */
extern "C" int reportXError (Display* display, XErrorEvent* event)
{
    char text[80] = {};
    getXErrorText (display, event->error_code, text, sizeof (text));
    std::cerr << "X error: " << text << " (request " << int (event->request_code) << ", resource 0x" << std::hex
              << event->resourceid << std::dec << ")\n";
    return 0;
}

decltype (&XSetErrorHandler) loadXSetErrorHandler()
{
    auto* x11 = dlopen ("libX11.so.6", RTLD_NOW | RTLD_GLOBAL);
    getXErrorText = x11 != nullptr ? reinterpret_cast<decltype (&XGetErrorText)> (dlsym (x11, "XGetErrorText")) : nullptr;
    auto* setHandler = x11 != nullptr ? reinterpret_cast<decltype (&XSetErrorHandler)> (dlsym (x11, "XSetErrorHandler")) : nullptr;

    if (setHandler == nullptr || getXErrorText == nullptr)
        std::cerr << "cannot load libX11\n";

    return getXErrorText != nullptr ? setHandler : nullptr;
}

/** The file of the library whose function handles X errors now (GTK2's libgdk, or libX11 for
    Xlib's default handler), found without changing the handler for longer than the question. */
std::string xErrorHandlerLibrary (decltype (&XSetErrorHandler) setHandler)
{
    const auto current = setHandler (reportXError);
    setHandler (current);

    Dl_info info {};

    if (dladdr (reinterpret_cast<void*> (current), &info) == 0 || info.dli_fname == nullptr)
        return "unknown";

    return info.dli_fname;
}

/** Milliseconds the message thread spends in a call. */
template <typename Function>
double millisecondsIn (Function&& function)
{
    const auto start = std::chrono::steady_clock::now();
    function();
    return std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();
}

/** Prints the host's change gestures as the plug-in opens and closes them. */
class GestureReporter final : private juce::AudioProcessorParameter::Listener
{
public:
    explicit GestureReporter (juce::AudioPluginInstance& plugin)
    {
        for (const auto& id : kivara::host::knownParameterIds())
            if (auto* parameter = kivara::host::findParameter (plugin, id))
            {
                parameter->addListener (this);
                watched.push_back ({ parameter, id.toStdString() });
            }
    }

    ~GestureReporter() override
    {
        for (auto& [parameter, id] : watched)
            parameter->removeListener (this);
    }

private:
    void parameterValueChanged (int, float) override {}

    void parameterGestureChanged (int index, bool starting) override
    {
        for (auto& [parameter, id] : watched)
            if (parameter->getParameterIndex() == index)
            {
                const std::lock_guard<std::mutex> lock (printing);
                std::cout << "gesture " << id << (starting ? " begin" : " end") << std::endl;
            }
    }

    std::vector<std::pair<juce::AudioProcessorParameter*, std::string>> watched;
    std::mutex printing;
};

class Window final : public juce::DocumentWindow
{
public:
    // Not on the desktop yet: the window is created once its size and place are known.
    Window() : juce::DocumentWindow ("KIVARA", juce::Colours::black, juce::DocumentWindow::closeButton, false) {}

    void closeButtonPressed() override { stopRequested = true; }
};

/** The plug-in's editor in a window of its own, from open to close. */
class EditorWindow
{
public:
    explicit EditorWindow (juce::AudioProcessor& plugin)
        : editor (plugin.createEditorIfNeeded())
    {
        if (editor == nullptr)
            return;

        window.setUsingNativeTitleBar (true);
        window.setContentNonOwned (editor.get(), true);
        window.setTopLeftPosition (40, 40);
        // One X window, made at its final size and place. A window that goes on the desktop at
        // once (1x1, then resized) was seen, now and then under load, to be read back from X at
        // its first size after the window manager had framed it, and the plug-in's editor then
        // opened at its smallest size.
        window.addToDesktop();
        window.setVisible (true);

        const auto offset = window.getLocalPoint (editor.get(), juce::Point<int>());
        const auto xWindow = reinterpret_cast<std::uintptr_t> (window.getPeer()->getNativeHandle());

        std::cout << "shown " << plugin.getName() << " " << editor->getWidth() << "x" << editor->getHeight() << "\n"
                  << "window " << xWindow << " editor " << offset.x << " " << offset.y << std::endl;
    }

    ~EditorWindow()
    {
        window.clearContentComponent();
        editor.reset();
    }

    bool hasEditor() const { return editor != nullptr; }

private:
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    Window window;
};

/** Runs on the message thread: opens and closes the editor as told, and ends the dispatch loop
    at a stop request, at "quit", at the end of stdin or at the deadline. */
class Session final : public juce::Timer
{
public:
    Session (juce::AudioPluginInstance& pluginToShow, double seconds, bool takeCommands)
        : plugin (pluginToShow),
          deadline (juce::Time::getMillisecondCounterHiRes() + seconds * 1000.0)
    {
        startTimer (50);

        if (takeCommands)
            juce::LinuxEventLoop::registerFdCallback (STDIN_FILENO, [this] (int fd) { readCommands (fd); });
        else
            open();
    }

    ~Session() override
    {
        stopTimer();
        juce::LinuxEventLoop::unregisterFdCallback (STDIN_FILENO);
        window.reset();
    }

    bool failed = false;

    void timerCallback() override
    {
        if (stopRequested || juce::Time::getMillisecondCounterHiRes() > deadline)
            stop();
    }

private:
    void open()
    {
        if (window != nullptr)
            return;

        const auto held = millisecondsIn ([this] { window = std::make_unique<EditorWindow> (plugin); });
        std::cout << "open held the message thread " << juce::String (held, 1) << " ms" << std::endl;

        if (! window->hasEditor())
        {
            std::cerr << "the plug-in gave no editor\n";
            failed = true;
            stop();
        }
    }

    void close()
    {
        if (window == nullptr)
            return;

        const auto held = millisecondsIn ([this] { window.reset(); });
        std::cout << "close held the message thread " << juce::String (held, 1) << " ms\n"
                  << "editor closed" << std::endl;
    }

    void stop()
    {
        stopTimer();
        juce::MessageManager::getInstance()->stopDispatchLoop();
    }

    void printValue (const std::string& parameterId)
    {
        if (auto* parameter = kivara::host::findParameter (plugin, parameterId))
            std::cout << "value " << parameterId << " " << parameter->getValue() << std::endl;
        else
            std::cerr << "no parameter " << parameterId << "\n";
    }

    void setValue (const std::string& arguments)
    {
        const auto space = arguments.find (' ');
        const auto id = arguments.substr (0, space);

        if (space == std::string::npos || ! kivara::host::setParameter (plugin, id, juce::String (arguments.substr (space + 1)).getFloatValue()))
            std::cerr << "cannot set " << arguments << "\n";
    }

    /** Blocks the message thread, as a host busy with something else would, until "release"
        comes; whatever follows it is read afterwards. False at the end of stdin. */
    bool hold (int fd)
    {
        std::cout << "holding" << std::endl;
        const auto start = std::chrono::steady_clock::now();

        for (;;)
        {
            if (const auto end = pending.find ("release\n"); end != std::string::npos)
            {
                pending.erase (0, end + 8);
                break;
            }

            char bytes[256];
            const auto got = read (fd, bytes, sizeof (bytes));

            if (got <= 0)
                return false;

            pending.append (bytes, static_cast<size_t> (got));
        }

        const std::chrono::duration<double, std::milli> held = std::chrono::steady_clock::now() - start;
        std::cout << "released after " << std::lround (held.count()) << " ms" << std::endl;
        return true;
    }

    void readCommands (int fd)
    {
        char bytes[256];
        const auto got = read (fd, bytes, sizeof (bytes));

        if (got <= 0)
        {
            endOfCommands (fd);
            return;
        }

        pending.append (bytes, static_cast<size_t> (got));

        for (auto end = pending.find ('\n'); end != std::string::npos; end = pending.find ('\n'))
        {
            const auto command = pending.substr (0, end);
            pending.erase (0, end + 1);

            if (command == "open")        open();
            else if (command == "close")  close();
            else if (command == "quit")   stop();
            else if (command == "hold")
            {
                if (! hold (fd))
                    return endOfCommands (fd);
            }
            else if (command.rfind ("value ", 0) == 0) printValue (command.substr (6));
            else if (command.rfind ("set ", 0) == 0)   setValue (command.substr (4));
            else                          std::cerr << "unknown command: " << command << "\n";
        }
    }

    void endOfCommands (int fd)
    {
        juce::LinuxEventLoop::unregisterFdCallback (fd);
        stop();
    }

    juce::AudioPluginInstance& plugin;
    const double deadline;
    std::unique_ptr<EditorWindow> window;
    std::string pending;
};

} // namespace

int main (int argc, char** argv)
{
    if (argc < 2)
    {
        std::cerr << "usage: kivara-editor-window <bundle.vst3> [seconds] [--gtk2] [--fatal-x-errors] [--commands]\n";
        return 2;
    }

    double seconds = 60.0;
    bool gtk2 = false, takeCommands = false, fatalXErrors = false;

    for (int i = 2; i < argc; ++i)
    {
        const juce::String argument (argv[i]);

        if (argument == "--gtk2")               gtk2 = true;
        else if (argument == "--fatal-x-errors") fatalXErrors = true;
        else if (argument == "--commands")      takeCommands = true;
        else if (argument.containsOnly ("0123456789.") && argument.getDoubleValue() > 0.0)
            seconds = argument.getDoubleValue();
        else
        {
            std::cerr << "unknown argument: " << argv[i] << "\n";
            return 2;
        }
    }

    if (gtk2 && ! initialiseGtk2())
        return 1;

    const auto setXErrorHandler = loadXSetErrorHandler();

    if (setXErrorHandler == nullptr)
        return 1;

    if (! fatalXErrors)
        setXErrorHandler (reportXError);

    std::signal (SIGTERM, requestStop);
    std::signal (SIGINT, requestStop);

    juce::ScopedJuceInitialiser_GUI gui;
    const juce::String bundle = juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]).getFullPathName();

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

    std::cout << "x errors go to " << xErrorHandlerLibrary (setXErrorHandler) << "\n"
              << "ready" << std::endl;

    bool failed = false;
    {
        GestureReporter gestures (*plugin);
        Session session (*plugin, seconds, takeCommands);
        juce::MessageManager::getInstance()->runDispatchLoop();
        failed = session.failed;
    }

    rendering = false;
    audio.join();
    plugin->releaseResources();
    plugin.reset();
    std::cout << "closed" << std::endl;
    return failed ? 1 : 0;
}
