#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1 // Xlib's types, for the framework's table of Xlib functions
#include <juce_gui_basics/juce_gui_basics.h>

#include "XErrorTrap.h"

#include <atomic>

namespace kivara
{
namespace
{

// Read by the handler, which Xlib may call on any thread that reads any display.
std::atomic<Display*> trappedDisplay { nullptr };
std::atomic<int> trappedErrors { 0 };
std::atomic<XErrorHandler> previousHandler { nullptr };

int catchError (Display* display, XErrorEvent* event)
{
    if (display != nullptr && display == trappedDisplay.load())
    {
        trappedErrors.fetch_add (1);
        return 0;
    }

    // Not ours: whatever the host would have done with it.
    if (auto* previous = previousHandler.load())
        return previous (display, event);

    return 0;
}

} // namespace

XErrorTrap::XErrorTrap (Display* d) : display (d)
{
    jassert (trappedDisplay.load() == nullptr); // traps do not nest

    trappedErrors = 0;
    trappedDisplay = display;

    // If someone put ours back as theirs, the handler before it is still the one to hand on to.
    if (auto* previous = juce::X11Symbols::getInstance()->xSetErrorHandler (catchError); previous != catchError)
        previousHandler = previous;
}

XErrorTrap::~XErrorTrap()
{
    end();
}

bool XErrorTrap::end()
{
    if (ended)
        return succeeded;

    ended = true;
    auto* x = juce::X11Symbols::getInstance();

    // Every error of every request made so far arrives before the sync returns.
    x->xSync (display, False);
    succeeded = trappedErrors.load() == 0;

    // Another thread may have installed a handler of its own meanwhile: that one stays.
    if (auto* current = x->xSetErrorHandler (previousHandler.load()); current != catchError)
        x->xSetErrorHandler (current);

    trappedDisplay = nullptr;
    return succeeded;
}

} // namespace kivara
