#pragma once

#include "WebView.h"

namespace kivara
{

/** Whether the loopback back end shows its page in a window or only serves it. */
enum class LoopbackMode
{
    window,  // the framework's web browser component (WebKitGTK in a forked child) loads the page
    headless // the server alone, for a browser of the caller's choosing
};

/** The libraries the framework's Linux web view loads at run time, by their unversioned names. */
struct WebKitLibraries
{
    juce::String gtk { "libgtk-3.so" };
    juce::String webkit { "libwebkit2gtk-4.0.so" };
};

/** Whether both libraries load and offer what the framework's web view calls first. */
bool canLoadWebKit (const WebKitLibraries& libraries = {});

/** Back ends that serve the page and its events from a LoopbackServer. The window mode is
    supported where canLoadWebKit answers true; the headless mode always. */
WebViewBackendFactory makeLoopbackBackendFactory (LoopbackMode mode, WebKitLibraries libraries = {});

} // namespace kivara
