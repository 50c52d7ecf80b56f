#include "HelperTestSupport.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace kivara::test
