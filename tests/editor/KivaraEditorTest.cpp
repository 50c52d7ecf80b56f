/*
 * Checks the plugin editor against test backends instead of a real browser. EditorWindow builds a
 * KivaraEditor over a processor while RecordingBackends is alive, and the tests cover the window
 * size and resize limits, the painted background, ending held gestures on destruction, and the web
 * view and browser options. The creation tests call processor.createEditor() to see whether it
 * gives the web editor or the generic one. The channel tests install FakeHelpers with a fake
 * helper program, post a page event, then pump posted messages with deliverUntil until the
 * parameter changes or the helper process is gone.
 */
#include "../processor/CommaLocale.h"
#include "EditorTestSupport.h"
#include "HelperTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kivara::test
{
namespace
{

class EditorWindow : public testing::Test
{
protected:
    // SetUp runs after every member is constructed, so the editor is built while the recording
    // backends exist; TearDown drops it before the members are destroyed in reverse order.
    void SetUp() override { editor = std::make_unique<KivaraEditor> (processor); }
    void TearDown() override { editor.reset(); }

    KivaraProcessor processor;
    // backends.last is the backend that the newest editor's web view received, and the tests drive
    // page events through it.
    RecordingBackends backends;
    std::unique_ptr<KivaraEditor> editor;
};

TEST_F (EditorWindow, OpensAt600By660WithTheWebViewFillingIt)
{
    EXPECT_EQ (editor->getWidth(), 600);
    EXPECT_EQ (editor->getHeight(), 660);
    EXPECT_TRUE (editor->isOpaque());
    EXPECT_TRUE (editor->isResizable());
    EXPECT_TRUE (editor->webView.isVisible());
    EXPECT_EQ (editor->webView.getParentComponent(), editor.get());
    EXPECT_EQ (editor->webView.getBounds(), juce::Rectangle<int> (0, 0, 600, 660));
    EXPECT_TRUE (editor->heldGestures.isEmpty());

    auto* constrainer = editor->getConstrainer();
    ASSERT_NE (constrainer, nullptr);
    EXPECT_EQ (constrainer->getMinimumWidth(), 440);
    EXPECT_EQ (constrainer->getMinimumHeight(), 500);
    EXPECT_EQ (constrainer->getMaximumWidth(), 1600);
    EXPECT_EQ (constrainer->getMaximumHeight(), 1600);
    // A zero fixed aspect ratio means no ratio is kept, so width and height clamp independently,
    // as the resize cases rely on.
    EXPECT_EQ (constrainer->getFixedAspectRatio(), 0.0);
}

struct ResizeCase
{
    // askedWidth and askedHeight go to setBoundsConstrained; width and height are the size the
    // editor should end with.
    int askedWidth, askedHeight, width, height;
};

class EditorResize : public EditorWindow, public testing::WithParamInterface<ResizeCase>
{
};

TEST_P (EditorResize, ClampsToTheLimitsAndKeepsTheWebViewCovering)
{
    const auto c = GetParam();
    editor->setBoundsConstrained ({ 0, 0, c.askedWidth, c.askedHeight });

    EXPECT_EQ (editor->getWidth(), c.width);
    EXPECT_EQ (editor->getHeight(), c.height);
    EXPECT_EQ (editor->webView.getBounds(), editor->getLocalBounds());
}

// Below both minimums (300x300 becomes 440x500), above both maximums (2000x2000 becomes
// 1600x1600), inside the limits (unchanged), and exactly on the minimum width and maximum height,
// which stay because the limits are inclusive.
INSTANTIATE_TEST_SUITE_P (Sizes, EditorResize,
                          testing::Values (ResizeCase { 300, 300, 440, 500 },
                                           ResizeCase { 2000, 2000, 1600, 1600 },
                                           ResizeCase { 1000, 700, 1000, 700 },
                                           ResizeCase { 440, 1600, 440, 1600 }));

TEST_F (EditorWindow, PaintFillsEveryPixelWithTheBackground)
{
    // The image starts cleared to transparent, so any pixel that paint leaves uncovered does not
    // match the opaque background and counts as wrong.
    juce::Image image (juce::Image::ARGB, editor->getWidth(), editor->getHeight(), true);

    {
        // The inner scope ends the Graphics before the pixels are read.
        juce::Graphics g (image);
        editor->paint (g);
    }

    const juce::Image::BitmapData pixels (image, juce::Image::BitmapData::readOnly);
    int wrong = 0;

    // Counting mismatches gives one failure with a number instead of one failure per pixel.
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            wrong += pixels.getPixelColour (x, y).getARGB() != 0xff060d17u ? 1 : 0;

    EXPECT_EQ (wrong, 0);
}

TEST (EditorLifetime, DestructionEndsHeldGesturesInOrder)
{
    KivaraProcessor processor;
    RecordingBackends backends;
    auto editor = std::make_unique<KivaraEditor> (processor);
    // A raw pointer into backends; it stays valid while backends lives, which is longer than the
    // editor.
    auto* backend = backends.last;

    // Starts two gestures through the page's kv_gesture event, speed first, so the editor holds
    // both in that order.
    backend->sendFromPage ("kv_gesture", R"({"id":"speed","on":true})");
    backend->sendFromPage ("kv_gesture", R"({"id":"direction","on":true})");

    // The recorder is attached only after the gestures began, so it sees just the calls made by
    // destruction: one end per held gesture, in start order.
    HostRecorder recorder (processor);
    editor.reset();

    ASSERT_EQ (recorder.calls.size(), 2u);
    EXPECT_EQ (recorder.calls[0].kind, "end");
    EXPECT_EQ (recorder.calls[0].id, "speed");
    EXPECT_EQ (recorder.calls[1].kind, "end");
    EXPECT_EQ (recorder.calls[1].id, "direction");
}

TEST (EditorLifetime, DestructionWithNothingHeldTouchesNoParameter)
{
    KivaraProcessor processor;
    RecordingBackends backends;
    auto editor = std::make_unique<KivaraEditor> (processor);
    // A held id that names no parameter: destruction must pass over it and make no host call.
    editor->heldGestures.add ("noSuchParameter"); // skipped, not a crash

    HostRecorder recorder (processor);
    editor.reset();

    EXPECT_TRUE (recorder.calls.empty());
}

//==============================================================================
TEST (EditorOptions, WebViewOptions)
{
    // Static, so no editor is needed to build the base options.
    const auto options = KivaraEditor::makeWebViewOptions();
    const auto expectedFolder = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                                    .getChildFile ("KIVARA/WebView");

    EXPECT_EQ (options.getBackend(), WebView::Options::Backend::webview2);
    const auto webView2 = options.getWinWebView2BackendOptions();
    EXPECT_EQ (webView2.getUserDataFolder(), expectedFolder);
    // On Linux the user application data directory is ~/.config, which gives this suffix.
    EXPECT_TRUE (webView2.getUserDataFolder().getFullPathName().endsWith ("/.config/KIVARA/WebView"));
    EXPECT_EQ (webView2.getBackgroundColour(), juce::Colour (0xff060d17));
    EXPECT_TRUE (webView2.getIsStatusBarDisabled());
    EXPECT_FALSE (webView2.getIsBuiltInErrorPageDisabled());
    EXPECT_EQ (webView2.getDLLLocation(), juce::File());
    EXPECT_TRUE (options.getNativeIntegrationsEnabled());
    EXPECT_TRUE (options.keepsPageLoadedWhenBrowserIsHidden());
    EXPECT_TRUE (options.getUserAgent().isEmpty());
    EXPECT_FALSE (options.getResourceProvider());
    EXPECT_FALSE (options.getAllowedOrigin().has_value());
    EXPECT_TRUE (options.getEventListeners().empty());

    // Every builder gives a copy: the defaults stay as the framework has them.
    const WebView::Options defaults;
    EXPECT_EQ (defaults.getBackend(), WebView::Options::Backend::defaultBackend);
    EXPECT_FALSE (defaults.keepsPageLoadedWhenBrowserIsHidden());
    EXPECT_FALSE (defaults.getNativeIntegrationsEnabled());
    EXPECT_EQ (defaults.getWinWebView2BackendOptions().getUserDataFolder(), juce::File());
    EXPECT_FALSE (defaults.getWinWebView2BackendOptions().getIsStatusBarDisabled());
}

TEST_F (EditorWindow, BrowserOptionsAddTheProviderAndThreeListeners)
{
    // These come from an editor instance and add the page provider and event listeners on top of
    // the base settings checked above.
    const auto options = editor->makeBrowserOptions();

    EXPECT_EQ (options.getBackend(), WebView::Options::Backend::webview2);
    EXPECT_TRUE (options.getNativeIntegrationsEnabled());
    EXPECT_TRUE (options.keepsPageLoadedWhenBrowserIsHidden());
    ASSERT_TRUE (options.getResourceProvider());
    EXPECT_FALSE (options.getAllowedOrigin().has_value());

    // The provider must serve the same bytes that the static getResource gives for the root, and
    // nothing for an unknown path.
    const auto page = options.getResourceProvider() ("/");
    const auto expected = KivaraEditor::getResource ("/");
    ASSERT_TRUE (page.has_value() && expected.has_value());
    EXPECT_EQ (page->data, expected->data);
    EXPECT_FALSE (options.getResourceProvider() ("/nothing").has_value());

    const auto& listeners = options.getEventListeners();
    // The listeners are expected in this order: kv_set, kv_gesture, kv_open_site.
    ASSERT_EQ (listeners.size(), 3u);
    EXPECT_EQ (listeners[0].first.toString(), "kv_set");
    EXPECT_EQ (listeners[1].first.toString(), "kv_gesture");
    EXPECT_EQ (listeners[2].first.toString(), "kv_open_site");

    for (const auto& listener : listeners)
        EXPECT_TRUE (listener.second);
}

//==============================================================================
struct UnavailableCase
{
    std::string label;
    // Gives the helper program path when the test runs; label names the case in test names and
    // output.
    std::function<std::string()> helper;
};

// Makes gtest print the label rather than the raw bytes of a struct that holds a std::function.
void PrintTo (const UnavailableCase& c, std::ostream* os) { *os << c.label; }

class CreateEditorWithoutTheView : public testing::TestWithParam<UnavailableCase>
{
};

TEST_P (CreateEditorWithoutTheView, GivesTheGenericEditorAndStartsNoView)
{
    KivaraProcessor processor;
    const auto program = GetParam().helper();
    int opened = 0;
    // The check asks canStartHelper about the program; the start function counts each launch in
    // opened.
    WebView::ScopedBackendFactory helpers (makeChannelBackendFactory ({ [program] { return canStartHelper (program); },
                                                                        [&opened, program]() -> std::unique_ptr<WebViewChannel>
                                                                        {
                                                                            ++opened;
                                                                            return HelperProcess::start (program);
                                                                        } }));
    // With the helper's check failing, the editor reports that no web view is available.
    EXPECT_FALSE (KivaraEditor::isWebViewAvailable());

    std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());
    EXPECT_NE (dynamic_cast<juce::GenericAudioProcessorEditor*> (editor.get()), nullptr);
    // opened staying at zero shows the fallback is chosen by the check alone, without launching a
    // helper.
    EXPECT_EQ (opened, 0);
    // The processor still reports an editor; only the kind of editor changes.
    EXPECT_TRUE (processor.hasEditor());
}

// A helper that is missing, or whose libraries or display do not let it start, fails its check.
INSTANTIATE_TEST_SUITE_P (
    Cases, CreateEditorWithoutTheView,
    testing::Values (UnavailableCase { "HelperMissing", [] { return std::string ("/nonexistent/kivara-webview"); } },
                     UnavailableCase { "HelperCannotStart", [] { return fakeHelper ("nocheck"); } }),
    [] (const testing::TestParamInfo<UnavailableCase>& info) { return info.param.label; });

TEST (CreateEditor, OnTheChannelThePageSetsParameters)
{
    KivaraProcessor processor;
    FakeHelpers helpers ("serve");
    std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());
    auto* kivaraEditor = dynamic_cast<KivaraEditor*> (editor.get());
    ASSERT_NE (kivaraEditor, nullptr);
    // Pages are served under this root through the editor's resource provider.
    EXPECT_EQ (kivaraEditor->webView.getResourceProviderRoot(), "kivara://page/");

    // The view sends what a page would send; the editor's own handler takes it.
    auto* message = new juce::DynamicObject();
    // The var shares the reference-counted object, so the properties set afterwards are part of
    // the payload.
    const juce::var payload (message);
    message->setProperty ("eventId", "kv_set");
    message->setProperty ("payload", juce::JSON::parse (R"({"id":"speed","value":8})"));
    // fake_send carries an eventId and payload that, per the comment above, come back as a page
    // event, which the editor's kv_set handler applies.
    kivaraEditor->webView.emitEventIfBrowserIsVisible ("fake_send", payload);

    // The event arrives asynchronously through the channel and posted messages, so the test polls;
    // the raw parameter value is in plain units, so 8 compares exactly.
    EXPECT_TRUE (deliverUntil ([&processor] { return processor.apvts.getRawParameterValue ("speed")->load() == 8.0f; }));

    // Destroying the editor ends its helper; processExists also counts zombies, so the process
    // disappearing means the reaper has collected it.
    editor.reset();
    ASSERT_EQ (helpers.started.size(), 1u);
    EXPECT_TRUE (deliverUntil ([pid = helpers.started[0]] { return ! processExists (pid); })); // reaped off this thread
}

TEST (CreateEditor, OnTheChannelThePageSetsParametersUnderACommaLocale)
{
    // A host that installed a comma-decimal global C++ locale: the numbers of the page's events
    // and of what the editor sends keep their points on the way through the channel.
    const ScopedGlobalLocale comma (commaDecimalLocale());
    KivaraProcessor processor;
    FakeHelpers helpers ("serve");
    std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());
    auto* kivaraEditor = dynamic_cast<KivaraEditor*> (editor.get());
    ASSERT_NE (kivaraEditor, nullptr);

    auto* message = new juce::DynamicObject();
    const juce::var payload (message);
    message->setProperty ("eventId", "kv_set");
    message->setProperty ("payload", juce::JSON::parse (R"({"id":"speed","value":12.3})"));
    kivaraEditor->webView.emitEventIfBrowserIsVisible ("fake_send", payload);

    // 12.3 is not exact in float, hence the tolerance; the value must still keep its fractional
    // part after passing through the channel under the comma locale.
    EXPECT_TRUE (deliverUntil ([&processor] { return std::abs (processor.apvts.getRawParameterValue ("speed")->load() - 12.3f) < 1.0e-4f; }));
}

TEST (CreateEditor, ChoosesByTheSupportTestAtEveryOpening)
{
    KivaraProcessor processor;

    // False, true, false checks both directions and shows an earlier answer is not reused at the
    // next opening.
    for (const bool supported : { false, true, false })
    {
        // A fresh RecordingBackends for each opening, answering the support test with supported
        // and recording the options it was asked about.
        RecordingBackends backends (supported);
        std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());

        EXPECT_EQ (dynamic_cast<KivaraEditor*> (editor.get()) != nullptr, supported);
        EXPECT_EQ (dynamic_cast<juce::GenericAudioProcessorEditor*> (editor.get()) != nullptr, ! supported);

        // The support test was asked about freshly built web view options.
        ASSERT_EQ (backends.queriedOptions.size(), 1u);
        EXPECT_EQ (backends.queriedOptions[0].getBackend(), WebView::Options::Backend::webview2);
        EXPECT_TRUE (backends.queriedOptions[0].getNativeIntegrationsEnabled());
        // No listeners shows the check was given the base web view options, not the editor's
        // browser options.
        EXPECT_TRUE (backends.queriedOptions[0].getEventListeners().empty());
    }
}

} // namespace
} // namespace kivara::test
