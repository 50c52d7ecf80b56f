/*
 * Test helpers for X windows. Every X error the host's handler sees goes into one process-wide
 * list that tests drain between checks. XConnection reads a window's parent, map state and size
 * while ignoring errors, so a destroyed window gives an empty answer instead of a report. FakePlug
 * is an XEmbed client on its own display: it sets its info flags, asks its parent for focus and
 * collects what is sent to it, and killing it closes that display.
 */
#include "XTestSupport.h"


#include <mutex>

namespace kivara::test
{
namespace
{

// The handler runs on whichever thread processes a failing reply, so the list is only touched
// under this mutex.
std::mutex hostErrorsMutex;
std::vector<HostXError> hostErrors;

} // namespace

std::string HostXError::describe() const
{
    char text[80] = {};
    XGetErrorText (display, errorCode, text, sizeof (text));
    return std::string (text) + " (request " + std::to_string (requestCode) + ", resource " + std::to_string (resource) + ")";
}

int recordHostXError (Display* display, XErrorEvent* event)
{
    const std::lock_guard<std::mutex> lock (hostErrorsMutex);
    // Returning instead of exiting, as Xlib's default handler would, lets a test report each error
    // as a failure.
    hostErrors.push_back ({ display, event->error_code, event->request_code, event->resourceid });
    return 0;
}

std::vector<HostXError> takeHostXErrors()
{
    const std::lock_guard<std::mutex> lock (hostErrorsMutex);
    // Hands back everything recorded and leaves the list empty, so each call sees only errors
    // raised since the previous one.
    return std::exchange (hostErrors, {});
}

//==============================================================================
XConnection::XConnection() : display (XOpenDisplay (nullptr))
{
    if (display == nullptr)
        throw std::runtime_error ("no X display");
}

XConnection::~XConnection()
{
    XCloseDisplay (display);
}

namespace
{

/** Runs a query with this connection's errors ignored: the window may be gone, which is the answer. */
template <typename Query>
auto quietly (Display* display, Query&& query)
{
    // The first sync sends earlier requests while the previous handler is still installed, so
    // their errors still reach it. The second sync makes the query's own errors arrive while
    // errors are silenced. The handler is process-wide, so errors from other displays in between
    // are silenced too.
    XSync (display, False);
    auto* previous = XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
    auto result = query();
    XSync (display, False);
    XSetErrorHandler (previous);
    return result;
}

} // namespace

Window XConnection::parentOf (Window window) const
{
    return quietly (display, [&]
    {
        Window rootOfWindow = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;

        // XQueryTree returns 0 for a window that no longer exists; the answer is then 0, which
        // also ends holds' walk.
        if (XQueryTree (display, window, &rootOfWindow, &parent, &children, &count) == 0)
            return Window (0);

        if (children != nullptr)
            XFree (children);

        return parent;
    });
}

int XConnection::mapStateOf (Window window) const
{
    return quietly (display, [&]
    {
        XWindowAttributes attributes {};
        // -1 stands apart from IsUnmapped, IsUnviewable and IsViewable and means no such window,
        // which waitUntilGone waits for.
        return XGetWindowAttributes (display, window, &attributes) != 0 ? attributes.map_state : -1;
    });
}

std::string XConnection::sizeOf (Window window) const
{
    return quietly (display, [&]
    {
        XWindowAttributes attributes {};

        if (XGetWindowAttributes (display, window, &attributes) == 0)
            return std::string();

        return std::to_string (attributes.width) + "x" + std::to_string (attributes.height);
    });
}

bool XConnection::holds (Window ancestor, Window window) const
{
    // The walk stops at the root, whose parent is 0, or after 64 steps.
    for (int depth = 0; window != 0 && depth < 64; ++depth)
    {
        if (window == ancestor)
            return true;

        window = parentOf (window);
    }

    return false;
}

//==============================================================================
FakePlug::FakePlug (bool wantsToBeMapped) : display (XOpenDisplay (nullptr))
{
    if (display == nullptr)
        throw std::runtime_error ("no X display");

    infoAtom = XInternAtom (display, "_XEMBED_INFO", False);
    messageAtom = XInternAtom (display, "_XEMBED", False);
    id = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, 50, 40, 0, 0, 0);
    // Structure events on the plug's window queue up with the client messages sent to it, and
    // readEvents collects both.
    XSelectInput (display, id, StructureNotifyMask);
    setMapped (wantsToBeMapped);
}

FakePlug::~FakePlug()
{
    if (display != nullptr)
        XCloseDisplay (display);
}

void FakePlug::setMapped (bool mapped)
{
    // _XEMBED_INFO holds a version, here 0, then flags whose lowest bit asks the embedder to map
    // the window.
    long info[2] = { 0, mapped ? 1 : 0 };
    XChangeProperty (display, id, infoAtom, infoAtom, 32, PropModeReplace, reinterpret_cast<unsigned char*> (info), 2);
    XSync (display, False);
}

void FakePlug::requestFocus()
{
    Window rootOfWindow = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    XQueryTree (display, id, &rootOfWindow, &parent, &children, &count);

    if (children != nullptr)
        XFree (children);

    XEvent event {};
    event.xclient.type = ClientMessage;
    // The request goes to the window that currently holds the plug, the embedder, not to the plug
    // itself.
    event.xclient.window = parent;
    event.xclient.message_type = messageAtom;
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 3; // XEMBED_REQUEST_FOCUS
    XSendEvent (display, parent, False, NoEventMask, &event);
    XSync (display, False);
}

void FakePlug::kill()
{
    // Closing the connection makes the server destroy the windows it created, as if the view's
    // process had died. Clearing display stops the destructor and readEvents from using it.
    XCloseDisplay (display);
    display = nullptr;
}

void FakePlug::readEvents()
{
    if (display == nullptr)
        return;

    // Events are kept after they match, so later checks can still find a message that arrived
    // earlier.
    while (XPending (display) > 0)
    {
        XEvent event;
        XNextEvent (display, &event);
        received.push_back (event);
    }
}

bool FakePlug::receivedMessage (long opcode)
{
    readEvents();

    for (const auto& event : received)
        if (event.type == ClientMessage && event.xclient.window == id && event.xclient.message_type == messageAtom
            && event.xclient.data.l[1] == opcode)
            return true;

    return false;
}

bool FakePlug::receivedKeyPress (unsigned int keycode)
{
    readEvents();

    for (const auto& event : received)
        if (event.type == 2 /* KeyPress */ && event.xkey.window == id && event.xkey.keycode == keycode)
            return true;

    return false;
}

} // namespace kivara::test

// The host's X error handler is installed before anything opens a display.
int main (int argc, char** argv)
{
    XSetErrorHandler (kivara::test::recordHostXError);
    juce::ScopedJuceInitialiser_GUI juce;
    testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
