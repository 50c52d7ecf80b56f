/*
 * Tests the WebView wrapper against recording back ends, where backends.last is used as the back
 * end of the view built most recently. Events sent from the page reach every listener registered
 * under exactly that name, in registration order, on the message thread. Events posted from
 * another thread wait for message delivery and are dropped if the view is gone first. Without
 * native integration nothing passes in either direction. Further tests cover emitting JSON only
 * while the view is visible, toPageJson matching the framework's classic JSON under a
 * comma-decimal locale, resources served through the provider, and the embedded bridge script
 * matching editor/bridge.js.
 */
#include "../processor/CommaLocale.h"
#include "EditorTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <thread>

namespace kivara::test
{
namespace
{

// One listener call as seen from inside: which listener ran, the payload it got, and whether it
// ran on the message thread.
struct Received
{
    std::string listener;
    juce::var payload;
    bool onMessageThread = false;
};

/** A web view on a recording back end whose listeners "a" (twice) and "b" record what they get. */
class PageEvents : public testing::Test
{
protected:
    // Registers a1 and a2 under the same name "a", with b between them, so tests can check that
    // every listener of a name runs, in registration order, and that the other name's listener
    // does not.
    WebView::Options makeOptions (bool nativeIntegration = true)
    {
        // listener(name) makes a callback that appends to this fixture's received vector. It
        // captures this, so a view built from these options must not outlive the fixture.
        auto listener = [this] (std::string name)
        {
            return [this, name] (juce::var payload)
            {
                // The thread is read at call time, which lets tests tell message-thread delivery
                // apart from delivery on the sender's thread.
                received.push_back ({ name, payload, juce::MessageManager::getInstance()->isThisTheMessageThread() });
            };
        };

        return WebView::Options {}
            .withNativeIntegrationEnabled (nativeIntegration)
            .withEventListener ("a", listener ("a1"))
            .withEventListener ("b", listener ("b"))
            .withEventListener ("a", listener ("a2"));
    }

    RecordingBackends backends;
    std::vector<Received> received;
};

struct PayloadCase
{
    std::string label;
    std::string eventId;
    std::string json;
    std::vector<std::string> listeners;            // in the order called
    std::function<bool (const juce::var&)> expect; // what each of them got
};

void PrintTo (const PayloadCase& c, std::ostream* os) { *os << c.label; }

class PageEventPayload : public PageEvents, public testing::WithParamInterface<PayloadCase>
{
};

TEST_P (PageEventPayload, ReachesTheListenersOfItsName)
{
    const auto& c = GetParam();
    WebView webView (makeOptions());

    // Sent from the test's own thread, which the checks below expect to be the message thread, the
    // event is handled at once, so received is complete without running posted messages.
    backends.last->sendFromPage (c.eventId, c.json);

    std::vector<std::string> called;

    for (const auto& r : received)
    {
        called.push_back (r.listener);
        EXPECT_TRUE (r.onMessageThread);
        EXPECT_TRUE (c.expect (r.payload)) << juce::JSON::toString (r.payload, true);
    }

    // For cases that expect no listener, received stays empty, so the loop never reaches their
    // null expect and called must end up empty.
    EXPECT_EQ (called, c.listeners);
}

// A payload that fails to parse still reaches the listener, as a void var whose "id" also reads as
// void, so a listener reading fields gets nothing rather than a stray value.
bool isMissing (const juce::var& v) { return v.isVoid() && v["id"].isVoid(); }

// Unparseable payloads, including "1,2", an empty text and 100 nested arrays, still call the
// listener with a void payload. Only a name nobody registered, differently cased or empty, calls
// no one.
INSTANTIATE_TEST_SUITE_P (
    Cases, PageEventPayload,
    testing::Values (
        PayloadCase { "KindsKept", "a", R"({"d":1.5,"i":3,"s":"x","t":true,"f":false,"n":null,"l":[1,"2"]})",
                      { "a1", "a2" },
                      [] (const juce::var& v)
                      {
                          // Parsing must keep each JSON kind distinct: 1.5 stays a double, 3 an
                          // int, null becomes void, and the array's second element stays a string.
                          return v.getDynamicObject() != nullptr && v["d"].isDouble() && (double) v["d"] == 1.5
                                 && v["i"].isInt() && (int) v["i"] == 3 && v["s"].isString() && v["s"] == "x"
                                 && v["t"].isBool() && (bool) v["t"] && v["f"].isBool() && ! (bool) v["f"]
                                 && v["n"].isVoid() && v["l"].isArray() && v["l"][1].isString();
                      } },
        PayloadCase { "OtherName", "b", R"({"id":"speed"})", { "b" },
                      [] (const juce::var& v) { return v["id"] == "speed"; } },
        PayloadCase { "NamesMatchExactly", "A", "{}", {}, nullptr },
        PayloadCase { "UnknownName", "kv_other", "{}", {}, nullptr },
        PayloadCase { "EmptyName", "", "{}", {}, nullptr },
        PayloadCase { "BareNumber", "b", "2.5", { "b" }, [] (const juce::var& v) { return v.isDouble() && (double) v == 2.5; } },
        PayloadCase { "BareString", "b", R"("hi")", { "b" }, [] (const juce::var& v) { return v.isString() && v == "hi"; } },
        PayloadCase { "BareBoolean", "b", "true", { "b" }, [] (const juce::var& v) { return v.isBool() && (bool) v; } },
        PayloadCase { "NotJson", "b", "{id: speed}", { "b" }, isMissing },
        PayloadCase { "Empty", "b", "", { "b" }, isMissing },
        PayloadCase { "TwoValues", "b", "1,2", { "b" }, isMissing },
        PayloadCase { "TooDeep", "b", std::string (100, '[') + std::string (100, ']'), { "b" }, isMissing }),
    [] (const testing::TestParamInfo<PayloadCase>& info) { return info.param.label; });

TEST_F (PageEvents, FromAnotherThreadArriveOnTheMessageThread)
{
    WebView webView (makeOptions());
    auto* backend = backends.last;

    // The page sends from a separate thread that is joined before the check, so any delivery must
    // have been posted rather than made on that thread.
    std::thread page ([backend] { backend->sendFromPage ("b", R"({"on":true})"); });
    page.join();
    EXPECT_TRUE (received.empty()); // not called on the sending thread

    // Running the posted messages is what delivers the event, on the message thread.
    deliverPostedMessages();

    ASSERT_EQ (received.size(), 1u);
    EXPECT_TRUE (received[0].onMessageThread);
    EXPECT_TRUE ((bool) received[0].payload["on"]);
}

TEST_F (PageEvents, QueuedForAWebViewThatIsGoneAreDropped)
{
    auto webView = std::make_unique<WebView> (makeOptions());
    auto* backend = backends.last;

    std::thread page ([backend] { backend->sendFromPage ("b", "{}"); });
    page.join();
    // The view is destroyed after the event is posted and before delivery, so the posted message
    // must find no view and call no listener.
    webView.reset();

    deliverPostedMessages();
    EXPECT_TRUE (received.empty());
}

TEST_F (PageEvents, NothingPassesWithoutNativeIntegration)
{
    // Native integration is off and the view is visible, so any failure below comes from the
    // integration flag and not from visibility.
    WebView webView (makeOptions (false));
    webView.setVisible (true);

    backends.last->sendFromPage ("a", "{}");
    webView.emitEventIfBrowserIsVisible ("a", juce::var (1));

    EXPECT_TRUE (received.empty());
    EXPECT_TRUE (backends.last->emitted.empty());
}

//==============================================================================
TEST (WebViewEmit, SendsJsonInPropertyOrderOnlyWhileVisible)
{
    RecordingBackends backends;
    WebView webView (WebView::Options {}.withNativeIntegrationEnabled());
    auto* backend = backends.last;

    // The var holds a counted reference to this DynamicObject, so properties set afterwards
    // through object are seen through payload.
    auto* object = new juce::DynamicObject();
    const juce::var payload (object);
    // The keys are set out of alphabetical order, so the expected text proves the JSON keeps
    // insertion order.
    object->setProperty ("zeta", 1);
    object->setProperty ("alpha", 0.25);
    object->setProperty ("mid", juce::Array<juce::var> { true, "x", juce::var() });

    webView.emitEventIfBrowserIsVisible ("kv_state", payload); // a new component is not visible
    EXPECT_TRUE (backend->emitted.empty());

    webView.setVisible (true);
    webView.emitEventIfBrowserIsVisible ("kv_state", payload);

    ASSERT_EQ (backend->emitted.size(), 1u);
    EXPECT_EQ (backend->emitted[0].first, "kv_state");
    // juce::var() prints as null, and 0.25 keeps its fraction, in the one-line form with spaces
    // after colons and commas.
    EXPECT_EQ (backend->emitted[0].second, juce::String (R"({"zeta": 1, "alpha": 0.25, "mid": [true, "x", null]})"));
}

//==============================================================================
struct PageJsonCase
{
    std::string label;
    std::function<juce::var()> value;
};

void PrintTo (const PageJsonCase& c, std::ostream* os) { *os << c.label; }

juce::var arrayOf (std::initializer_list<juce::var> items) { return juce::Array<juce::var> (items); }

class PageJson : public testing::TestWithParam<PageJsonCase>
{
};

TEST_P (PageJson, IsTheFrameworksClassicTextUnderAnyLocale)
{
    const auto value = GetParam().value();
    // The reference text is taken under the current locale, before ScopedGlobalLocale switches to
    // a comma-decimal one.
    const auto classic = juce::JSON::toString (value, true);
    EXPECT_EQ (toPageJson (value), classic);

    // A host's comma-decimal locale changes the framework's numbers, never ours.
    const ScopedGlobalLocale comma (commaDecimalLocale());
    EXPECT_EQ (toPageJson (value), classic);
}

// The cases cover negative zero, fractions that need many digits, subnormals, non-finite numbers,
// 64-bit integers, void and undefined, quotes, control characters, non-ASCII text and nested key
// order.
INSTANTIATE_TEST_SUITE_P (
    Values, PageJson,
    testing::Values (
        PageJsonCase { "WholeAndHalfNumbers", [] { return arrayOf ({ 0.0, -0.0, 1.0, -2.5, 20.0, 360.0, 2147483647.0 }); } },
        PageJsonCase { "Fractions", [] { return arrayOf ({ 0.1, 1.0 / 3.0, -0.0625, 0.30000001192092896, 12.300000190734863 }); } },
        PageJsonCase { "EveryDecimalCount", [] { return arrayOf ({ 0.5, 0.05, 0.005, 0.0005, 5.5, 55.5, 555.5, 5555.5, 55555.5, 555555.5 }); } },
        PageJsonCase { "ThousandsAndMore", [] { return arrayOf ({ 1234.5, 123456.789, 999999.5, 1.0e6, 1.5e7, 1.0e300, -1.7976931348623157e308 }); } },
        PageJsonCase { "Tiny", [] { return arrayOf ({ 1.0e-5, 1.5e-5, 2.0e-6, 4.9e-324, -1.0e-300 }); } },
        PageJsonCase { "NotFinite", [] { return arrayOf ({ std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                                           -std::numeric_limits<double>::infinity() }); } },
        PageJsonCase { "IntegersAndTheRest", [] { return arrayOf ({ 7, -2147483647, (juce::int64) 1 << 40, true, false, juce::var(),
                                                                    juce::var::undefined(), juce::Array<juce::var>() }); } },
        PageJsonCase { "Texts", [] { return arrayOf ({ "", "a \"quoted\" \\ text", "line\nbreak\ttab", juce::String::fromUTF8 ("F\xc5\xabrin \xf0\x9f\x8e\x90"),
                                                       juce::String::charToString (1) }); } },
        PageJsonCase { "NestedObjectsKeepTheirOrder", []
                       {
                           // Keys run out of alphabetical order at every level, so any sorting
                           // would show, and "5,5" is text that a comma locale must leave as it
                           // is.
                           return juce::JSON::parse (R"({"z": {"b": [1.5, {"c": -0.25}], "a": {}}, "y": [[], [2.75]], "x": "5,5"})");
                       } },
        PageJsonCase { "AStateMessage", []
                       {
                           KivaraProcessor processor;
                           // 3.5 and -7.75 are exactly representable as float, so widening them to
                           // double adds no digits to the state message.
                           processor.displayGust = 3.5f;
                           processor.displayTwist = -7.75f;
                           // The recording back ends are created before the editor, as every test
                           // here creates them before the view they record.
                           RecordingBackends backends;
                           KivaraEditor editor (processor);
                           return editor.makeStateMessage();
                       } }),
    [] (const testing::TestParamInfo<PageJsonCase>& info) { return info.param.label; });

TEST (WebViewResources, ComeFromTheProvider)
{
    RecordingBackends backends;
    juce::StringArray asked;
    // The provider records every path it is asked for and serves two bytes only for "/", so the
    // test can see that the host consults it for both hits and misses.
    const auto provider = [&asked] (const juce::String& path) -> std::optional<WebView::Resource>
    {
        asked.add (path);
        if (path == "/")
            return WebView::Resource { { std::byte { 1 }, std::byte { 2 } }, "text/html" };
        return std::nullopt;
    };

    // The origin given with the provider is what getAllowedOrigin reports back.
    const auto options = WebView::Options {}.withResourceProvider (provider, juce::String ("http://127.0.0.1"));
    EXPECT_EQ (options.getAllowedOrigin(), std::optional<juce::String> ("http://127.0.0.1"));

    WebView webView (options);
    auto& host = backends.last->host;
    // The back end fetches page files through its host, which forwards each request to the
    // provider from the options; the provider answers "/" here and nothing for "/x".
    const auto page = host.provideResource ("/");
    ASSERT_TRUE (page.has_value());
    EXPECT_EQ (page->data.size(), 2u);
    EXPECT_EQ (page->mimeType, "text/html");
    EXPECT_FALSE (host.provideResource ("/x").has_value());
    EXPECT_EQ (asked, juce::StringArray ({ "/", "/x" }));

    // A view built without a provider answers every path with nothing.
    WebView withoutProvider (WebView::Options {});
    EXPECT_FALSE (backends.last->host.provideResource ("/").has_value());
}

//==============================================================================
TEST (PageBridgeScript, IsEmbeddedAsWritten)
{
    // The script is read straight from the source tree, so an edit on disk that is not embedded
    // again fails this comparison.
    const auto onDisk = juce::File (KIVARA_SOURCE_DIR).getChildFile ("editor/bridge.js").loadFileAsString();
    EXPECT_EQ (WebView::getBridgeScript(), onDisk);
    // Two empty texts would compare equal, so this check makes sure the file was actually read and
    // holds the bridge.
    EXPECT_TRUE (onDisk.contains ("__JUCE__"));
}

} // namespace
} // namespace kivara::test
