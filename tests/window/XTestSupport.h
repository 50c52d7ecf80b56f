#pragma once

// Tests that need a real X server (the runner script starts Xvfb and a window manager); Xlib comes
// with the framework's headers (JUCE_GUI_BASICS_INCLUDE_XHEADERS). The process's X error handler
// stands for a host's: like GTK 2's, it sees every X error outside a trap; here it records them,
// and each test expects none.

#include <gtest/gtest.h> // before Xlib, whose None and Bool macros it would trip over
#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace juce
{
// The message loop's single step; tests run it to deliver X events and what other code posted.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace kivara::test
{

/** An X error as the host's handler saw it. */
struct HostXError
{
    Display* display;
    int errorCode, requestCode;
    unsigned long resource;

    std::string describe() const;
};

/** The errors the host's handler has seen since the last call, which clears them. */
std::vector<HostXError> takeHostXErrors();

/** The host's handler (installed by the test program's main). */
int recordHostXError (Display* display, XErrorEvent* event);

/** Delivers messages and X events until the condition holds; false after timeoutMs. */
template <typename Condition>
bool deliverUntil (Condition condition, int timeoutMs = 10000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

    for (;;)
    {
        while (juce::dispatchNextMessageOnSystemQueue (true))
        {
        }

        if (condition())
            return true;

        if (std::chrono::steady_clock::now() > deadline)
            return false;

        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
}

/** A connection of the test's own, for looking at windows and making them. */
class XConnection
{
public:
    XConnection();
    ~XConnection();

    Display* get() const noexcept { return display; }
    Window root() const { return DefaultRootWindow (display); }

    /** The window's parent, or 0 when the window does not exist. */
    Window parentOf (Window window) const;
    /** The window's map state (IsUnmapped, IsUnviewable, IsViewable), or -1 when it does not exist. */
    int mapStateOf (Window window) const;
    /** The window's size as "WxH", or "" when it does not exist. */
    std::string sizeOf (Window window) const;
    /** Whether `ancestor` is the window or holds it somewhere above it. */
    bool holds (Window ancestor, Window window) const;

    XConnection (const XConnection&) = delete;
    XConnection& operator= (const XConnection&) = delete;

private:
    Display* display = nullptr;
};

/** The other side of XEmbed, as the view helper's GtkPlug plays it: a window below the root,
    unmapped, that says it speaks XEmbed, on a connection of its own (its process). */
class FakePlug
{
public:
    explicit FakePlug (bool wantsToBeMapped = true);
    ~FakePlug();

    Window window() const noexcept { return id; }

    /** Changes the XEmbed flags, as a plug does when it is shown or hidden. */
    void setMapped (bool mapped);

    /** Asks its embedder for the keyboard focus, as GtkPlug does when the page is clicked. */
    void requestFocus();

    /** Ends the connection, as when the plug's process dies: the server destroys its windows. */
    void kill();

    /** Reads what has arrived and says whether an XEmbed message with this opcode was among
        everything received so far. */
    bool receivedMessage (long opcode);
    /** The same for key presses (sent to this window, with this key code). */
    bool receivedKeyPress (unsigned int keycode);

    FakePlug (const FakePlug&) = delete;
    FakePlug& operator= (const FakePlug&) = delete;

private:
    void readEvents();

    Display* display = nullptr;
    Window id = 0;
    Atom infoAtom = 0, messageAtom = 0;
    std::vector<XEvent> received;
};

} // namespace kivara::test
