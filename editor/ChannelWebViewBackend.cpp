#include "ChannelWebViewBackend.h"

#include "Channel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

namespace kivara
{

//==============================================================================
namespace
{

using channel::Kind;

// Beyond this many page events waiting for the message thread, new ones are dropped.
constexpr std::size_t maxPendingPageEvents = 256;

unsigned long parseWindow (const std::string& text)
{
    if (text.empty() || text.size() > 20 || text.find_first_not_of ("0123456789") != std::string::npos)
        return 0;

    return std::strtoul (text.c_str(), nullptr, 10);
}

class ChannelWebViewBackend final : public WebViewBackend
{
public:
    ChannelWebViewBackend (const WebViewOptions& options, Host& h, std::unique_ptr<WebViewChannel> c)
        : host (h),
          channel (std::move (c)),
          alive (std::make_shared<ChannelWebViewBackend*> (this))
    {
        if (channel != nullptr)
            wake = ::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK);

        if (channel == nullptr || wake < 0)
        {
            lost = true;
            view.showFailure();
            return;
        }

        descriptor = channel->getDescriptor();

        if (options.getNativeIntegrationsEnabled())
            send (channel::encode (Kind::script, { WebView::getBridgeScript().toStdString() }));

        thread = std::thread ([this] { run(); });
    }

    ~ChannelWebViewBackend() override
    {
        if (thread.joinable())
        {
            stopping = true;
            signalThread();
            thread.join();
        }

        *alive = nullptr;
        view.release(); // the view's window leaves ours while its process still runs
        channel.reset();

        if (wake >= 0)
            ::close (wake);
    }

    juce::String getResourceProviderRoot() const override { return channel::pageRoot; }

    void goToURL (const juce::String& url, const juce::StringArray*, const juce::MemoryBlock*) override
    {
        send (channel::encode (Kind::navigate, { url.toStdString() }));
    }

    void emitEvent (const juce::String& eventId, const juce::String& payloadJson) override
    {
        send (channel::encode (Kind::emit, { eventId.toStdString(), payloadJson.toStdString() }));
    }

    juce::Component* getViewComponent() override { return &view; }

private:
    /** Queues a frame and writes what the socket takes now; the thread writes the rest. */
    void send (std::string frame)
    {
        {
            const std::lock_guard<std::mutex> lock (outputMutex);

            // Dropped when the view is gone or reads too slowly, as the bridge drops unheard events.
            if (lost || ! output.push (std::move (frame)))
                return;

            if (output.writeTo (descriptor) == channel::OutputQueue::Flush::done)
                return;
        }

        signalThread();
    }

    void signalThread()
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write (wake, &one, sizeof (one));
    }

    void run()
    {
        channel::FrameReader reader;
        pollfd fds[2] { { descriptor, POLLIN, 0 }, { wake, POLLIN, 0 } };

        for (;;)
        {
            {
                const std::lock_guard<std::mutex> lock (outputMutex);
                fds[0].events = (short) (POLLIN | (output.empty() ? 0 : POLLOUT));
            }

            if (::poll (fds, 2, -1) < 0)
            {
                if (errno == EINTR)
                    continue;

                break;
            }

            if (fds[1].revents != 0)
            {
                std::uint64_t count;
                [[maybe_unused]] const auto got = ::read (wake, &count, sizeof (count));

                if (stopping)
                    return;
            }

            if ((fds[0].revents & POLLNVAL) != 0)
                break;

            if ((fds[0].revents & POLLOUT) != 0)
            {
                const std::lock_guard<std::mutex> lock (outputMutex);

                if (output.writeTo (descriptor) == channel::OutputQueue::Flush::broken)
                    break;
            }

            if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
            {
                const auto result = channel::readInto (descriptor, reader);

                if (! handleFrames (reader) || result == channel::ReadResult::closed)
                    break;
            }
        }

        // The view ended, crashed or broke the framing: end it, reap it, and say so in its place.
        {
            const std::lock_guard<std::mutex> lock (outputMutex);
            lost = true;
        }

        channel->close();
        post ([] (ChannelWebViewBackend& self) { self.view.showFailure(); });
    }

    bool handleFrames (channel::FrameReader& reader)
    {
        channel::Message message;

        for (;;)
        {
            const auto next = reader.next (message);

            if (next == channel::FrameReader::Result::needMore)
                return true;

            if (next == channel::FrameReader::Result::broken)
                return false;

            switch (message.kind)
            {
                case Kind::ready:
                    post ([window = parseWindow (message.fields[0])] (ChannelWebViewBackend& self) { self.view.embed (window); });
                    break;

                case Kind::failed:
                    post ([] (ChannelWebViewBackend& self) { self.view.showFailure(); });
                    break;

                case Kind::request:
                    answerRequest (message.fields[0], message.fields[1]);
                    break;

                case Kind::event:
                    queuePageEvent (std::move (message.fields[0]));
                    break;

                case Kind::script:
                case Kind::navigate:
                case Kind::emit:
                case Kind::resource:
                    return false; // only the editor sends these
            }
        }
    }

    /** The provider only reads constant data, so it answers here without waiting for the message thread. */
    void answerRequest (const std::string& id, const std::string& path)
    {
        const auto resource = host.provideResource (juce::String::fromUTF8 (path.data(), (int) path.size()));

        if (! resource.has_value())
        {
            send (channel::encode (Kind::resource, { id, "0", "", "" }));
            return;
        }

        const std::string_view bytes (reinterpret_cast<const char*> (resource->data.data()), resource->data.size());
        send (channel::encode (Kind::resource, { id, "1", resource->mimeType.toStdString(), bytes }));
    }

    void queuePageEvent (std::string text)
    {
        bool first;

        {
            const std::lock_guard<std::mutex> lock (eventMutex);

            if (pageEvents.size() >= maxPendingPageEvents)
                return;

            first = pageEvents.empty();
            pageEvents.push_back (std::move (text));
        }

        if (first)
            post ([] (ChannelWebViewBackend& self) { self.deliverPageEvents(); });
    }

    /** On the message thread: each {"eventId", "payload"} message to the web view's listeners. */
    void deliverPageEvents()
    {
        std::deque<std::string> events;

        {
            const std::lock_guard<std::mutex> lock (eventMutex);
            events.swap (pageEvents);
        }

        const auto token = alive;

        for (const auto& text : events)
        {
            if (*token == nullptr)
                return; // a listener closed the window

            const auto message = parsePageJson (juce::String::fromUTF8 (text.data(), (int) text.size()));
            const auto eventId = message["eventId"];

            if (message.getDynamicObject() != nullptr && eventId.isString())
                host.handlePageEvent (eventId.toString(), toPageJson (message["payload"]));
        }
    }

    template <typename Function>
    void post (Function function)
    {
        juce::MessageManager::callAsync ([token = alive, function = std::move (function)]
        {
            if (auto* self = *token)
                function (*self);
        });
    }

    Host& host;
    std::unique_ptr<WebViewChannel> channel;
    const std::shared_ptr<ChannelWebViewBackend*> alive; // cleared on destruction, for what is posted
    EmbeddedPageView view;

    int descriptor = -1, wake = -1;
    std::thread thread;
    std::atomic<bool> stopping { false };

    std::mutex outputMutex;
    channel::OutputQueue output;
    bool lost = false;

    std::mutex eventMutex;
    std::deque<std::string> pageEvents;
};

} // namespace

//==============================================================================
WebViewBackendFactory makeChannelBackendFactory (WebViewChannelSource source)
{
    return { [available = source.isAvailable] (const WebViewOptions&) { return available != nullptr && available(); },
             [open = source.open] (const WebViewOptions& options, WebViewBackend::Host& host) -> std::unique_ptr<WebViewBackend>
             {
                 return std::make_unique<ChannelWebViewBackend> (options, host, open != nullptr ? open() : nullptr);
             } };
}

WebViewChannelSource makeHelperChannelSource (std::string program)
{
    return { [program] { return canStartHelper (program); },
             [program]() -> std::unique_ptr<WebViewChannel> { return HelperProcess::start (program); } };
}

} // namespace kivara
