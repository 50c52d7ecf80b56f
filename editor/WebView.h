#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// A small web-view layer with the names of the newer framework's web browser component
// (Options, Resource, resource provider, event listeners, event emission), which the
// framework we build with lacks. The framework's own web browser component is not compiled
// in: on Linux it would link GTK and WebKit into the plug-in. With a framework that has these
// names, WebView becomes juce::WebBrowserComponent and this file goes.

namespace kivara
{

/** One answer of a resource provider: the bytes served and their content type. */
struct WebViewResource
{
    std::vector<std::byte> data;
    juce::String mimeType;
};

/** What a web view is built from: the framework's web browser options, resources and page events. */
class WebViewOptions
{
public:
    /** The framework's choice of web engine; only its own engine reads it. */
    enum class Backend
    {
        defaultBackend,
        ie,
        webview2
    };

    /** Settings only the WebView2 engine reads; kept here for it, ignored by the others. */
    class WinWebView2
    {
    public:
        [[nodiscard]] WinWebView2 withDLLLocation (const juce::File& location) const;
        [[nodiscard]] WinWebView2 withUserDataFolder (const juce::File& folder) const;
        [[nodiscard]] WinWebView2 withStatusBarDisabled() const;
        [[nodiscard]] WinWebView2 withBuiltInErrorPageDisabled() const;
        /** Opaque or fully transparent, as the engine requires. */
        [[nodiscard]] WinWebView2 withBackgroundColour (const juce::Colour& colour) const;

        juce::File getDLLLocation() const                    { return dllLocation; }
        juce::File getUserDataFolder() const                 { return userDataFolder; }
        bool getIsStatusBarDisabled() const noexcept         { return disableStatusBar; }
        bool getIsBuiltInErrorPageDisabled() const noexcept  { return disableBuiltInErrorPage; }
        juce::Colour getBackgroundColour() const             { return backgroundColour; }

    private:
        juce::File dllLocation, userDataFolder;
        bool disableStatusBar = false, disableBuiltInErrorPage = false;
        juce::Colour backgroundColour;
    };

    using ResourceProvider = std::function<std::optional<WebViewResource> (const juce::String& path)>;
    using NativeEventListener = std::function<void (juce::var)>;
    using EventListenerList = std::vector<std::pair<juce::Identifier, NativeEventListener>>;

    [[nodiscard]] WebViewOptions withBackend (Backend backend) const;
    [[nodiscard]] WebViewOptions withWinWebView2Options (const WinWebView2& winWebView2Options) const;
    /** Neither blanks nor reloads the page while the web view is hidden. */
    [[nodiscard]] WebViewOptions withKeepPageLoadedWhenBrowserIsHidden() const;
    [[nodiscard]] WebViewOptions withUserAgent (juce::String userAgent) const;

    /** Puts window.__JUCE__.backend into the page and lets events pass in both directions. */
    [[nodiscard]] WebViewOptions withNativeIntegrationEnabled (bool enabled = true) const;
    /** Serves the page's files under the web view's resource-provider root. */
    [[nodiscard]] WebViewOptions withResourceProvider (ResourceProvider provider,
                                                       std::optional<juce::String> allowedOrigin = std::nullopt) const;
    /** Adds a listener for a page event; listeners are kept in registration order. */
    [[nodiscard]] WebViewOptions withEventListener (const juce::Identifier& eventId, NativeEventListener listener) const;

    Backend getBackend() const noexcept                          { return backend; }
    WinWebView2 getWinWebView2BackendOptions() const             { return winWebView2; }
    bool keepsPageLoadedWhenBrowserIsHidden() const noexcept     { return keepPageLoadedWhenBrowserIsHidden; }
    juce::String getUserAgent() const                            { return userAgent; }
    bool getNativeIntegrationsEnabled() const noexcept           { return nativeIntegrationEnabled; }
    const ResourceProvider& getResourceProvider() const noexcept { return resourceProvider; }
    const std::optional<juce::String>& getAllowedOrigin() const noexcept { return allowedOrigin; }
    const EventListenerList& getEventListeners() const noexcept  { return eventListeners; }

private:
    Backend backend = Backend::defaultBackend;
    WinWebView2 winWebView2;
    bool keepPageLoadedWhenBrowserIsHidden = false;
    juce::String userAgent;
    bool nativeIntegrationEnabled = false;
    ResourceProvider resourceProvider;
    std::optional<juce::String> allowedOrigin;
    EventListenerList eventListeners;
};

/** The engine behind a WebView: it shows the page and carries events between page and plug-in. */
class WebViewBackend
{
public:
    /** The web view's side, which a back end calls. */
    class Host
    {
    public:
        virtual ~Host() = default;

        /** The resource for a path behind the root, beginning with "/"; any thread, while the back end lives. */
        virtual std::optional<WebViewResource> provideResource (const juce::String& path) = 0;

        /** An event from the page: its name and its payload as JSON text; any thread. */
        virtual void handlePageEvent (const juce::String& eventId, const juce::String& payloadJson) = 0;

        /** An event from the page whose payload the back end has read already; message thread.
            A host that takes only text gets the payload written out again. */
        virtual void dispatchPageEvent (const juce::String& eventId, const juce::var& payload);
    };

    virtual ~WebViewBackend() = default;

    /** The address under which the resource provider's files are served, ending in "/". */
    virtual juce::String getResourceProviderRoot() const = 0;

    virtual void goToURL (const juce::String& url, const juce::StringArray* headers, const juce::MemoryBlock* postData) = 0;

    /** Hands an event to the page's listeners; dropped when the page is not listening. */
    virtual void emitEvent (const juce::String& eventId, const juce::String& payloadJson) = 0;

    /** The native view to show inside the WebView, if the back end has one. */
    virtual juce::Component* getViewComponent() { return nullptr; }
};

/** Decides whether options can run on this machine and creates the back end that runs them. */
struct WebViewBackendFactory
{
    std::function<bool (const WebViewOptions&)> isSupported;
    std::function<std::unique_ptr<WebViewBackend> (const WebViewOptions&, WebViewBackend::Host&)> create;
};

/** The back ends this platform has: on Linux the view helper shipped beside the plug-in, elsewhere none. */
WebViewBackendFactory makePlatformBackendFactory();

/** One JSON value from page text, with at most 64 keys and 32 levels of nesting in it; nothing
    for anything else, also for text that the framework's JSON reader cannot read safely. */
std::optional<juce::var> readPageJson (const juce::String& text);

/** One JSON value from page text as readPageJson reads it; void for anything else. */
juce::var parsePageJson (const juce::String& text);

/** A value as JSON text on one line, spelt as the framework's JSON writer spells it under the
    classic locale (": " and ", " between items, numbers as its variants write them, null for a
    number that is not finite), whatever locale the host has installed: the framework's writer
    spells a double with the global C++ locale's decimal separator, which the page cannot read. */
juce::String toPageJson (const juce::var& value);

/** A component showing a web page served by the plug-in, with events in both directions. */
class WebView : public juce::Component,
                private WebViewBackend::Host
{
public:
    using Options = WebViewOptions;
    using Resource = WebViewResource;

    explicit WebView (const Options& options);
    ~WebView() override;

    /** Whether a web view with these options can run on this machine. */
    static bool areOptionsSupported (const Options& options);

    juce::String getResourceProviderRoot() const;

    void goToURL (const juce::String& url,
                  const juce::StringArray* headers = nullptr,
                  const juce::MemoryBlock* postData = nullptr);

    /** Sends the object to the page as JSON text; does nothing while this component is hidden. */
    void emitEventIfBrowserIsVisible (const juce::Identifier& eventId, const juce::var& object);

    /** The page-side bridge object's script, which a back end runs before any page script. */
    static juce::String getBridgeScript();

    void resized() override;

    /** Replaces the back-end factory for new web views and support tests while it lives (message thread). */
    class ScopedBackendFactory
    {
    public:
        explicit ScopedBackendFactory (WebViewBackendFactory factory);
        ~ScopedBackendFactory();

    private:
        WebViewBackendFactory previous;
        JUCE_DECLARE_NON_COPYABLE (ScopedBackendFactory)
    };

private:
    std::optional<Resource> provideResource (const juce::String& path) override;
    void handlePageEvent (const juce::String& eventId, const juce::String& payloadJson) override;
    void dispatchPageEvent (const juce::String& eventId, const juce::var& payload) override;
    bool isListeningTo (const juce::String& eventId) const;

    const Options options;
    std::shared_ptr<WebView*> self; // cleared on destruction, for events queued from other threads
    std::unique_ptr<WebViewBackend> backend;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WebView)
};

} // namespace kivara
