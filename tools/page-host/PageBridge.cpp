/*
 * Runs the view's side of an editor channel over a socketpair. A worker thread polls the
 * descriptor and an eventfd, flushes queued frames and dispatches incoming messages, while the
 * LoopbackServer's threads call provideResource and handlePageEvent. A resource request goes to
 * the editor as a numbered frame and blocks on stateChanged until handle() files the matching
 * answer, the timeout passes, or released is set. outputMutex guards the output queue and
 * stopping; stateMutex guards server, answers, the request counter and released. Teardown stops
 * the worker first, then the server, releasing blocked requests before the server's threads are
 * joined.
 */
#include "PageBridge.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace kivara
{

using channel::Kind;

// wake is an eventfd the worker polls beside the channel; writing to it makes a blocked poll
// return so the loop rechecks stopping and the output queue.
PageBridge::PageBridge (int viewEnd)
    : descriptor (viewEnd),
      wake (::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    // Sent before the worker exists: whatever the socket cannot take now stays queued, and the
    // eventfd count set by send() lets the worker's first poll return and flush it.
    send (channel::encode (Kind::ready, { "0" }));
    thread = std::thread ([this] { run(); });
}

// stopping is set under outputMutex, so no later send() queues a frame; the signal wakes the
// worker to see it and return before join.
PageBridge::~PageBridge()
{
    {
        const std::lock_guard<std::mutex> lock (outputMutex);
        stopping = true;
    }

    signalThread();
    thread.join();

    // The server is moved out under stateMutex but stopped outside it, because its threads may be
    // inside provideResource waiting for that mutex and stop joins them.
    std::unique_ptr<LoopbackServer> stopped;

    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        stopped = std::move (server);
    }

    // Requests waiting for an answer are let go once no page can see what they answer.
    const auto release = [this]
    {
        const std::lock_guard<std::mutex> lock (stateMutex);
        released = true;
        stateChanged.notify_all();
    };

    // stop calls release after cutting connections, so requests blocked in provideResource wake
    // and return before their threads are joined. The second call covers a bridge whose server
    // never started and keeps startServer from starting one later.
    if (stopped != nullptr)
        stopped->stop (release);

    release();
    stopped.reset();

    ::close (descriptor);

    if (wake >= 0)
        ::close (wake);
}

juce::String PageBridge::waitForRootURL (int timeoutMs)
{
    std::unique_lock<std::mutex> lock (stateMutex);
    // Wakes as soon as startServer sets server or the bridge is released; a server that failed to
    // start yields an empty string, as a timeout does.
    stateChanged.wait_for (lock, std::chrono::milliseconds (timeoutMs), [this] { return server != nullptr || released; });
    return server != nullptr && server->isRunning() ? server->getRootURL() : juce::String();
}

// Ids are decimal counts, the first being "1"; the editor echoes the id in its resource frame so
// handle() can store the answer under it.
std::optional<WebViewResource> PageBridge::provideResource (const juce::String& path)
{
    std::string id;

    {
        const std::lock_guard<std::mutex> lock (stateMutex);

        if (released)
            return std::nullopt;

        id = std::to_string (nextRequest++);
    }

    send (channel::encode (Kind::request, { id, path.toStdString() }));

    std::unique_lock<std::mutex> lock (stateMutex);
    stateChanged.wait_for (lock, std::chrono::milliseconds (resourceTimeoutMs),
                           [this, &id] { return released || answers.count (id) != 0; });

    const auto answer = answers.find (id);

    // Reached on timeout or release; an answer arriving later is still stored under this id.
    if (answer == answers.end())
        return std::nullopt;

    auto resource = std::move (answer->second);
    answers.erase (answer);
    return resource;
}

void PageBridge::handlePageEvent (const juce::String& eventId, const juce::String& payloadJson)
{
    // The message as the page's bridge sends it; the editor parses it.
    send (channel::encode (Kind::event, { ("{\"eventId\": " + juce::JSON::toString (juce::var (eventId)) + ", \"payload\": "
                                           + payloadJson + "}").toStdString() }));
}

// The caller writes directly when it can; only the part the socket refuses stays queued, and the
// worker is woken to wait for POLLOUT and finish it.
void PageBridge::send (std::string frame)
{
    {
        const std::lock_guard<std::mutex> lock (outputMutex);

        if (stopping || ! output.push (std::move (frame)))
            return;

        if (output.writeTo (descriptor) == channel::OutputQueue::Flush::done)
            return;
    }

    signalThread();
}

void PageBridge::signalThread()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write (wake, &one, sizeof (one));
}

void PageBridge::run()
{
    channel::FrameReader reader;
    pollfd fds[2] { { descriptor, POLLIN, 0 }, { wake, POLLIN, 0 } };
    bool reading = true;

    for (;;)
    {
        {
            const std::lock_guard<std::mutex> lock (outputMutex);

            if (stopping)
                return;

            // POLLOUT is requested only while frames are queued; a writable socket would otherwise
            // make poll return at once, over and over.
            fds[0].events = (short) ((reading ? POLLIN : 0) | (output.empty() ? 0 : POLLOUT));
        }

        if (::poll (fds, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;

            return;
        }

        // Reading resets the eventfd counter so it stops reporting readable; the wake only needs
        // the loop to run again.
        if (fds[1].revents != 0)
        {
            std::uint64_t count;
            [[maybe_unused]] const auto got = ::read (wake, &count, sizeof (count));
        }

        if ((fds[0].revents & POLLOUT) != 0)
        {
            const std::lock_guard<std::mutex> lock (outputMutex);
            output.writeTo (descriptor);
        }

        if (reading && (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0)
        {
            const auto result = channel::readInto (descriptor, reader);
            channel::Message message;
            channel::FrameReader::Result next;

            // Every complete frame already buffered is handled, even when the same read reached
            // the end of the stream.
            while ((next = reader.next (message)) == channel::FrameReader::Result::message)
                handle (message);

            // The editor is gone or confused: serve nothing more, and wait to be destroyed.
            if (result == channel::ReadResult::closed || next == channel::FrameReader::Result::broken)
            {
                reading = false;
                // A negative fd makes poll ignore this entry, so the loop then wakes only through
                // the eventfd.
                fds[0].fd = -1;
            }
        }
    }
}

void PageBridge::handle (channel::Message& message)
{
    switch (message.kind)
    {
        case Kind::script:
            startServer (juce::String::fromUTF8 (message.fields[0].data(), (int) message.fields[0].size()));
            break;

        case Kind::navigate:
            startServer ({}); // a page without the bridge, when the editor sent no script
            break;

        case Kind::emit:
        {
            const std::lock_guard<std::mutex> lock (stateMutex);

            if (server != nullptr)
                server->emitEvent (juce::String::fromUTF8 (message.fields[0].data(), (int) message.fields[0].size()),
                                   juce::String::fromUTF8 (message.fields[1].data(), (int) message.fields[1].size()));
            break;
        }

        case Kind::resource:
        {
            std::optional<WebViewResource> resource;

            // Any status other than "1" stores an empty optional, so provideResource returns
            // nullopt at once instead of waiting out the timeout.
            if (message.fields[1] == "1")
            {
                const auto& bytes = message.fields[3];
                resource = WebViewResource { std::vector<std::byte> (reinterpret_cast<const std::byte*> (bytes.data()),
                                                                     reinterpret_cast<const std::byte*> (bytes.data()) + bytes.size()),
                                             juce::String::fromUTF8 (message.fields[2].data(), (int) message.fields[2].size()) };
            }

            const std::lock_guard<std::mutex> lock (stateMutex);
            answers[message.fields[0]] = std::move (resource);
            stateChanged.notify_all();
            break;
        }

        case Kind::ready:
        case Kind::request:
        case Kind::event:
        case Kind::failed:
            break; // the view's own messages: not for us
    }
}

void PageBridge::startServer (const juce::String& bridgeScript)
{
    const std::lock_guard<std::mutex> lock (stateMutex);

    // Only the first script or navigate starts a server, and none starts after release.
    if (server != nullptr || released)
        return;

    // Passed as the private base, so the server's calls land in provideResource and
    // handlePageEvent.
    WebViewBackend::Host& host = *this;
    server = std::make_unique<LoopbackServer> (host, bridgeScript);
    stateChanged.notify_all();
}

//==============================================================================
PageBridgeChannel::PageBridgeChannel()
{
    int ends[2];

    // On failure editorEnd stays -1 and bridge null, which makePageBridgeSource treats as no
    // channel.
    if (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return;

    editorEnd = ends[0];
    bridge = std::make_unique<PageBridge> (ends[1]);
}

PageBridgeChannel::~PageBridgeChannel()
{
    close();

    if (editorEnd >= 0)
        ::close (editorEnd);
}

void PageBridgeChannel::close()
{
    const std::lock_guard<std::mutex> lock (closeMutex);

    // Shutdown rather than close, so getDescriptor keeps naming an open descriptor until the
    // destructor closes it.
    if (editorEnd >= 0)
        ::shutdown (editorEnd, SHUT_RDWR);

    bridge.reset();
}

WebViewChannelSource makePageBridgeSource (std::function<void (PageBridge&)> opened)
{
    // The first function always answers true; the second makes a fresh channel and bridge on each
    // call.
    return { [] { return true; },
             [opened]() -> std::unique_ptr<WebViewChannel>
             {
                 auto channel = std::make_unique<PageBridgeChannel>();

                 if (channel->getBridge() == nullptr)
                     return nullptr;

                 if (opened)
                     opened (*channel->getBridge());

                 return channel;
             } };
}

} // namespace kivara
