#include "HelperTestSupport.h"

#include "PageEventQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>

namespace kivara::test
{
namespace
{

/** A web view whose page files and events the test sees, shown by a fake helper. */
class ChannelWebView : public testing::Test
{
protected:
    WebView::Options makeOptions (bool nativeIntegration = true)
    {
        return WebView::Options {}
            .withNativeIntegrationEnabled (nativeIntegration)
            .withResourceProvider ([] (const juce::String& path) -> std::optional<WebView::Resource>
                                   {
                                       if (path == "/")
                                           return WebView::Resource { std::vector<std::byte> (1234, std::byte { 'x' }), "text/html" };
                                       return std::nullopt;
                                   })
            .withEventListener ("served", [this] (juce::var payload) { received.push_back ({ "served", payload }); })
            .withEventListener ("script", [this] (juce::var payload) { received.push_back ({ "script", payload }); })
            .withEventListener ("kv_set", [this] (juce::var payload) { received.push_back ({ "kv_set", payload }); });
    }

    bool receivedEvent (const std::string& name)
    {
        for (const auto& r : received)
            if (r.first == name)
                return true;

        return false;
    }

    static EmbeddedPageView* pageViewOf (WebView& webView)
    {
        return webView.getNumChildComponents() == 1 ? dynamic_cast<EmbeddedPageView*> (webView.getChildComponent (0)) : nullptr;
    }

    std::vector<std::pair<std::string, juce::var>> received;
};

TEST_F (ChannelWebView, ServesThePageAndCarriesEventsBothWays)
{
    FakeHelpers helpers ("serve");
    WebView webView (makeOptions());
    webView.setVisible (true);

    // The bridge script goes first, then the page root is asked for and answered from the provider.
    EXPECT_EQ (webView.getResourceProviderRoot(), "kivara://page/");
    webView.goToURL (webView.getResourceProviderRoot());
    ASSERT_TRUE (deliverUntil ([this] { return receivedEvent ("served"); }));
    ASSERT_EQ (received[0].first, "script");
    EXPECT_EQ ((int) received[0].second, WebView::getBridgeScript().getNumBytesAsUTF8());
    EXPECT_EQ (received[1].second["found"].toString(), "1");
    EXPECT_EQ (received[1].second["mimeType"].toString(), "text/html");
    EXPECT_EQ ((int) received[1].second["bytes"], 1234);

    // An emitted event reaches the view, which answers with a page event.
    auto* message = new juce::DynamicObject();
    const juce::var payload (message);
    message->setProperty ("eventId", "kv_set");
    message->setProperty ("payload", juce::JSON::parse (R"({"id":"speed","value":4})"));
    webView.emitEventIfBrowserIsVisible ("fake_send", payload);

    ASSERT_TRUE (deliverUntil ([this] { return receivedEvent ("kv_set"); }));
    EXPECT_TRUE (juce::MessageManager::getInstance()->isThisTheMessageThread());
    EXPECT_EQ (received.back().second["id"].toString(), "speed");
    EXPECT_EQ ((int) received.back().second["value"], 4);

    auto* view = pageViewOf (webView);
    ASSERT_NE (view, nullptr);
    EXPECT_FALSE (view->hasFailed());
    EXPECT_FALSE (view->isEmbedded()); // the fake has no window
}

TEST_F (ChannelWebView, WithoutNativeIntegrationThePageGetsNoBridge)
{
    FakeHelpers helpers ("serve");
    WebView webView (makeOptions (false));
    webView.goToURL (webView.getResourceProviderRoot());

    ASSERT_TRUE (deliverUntil ([&helpers] { return ! helpers.started.empty(); }));
    deliverUntil ([] { return false; }, 300);
    EXPECT_TRUE (received.empty()); // no script, and no events reach listeners either
}

struct FailureCase
{
    std::string label;
    std::string mode;
};

void PrintTo (const FailureCase& c, std::ostream* os) { *os << c.label; }

class ChannelWebViewFailure : public ChannelWebView, public testing::WithParamInterface<FailureCase>
{
};

TEST_P (ChannelWebViewFailure, SaysSoInThePagesPlaceAndLeavesNoProcess)
{
    FakeHelpers helpers (GetParam().mode);
    ASSERT_TRUE (reapingDone());
    const auto threadsBefore = countOwn ("task");

    {
        WebView webView (makeOptions());
        webView.setVisible (true);
        webView.goToURL (webView.getResourceProviderRoot());

        auto* view = pageViewOf (webView);
        ASSERT_NE (view, nullptr);
        ASSERT_TRUE (deliverUntil ([view] { return view->hasFailed(); }));
        ASSERT_EQ (helpers.started.size(), 1u);

        // The view is gone for good: it was reaped at once, and the editor keeps working.
        EXPECT_TRUE (deliverUntil ([&helpers] { return ! processExists (helpers.started[0]); }));
        webView.emitEventIfBrowserIsVisible ("kv_state", juce::var (1));
        webView.goToURL (webView.getResourceProviderRoot());
        deliverPostedMessages();
    }

    // The view is reaped off this thread; the thread that reaps it ends once it has.
    EXPECT_TRUE (reapingDone());
    EXPECT_EQ (countOwn ("task"), threadsBefore);
}

INSTANTIATE_TEST_SUITE_P (Cases, ChannelWebViewFailure,
                          testing::Values (FailureCase { "Crashes", "crash" }, FailureCase { "BreaksTheFraming", "garbage" }),
                          [] (const testing::TestParamInfo<FailureCase>& info) { return info.param.label; });

TEST_F (ChannelWebView, AViewThatCannotBeStartedIsAFailureAtOnce)
{
    WebView::ScopedBackendFactory none (makeChannelBackendFactory ({ [] { return true; }, [] { return nullptr; } }));
    WebView webView (makeOptions());

    auto* view = pageViewOf (webView);
    ASSERT_NE (view, nullptr);
    EXPECT_TRUE (view->hasFailed());
    webView.goToURL (webView.getResourceProviderRoot());
    webView.setVisible (true);
    webView.emitEventIfBrowserIsVisible ("kv_state", juce::var (1));
}

TEST_F (ChannelWebView, OpeningAndClosingLeavesNoDescriptorThreadOrProcess)
{
    FakeHelpers helpers ("serve");

    // One round first: the framework makes its own lasting things on first use.
    {
        WebView warmUp (makeOptions());
        warmUp.goToURL (warmUp.getResourceProviderRoot());
        ASSERT_TRUE (deliverUntil ([this] { return receivedEvent ("served"); }));
    }

    ASSERT_TRUE (reapingDone());
    const auto fdsBefore = countOwn ("fd");
    const auto threadsBefore = countOwn ("task");

    for (int round = 0; round < 5; ++round)
    {
        received.clear();
        WebView webView (makeOptions());
        webView.goToURL (webView.getResourceProviderRoot());
        ASSERT_TRUE (deliverUntil ([this] { return receivedEvent ("served"); }));
    }

    // The views are reaped off this thread; the thread that reaps them ends once it has.
    EXPECT_TRUE (reapingDone());
    EXPECT_EQ (countOwn ("fd"), fdsBefore);
    EXPECT_EQ (countOwn ("task"), threadsBefore);

    ASSERT_EQ (helpers.started.size(), 6u);
    for (const auto pid : helpers.started)
        EXPECT_FALSE (processExists (pid));
}


//==============================================================================
/** Runs posted messages until the condition holds; how many ran, or -1 when the time ran out. */
template <typename Condition>
int deliverCountingUntil (Condition condition, int timeoutMs = 20000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    int delivered = 0;

    while (! condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return -1;

        while (juce::dispatchNextMessageOnSystemQueue (true))
            ++delivered;

        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }

    return delivered;
}

/** Waits, without running a single posted message, as a host's busy message thread would. */
bool waitHoldingTheMessageThread (const std::atomic<bool>& condition, int timeoutMs = 20000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);

    while (! condition)
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;

        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }

    return true;
}

struct FloodCase
{
    std::string label;
    std::string mode;
    bool viewFails;
    bool endsWithAnEvent; // the view sends "flood_end" after the flood
    bool breaksTheFraming; // the editor ends the view at once
};

void PrintTo (const FloodCase& c, std::ostream* os) { *os << c.label; }

class ChannelWebViewFlood : public testing::TestWithParam<FloodCase>
{
};

// Each flood reaches the message thread as a handful of messages at most: oversized events are
// dropped where they are read, a second "ready" ends the view, and a failure is said once.
TEST_P (ChannelWebViewFlood, ReachesTheMessageThreadAsAFewMessages)
{
    const auto& c = GetParam();
    FakeHelpers helpers (c.mode);
    int sets = 0;
    bool ended = false;

    WebView webView (WebView::Options {}
                         .withNativeIntegrationEnabled()
                         .withEventListener ("kv_set", [&sets] (juce::var) { ++sets; })
                         .withEventListener ("flood_end", [&ended] (juce::var) { ended = true; }));
    auto* view = dynamic_cast<EmbeddedPageView*> (webView.getChildComponent (0));
    ASSERT_NE (view, nullptr);

    const auto messages = deliverCountingUntil ([&]
    {
        return (! c.endsWithAnEvent || ended) && view->hasFailed() == c.viewFails;
    });

    ASSERT_GE (messages, 0) << "the flood never ended";
    EXPECT_LE (messages, 10);
    EXPECT_EQ (sets, 0);
    ASSERT_EQ (helpers.started.size(), 1u);

    if (c.breaksTheFraming)
        EXPECT_TRUE (deliverUntil ([&helpers] { return ! processExists (helpers.started[0]); }));
}

INSTANTIATE_TEST_SUITE_P (
    Cases, ChannelWebViewFlood,
    testing::Values (FloodCase { "EventsOfAMebibyte", "bigevents", false, true, false },
                     FloodCase { "ReadyFrames", "readyflood", true, false, true },
                     FloodCase { "FailedFrames", "failedflood", true, true, false }),
    [] (const testing::TestParamInfo<FloodCase>& info) { return info.param.label; });

/** A web view on the fake helper of `mode` whose "kv_set" and "kv_gesture" go to an editor's
    handlers, and whose provider says when the view has asked for "/sent". */
class PageEventsToAnEditor
{
public:
    explicit PageEventsToAnEditor (const std::string& mode)
    {
        {
            RecordingBackends inert; // the editor's own web view shows nothing
            editor = std::make_unique<KivaraEditor> (processor);
        }

        recorder = std::make_unique<HostRecorder> (processor);
        helpers = std::make_unique<FakeHelpers> (mode);
        webView = std::make_unique<WebView> (
            WebView::Options {}
                .withNativeIntegrationEnabled()
                .withResourceProvider ([this] (const juce::String& path) -> std::optional<WebView::Resource>
                                       {
                                           if (path == "/sent")
                                               sent = true;
                                           return std::nullopt;
                                       })
                .withEventListener ("kv_set", [this] (juce::var payload) { ++delivered; editor->handleSetEvent (payload); })
                .withEventListener ("kv_gesture", [this] (juce::var payload) { ++delivered; editor->handleGestureEvent (payload); }));
    }

    ~PageEventsToAnEditor()
    {
        webView.reset();
        helpers.reset();
        recorder.reset();
        editor.reset();
    }

    float value (const char* id) const { return processor.apvts.getRawParameterValue (id)->load(); }

    /** The host's calls for one parameter, as "begin", "set" and "end". */
    std::vector<std::string> callsFor (const juce::String& id) const
    {
        std::vector<std::string> calls;

        for (const auto& call : recorder->calls)
            if (call.id == id)
                calls.push_back (call.kind);

        return calls;
    }

    KivaraProcessor processor;
    std::unique_ptr<KivaraEditor> editor;
    std::unique_ptr<HostRecorder> recorder;
    std::unique_ptr<FakeHelpers> helpers;
    std::unique_ptr<WebView> webView;
    std::atomic<bool> sent { false };
    int delivered = 0;
};

// The page drags the speed knob through 400 values and lets go, then clicks direction, all while
// the host's message thread is busy: the host gets the drag's gesture opened and closed, its last
// value, and the click as a gesture of its own.
TEST (ChannelPageEvents, ADragWhileTheMessageThreadIsHeldEndsWithItsLastValue)
{
    PageEventsToAnEditor page ("drag");
    ASSERT_TRUE (waitHoldingTheMessageThread (page.sent));

    ASSERT_TRUE (deliverUntil ([&page] { return page.value ("direction") == -45.0f; }));

    EXPECT_EQ (page.value ("speed"), 4.0f);
    EXPECT_TRUE (page.editor->heldGestures.isEmpty());

    const auto speed = page.callsFor ("speed");
    ASSERT_GE (speed.size(), 3u);
    EXPECT_EQ (speed.front(), "begin");
    EXPECT_EQ (speed.back(), "end");
    EXPECT_EQ (std::count (speed.begin(), speed.end(), "begin"), 1);
    EXPECT_EQ (std::count (speed.begin(), speed.end(), "end"), 1);
    EXPECT_LT (speed.size(), 402u); // the waiting moves were merged
    EXPECT_EQ (page.callsFor ("direction"), (std::vector<std::string> { "begin", "set", "end" }));
}

// 100,000 values of distinct IDs and 100,000 gestures while the host is busy: what waits for the
// message thread stays within the queue's ceiling.
TEST (ChannelPageEvents, AFloodOfDistinctIdsAndGesturesStaysBounded)
{
    PageEventsToAnEditor page ("idflood");
    ASSERT_TRUE (waitHoldingTheMessageThread (page.sent));

    deliverPostedMessages();
    EXPECT_GT (page.delivered, 0);
    EXPECT_LE (page.delivered, (int) PageEventQueue::Limits {}.ceilingEvents);
}

//==============================================================================
/** A page message as the page's bridge writes it. */
juce::var pageMessage (const juce::String& eventId, const juce::var& payload)
{
    auto* message = new juce::DynamicObject();
    const juce::var holder (message);
    message->setProperty ("eventId", eventId);
    message->setProperty ("payload", payload);
    return holder;
}

/** A "kv_set" payload for speed with this value, and more keys to `keys` in all. */
juce::var speedPayload (const juce::var& value, int keys = 2)
{
    auto* payload = new juce::DynamicObject();
    const juce::var holder (payload);
    payload->setProperty ("id", "speed");
    payload->setProperty ("value", value);

    for (int i = 2; i < keys; ++i)
        payload->setProperty ("k" + juce::String (i), 0);

    return holder;
}

/** A "kv_set" payload for speed 8 nested `levels` deep, the payload object itself the first. */
juce::var nestedSpeedPayload (int levels)
{
    juce::var nested = juce::Array<juce::var>();

    for (int level = 2; level < levels; ++level)
        nested = juce::Array<juce::var> { nested };

    auto payload = speedPayload (8);
    payload.getDynamicObject()->setProperty ("x", nested);
    return payload;
}

/** A speed 8 message of exactly `bytes` bytes as the channel carries it. */
juce::var speedMessageOfSize (size_t bytes)
{
    auto payload = speedPayload (8);
    payload.getDynamicObject()->setProperty ("pad", "");
    const auto bare = (size_t) toPageJson (pageMessage ("kv_set", payload)).getNumBytesAsUTF8();
    payload.getDynamicObject()->setProperty ("pad", juce::String::repeatedString ("x", (int) (bytes - bare)));
    return pageMessage ("kv_set", payload);
}

struct ChannelPayloadCase
{
    std::string label;
    std::function<juce::var()> message;
    std::optional<float> speed; // what the host gets, or nothing when the event is refused
};

void PrintTo (const ChannelPayloadCase& c, std::ostream* os) { *os << c.label; }

class ChannelPayload : public testing::TestWithParam<ChannelPayloadCase>
{
};

// Through the real transport, as the page sends it: the limits apply to the payload itself, and a
// value given as text reads as the framework reads it.
TEST_P (ChannelPayload, ReachesTheEditorWithinItsLimits)
{
    const auto& c = GetParam();
    KivaraProcessor processor;
    FakeHelpers helpers ("serve");
    std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());
    auto* kivaraEditor = dynamic_cast<KivaraEditor*> (editor.get());
    ASSERT_NE (kivaraEditor, nullptr);
    HostRecorder recorder (processor);

    // The view sends the case, then a plain click whose arrival says the case has been read.
    kivaraEditor->webView.emitEventIfBrowserIsVisible ("fake_send", c.message());
    auto* click = new juce::DynamicObject();
    click->setProperty ("id", "direction");
    click->setProperty ("value", -45);
    kivaraEditor->webView.emitEventIfBrowserIsVisible ("fake_send", pageMessage ("kv_set", juce::var (click)));

    ASSERT_TRUE (deliverUntil ([&processor] { return processor.apvts.getRawParameterValue ("direction")->load() == -45.0f; }));

    int speedSets = 0;

    for (const auto& call : recorder.calls)
        speedSets += call.id == "speed" && call.kind == "set" ? 1 : 0;

    EXPECT_EQ (speedSets, c.speed.has_value() ? 1 : 0);
    EXPECT_EQ (processor.apvts.getRawParameterValue ("speed")->load(), c.speed.value_or (4.0f));
}

INSTANTIATE_TEST_SUITE_P (
    Cases, ChannelPayload,
    testing::Values (
        ChannelPayloadCase { "PayloadOf64Keys", [] { return pageMessage ("kv_set", speedPayload (8, 64)); }, 8.0f },
        ChannelPayloadCase { "PayloadOf65Keys", [] { return pageMessage ("kv_set", speedPayload (8, 65)); }, std::nullopt },
        ChannelPayloadCase { "PayloadOf32Levels", [] { return pageMessage ("kv_set", nestedSpeedPayload (32)); }, 8.0f },
        ChannelPayloadCase { "PayloadOf33Levels", [] { return pageMessage ("kv_set", nestedSpeedPayload (33)); }, std::nullopt },
        ChannelPayloadCase { "MessageAtTheSizeLimit", [] { return speedMessageOfSize (maxPageMessageBytes); }, 8.0f },
        ChannelPayloadCase { "MessagePastTheSizeLimit", [] { return speedMessageOfSize (maxPageMessageBytes + 1); }, std::nullopt },
        ChannelPayloadCase { "ValueTextOf63ZerosThen7",
                             [] { return pageMessage ("kv_set", speedPayload (juce::String::repeatedString ("0", 63) + "7")); }, 7.0f },
        ChannelPayloadCase { "ValueTextOf64ZerosThen7",
                             [] { return pageMessage ("kv_set", speedPayload (juce::String::repeatedString ("0", 64) + "7")); }, 7.0f },
        ChannelPayloadCase { "ValueTextOfAThousandZerosThen7",
                             [] { return pageMessage ("kv_set", speedPayload (juce::String::repeatedString ("0", 1000) + "7")); }, 7.0f },
        ChannelPayloadCase { "ValueTextWithTenExponentDigits", [] { return pageMessage ("kv_set", speedPayload ("1e3080000000")); }, 20.0f },
        ChannelPayloadCase { "ValueTextThatIsNaN", [] { return pageMessage ("kv_set", speedPayload ("NaN")); }, std::nullopt }),
    [] (const testing::TestParamInfo<ChannelPayloadCase>& info) { return info.param.label; });

} // namespace
} // namespace kivara::test
