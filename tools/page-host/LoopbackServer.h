#pragma once

#include "WebView.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace kivara
{

/** An HTTP server on 127.0.0.1 that carries one web view's page and events.

    Every address lies under a root path holding a fresh random token; requests without it, or
    with a Host header other than this server's own address, are refused. GET answers from the
    host's resource provider (an HTML page gets the bridge script and the transport glue at the
    start of its head); page events arrive as POSTs of {"eventId", "payload"} JSON, and emitted
    events go out to the page as Server-Sent Events. Its threads only serve sockets and call the
    host; they never wait for the message thread.
*/
class LoopbackServer
{
public:
    /** Starts serving at once; isRunning() tells whether that worked. */
    LoopbackServer (WebViewBackend::Host& host, juce::String bridgeScript);

    /** Stops: ends the event streams, closes every connection and joins every thread. */
    ~LoopbackServer();

    bool isRunning() const noexcept;
    int getPort() const noexcept;

    /** http://127.0.0.1:<port>/<token>/, or an empty string when the server could not start. */
    juce::String getRootURL() const;

    /** Queues the event for every page listening now; nothing is kept for later listeners. */
    void emitEvent (const juce::String& eventId, const juce::String& payloadJson);

    /** Idempotent; after it returns nothing listens on the port and no thread calls the host.
        `afterConnectionsClosed` runs once every connection is cut, before the serving threads are
        joined: a host whose calls wait for something can let them go there, and nothing they
        answer reaches a page. */
    void stop (const std::function<void()>& afterConnectionsClosed = {});

    /** Where the page posts its events and opens its event stream, behind the root. */
    static constexpr const char* eventsPath = "__kivara__/events";

    static constexpr std::size_t maxRequestBodyBytes = 64 * 1024;

    /** The script put at the start of a served HTML page's head: the bridge, then the glue. */
    juce::String getInjectedScript() const;

    /** The page with the script inserted right after its <head> tag (or at its start without one). */
    static std::string injectIntoHead (const std::string& html, const std::string& script);

    /** A hex text of `bytes` bytes from the system's random source; empty when it fails. */
    static std::string makeToken (std::size_t bytes);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;

    JUCE_DECLARE_NON_COPYABLE (LoopbackServer)
};

} // namespace kivara
