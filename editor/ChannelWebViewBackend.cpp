#include "ChannelWebViewBackend.h"

#include "Channel.h"
#include "PageEventQueue.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

namespace kivara
{

//==============================================================================
namespace
{

using channel::Kind;

// How long one delivery of page events may keep the message thread before it lets the host
// have it back and goes on in a later message.
constexpr double pageEventSliceMs = 4.0;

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
        {
            for (const auto& [id, listener] : options.getEventListeners())
                if (listener != nullptr)
                    listened.addIfNotAlreadyThere (id.toString());

            send (channel::encode (Kind::script, { WebView::getBridgeScript().toStdString() }));
        }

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
        reportFailure();
    }

    /** Says once, in the page's place, that the view failed; whatever the view sends after. */
    void reportFailure()
    {
        if (std::exchange (failureReported, true))
            return;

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
                    // One ready is the protocol: a second breaks it, and the view counts as failed.
                    if (std::exchange (readySeen, true))
                        return false;

                    post ([window = parseWindow (message.fields[0])] (ChannelWebViewBackend& self) { self.view.embed (window); });
                    break;

                case Kind::failed:
                    reportFailure();
                    break;

                case Kind::request:
                    answerRequest (message.fields[0], message.fields[1]);
                    break;

                case Kind::event:
                    queuePageEvent (message.fields[0]);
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

    /** Reads the page's message here, once, and only for an event someone listens to; what is
        kept waits in a queue bounded by bytes (see PageEventQueue) for the message thread. */
    void queuePageEvent (const std::string& text)
    {
        auto event = readPageMessage (text, listened);

        if (! event.has_value())
            return;

        {
            const std::lock_guard<std::mutex> lock (eventMutex);
            pageEvents.push (std::move (*event));

            if (pageEvents.empty() || std::exchange (deliveryPosted, true))
                return;
        }

        post ([] (ChannelWebViewBackend& self) { self.deliverPageEvents(); });
    }

    /** On the message thread: waiting page events to the web view's listeners, in order, for a
        few milliseconds at most; the rest go on in a later message. */
    void deliverPageEvents()
    {
        const auto token = alive;
        const auto started = juce::Time::getMillisecondCounterHiRes();

        for (;;)
        {
            PageEvent event;

            {
                const std::lock_guard<std::mutex> lock (eventMutex);

                if (! pageEvents.pop (event))
                {
                    deliveryPosted = false;
                    return;
                }
            }

            host.dispatchPageEvent (event.eventId, event.payload);

            if (*token == nullptr)
                return; // a listener closed the window

            if (juce::Time::getMillisecondCounterHiRes() - started >= pageEventSliceMs)
                break;
        }

        post ([] (ChannelWebViewBackend& self) { self.deliverPageEvents(); });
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

    juce::StringArray listened; // the events the web view has listeners for; read by the thread

    // Only the thread touches these.
    bool readySeen = false, failureReported = false;

    std::mutex eventMutex;
    PageEventQueue pageEvents;
    bool deliveryPosted = false; // a delivery is on its way to the message thread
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
    // Never waits for the check. A window opened while it still runs shows the page when the
    // helper starts, and says in its place that it cannot when the helper fails as the check
    // would have: the common outcome, not the generic editor for the whole life of the window.
    return { [program]
             {
                 auto& check = helperCheckFor (program);
                 check.start();
                 return check.answer() != HelperCheck::Answer::doesNotStart;
             },
             [program]() -> std::unique_ptr<WebViewChannel> { return HelperProcess::start (program); } };
}

} // namespace kivara
