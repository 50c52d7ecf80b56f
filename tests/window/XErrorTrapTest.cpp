#include "XTestSupport.h" // first: gtest before Xlib

#include "XErrorTrap.h"


namespace kivara::test
{
namespace
{

class XErrorTrapTest : public testing::Test
{
protected:
    void SetUp() override
    {
        juce::XWindowSystem::getInstance(); // loads the framework's Xlib table, which the trap uses
        takeHostXErrors();

        // A window that existed once and is gone now, as a dead view's.
        gone = XCreateSimpleWindow (other.get(), other.root(), 0, 0, 10, 10, 0, 0, 0);
        XDestroyWindow (other.get(), gone);
        XSync (other.get(), False);
    }

    void TearDown() override
    {
        XSetErrorHandler (recordHostXError);
    }

    static XErrorHandler currentHandler()
    {
        auto* current = XSetErrorHandler (recordHostXError);
        XSetErrorHandler (current);
        return current;
    }

    XConnection ours, other;
    Window gone = 0;
};

TEST_F (XErrorTrapTest, CatchesTheErrorsOfItsOwnDisplayOnlyAndPutsTheHostsHandlerBack)
{
    {
        XErrorTrap trap (ours.get());
        XMapWindow (ours.get(), gone); // not waited for: the trap's end must wait for its answer
        XMapWindow (other.get(), gone);
        XSync (other.get(), False);
        EXPECT_FALSE (trap.end());
    }

    auto errors = takeHostXErrors();
    ASSERT_EQ (errors.size(), 1u) << "the host's handler must see exactly the other display's error";
    EXPECT_EQ (errors[0].display, other.get());
    EXPECT_EQ (errors[0].errorCode, BadWindow);
    EXPECT_EQ (currentHandler(), recordHostXError);

    // Once the trap has ended, our display's errors are the host's again.
    XMapWindow (ours.get(), gone);
    XSync (ours.get(), False);
    errors = takeHostXErrors();
    ASSERT_EQ (errors.size(), 1u);
    EXPECT_EQ (errors[0].display, ours.get());
}

TEST_F (XErrorTrapTest, SaysWhetherEveryRequestSucceeded)
{
    const auto window = XCreateSimpleWindow (ours.get(), ours.root(), 0, 0, 10, 10, 0, 0, 0);

    XErrorTrap good (ours.get());
    XMapWindow (ours.get(), window);
    XUnmapWindow (ours.get(), window);
    EXPECT_TRUE (good.end());
    EXPECT_TRUE (good.end()) << "a second end changes nothing";

    {
        XErrorTrap bad (ours.get());
        XMapWindow (ours.get(), window);
        XMapWindow (ours.get(), gone);
        XUnmapWindow (ours.get(), window);
        EXPECT_FALSE (bad.end());
    }

    {
        XErrorTrap ended (ours.get());
        // The destructor ends it too, waiting for the answer first.
        XMapWindow (ours.get(), gone);
    }

    EXPECT_TRUE (takeHostXErrors().empty());
    EXPECT_EQ (currentHandler(), recordHostXError);
}

int anotherHandler (Display*, XErrorEvent*) { return 0; }

TEST_F (XErrorTrapTest, LeavesAHandlerThatWasInstalledWhileItRan)
{
    {
        XErrorTrap trap (ours.get());
        XSetErrorHandler (anotherHandler);
    }

    EXPECT_EQ (currentHandler(), anotherHandler);
}

} // namespace
} // namespace kivara::test
