#pragma once

#include "EmbeddedPageView.h"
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

/** Channels to the view helper program: available unless the process's check of it
    (helperCheckFor, started here if the processor has not started it yet) has found that it does
    not start. */
WebViewChannelSource makeHelperChannelSource (std::string program);

} // namespace kivara
