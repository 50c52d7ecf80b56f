#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1 // Xlib's types, for the framework's table of Xlib functions
#include "EmbeddedPageView.h"

#include "XErrorTrap.h"

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace kivara
{
namespace
{

// The XEmbed protocol's messages and flags.
enum : long
{
    xembedEmbeddedNotify = 0,
    xembedWindowActivate = 1,
    xembedWindowDeactivate = 2,
    xembedRequestFocus = 3,
    xembedFocusIn = 4,
    xembedFocusOut = 5,
    xembedFocusNext = 6,
    xembedFocusPrev = 7,
    xembedModalityOn = 10,
    xembedModalityOff = 11
};

constexpr long xembedMapped = 1 << 0;
constexpr long xembedVersion = 0;

// Xlib's KeyPress, which the framework's headers undefine for the sake of their own KeyPress class.
constexpr int xKeyPress = 2;
static_assert (KeyRelease == xKeyPress + 1);

// The framework loads Xlib only when it runs (the module loads where there is none): we call Xlib
// through the framework's table.
juce::X11Symbols& x11() { return *juce::X11Symbols::getInstance(); }

} // namespace

//==============================================================================
/** Our window inside the framework's XEmbed component, and the view's window inside ours: the
    embedder's half of XEmbed towards the view, the client's half towards the framework. */
class EmbeddedPageView::Socket
{
public:
    /** Embeds the window, or nothing when there is no X display or the window cannot be embedded. */
    static std::unique_ptr<Socket> open (EmbeddedPageView& owner, ::Window window)
    {
        auto* windowSystem = juce::XWindowSystem::getInstance();
        auto* hostDisplay = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;

        if (hostDisplay == nullptr)
            return nullptr;

        // A connection of our own: the events of the view's window come to us and never to the
        // framework, and a trap on it catches only our own requests.
        auto* display = x11().xOpenDisplay (DisplayString (hostDisplay));

        if (display == nullptr)
            return nullptr;

        std::unique_ptr<Socket> socket (new Socket (owner, display, hostDisplay));
        return socket->embedPlug (window) ? std::move (socket) : nullptr;
    }

    ~Socket()
    {
        // The view's window leaves ours first, while its process still runs: ours takes with it
        // whatever it holds when it goes.
        onPlug ([this] (::Window window)
        {
            x11().xSelectInput (display, window, NoEventMask);

            if (plugMapped)
                x11().xUnmapWindow (display, window);

            x11().xReparentWindow (display, window, root, 0, 0);
        });
        plug = 0;

        if (frame != nullptr)
        {
            // The framework's component lets go of our window, which still exists unless the host
            // destroyed its own window under us.
            XErrorTrap trap (hostDisplay);
            owner.removeChildComponent (frame.get());
            frame.reset();
        }

        if (watching)
            juce::LinuxEventLoop::unregisterFdCallback (x11().xConnectionNumber (display));

        x11().xCloseDisplay (display); // destroys our window
    }

    juce::Component* getFrame() const noexcept { return frame.get(); }

    /** Handles every event our connection has received; false once the view's window is gone. */
    bool handleEvents()
    {
        while (plug != 0 && x11().xPending (display) > 0)
        {
            XEvent event;
            x11().xNextEvent (display, &event);
            handle (event);
        }

        return plug != 0;
    }

private:
    Socket (EmbeddedPageView& o, Display* d, Display* host)
        : owner (o), display (d), hostDisplay (host), root (x11().xDefaultRootWindow (d))
    {
        // Nothing the host starts later inherits our connection.
        ::fcntl (x11().xConnectionNumber (display), F_SETFD, FD_CLOEXEC);

        XErrorTrap trap (display);
        infoAtom = x11().xInternAtom (display, "_XEMBED_INFO", False);
        messageAtom = x11().xInternAtom (display, "_XEMBED", False);
    }

    /** The view's window's XEmbed version and flags, if it says it speaks XEmbed. Trap it. */
    std::optional<std::pair<long, long>> readInfo (::Window window)
    {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;

        const auto status = x11().xGetWindowProperty (display, window, infoAtom, 0, 2, False, infoAtom,
                                                      &type, &format, &count, &after, &data);
        std::optional<std::pair<long, long>> info;

        if (status == Success && type == infoAtom && format == 32 && count >= 2 && data != nullptr)
        {
            const auto* values = reinterpret_cast<const long*> (data);
            info = std::make_pair (values[0], values[1]);
        }

        if (data != nullptr)
            x11().xFree (data);

        return info;
    }

    bool embedPlug (::Window window)
    {
        // Only an XEmbed client that nobody holds yet: straight below the root, unmapped, and
        // saying which XEmbed version it speaks. A window that is gone, or anyone else's window
        // (the host's, another program's), is left alone.
        {
            XErrorTrap trap (display);
            XWindowAttributes attributes {};
            ::Window rootOfWindow = 0, parent = 0, *children = nullptr;
            unsigned int count = 0;

            const bool exists = x11().xGetWindowAttributes (display, window, &attributes) != 0
                                && x11().xQueryTree (display, window, &rootOfWindow, &parent, &children, &count) != 0;

            if (children != nullptr)
                x11().xFree (children);

            const auto info = exists ? readInfo (window) : std::nullopt;

            if (! trap.end() || ! exists || parent != root || attributes.map_state != IsUnmapped || ! info.has_value())
                return false;

            plugVersion = std::clamp (info->first, 0L, xembedVersion);
            plugMapped = (info->second & xembedMapped) != 0;
        }

        const auto size = physicalSize();
        width = size.getWidth();
        height = size.getHeight();

        {
            XErrorTrap trap (display);
            XSetWindowAttributes attributes {};
            attributes.background_pixmap = None;
            attributes.border_pixel = 0;
            attributes.override_redirect = True; // no window manager frames it while it waits below the root
            attributes.event_mask = StructureNotifyMask | SubstructureNotifyMask | KeyPressMask | KeyReleaseMask;

            container = x11().xCreateWindow (display, root, 0, 0, (unsigned int) width, (unsigned int) height, 0,
                                             CopyFromParent, InputOutput, nullptr,
                                             CWBackPixmap | CWBorderPixel | CWOverrideRedirect | CWEventMask, &attributes);

            // An XEmbed client for the framework, which then maps it and sends it focus messages.
            long info[2] = { xembedVersion, xembedMapped };
            x11().xChangeProperty (display, container, infoAtom, infoAtom, 32, PropModeReplace,
                                   reinterpret_cast<unsigned char*> (info), 2);

            if (! trap.end())
                return false;
        }

        plug = window;

        const bool embedded = onPlug ([this] (::Window w)
        {
            x11().xSelectInput (display, w, StructureNotifyMask | PropertyChangeMask);

            // What the view says now that we listen: a change it made since we first read it
            // would never be announced to us.
            if (const auto info = readInfo (w))
                plugMapped = (info->second & xembedMapped) != 0;

            x11().xReparentWindow (display, w, container, 0, 0);
            x11().xResizeWindow (display, w, (unsigned int) width, (unsigned int) height);
            sendMessage (w, xembedEmbeddedNotify, 0, (long) container, plugVersion);

            if (plugMapped)
                x11().xMapWindow (display, w);
        });

        if (! embedded)
            return false;

        watching = true;
        juce::LinuxEventLoop::registerFdCallback (x11().xConnectionNumber (display), [this] (int)
        {
            if (! handleEvents())
                owner.triggerAsyncUpdate(); // shows the note, which ends this socket: not from inside its own callback
        });

        // Client-initiated, so the framework keeps our window's size; resizable, so it reads
        // that size back at once instead of in a message that could outlive the component.
        frame = std::make_unique<juce::XEmbedComponent> ((unsigned long) container, true, true);
        owner.addAndMakeVisible (*frame);
        frame->setBounds (owner.getLocalBounds());
        return true;
    }

    /** The owner's size in the X server's pixels, as the framework's component computes it. */
    juce::Rectangle<int> physicalSize() const
    {
        auto scale = 1.0;

        if (auto* peer = owner.getPeer())
            scale = peer->getPlatformScaleFactor() * peer->getComponent().getDesktopScaleFactor();

        return { std::max (1, (int) std::lround (owner.getWidth() * scale)),
                 std::max (1, (int) std::lround (owner.getHeight() * scale)) };
    }

    /** Runs requests on the view's window with their errors trapped, and waits for the server's
        answer; when one failed, the window is gone and is forgotten without another request. */
    template <typename Requests>
    bool onPlug (Requests&& requests)
    {
        if (plug == 0)
            return false;

        XErrorTrap trap (display);
        requests (plug);

        if (! trap.end())
            plug = 0;

        // The wait may have read events, which the descriptor will not announce again.
        if (x11().xEventsQueued (display, QueuedAlready) > 0)
            owner.triggerAsyncUpdate();

        return plug != 0;
    }

    /** An XEmbed message to the view's window; trap it. */
    void sendMessage (::Window window, long message, long detail = 0, long data1 = 0, long data2 = 0)
    {
        XEvent event {};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = messageAtom;
        event.xclient.format = 32;
        event.xclient.data.l[0] = CurrentTime;
        event.xclient.data.l[1] = message;
        event.xclient.data.l[2] = detail;
        event.xclient.data.l[3] = data1;
        event.xclient.data.l[4] = data2;
        x11().xSendEvent (display, window, False, NoEventMask, &event);
    }

    void handle (XEvent& event)
    {
        switch (event.type)
        {
            case DestroyNotify:
                // The view ended (or the host destroyed our window, and the view's with it).
                if (event.xdestroywindow.window == plug || event.xdestroywindow.window == container)
                    plug = 0;
                break;

            case ReparentNotify:
                // Someone else took the view's window away.
                if (event.xreparent.window == plug && event.xreparent.parent != container)
                    plug = 0;
                break;

            case ConfigureNotify:
                if (event.xconfigure.window == container)
                {
                    width = event.xconfigure.width;
                    height = event.xconfigure.height;
                    fitPlug();
                }
                else if (event.xconfigure.window == plug
                         && (event.xconfigure.width != width || event.xconfigure.height != height
                             || event.xconfigure.x != 0 || event.xconfigure.y != 0))
                {
                    fitPlug();
                }
                break;

            case PropertyNotify:
                if (event.xproperty.window == plug && event.xproperty.atom == infoAtom)
                    updateMapping();
                break;

            case ClientMessage:
                if (event.xclient.window == container && event.xclient.message_type == messageAtom && event.xclient.format == 32)
                    handleMessage (event.xclient.data.l[1], event.xclient.data.l[2]);
                break;

            case xKeyPress:
            case KeyRelease:
                // Our window has the keyboard focus: its keys are the view's.
                if (event.xkey.window == container)
                {
                    onPlug ([this, &event] (::Window w)
                    {
                        event.xkey.window = w;
                        event.xkey.subwindow = None;
                        x11().xSendEvent (display, w, False, NoEventMask, &event);
                    });
                }
                break;

            default:
                break;
        }
    }

    void handleMessage (long message, long detail)
    {
        if (frame == nullptr)
            return;

        switch (message)
        {
            // From the framework's component, which holds our window: on to the view's.
            case xembedWindowActivate:
            case xembedWindowDeactivate:
            case xembedFocusIn:
            case xembedFocusOut:
            case xembedModalityOn:
            case xembedModalityOff:
                onPlug ([this, message, detail] (::Window w) { sendMessage (w, message, detail); });
                break;

            // From the view: what the framework's component does for a client of its own.
            case xembedRequestFocus:
                if (frame->hasKeyboardFocus (false))
                    onPlug ([this] (::Window w) { sendMessage (w, xembedFocusIn, 0); });
                else
                    frame->grabKeyboardFocus();
                break;

            case xembedFocusNext:
            case xembedFocusPrev:
                frame->moveKeyboardFocusToSibling (message == xembedFocusNext);
                break;

            default:
                break;
        }
    }

    void fitPlug()
    {
        onPlug ([this] (::Window w) { x11().xMoveResizeWindow (display, w, 0, 0, (unsigned int) width, (unsigned int) height); });
    }

    void updateMapping()
    {
        onPlug ([this] (::Window w)
        {
            const auto info = readInfo (w);
            const bool shouldBeMapped = info.has_value() && (info->second & xembedMapped) != 0;

            if (shouldBeMapped != plugMapped)
            {
                plugMapped = shouldBeMapped;

                if (plugMapped)
                    x11().xMapWindow (display, w);
                else
                    x11().xUnmapWindow (display, w);
            }
        });
    }

    EmbeddedPageView& owner;
    Display* const display;
    Display* const hostDisplay; // the framework's
    const ::Window root;
    Atom infoAtom = 0, messageAtom = 0;

    ::Window container = 0;
    ::Window plug = 0; // 0 once released, destroyed, taken away or failed: never touched again
    long plugVersion = 0;
    bool plugMapped = false;
    int width = 1, height = 1; // our window's, which the view's fills

    bool watching = false;
    std::unique_ptr<juce::XEmbedComponent> frame;
};

//==============================================================================
EmbeddedPageView::EmbeddedPageView()
{
    setOpaque (false); // the editor's background shows until the page is there
}

EmbeddedPageView::~EmbeddedPageView()
{
    release();
}

void EmbeddedPageView::embed (unsigned long window)
{
    if (window == 0 || failed || socket != nullptr)
        return;

    socket = Socket::open (*this, (::Window) window);

    if (socket == nullptr)
        showFailure();
}

void EmbeddedPageView::showFailure()
{
    failed = true;
    release();
    repaint();
}

void EmbeddedPageView::release()
{
    socket.reset();
}

void EmbeddedPageView::handleAsyncUpdate()
{
    if (socket != nullptr && ! socket->handleEvents())
        showFailure();
}

void EmbeddedPageView::paint (juce::Graphics& g)
{
    if (! failed)
        return;

    g.setColour (juce::Colour (0xff8fb3c8));
    g.setFont (15.0f);
    g.drawFittedText (failureText, getLocalBounds().reduced (32), juce::Justification::centred, 3);
}

void EmbeddedPageView::resized()
{
    if (socket != nullptr)
        if (auto* frame = socket->getFrame())
            frame->setBounds (getLocalBounds());
}

} // namespace kivara
