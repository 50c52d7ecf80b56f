#pragma once

#include "KivaraEditor.h"
#include "KivaraProcessor.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace juce
{
// The message loop's single step; tests run it to deliver what other threads posted.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace kivara::test
{

/** Runs every message that is waiting on the message thread's queue. */
inline void deliverPostedMessages()
{
    while (juce::dispatchNextMessageOnSystemQueue (true))
    {
    }
}

/** A web-view back end that shows nothing and records what the web view asks of it. */
class RecordingBackend : public WebViewBackend
{
public:
    explicit RecordingBackend (WebViewBackend::Host& h) : host (h) {}

    juce::String getResourceProviderRoot() const override { return "test://kivara/"; }

    void goToURL (const juce::String& url, const juce::StringArray*, const juce::MemoryBlock*) override
    {
        visited.add (url);
    }

    void emitEvent (const juce::String& eventId, const juce::String& payloadJson) override
    {
        emitted.emplace_back (eventId, payloadJson);
    }

    /** Hands the web view a page event as a page would send it. */
    void sendFromPage (const juce::String& eventId, const juce::String& payloadJson)
    {
        host.handlePageEvent (eventId, payloadJson);
    }

    WebViewBackend::Host& host;
    juce::StringArray visited;
    std::vector<std::pair<juce::String, juce::String>> emitted;
};

/** While it lives, new web views get recording back ends and the support test answers `supported`. */
class RecordingBackends
{
public:
    explicit RecordingBackends (bool supported = true)
        : scope ({ [this, supported] (const WebViewOptions& options)
                   {
                       queriedOptions.push_back (options);
                       return supported;
                   },
                   [this] (const WebViewOptions&, WebViewBackend::Host& host) -> std::unique_ptr<WebViewBackend>
                   {
                       auto backend = std::make_unique<RecordingBackend> (host);
                       last = backend.get();
                       return backend;
                   } })
    {
    }

    RecordingBackend* last = nullptr; // the back end of the newest web view, owned by it
    std::vector<WebViewOptions> queriedOptions;

private:
    WebView::ScopedBackendFactory scope;
};

/** What a host sees of parameter changes: gestures and values, by parameter ID. */
class HostRecorder : public juce::AudioProcessorListener
{
public:
    struct Call
    {
        std::string kind; // "begin", "set" or "end"
        juce::String id;
        float value = 0.0f;
    };

    explicit HostRecorder (juce::AudioProcessor& p) : processor (p) { processor.addListener (this); }
    ~HostRecorder() override { processor.removeListener (this); }

    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float value) override
    {
        calls.push_back ({ "set", idOf (index), value });
    }

    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}

    void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override
    {
        calls.push_back ({ "begin", idOf (index) });
    }

    void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override
    {
        calls.push_back ({ "end", idOf (index) });
    }

    std::vector<Call> calls;

private:
    juce::String idOf (int index) const
    {
        if (auto* p = dynamic_cast<juce::RangedAudioParameter*> (processor.getParameters()[index]))
            return p->getParameterID();

        return "#" + juce::String (index);
    }

    juce::AudioProcessor& processor;
};

} // namespace kivara::test
