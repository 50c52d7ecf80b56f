#pragma once

#include "Channel.h"
#include "ChannelWebViewBackend.h"
#include "LoopbackServer.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kivara
{

/** The view's side of an editor's channel for a browser of the caller's choosing, in place of the
    view helper: serves the page over HTTP on 127.0.0.1 (a LoopbackServer), asks the editor for
    every file over the channel, hands the page's events to it and the editor's events to the page.
    The server starts when the editor sends its bridge script or its first navigation. Like the
    helper, it sends "ready" at once (with no window) and stops serving when the channel ends. */
class PageBridge final : private WebViewBackend::Host
{
public:
    /** Takes the view's end of the channel. */
    explicit PageBridge (int viewEnd);

    /** Stops the server and the thread, and closes the descriptor. */
    ~PageBridge() override;

    /** The page's address once the server runs; empty if it does not within the time. */
    juce::String waitForRootURL (int timeoutMs);

    static constexpr int resourceTimeoutMs = 5000;

private:
    std::optional<WebViewResource> provideResource (const juce::String& path) override;
    void handlePageEvent (const juce::String& eventId, const juce::String& payloadJson) override;

    void run();
    void handle (channel::Message& message);
    void startServer (const juce::String& bridgeScript);
    void send (std::string frame);
    void signalThread();

    const int descriptor;
    int wake = -1;
    std::thread thread;
    bool stopping = false; // under outputMutex

    std::mutex outputMutex;
    channel::OutputQueue output;

    std::mutex stateMutex;
    std::condition_variable stateChanged;
    std::unique_ptr<LoopbackServer> server;
    std::map<std::string, std::optional<WebViewResource>> answers; // by request, until taken
    unsigned long long nextRequest = 1;
    bool released = false; // nobody answers any more

    JUCE_DECLARE_NON_COPYABLE (PageBridge)
};

/** The editor's end of a channel whose other end a PageBridge serves. */
class PageBridgeChannel final : public WebViewChannel
{
public:
    PageBridgeChannel();
    ~PageBridgeChannel() override;

    int getDescriptor() const noexcept override { return editorEnd; }
    void close() override;

    /** Null when the socketpair could not be made. */
    PageBridge* getBridge() const noexcept { return bridge.get(); }

private:
    int editorEnd = -1;
    std::unique_ptr<PageBridge> bridge;
    std::mutex closeMutex;
};

/** New web views get channels to page bridges; `opened` sees each bridge as it is made. */
WebViewChannelSource makePageBridgeSource (std::function<void (PageBridge&)> opened = {});

} // namespace kivara
