/*
 * Builds the plug-in window around a web view whose options come from makeWebViewOptions, extended
 * in makeBrowserOptions with the page's resource provider and three event listeners that call back
 * into this editor. A 16 ms timer drives what is sent to the page. The destructor stops that timer
 * first, then closes any change gestures the page left open.
 */
#include "KivaraEditor.h"

namespace kivara
{

// processorRef is declared before webView, so it is already bound when makeBrowserOptions runs
// here and the listeners it makes can reach the processor.
KivaraEditor::KivaraEditor (KivaraProcessor& p)
    : juce::AudioProcessorEditor (p),
      processorRef (p),
      webView (makeBrowserOptions())
{
    setOpaque (true);
    addAndMakeVisible (webView);
    setResizable (true, true);
    setResizeLimits (440, 500, 1600, 1600);
    setSize (600, 660);
    // The page starts at the resource provider's root, so what it loads is served by
    // provideResource.
    webView.goToURL (webView.getResourceProviderRoot());
    // 16 ms is about 60 timerCallback runs a second.
    startTimer (16);
}

KivaraEditor::~KivaraEditor()
{
    // Stopped before anything else so no callback sends state while the editor is torn down.
    stopTimer();

    // A knob drag still in progress when the window closes must not leave the host's gesture open.
    for (const auto& id : heldGestures)
        if (auto* parameter = processorRef.apvts.getParameter (id))
            parameter->endChangeGesture();
}

void KivaraEditor::paint (juce::Graphics& g)
{
    g.fillAll (backgroundColour);
}

void KivaraEditor::resized()
{
    webView.setBounds (0, 0, getWidth(), getHeight());
}

WebView::Options KivaraEditor::makeWebViewOptions()
{
    const auto folder = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
                            .getChildFile ("KIVARA")
                            .getChildFile ("WebView");

    // The WebView2 settings are kept for the engine that reads them; others ignore them.
    return WebView::Options {}
        .withBackend (WebView::Options::Backend::webview2)
        .withWinWebView2Options (WebView::Options::WinWebView2 {}
                                     .withUserDataFolder (folder)
                                     .withBackgroundColour (backgroundColour)
                                     .withStatusBarDisabled())
        .withNativeIntegrationEnabled()
        .withKeepPageLoadedWhenBrowserIsHidden();
}

bool KivaraEditor::isWebViewAvailable()
{
    // Asks with the same base options the constructor extends, so the answer matches the view the
    // editor would build.
    return WebView::areOptionsSupported (makeWebViewOptions());
}

WebView::Options KivaraEditor::makeBrowserOptions()
{
    auto onSetEvent = [editor = this] (juce::var payload) { editor->handleSetEvent (payload); };
    auto onGestureEvent = [editor = this] (juce::var payload) { editor->handleGestureEvent (payload); };

    return makeWebViewOptions()
        .withResourceProvider (provideResource)
        .withEventListener ("kv_set", std::move (onSetEvent))
        .withEventListener ("kv_gesture", std::move (onGestureEvent))
        .withEventListener ("kv_open_site", onOpenSite);
}

} // namespace kivara
