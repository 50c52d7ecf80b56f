#include "WebView.h"

#include "BinaryData.h"
#include "NumberText.h"

#include <cmath>

#if JUCE_LINUX
 #include "ChannelWebViewBackend.h"
#endif

namespace kivara
{

//==============================================================================
WebViewOptions::WinWebView2 WebViewOptions::WinWebView2::withDLLLocation (const juce::File& location) const
{
    auto copy = *this;
    copy.dllLocation = location;
    return copy;
}

WebViewOptions::WinWebView2 WebViewOptions::WinWebView2::withUserDataFolder (const juce::File& folder) const
{
    auto copy = *this;
    copy.userDataFolder = folder;
    return copy;
}

WebViewOptions::WinWebView2 WebViewOptions::WinWebView2::withStatusBarDisabled() const
{
    auto copy = *this;
    copy.disableStatusBar = true;
    return copy;
}

WebViewOptions::WinWebView2 WebViewOptions::WinWebView2::withBuiltInErrorPageDisabled() const
{
    auto copy = *this;
    copy.disableBuiltInErrorPage = true;
    return copy;
}

WebViewOptions::WinWebView2 WebViewOptions::WinWebView2::withBackgroundColour (const juce::Colour& colour) const
{
    jassert (colour.isOpaque() || colour.isTransparent());
    auto copy = *this;
    copy.backgroundColour = colour;
    return copy;
}

//==============================================================================
WebViewOptions WebViewOptions::withBackend (Backend newBackend) const
{
    auto copy = *this;
    copy.backend = newBackend;
    return copy;
}

WebViewOptions WebViewOptions::withWinWebView2Options (const WinWebView2& winWebView2Options) const
{
    auto copy = *this;
    copy.winWebView2 = winWebView2Options;
    return copy;
}

WebViewOptions WebViewOptions::withKeepPageLoadedWhenBrowserIsHidden() const
{
    auto copy = *this;
    copy.keepPageLoadedWhenBrowserIsHidden = true;
    return copy;
}

WebViewOptions WebViewOptions::withUserAgent (juce::String newUserAgent) const
{
    auto copy = *this;
    copy.userAgent = std::move (newUserAgent);
    return copy;
}

WebViewOptions WebViewOptions::withNativeIntegrationEnabled (bool enabled) const
{
    auto copy = *this;
    copy.nativeIntegrationEnabled = enabled;
    return copy;
}

WebViewOptions WebViewOptions::withResourceProvider (ResourceProvider provider, std::optional<juce::String> origin) const
{
    auto copy = *this;
    copy.resourceProvider = std::move (provider);
    copy.allowedOrigin = std::move (origin);
    return copy;
}

WebViewOptions WebViewOptions::withEventListener (const juce::Identifier& eventId, NativeEventListener listener) const
{
    auto copy = *this;
    copy.eventListeners.emplace_back (eventId, std::move (listener));
    return copy;
}

//==============================================================================
namespace
{

/** Shows nothing, loads nothing and drops every event. */
class BlankBackend final : public WebViewBackend
{
public:
    juce::String getResourceProviderRoot() const override { return "about:blank"; }
    void goToURL (const juce::String&, const juce::StringArray*, const juce::MemoryBlock*) override {}
    void emitEvent (const juce::String&, const juce::String&) override {}
};

WebViewBackendFactory& currentBackendFactory()
{
    static WebViewBackendFactory factory = makePlatformBackendFactory();
    return factory;
}

// Page events are small flat objects ("kv_set" has two keys). Deeper nesting would only feed the
// parser's recursion; more keys its object building, which looks each new key up among those
// already set, one by one: a cost that grows with the square of their number.
constexpr int maximumPayloadDepth = 32;
constexpr int maximumPayloadKeys = 64;

/** Whether the text nests deeper, or holds more keys, than the limits: one pass outside strings. */
bool exceedsPayloadLimits (const juce::String& text, int depthLimit, int keyLimit)
{
    int depth = 0, keys = 0;
    juce::juce_wchar quote = 0;

    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();

        if (quote != 0)
        {
            // Skipped as a whole character: a bare ++ trusts a broken lead byte's length and
            // can step past the end of the text.
            if (c == '\\' && ! p.isEmpty())
                p.getAndAdvance();
            else if (c == quote)
                quote = 0;
        }
        else if (c == '"' || c == '\'')
        {
            quote = c;
        }
        else if (c == ':')
        {
            // Outside strings, every colon the parser accepts follows a key.
            if (++keys > keyLimit)
                return true;
        }
        else if (c == '[' || c == '{')
        {
            if (++depth > depthLimit)
                return true;
        }
        else if (c == ']' || c == '}')
        {
            if (--depth < 0)
                return false; // the parser stops reading here
        }
    }

    return false;
}

// The framework's JSON reader gathers a number's leading digits in a 64-bit integer and its
// exponent's digits in a 32-bit one; longer runs overflow them (undefined behaviour), and so
// does whatever follows a minus sign, which it takes as a first digit unchecked. No page value
// needs more digits than these, nor a minus without a digit after it.
constexpr int maximumNumberDigits = 18;
constexpr int maximumExponentDigits = 9;

/** A digit as the JSON reader tests it: '0' to '9', with no library call per character. */
constexpr bool isDigit (juce::juce_wchar c) { return c >= '0' && c <= '9'; }

bool hasNumberTheReaderMisreads (const juce::String& text)
{
    int digits = 0;
    bool inExponent = false;
    bool digitDue = false;
    juce::juce_wchar quote = 0, previous = 0, beforePrevious = 0;

    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();

        if (digitDue && quote == 0 && ! juce::CharacterFunctions::isWhitespace (c))
        {
            if (! isDigit (c))
                return true;

            digitDue = false;
        }

        if (quote != 0)
        {
            if (c == '\\' && ! p.isEmpty())
                p.getAndAdvance();
            else if (c == quote)
                quote = 0;
        }
        else if (c == '"' || c == '\'')
        {
            quote = c;
        }
        else if (c == '-')
        {
            digitDue = true;
        }
        else if (isDigit (c))
        {
            if (digits++ == 0)
            {
                const auto isE = [] (juce::juce_wchar x) { return x == 'e' || x == 'E'; };
                inExponent = isE (previous) || ((previous == '+' || previous == '-') && isE (beforePrevious));
            }

            if (digits > (inExponent ? maximumExponentDigits : maximumNumberDigits))
                return true;
        }

        if (! isDigit (c))
            digits = 0;

        beforePrevious = previous;
        previous = c;
    }

    // A minus at the very end would be followed by the closing bracket the parser adds.
    return digitDue;
}

} // namespace

std::optional<juce::var> readPageJson (const juce::String& text)
{
    // Broken UTF-8 is no JSON; the framework's text reading would turn its bytes into other
    // characters (a lone 0xB2 reads as the digit 2) behind the checks below.
    if (! juce::CharPointer_UTF8::isValidString (text.toRawUTF8(), (int) text.getNumBytesAsUTF8()))
        return std::nullopt;

    if (exceedsPayloadLimits (text, maximumPayloadDepth, maximumPayloadKeys) || hasNumberTheReaderMisreads (text))
        return std::nullopt;

    // In an array, a payload that is a number, a string or a boolean parses too and keeps its kind.
    juce::var wrapped;

    if (juce::JSON::parse ("[" + text + "]", wrapped).failed())
        return std::nullopt;

    if (const auto* values = wrapped.getArray(); values != nullptr && values->size() == 1)
        return values->getReference (0);

    return std::nullopt;
}

juce::var parsePageJson (const juce::String& text)
{
    return readPageJson (text).value_or (juce::var());
}

namespace
{

void writePageJson (juce::MemoryOutputStream& out, const juce::var& value)
{
    if (value.isString())
    {
        out << '"' << juce::JSON::escapeString (value.toString()) << '"';
    }
    else if (value.isVoid())
    {
        out << "null";
    }
    else if (value.isUndefined())
    {
        out << "undefined";
    }
    else if (value.isBool())
    {
        out << (static_cast<bool> (value) ? "true" : "false");
    }
    else if (value.isDouble())
    {
        const auto number = static_cast<double> (value);
        out << (std::isfinite (number) ? toStateText (number) : juce::String ("null"));
    }
    else if (const auto* items = value.getArray())
    {
        out << '[';

        for (int i = 0; i < items->size(); ++i)
        {
            if (i > 0)
                out << ", ";

            writePageJson (out, items->getReference (i));
        }

        out << ']';
    }
    else if (value.isObject())
    {
        auto* object = value.getDynamicObject();

        if (object == nullptr)
            return; // no JSON for other objects, as in the framework's writer

        out << '{';
        const auto& properties = object->getProperties();

        for (int i = 0; i < properties.size(); ++i)
        {
            if (i > 0)
                out << ", ";

            out << '"' << juce::JSON::escapeString (properties.getName (i).toString()) << "\": ";
            writePageJson (out, properties.getValueAt (i));
        }

        out << '}';
    }
    else
    {
        // Integers: the framework writes their digits itself, with no locale.
        out << value.toString();
    }
}

} // namespace

juce::String toPageJson (const juce::var& value)
{
    juce::MemoryOutputStream out (256);
    writePageJson (out, value);
    return out.toUTF8();
}

void WebViewBackend::Host::dispatchPageEvent (const juce::String& eventId, const juce::var& payload)
{
    handlePageEvent (eventId, toPageJson (payload));
}

WebViewBackendFactory makePlatformBackendFactory()
{
   #if JUCE_LINUX
    return makeChannelBackendFactory (makeHelperChannelSource (findBundledHelper()));
   #else
    // No page transport runs on this platform: hosts get the generic editor.
    return { [] (const WebViewOptions&) { return false; },
             [] (const WebViewOptions&, WebViewBackend::Host&) -> std::unique_ptr<WebViewBackend>
             {
                 return std::make_unique<BlankBackend>();
             } };
   #endif
}

//==============================================================================
WebView::ScopedBackendFactory::ScopedBackendFactory (WebViewBackendFactory factory)
    : previous (std::exchange (currentBackendFactory(), std::move (factory)))
{
}

WebView::ScopedBackendFactory::~ScopedBackendFactory()
{
    currentBackendFactory() = std::move (previous);
}

//==============================================================================
WebView::WebView (const Options& o)
    : options (o),
      self (std::make_shared<WebView*> (this))
{
    if (const auto& factory = currentBackendFactory(); factory.create)
        backend = factory.create (options, *this);

    if (backend == nullptr)
        backend = std::make_unique<BlankBackend>();

    if (auto* view = backend->getViewComponent())
        addAndMakeVisible (view);
}

WebView::~WebView()
{
    if (auto* view = backend->getViewComponent())
        removeChildComponent (view);

    // The back end stops calling us before it is gone; queued events then find nothing.
    backend.reset();
    *self = nullptr;
}

bool WebView::areOptionsSupported (const Options& options)
{
    const auto& factory = currentBackendFactory();
    return factory.isSupported && factory.isSupported (options);
}

juce::String WebView::getResourceProviderRoot() const
{
    return backend->getResourceProviderRoot();
}

void WebView::goToURL (const juce::String& url, const juce::StringArray* headers, const juce::MemoryBlock* postData)
{
    backend->goToURL (url, headers, postData);
}

void WebView::emitEventIfBrowserIsVisible (const juce::Identifier& eventId, const juce::var& object)
{
    if (! isVisible() || ! options.getNativeIntegrationsEnabled())
        return;

    backend->emitEvent (eventId.toString(), toPageJson (object));
}

juce::String WebView::getBridgeScript()
{
    return juce::String::fromUTF8 (BinaryData::bridge_js, BinaryData::bridge_jsSize);
}

void WebView::resized()
{
    if (auto* view = backend->getViewComponent())
        view->setBounds (getLocalBounds());
}

std::optional<WebView::Resource> WebView::provideResource (const juce::String& path)
{
    if (const auto& provider = options.getResourceProvider())
        return provider (path);

    return std::nullopt;
}

void WebView::handlePageEvent (const juce::String& eventId, const juce::String& payloadJson)
{
    // Read once, and only when someone listens.
    if (! isListeningTo (eventId))
        return;

    const auto payload = parsePageJson (payloadJson);

    if (juce::MessageManager::existsAndIsCurrentThread())
    {
        dispatchPageEvent (eventId, payload);
        return;
    }

    juce::MessageManager::callAsync ([target = self, eventId, payload]
    {
        if (auto* webView = *target)
            webView->dispatchPageEvent (eventId, payload);
    });
}

bool WebView::isListeningTo (const juce::String& eventId) const
{
    if (! options.getNativeIntegrationsEnabled())
        return false;

    for (const auto& [id, listener] : options.getEventListeners())
        if (listener != nullptr && id.toString() == eventId)
            return true;

    return false;
}

void WebView::dispatchPageEvent (const juce::String& eventId, const juce::var& payload)
{
    if (! options.getNativeIntegrationsEnabled())
        return;

    std::vector<Options::NativeEventListener> listeners;

    for (const auto& [id, listener] : options.getEventListeners())
        if (listener != nullptr && id.toString() == eventId)
            listeners.push_back (listener);

    const auto alive = self;

    // A listener may close the window and with it this web view.
    for (const auto& listener : listeners)
    {
        if (*alive == nullptr)
            return;

        listener (payload);
    }
}

} // namespace kivara
