#include "LoopbackServer.h"

#include "PageHostData.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace kivara
{

namespace
{

constexpr const char* loopbackAddress = "127.0.0.1";
constexpr int keepAliveTimeoutSeconds = 2; // also told to the client in each reply's Keep-Alive header
// The number of requests served on one connection; serve tells the last one to close.
constexpr int keepAliveMaxRequests = 100;
// Both limits apply to each wait in SocketStream, and a wait that runs out fails the read or
// write.
constexpr int readTimeoutMs = 5000;
constexpr int writeTimeoutMs = 5000;
constexpr auto streamIdleInterval = std::chrono::milliseconds (1000); // a comment this often notices a page that left
constexpr auto streamEndGrace = std::chrono::milliseconds (500);      // for streams to send their last chunk on stop
constexpr std::size_t maxQueuedEventsPerStream = 64; // a page reading slower loses events, never the plug-in's memory
constexpr std::size_t maxStreams = 2;                // a reloaded page's new stream replaces the oldest
// The size of the library's thread pool. Each connection, event streams included, keeps one thread
// while serve loops over its requests.
constexpr std::size_t workerThreads = 8;

// Set for a refused request: its connection closes, so an unread body is never taken for a request.
thread_local bool closeAfterResponse = false;

/** Waits until the socket is ready for `events`, or the peer hung up; false on time-out. */
bool waitFor (int fd, short events, int timeoutMs)
{
    // POLLHUP and POLLERR are reported even when not asked for, so a hung-up peer also counts as
    // ready; the next recv or send then shows it.
    pollfd p { fd, events, 0 };

    for (;;)
    {
        const auto result = ::poll (&p, 1, timeoutMs);

        // A signal restarts the wait with the full time-out.
        if (result < 0 && errno == EINTR)
            continue;

        // Zero is the time-out, and any other error also reads as not ready.
        return result > 0;
    }
}

void addressOf (int fd, bool peer, std::string& ip, int& port)
{
    sockaddr_in address {};
    socklen_t length = sizeof (address);
    const auto result = peer ? ::getpeername (fd, reinterpret_cast<sockaddr*> (&address), &length)
                             : ::getsockname (fd, reinterpret_cast<sockaddr*> (&address), &length);

    // On failure, or for an address that is not IPv4, ip and port are left as they were.
    if (result != 0 || address.sin_family != AF_INET)
        return;

    char text[INET_ADDRSTRLEN] {};
    ::inet_ntop (AF_INET, &address.sin_addr, text, sizeof (text));
    ip = text;
    port = ntohs (address.sin_port);
}

/** One accepted connection. Writes never raise SIGPIPE, which would end the host. */
class SocketStream final : public httplib::Stream
{
public:
    explicit SocketStream (int socketToUse) : fd (socketToUse) {}

    // These are bytes left from an earlier recv. serve uses this to start the next request without
    // waiting when the client sent it along with the last one.
    bool hasBufferedInput() const noexcept { return position < filled; }

    bool is_readable() const override { return hasBufferedInput() || waitFor (fd, POLLIN, readTimeoutMs); }

    // Writable alone is not enough, because a socket whose page has gone still reads as writable;
    // the peer is checked too.
    bool is_writable() const override { return waitFor (fd, POLLOUT, writeTimeoutMs) && isPeerConnected(); }

    ssize_t read (char* ptr, std::size_t size) override
    {
        if (! hasBufferedInput())
        {
            // The buffer is refilled only when empty. A read takes at most what is left, so a
            // 10-byte read from 4096 buffered bytes leaves 4086 for the next.
            if (! waitFor (fd, POLLIN, readTimeoutMs))
                return -1;

            ssize_t received;

            do
                received = ::recv (fd, buffer, sizeof (buffer), 0);
            while (received < 0 && errno == EINTR);

            // 0 is the peer's orderly close and is passed on as such, leaving the buffer empty.
            if (received <= 0)
                return received;

            position = 0;
            filled = (std::size_t) received;
        }

        const auto count = std::min (size, filled - position);
        std::memcpy (ptr, buffer + position, count);
        position += count;
        return (ssize_t) count;
    }

    ssize_t write (const char* ptr, std::size_t size) override
    {
        if (! waitFor (fd, POLLOUT, writeTimeoutMs))
            return -1;

        ssize_t sent;

        // MSG_NOSIGNAL turns a send to a closed socket into an EPIPE error; the count sent may be
        // less than size.
        do
            sent = ::send (fd, ptr, size, MSG_NOSIGNAL);
        while (sent < 0 && errno == EINTR);

        return sent;
    }

    void get_remote_ip_and_port (std::string& ip, int& port) const override { addressOf (fd, true, ip, port); }
    void get_local_ip_and_port (std::string& ip, int& port) const override { addressOf (fd, false, ip, port); }
    socket_t socket() const override { return fd; }

private:
    // A page that left shows as a readable socket with nothing in it.
    bool isPeerConnected() const
    {
        // With no input waiting there is nothing to tell. Readable input that a peek finds empty
        // (0 bytes) means the stream has ended.
        if (hasBufferedInput() || ! waitFor (fd, POLLIN, 0))
            return true;

        char byte;
        return ::recv (fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    }

    int fd;
    char buffer[4096];
    std::size_t position = 0, filled = 0;
};

/** The library's server, serving each connection itself so that stopping can cut every one of them. */
class ConnectionServer final : public httplib::Server
{
public:
    /** Shuts down every open connection and refuses those accepted from now on. */
    void closeAllConnections()
    {
        const std::lock_guard<std::mutex> lock (connectionMutex);
        // From here process_and_close_socket closes new sockets at once. shutdown, not close,
        // wakes the threads blocked on open sockets while each number stays in use until its own
        // thread closes it.
        closing = true;

        for (const auto fd : openConnections)
            ::shutdown (fd, SHUT_RDWR);
    }

private:
    bool process_and_close_socket (socket_t fd) override
    {
        {
            const std::lock_guard<std::mutex> lock (connectionMutex);

            // A socket accepted after closeAllConnections is closed unserved.
            if (closing)
            {
                ::close (fd);
                return false;
            }

            openConnections.insert (fd);
        }

        ::fcntl (fd, F_SETFD, FD_CLOEXEC);
        const int on = 1;
        ::setsockopt (fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof (on)); // events are small and due at once

        serve (fd);

        {
            // Out of the set before the number can be reused, so stopping never touches another file.
            const std::lock_guard<std::mutex> lock (connectionMutex);
            openConnections.erase (fd);
        }

        ::shutdown (fd, SHUT_RDWR);
        ::close (fd);
        return true;
    }

    void serve (int fd)
    {
        SocketStream stream (fd);

        // Counts the requests this connection may still make. With 100, the hundredth is served
        // with the close flag (remaining == 1), and the loop ends.
        for (auto remaining = keep_alive_max_count_; remaining > 0; --remaining)
        {
            // Between requests the connection may sit idle for keep_alive_timeout_sec_ seconds (2
            // here); input already buffered skips the wait.
            if (! stream.hasBufferedInput() && ! waitFor (fd, POLLIN, (int) keep_alive_timeout_sec_ * 1000))
                return;

            bool closed = false;
            // Reset for each request; the error handler, running on this same thread, sets it.
            closeAfterResponse = false;

            // Ends the connection when the request failed, the library chose to close it, or the
            // request was refused.
            if (! process_request (stream, remaining == 1, closed, nullptr) || closed || closeAfterResponse)
                return;
        }
    }

    std::mutex connectionMutex;
    std::set<int> openConnections;
    bool closing = false;
};

// Only a length mismatch ends the comparison early. The XOR of every pair of characters is
// gathered, so the time taken does not depend on where the strings first differ.
bool equalInConstantTime (const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;

    unsigned char difference = 0;

    for (std::size_t i = 0; i < a.size(); ++i)
        difference |= (unsigned char) (a[i] ^ b[i]);

    return difference == 0;
}

bool isPlainPath (const std::string& path)
{
    // Only printable ASCII without spaces passes; control characters, spaces and any byte of 0x80
    // or above fail, whether char is signed or not.
    return std::all_of (path.begin(), path.end(), [] (char c) { return c > 0x20 && c < 0x7f; });
}

std::size_t findTagEnd (const std::string& text, const std::string& lowerText, const char* tagStart)
{
    const std::string needle (tagStart);

    // The search runs on the lower-case copy, which has the same length, so positions found there
    // also index text.
    for (auto at = lowerText.find (needle); at != std::string::npos; at = lowerText.find (needle, at + 1))
    {
        const auto next = at + needle.size();

        // A name at the very end of the text has no tag after it.
        if (next >= text.size())
            break;

        const auto c = text[next];

        // The name must end here, so "<head" does not match "<header". The result is the position
        // after the tag's '>': in "<html><head lang=x>" it is 19.
        if (c == '>' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '/')
        {
            const auto close = text.find ('>', next);
            return close == std::string::npos ? std::string::npos : close + 1;
        }
    }

    return std::string::npos;
}

} // namespace

//==============================================================================
struct LoopbackServer::Impl
{
    struct EventStream
    {
        // Frames already formatted by emitEvent, waiting for the pump.
        std::deque<std::string> queue;
        // started records whether the retry line has gone out; ended marks a stream replaced by a
        // newer one.
        bool started = false;
        bool ended = false;
    };

    // With no token or no port the constructor returns early: no thread starts, running stays
    // false and stop does nothing.
    Impl (WebViewBackend::Host& h, const juce::String& bridgeScript)
        : host (h),
          token (makeToken (32))
    {
        if (token.empty())
            return; // no random source, no server: a guessable address is worse than none

        // Every path the page uses sits under this root; pathBehindRoot refuses the rest.
        rootPath = "/" + token + "/";

        // Without a bridge script nothing is injected, and getInjectedScript gives an empty
        // string.
        if (bridgeScript.isNotEmpty())
            script = (bridgeScript + "\n" + juce::String::fromUTF8 (PageHostData::loopback_js, PageHostData::loopback_jsSize))
                         .toStdString();

        server.new_task_queue = [] { return new httplib::ThreadPool (workerThreads); };
        // The listening socket, like each accepted one, is kept out of child processes.
        server.set_socket_options ([] (socket_t fd) { ::fcntl (fd, F_SETFD, FD_CLOEXEC); });
        server.set_payload_max_length (maxRequestBodyBytes);
        server.set_keep_alive_max_count (keepAliveMaxRequests);
        server.set_keep_alive_timeout (keepAliveTimeoutSeconds);
        // These headers go with every reply: nothing is cached, content types are not guessed, and
        // the referrer is sent only within this origin.
        server.set_default_headers ({ { "Cache-Control", "no-store" },
                                      { "X-Content-Type-Options", "nosniff" },
                                      { "Referrer-Policy", "same-origin" } });

        // A refused request may leave an unread body behind: its connection closes, and says so.
        server.set_error_handler (httplib::Server::HandlerWithResponse ([] (const httplib::Request&, httplib::Response& response)
        {
            response.set_header ("Connection", "close");
            closeAfterResponse = true;
            return httplib::Server::HandlerResponse::Unhandled;
        }));

        server.set_pre_routing_handler ([this] (const httplib::Request& request, httplib::Response& response)
        {
            // Checked before any route; a refused request gets 403 and goes no further.
            return isFromOurPage (request, response) ? httplib::Server::HandlerResponse::Unhandled
                                                     : httplib::Server::HandlerResponse::Handled;
        });

        // Every path reaches the handlers, which do the checking themselves.
        server.Get (".*", [this] (const httplib::Request& request, httplib::Response& response) { handleGet (request, response); });
        server.Post (".*", [this] (const httplib::Request& request, httplib::Response& response) { handlePost (request, response); });

        // Binds to any free port, on the loopback address only. Failure leaves port non-positive
        // and the server unstarted.
        port = server.bind_to_any_port (loopbackAddress);

        if (port <= 0)
            return;

        hostHeader = std::string (loopbackAddress) + ":" + std::to_string (port);
        origin = "http://" + hostHeader;

        listenThread = std::thread ([this]
        {
            server.listen_after_bind();
            // Also set when listening fails at once, so the wait below cannot spin forever.
            listenEnded = true;
        });

        // Stopping needs a running server: before that the library would not close the socket.
        while (! server.is_running() && ! listenEnded)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));

        // False when listen_after_bind returned before the server ran.
        running = server.is_running();
    }

    ~Impl() { stop ({}); }

    void stop (const std::function<void()>& afterConnectionsClosed)
    {
        {
            const std::lock_guard<std::mutex> lock (stopMutex);

            // Only the first call does anything, so its afterConnectionsClosed is the only one
            // run; the destructor's call after an explicit stop returns here.
            if (stopped)
                return;

            stopped = true;
        }

        // No listener was ever started, because there was no token or no port.
        if (! listenThread.joinable())
            return;

        {
            // Every stream ends with its last chunk while its connection still stands.
            std::unique_lock<std::mutex> lock (streamMutex);
            stopping = true;
            streamChanged.notify_all();
            // Streams leave the list through their release callbacks. The wait gives up after 500
            // ms, and connections are cut regardless.
            streamChanged.wait_for (lock, streamEndGrace, [this] { return streams.empty(); });
        }

        running = false;
        // running is cleared first, so isRunning is false before any connection closes.
        server.closeAllConnections();

        // Runs once no connection can serve any more, but before the listener stops.
        if (afterConnectionsClosed)
            afterConnectionsClosed();

        if (server.is_running())
            server.stop();

        listenThread.join(); // the library joins its workers before listening returns
    }

    //==============================================================================
    bool isFromOurPage (const httplib::Request& request, httplib::Response& response) const
    {
        // An exact Host keeps pages of other names (DNS rebinding) out; a foreign Origin keeps other sites out.
        const auto hostOk = request.get_header_value_count ("Host") == 1 && request.get_header_value ("Host") == hostHeader;
        // A request without Origin passes; two Origin headers, or another origin, do not.
        const auto originCount = request.get_header_value_count ("Origin");
        const auto originOk = originCount == 0 || (originCount == 1 && request.get_header_value ("Origin") == origin);

        if (hostOk && originOk)
            return true;

        // 403 with Handled ends the request before any handler sees it.
        response.status = 403;
        return false;
    }

    /** The path behind the root, beginning with "/", for a request that carries the token. */
    std::optional<std::string> pathBehindRoot (const httplib::Request& request) const
    {
        auto target = request.target;
        // Query and fragment are cut before the check, so "/<token>/app.js?v=2" gives "/app.js". A
        // target shorter than the root, such as the token without its last slash, gives nothing.
        target = target.substr (0, target.find_first_of ("?#"));

        if (target.size() < rootPath.size() || ! isPlainPath (target)
            || ! equalInConstantTime (target.substr (0, rootPath.size()), rootPath))
            return std::nullopt;

        return "/" + target.substr (rootPath.size());
    }

    void handleGet (const httplib::Request& request, httplib::Response& response)
    {
        const auto path = pathBehindRoot (request);

        if (! path.has_value())
        {
            response.status = 404;
            return;
        }

        // The events path opens a stream instead of asking the host for a resource.
        if (*path == std::string ("/") + eventsPath)
        {
            openEventStream (response);
            return;
        }

        // The host gives the resource or nothing, and nothing becomes a 404.
        const auto resource = host.provideResource (juce::String (path->c_str()));

        if (! resource.has_value())
        {
            response.status = 404;
            return;
        }

        std::string body (reinterpret_cast<const char*> (resource->data.data()), resource->data.size());
        const auto mimeType = resource->mimeType.toStdString();

        // Only HTML is injected, matched by prefix and ignoring case, so "text/html;
        // charset=utf-8" is injected too.
        if (! script.empty() && resource->mimeType.startsWithIgnoreCase ("text/html"))
            body = injectIntoHead (body, script);

        response.status = 200;
        response.set_content (body, mimeType);
    }

    void handlePost (const httplib::Request& request, httplib::Response& response)
    {
        const auto path = pathBehindRoot (request);

        if (! path.has_value() || *path != std::string ("/") + eventsPath)
        {
            response.status = 404;
            return;
        }

        const auto& body = request.body;

        // Invalid UTF-8 is refused before it is parsed.
        if (! juce::CharPointer_UTF8::isValidString (body.data(), (int) body.size()))
        {
            response.status = 400;
            return;
        }

        const auto message = parsePageJson (juce::String::fromUTF8 (body.data(), (int) body.size()));
        const auto eventId = message["eventId"];

        // The message must be an object with a string eventId; the payload, whatever it holds,
        // goes on as JSON text.
        if (message.getDynamicObject() == nullptr || ! eventId.isString())
        {
            response.status = 400;
            return;
        }

        host.handlePageEvent (eventId.toString(), toPageJson (message["payload"]));
        // The reply to a POST carries nothing back.
        response.status = 204;
    }

    //==============================================================================
    void openEventStream (httplib::Response& response)
    {
        // Shared with both callbacks below, so the stream outlives its place in streams until the
        // library lets go of them.
        auto stream = std::make_shared<EventStream>();

        {
            const std::lock_guard<std::mutex> lock (streamMutex);

            // After stop has begun, no new stream is accepted.
            if (stopping)
            {
                response.status = 503;
                return;
            }

            if (streams.size() >= maxStreams)
            {
                // At two streams the oldest is marked ended and dropped, and its pump then
                // finishes it. A page reloaded this way keeps its new stream.
                streams.front()->ended = true;
                streams.erase (streams.begin());
                streamChanged.notify_all();
            }

            streams.push_back (stream);
        }

        response.status = 200;
        response.set_chunked_content_provider (
            "text/event-stream",
            [this, stream] (std::size_t, httplib::DataSink& sink) { return pumpEventStream (*stream, sink); },
            [this, stream] (bool)
            {
                // However the stream ended, it leaves the list here, and stop's wait is notified.
                const std::lock_guard<std::mutex> lock (streamMutex);
                streams.erase (std::remove (streams.begin(), streams.end(), stream), streams.end());
                streamChanged.notify_all();
            });
    }

    bool pumpEventStream (EventStream& stream, httplib::DataSink& sink)
    {
        std::string chunk;

        {
            std::unique_lock<std::mutex> lock (streamMutex);

            if (! stream.started)
            {
                stream.started = true;
                chunk = "retry: 1000\n\n"; // a page whose stream broke asks again after a second
            }
            else
            {
                // Wakes at stop, at replacement or for new events; otherwise after one second.
                streamChanged.wait_for (lock, streamIdleInterval,
                                        [&] { return stopping || stream.ended || ! stream.queue.empty(); });

                if (stopping || stream.ended)
                {
                    // sink.done ends the chunked reply, and it is called without the lock held.
                    lock.unlock();
                    sink.done();
                    return true;
                }

                // Nothing came within the second, so a comment line is sent. The page ignores it,
                // but the write finds a page that has left.
                if (stream.queue.empty())
                    chunk = ":\n\n";

                // Everything queued goes out as one chunk.
                for (auto& event : stream.queue)
                    chunk += event;

                stream.queue.clear();
            }
        }

        // Written without the lock, so a slow page never blocks emitEvent or the other streams.
        return sink.write (chunk.data(), chunk.size());
    }

    void emitEvent (const juce::String& eventId, const juce::String& payloadJson)
    {
        {
            const std::lock_guard<std::mutex> lock (streamMutex);

            // With no stream there is nothing to format.
            if (streams.empty() || stopping)
                return;
        }

        // The name as a JSON string on the first data line, then the payload's lines.
        std::string event = "data: " + juce::JSON::toString (juce::var (eventId)).toStdString() + "\n";
        const auto payload = payloadJson.toStdString();
        std::size_t lineStart = 0;

        // Each line of the payload becomes its own data line, with \r\n counted as one break. Id
        // "tick" and payload "1\r\n2" give data: "tick", data: 1, data: 2 and a blank line.
        for (;;)
        {
            const auto lineEnd = payload.find_first_of ("\r\n", lineStart);
            event += "data: " + payload.substr (lineStart, lineEnd - lineStart) + "\n";

            if (lineEnd == std::string::npos)
                break;

            lineStart = lineEnd + (payload.compare (lineEnd, 2, "\r\n") == 0 ? 2 : 1);
        }

        event += "\n";

        const std::lock_guard<std::mutex> lock (streamMutex);

        // A full queue drops this event for that stream only; what was already queued stays.
        for (auto& stream : streams)
            if (stream->queue.size() < maxQueuedEventsPerStream)
                stream->queue.push_back (event);

        streamChanged.notify_all();
    }

    //==============================================================================
    WebViewBackend::Host& host;
    const std::string token;
    std::string rootPath, hostHeader, origin, script;
    // -1 until the server is bound, the bound port after.
    int port = -1;

    ConnectionServer server;
    std::thread listenThread;
    // Read from other threads, hence atomic.
    std::atomic<bool> listenEnded { false }, running { false };

    std::mutex streamMutex;
    std::condition_variable streamChanged;
    std::vector<std::shared_ptr<EventStream>> streams;
    // Guarded by streamMutex, like streams and the fields of every EventStream.
    bool stopping = false;

    std::mutex stopMutex;
    // Guarded by stopMutex.
    bool stopped = false;
};

//==============================================================================
LoopbackServer::LoopbackServer (WebViewBackend::Host& host, juce::String bridgeScript)
    : impl (std::make_unique<Impl> (host, bridgeScript))
{
}

LoopbackServer::~LoopbackServer()
{
    // Streams, connections and the listener thread are finished before impl is destroyed.
    stop();
}

bool LoopbackServer::isRunning() const noexcept
{
    return impl->running;
}

int LoopbackServer::getPort() const noexcept
{
    return impl->port;
}

juce::String LoopbackServer::getRootURL() const
{
    // Empty when there is no server, because there was no token or no port.
    if (impl->port <= 0 || impl->token.empty())
        return {};

    return "http://" + juce::String (impl->hostHeader) + juce::String (impl->rootPath);
}

void LoopbackServer::emitEvent (const juce::String& eventId, const juce::String& payloadJson)
{
    impl->emitEvent (eventId, payloadJson);
}

void LoopbackServer::stop (const std::function<void()>& afterConnectionsClosed)
{
    impl->stop (afterConnectionsClosed);
}

juce::String LoopbackServer::getInjectedScript() const
{
    return juce::String (impl->script);
}

std::string LoopbackServer::injectIntoHead (const std::string& html, const std::string& script)
{
    // The script must not end its own element early.
    std::string safe;
    safe.reserve (script.size());

    for (std::size_t i = 0; i < script.size(); ++i)
    {
        // Each "</" becomes "<\/", so "a</script>b" is injected as "a<\/script>b", which no longer
        // closes the element; other text is copied unchanged.
        if (script[i] == '<' && i + 1 < script.size() && script[i + 1] == '/')
        {
            safe += "<\\/";
            ++i;
            continue;
        }

        safe += script[i];
    }

    std::string lower (html);
    // Lower-cased byte by byte so tags match in any case, while the original text is the one that
    // gets cut.
    std::transform (lower.begin(), lower.end(), lower.begin(), [] (char c) { return (char) std::tolower ((unsigned char) c); });

    // After <head>; failing that after <html> or the doctype, never before the doctype.
    auto at = findTagEnd (html, lower, "<head");

    if (at == std::string::npos)
        at = findTagEnd (html, lower, "<html");

    if (at == std::string::npos)
        at = findTagEnd (html, lower, "<!doctype");

    // When no tag is found, the script goes first.
    if (at == std::string::npos)
        at = 0;

    // With no head or html tag, "<!DOCTYPE html><body>" gets the script at 15, right after the
    // doctype.
    return html.substr (0, at) + "<script>" + safe + "</script>" + html.substr (at);
}

std::string LoopbackServer::makeToken (std::size_t bytes)
{
    std::vector<unsigned char> random (bytes);
    std::size_t filled = 0;

    // getrandom may return fewer bytes than asked for; the loop asks for the rest and retries when
    // a signal interrupts it.
    while (filled < bytes)
    {
        const auto got = ::getrandom (random.data() + filled, bytes - filled, 0);

        if (got < 0 && errno == EINTR)
            continue;

        // Any other failure leaves the rest to /dev/urandom.
        if (got <= 0)
            break;

        filled += (std::size_t) got;
    }

    if (filled < bytes)
    {
        // Kernels without getrandom still have the device.
        const auto fd = ::open ("/dev/urandom", O_RDONLY | O_CLOEXEC);

        while (fd >= 0 && filled < bytes)
        {
            const auto got = ::read (fd, random.data() + filled, bytes - filled);

            if (got < 0 && errno == EINTR)
                continue;

            if (got <= 0)
                break;

            filled += (std::size_t) got;
        }

        if (fd >= 0)
            ::close (fd);
    }

    // When neither source filled the bytes, the empty token tells Impl to start no server.
    if (filled < bytes)
        return {};

    static const char digits[] = "0123456789abcdef";
    std::string text;

    // Two hex digits per byte, high half first, so 32 bytes give 64 characters.
    for (const auto byte : random)
    {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }

    return text;
}

} // namespace kivara
