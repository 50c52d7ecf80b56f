#pragma once

#include "KivaraProcessor.h"
#include "WebView.h"

#include <optional>

namespace kivara
{

/** The plug-in's window: a web view showing the embedded page, and the events between them. */
class KivaraEditor : public juce::AudioProcessorEditor,
                     public juce::Timer
{
public:
    explicit KivaraEditor (KivaraProcessor& p);
    ~KivaraEditor() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    /** Sends the page the current parameters and live state. */
    void timerCallback() override;

    /** The web view's options without resources and listeners; built anew at every call. */
    static WebView::Options makeWebViewOptions();

    /** Whether this editor can run here; otherwise the host gets the generic editor. */
    static bool isWebViewAvailable();

    /** The web view's options with the page's resources and the three page-event listeners. */
    WebView::Options makeBrowserOptions();

    /** The embedded file for a request path, or nothing when the path names none. */
    static std::optional<WebView::Resource> getResource (const juce::String& path);
    static WebView::Resource makeResource (const char* data, int size, const char* mimeType);

    /** "kv_set" {id, value}: sets a parameter in its own units, snapped and clamped. */
    void handleSetEvent (const juce::var& payload);
    /** "kv_gesture" {id, on}: opens or closes the host change gesture of a knob drag. */
    void handleGestureEvent (const juce::var& payload);
    /** The "kv_state" object: params, gust, angles, lengths, twist, knocks, peak. */
    juce::var makeStateMessage() const;

    static inline const juce::Colour backgroundColour { 0xff060d17 };

private:
    KivaraProcessor& processorRef;

public:
    WebView webView;
    juce::StringArray heldGestures; // parameter IDs whose change gesture the page holds open

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KivaraEditor)
};

/** The resource provider of the editor's web view. */
std::optional<WebView::Resource> provideResource (const juce::String& path);

/** The listener for "kv_open_site": opens the maker's site in the system's browser (see
    openInSystemBrowser), with no fork of the host and no child left to it. */
void onOpenSite (juce::var payload);

} // namespace kivara
