/*
 * Provides a Linux web view backend that serves the page from a LoopbackServer and, in window
 * mode, shows it in the framework's WebBrowserComponent. Headless mode has no browser, so
 * navigation is dropped and no view component is given. Events for the page always go through the
 * server. The factory reports the backend available when headless, or when the GTK and WebKitGTK
 * libraries load and export the symbols canLoadWebKit probes.
 */
#include "LinuxWebViewBackend.h"
#include "LoopbackServer.h"

#include <dlfcn.h>

namespace kivara
{

namespace
{

/** Loads a library just to look at it, and lets it go again. */
class ScopedLibrary
{
public:
    // RTLD_LOCAL keeps the probed library's symbols out of the global namespace; a failed load
    // leaves handle null, and hasAll then answers false.
    explicit ScopedLibrary (const juce::String& name)
        : handle (::dlopen (name.toRawUTF8(), RTLD_LAZY | RTLD_LOCAL))
    {
    }

    ~ScopedLibrary()
    {
        if (handle != nullptr)
            ::dlclose (handle);
    }

    bool hasAll (std::initializer_list<const char*> symbols) const
    {
        if (handle == nullptr)
            return false;

        // Every listed symbol must resolve; the first missing one ends the probe.
        for (const auto* symbol : symbols)
            if (::dlsym (handle, symbol) == nullptr)
                return false;

        return true;
    }

private:
    void* handle;
    JUCE_DECLARE_NON_COPYABLE (ScopedLibrary)
};

class LoopbackWebViewBackend final : public WebViewBackend
{
public:
    LoopbackWebViewBackend (const WebViewOptions& options, Host& host, LoopbackMode mode)
    {
        // The browser first: its engine is a forked copy of this process, which must not hold this server's sockets.
        if (mode == LoopbackMode::window)
            browser = std::make_unique<juce::WebBrowserComponent> (
                options.getFrameworkOptions().withBackend (juce::WebBrowserComponent::Options::Backend::defaultBackend));

        // The bridge script is given only when native integration is on; otherwise the server gets
        // an empty string.
        server = std::make_unique<LoopbackServer> (host,
                                                   options.getNativeIntegrationsEnabled() ? WebView::getBridgeScript()
                                                                                          : juce::String());
    }

    ~LoopbackWebViewBackend() override
    {
        // Stop serving (streams end, threads join) before the engine goes.
        server.reset();
        browser.reset();
    }

    juce::String getResourceProviderRoot() const override
    {
        // A server that is not running yields about:blank, so the browser loads an empty page
        // rather than a root that serves nothing.
        return server->isRunning() ? server->getRootURL() : juce::String ("about:blank");
    }

    void goToURL (const juce::String& url, const juce::StringArray* headers, const juce::MemoryBlock* postData) override
    {
        if (browser != nullptr)
            browser->goToURL (url, headers, postData);
    }

    void emitEvent (const juce::String& eventId, const juce::String& payloadJson) override
    {
        server->emitEvent (eventId, payloadJson);
    }

    juce::Component* getViewComponent() override { return browser.get(); }

private:
    std::unique_ptr<juce::WebBrowserComponent> browser;
    std::unique_ptr<LoopbackServer> server;
};

} // namespace

// Both libraries are opened by the names in `libraries` just for this check and closed again when
// the ScopedLibrary objects go at the end of this function.
bool canLoadWebKit (const WebKitLibraries& libraries)
{
    const ScopedLibrary gtk (libraries.gtk);
    const ScopedLibrary webkit (libraries.webkit);

    return gtk.hasAll ({ "gtk_init", "gtk_plug_new", "gtk_plug_get_id", "gtk_main" })
           && webkit.hasAll ({ "webkit_settings_new", "webkit_web_view_new_with_settings", "webkit_web_view_load_uri" });
}

WebViewBackendFactory makeLoopbackBackendFactory (LoopbackMode mode, WebKitLibraries libraries)
{
    // The first function decides availability, and headless mode never needs WebKit; the second
    // captures only the mode, since the libraries matter only to that check.
    return { [mode, libraries] (const WebViewOptions&) { return mode == LoopbackMode::headless || canLoadWebKit (libraries); },
             [mode] (const WebViewOptions& options, WebViewBackend::Host& host) -> std::unique_ptr<WebViewBackend>
             {
                 return std::make_unique<LoopbackWebViewBackend> (options, host, mode);
             } };
}

} // namespace kivara
