// The page's place in the editor with a real X server: the view's window embedded, resized,
// focused and handed back, and, above all, never an X error for the host when the view's process
// dies, whatever the editor is doing at that moment and whether or not it has learnt of the death.

#include "XTestSupport.h" // first: gtest before Xlib

#include "EmbeddedPageView.h"


namespace kivara::test
{
namespace
{

// XEmbed's messages, as the plug sees them.
constexpr long embeddedNotify = 0, windowActivate = 1, focusIn = 4, focusOut = 5;

constexpr unsigned int someKey = 38;

/** A top-level window holding the view (320x200) and, below it, something else that can take the
    keyboard focus; all on the desktop and viewable. */
class EmbeddedPage : public testing::Test
{
protected:
    void SetUp() override
    {
        takeHostXErrors();

        window.setBounds (60, 60, 320, 240);
        view = std::make_unique<EmbeddedPageView>();
        window.addAndMakeVisible (*view);
        view->setBounds (0, 0, 320, 200);
        elsewhere.setWantsKeyboardFocus (true);
        window.addAndMakeVisible (elsewhere);
        elsewhere.setBounds (0, 200, 320, 40);

        window.addToDesktop (0);
        window.setVisible (true);
        peerWindow = (Window) window.getPeer()->getNativeHandle();
        ASSERT_TRUE (deliverUntil ([this] { return x.mapStateOf (peerWindow) == IsViewable; }));
    }

    void TearDown() override
    {
        view.reset();
        window.removeFromDesktop();
        flushHost();

        for (const auto& error : takeHostXErrors())
            ADD_FAILURE() << "the host's X error handler saw " << error.describe();
    }

    /** Sends what the framework has asked of the X server, as its event loop would soon do. */
    static void flushHost() { XSync (juce::XWindowSystem::getInstance()->getDisplay(), False); }

    juce::Component* frame() const
    {
        return view != nullptr && view->getNumChildComponents() > 0 ? view->getChildComponent (0) : nullptr;
    }

    /** Embeds the plug and waits until it shows inside the host's window. */
    void embed (FakePlug& plug)
    {
        view->embed (plug.window());
        ASSERT_TRUE (view->isEmbedded());
        flushHost();
        ASSERT_TRUE (deliverUntil ([&] { return x.holds (peerWindow, plug.window()) && x.mapStateOf (plug.window()) == IsViewable; }))
            << "the view's window is not shown inside the host's";
    }

    /** Waits, without letting the message thread run, until the X server has destroyed the window. */
    void waitUntilGone (Window w)
    {
        for (int i = 0; i < 5000 && x.mapStateOf (w) != -1; ++i)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));

        ASSERT_EQ (x.mapStateOf (w), -1);
    }

    /** A key press sent to whichever window the framework gave the keyboard focus. */
    void pressKeyOnFocus()
    {
        Window focus = 0;
        int revert = 0;
        XGetInputFocus (x.get(), &focus, &revert);

        XEvent event {};
        event.xkey.type = 2; // KeyPress
        event.xkey.window = focus;
        event.xkey.root = x.root();
        event.xkey.keycode = someKey;
        event.xkey.same_screen = True;
        XSendEvent (x.get(), focus, False, KeyPressMask, &event);
        XSync (x.get(), False);
    }

    XConnection x;
    juce::Component window, elsewhere;
    std::unique_ptr<EmbeddedPageView> view;
    Window peerWindow = 0;
};

TEST_F (EmbeddedPage, EmbedsTheViewsWindowFitsItAndHandsItBack)
{
    FakePlug plug;
    embed (plug);

    EXPECT_FALSE (view->hasFailed());
    EXPECT_NE (x.parentOf (plug.window()), peerWindow) << "the host's window holds ours, ours the view's";
    EXPECT_TRUE (deliverUntil ([&] { return plug.receivedMessage (embeddedNotify); }));
    EXPECT_TRUE (deliverUntil ([&] { return x.sizeOf (plug.window()) == "320x200"; })) << x.sizeOf (plug.window());

    view->setBounds (0, 0, 280, 150);
    flushHost();
    EXPECT_TRUE (deliverUntil ([&] { return x.sizeOf (plug.window()) == "280x150"; })) << x.sizeOf (plug.window());

    // Shown and hidden as the view says in its XEmbed flags.
    plug.setMapped (false);
    EXPECT_TRUE (deliverUntil ([&] { return x.mapStateOf (plug.window()) == IsUnmapped; }));
    plug.setMapped (true);
    EXPECT_TRUE (deliverUntil ([&] { return x.mapStateOf (plug.window()) == IsViewable; }));

    // Before the view's process ends, its window goes back below the root, unmapped and whole.
    view->release();
    EXPECT_FALSE (view->isEmbedded());
    EXPECT_FALSE (view->hasFailed());
    EXPECT_EQ (x.parentOf (plug.window()), x.root());
    EXPECT_EQ (x.mapStateOf (plug.window()), IsUnmapped);
}

TEST_F (EmbeddedPage, KeyboardFocusAndKeysReachTheView)
{
    FakePlug plug;
    embed (plug);

    frame()->grabKeyboardFocus();
    flushHost();
    ASSERT_TRUE (deliverUntil ([&] { return plug.receivedMessage (focusIn); }));

    // The host's keyboard focus is on our window, never the view's; its keys go on to the view.
    pressKeyOnFocus();
    EXPECT_TRUE (deliverUntil ([&] { return plug.receivedKeyPress (someKey); }));

    elsewhere.grabKeyboardFocus();
    flushHost();
    EXPECT_TRUE (deliverUntil ([&] { return plug.receivedMessage (focusOut); }));

    // A click in the page asks for the focus, and the editor gives it.
    plug.requestFocus();
    EXPECT_TRUE (deliverUntil ([&] { return frame()->hasKeyboardFocus (false); }));

    frame()->toFront (true);
    flushHost();
    EXPECT_TRUE (deliverUntil ([&] { return plug.receivedMessage (windowActivate); }));
}

//==============================================================================
// Whatever touches the view's window, at the moment its process dies.
enum class Path
{
    nothing,       // the death alone
    resize,        // the host resizes the editor
    focusIn,       // the editor gets the keyboard focus
    focusOut,      // and loses it
    bringToFront,  // the view is brought to the front
    key,           // a key comes to the editor
    mapping,       // the view asks to be hidden
    release,       // the back end lets the view's window go (the window closes)
    destroy,       // the editor is destroyed
    closeWindow    // the host's window goes first, then the editor
};

struct DeathCase
{
    const char* name;
    Path path;
    bool pathFirst; // the path runs just before the death (its events still unread), else just after
};

void PrintTo (const DeathCase& c, std::ostream* os) { *os << c.name; }

class ViewDies : public EmbeddedPage,
                 public testing::WithParamInterface<DeathCase>
{
protected:
    void run (Path path, FakePlug& plug)
    {
        switch (path)
        {
            case Path::nothing:      break;
            case Path::resize:       view->setBounds (0, 0, 300, 170); break;
            case Path::focusIn:      frame()->grabKeyboardFocus(); break;
            case Path::focusOut:     elsewhere.grabKeyboardFocus(); break;
            case Path::bringToFront: frame()->toFront (true); break;
            case Path::key:          pressKeyOnFocus(); break;
            case Path::mapping:      plug.setMapped (false); break;
            case Path::release:      view->release(); break;
            case Path::destroy:      view.reset(); break;
            case Path::closeWindow:  window.removeFromDesktop(); view.reset(); break;
        }

        flushHost();
    }
};

TEST_P (ViewDies, AndTheHostNeverSeesAnXError)
{
    const auto [name, path, pathFirst] = GetParam();
    FakePlug plug;
    embed (plug);

    if (path == Path::focusOut || path == Path::key)
    {
        frame()->grabKeyboardFocus();
        flushHost();
        ASSERT_TRUE (deliverUntil ([&] { return plug.receivedMessage (focusIn); }));
    }

    const auto plugWindow = plug.window();

    if (pathFirst)
    {
        run (path, plug);
        plug.kill();
        waitUntilGone (plugWindow);
    }
    else
    {
        plug.kill();
        waitUntilGone (plugWindow);
        run (path, plug);
    }

    if (view == nullptr)
        return; // destroyed: the fixture checks the host's errors

    if (path == Path::release)
    {
        EXPECT_FALSE (view->isEmbedded());
        EXPECT_FALSE (view->hasFailed());
    }
    else
    {
        // The view says so in its place, and holds nothing any more.
        EXPECT_TRUE (deliverUntil ([this] { return view->hasFailed(); }));
        EXPECT_FALSE (view->isEmbedded());
        EXPECT_EQ (frame(), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P (WhileOrAfter, ViewDies, testing::Values (
    DeathCase { "Alone", Path::nothing, false },
    DeathCase { "AfterAResize", Path::resize, true },
    DeathCase { "BeforeAResize", Path::resize, false },
    DeathCase { "AfterFocusIn", Path::focusIn, true },
    DeathCase { "BeforeFocusIn", Path::focusIn, false },
    DeathCase { "AfterFocusOut", Path::focusOut, true },
    DeathCase { "BeforeFocusOut", Path::focusOut, false },
    DeathCase { "AfterBringToFront", Path::bringToFront, true },
    DeathCase { "BeforeBringToFront", Path::bringToFront, false },
    DeathCase { "AfterAKey", Path::key, true },
    DeathCase { "BeforeAKey", Path::key, false },
    DeathCase { "AfterAskingToBeHidden", Path::mapping, true },
    DeathCase { "BeforeTheRelease", Path::release, false },
    DeathCase { "BeforeTheEditorGoes", Path::destroy, false },
    DeathCase { "BeforeTheHostsWindowGoes", Path::closeWindow, false }),
    [] (const testing::TestParamInfo<DeathCase>& info) { return std::string (info.param.name); });

//==============================================================================
// A `ready` that names a window the view cannot have: the window is left exactly as it was.
enum class Stranger
{
    gone,             // a window that was destroyed (the view died before its `ready` was read)
    never,            // an ID no window ever had
    root,
    hostsOwn,         // the host's window that holds the editor
    mappedTopLevel,   // someone's ordinary window
    unmappedNoXEmbed, // below the root and unmapped, but no XEmbed client
    embeddedElsewhere // an XEmbed client that another window already holds
};

class StrangeWindow : public EmbeddedPage,
                      public testing::WithParamInterface<std::pair<const char*, Stranger>>
{
};

TEST_P (StrangeWindow, IsLeftAloneAndTheViewSaysItCannotShowThePage)
{
    XConnection someone;
    FakePlug plug;
    Window target = 0;

    switch (GetParam().second)
    {
        case Stranger::gone:
            target = plug.window();
            plug.kill();
            waitUntilGone (target);
            break;

        case Stranger::never:    target = 0x3fffffff; break;
        case Stranger::root:     target = x.root(); break;
        case Stranger::hostsOwn: target = peerWindow; break;

        case Stranger::mappedTopLevel:
            target = XCreateSimpleWindow (someone.get(), someone.root(), 0, 0, 30, 30, 0, 0, 0);
            XMapWindow (someone.get(), target);
            XSync (someone.get(), False);
            ASSERT_TRUE (deliverUntil ([&] { return x.mapStateOf (target) == IsViewable; }));
            break;

        case Stranger::unmappedNoXEmbed:
            target = XCreateSimpleWindow (someone.get(), someone.root(), 0, 0, 30, 30, 0, 0, 0);
            XSync (someone.get(), False);
            break;

        case Stranger::embeddedElsewhere:
        {
            const auto holder = XCreateSimpleWindow (someone.get(), someone.root(), 0, 0, 60, 60, 0, 0, 0);
            XReparentWindow (someone.get(), plug.window(), holder, 0, 0);
            XSync (someone.get(), False);
            target = plug.window();
            break;
        }
    }

    const auto parentBefore = x.parentOf (target);
    const auto stateBefore = x.mapStateOf (target);

    view->embed (target);
    flushHost();

    EXPECT_FALSE (view->isEmbedded());
    EXPECT_TRUE (view->hasFailed());
    EXPECT_EQ (x.parentOf (target), parentBefore);
    EXPECT_EQ (x.mapStateOf (target), stateBefore);
}

INSTANTIATE_TEST_SUITE_P (Ready, StrangeWindow, testing::Values (
    std::make_pair ("Gone", Stranger::gone),
    std::make_pair ("NeverExisted", Stranger::never),
    std::make_pair ("Root", Stranger::root),
    std::make_pair ("TheHostsOwn", Stranger::hostsOwn),
    std::make_pair ("SomeonesMappedWindow", Stranger::mappedTopLevel),
    std::make_pair ("NoXEmbedClient", Stranger::unmappedNoXEmbed),
    std::make_pair ("EmbeddedElsewhere", Stranger::embeddedElsewhere)),
    [] (const auto& info) { return std::string (info.param.first); });

TEST_F (EmbeddedPage, AfterTheNoteASecondReadyChangesNothing)
{
    view->showFailure();
    FakePlug plug;
    view->embed (plug.window());

    EXPECT_FALSE (view->isEmbedded());
    EXPECT_EQ (x.parentOf (plug.window()), x.root());
}

} // namespace
} // namespace kivara::test
