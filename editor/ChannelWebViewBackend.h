#pragma once

#include "HelperProcess.h"
#include "WebView.h"

#include <functional>
#include <memory>
#include <string>

namespace kivara
{

/** Where the channels of new web views come from, and whether one can be had here. */
struct WebViewChannelSource
{
    std::function<bool()> isAvailable;
    std::function<std::unique_ptr<WebViewChannel>()> open;
};

/** Back ends that show the page in another process over a channel (see Channel.h): the page is
    asked for under channel::pageRoot and answered from the web view's resource provider, its
    events arrive on the message thread, and emitted events go out to it. The channel is read and
    written by one thread per web view that blocks until there is something to do. The view's X
    window is embedded once the page has loaded; if the view fails or goes away, the web view
    says so in its place. */
WebViewBackendFactory makeChannelBackendFactory (WebViewChannelSource source);

/** The page's place in the editor while a channel back end shows it: the view's own X window,
    embedded once the page has loaded, or a short note when the view failed or went away. */
class EmbeddedPageView final : public juce::Component
{
public:
    EmbeddedPageView();
    ~EmbeddedPageView() override;

    /** Embeds the view's window; a window of 0 (a view without one) embeds nothing. */
    void embed (unsigned long window);
    /** Takes the view's window out and says that the page cannot be shown. */
    void showFailure();
    /** Takes the view's window out before its process ends. */
    void release();

    bool hasFailed() const noexcept { return failed; }
    bool isEmbedded() const noexcept { return embedded != nullptr; }

    void paint (juce::Graphics& g) override;
    void resized() override;

    static constexpr const char* failureText = "The page cannot be shown here. Close the window and open it again.";

private:
    std::unique_ptr<juce::Component> embedded;
    bool failed = false;
};

/** Channels to the view helper program: available unless the process's check of it
    (helperCheckFor, started here if the processor has not started it yet) has found that it does
    not start. */
WebViewChannelSource makeHelperChannelSource (std::string program);

} // namespace kivara
