// Cost of one page event on the message thread, from the text the page sends through the web
// view's parsing to the editor's handler, for long values of every shape a hostile page might
// send. Each must cost time linear in its length: the time per byte stays flat from 16 KiB to
// 256 KiB, and a "kv_set" with 256 KiB of "e" takes well under 10 ms.
//
// channelFlood: what floods from a view (the fake helper's modes) cost the host's message thread
// through the real channel: the longest single message-thread callback, which must stay well
// under 50 ms, the number of callbacks, and the resident memory the floods added at their peak
// and still hold after the web view closed, over ten floods in a row (it must come back: what
// stays is the reader thread's allocator keeping a few MiB for the next one, not the flood).

#include "HelperTestSupport.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace
{

enum Shape
{
    eAsText,
    digitsAsText,
    exponentDigitsAsText,
    signsAsText,
    spacesBeforeNumber,
    manyKeys,
    shapeCount
};

const char* const shapeNames[shapeCount] { "eAsText", "digitsAsText", "exponentDigitsAsText", "signsAsText", "spacesBeforeNumber", "manyKeys" };

std::string payload (int shape, size_t length)
{
    const auto setSpeed = [] (const std::string& value) { return R"({"id":"speed","value":)" + value + "}"; };

    switch (shape)
    {
        case eAsText: return setSpeed ("\"" + std::string (length, 'e') + "\"");
        case digitsAsText: return setSpeed ("\"" + std::string (length, '9') + "\"");
        case exponentDigitsAsText: return setSpeed ("\"4e" + std::string (length, '9') + "\"");
        case signsAsText: return setSpeed ("\"" + std::string (length, '-') + "4\"");
        case spacesBeforeNumber: return setSpeed (std::string (length, ' ') + "4");
        default:
        {
            // Keys of eight characters ("k000000":0,) until the length is reached.
            std::string text = "{";

            for (size_t i = 0; text.size() + 12 < length; ++i)
            {
                auto key = std::to_string (i);
                text += "\"k" + std::string (6 - std::min<size_t> (6, key.size()), '0') + key + "\":0,";
            }

            return text + R"("id":"speed","value":4})";
        }
    }
}

/** A processor and its editor on a back end that shows nothing; page events go in as a page sends them. */
struct Session
{
    kivara::test::RecordingBackends backends;
    kivara::KivaraProcessor processor;
    std::unique_ptr<kivara::KivaraEditor> editor = std::make_unique<kivara::KivaraEditor> (processor);
};

void pageEvent (benchmark::State& state)
{
    const auto shape = (int) state.range (0);
    const auto length = (size_t) state.range (1);
    const auto text = payload (shape, length);
    const auto event = juce::String::fromUTF8 (text.data(), (int) text.size());

    Session session;
    auto* backend = session.backends.last;

    for (auto _ : state)
        backend->sendFromPage ("kv_set", event);

    state.SetLabel (shapeNames[shape]);
    state.SetBytesProcessed ((int64_t) state.iterations() * (int64_t) text.size());
}

void pageEventArguments (benchmark::internal::Benchmark* b)
{
    for (int shape = 0; shape < shapeCount; ++shape)
        for (int64_t length : { 16 * 1024, 64 * 1024, 256 * 1024 })
            b->Args ({ shape, length });
}

} // namespace

BENCHMARK (pageEvent)->Apply (pageEventArguments)->Unit (benchmark::kMillisecond);

//==============================================================================
namespace
{

struct Flood
{
    const char* mode;
    bool heldUntilSent; // the message thread runs nothing until the view has sent it all
};

// 256 events of 1 MiB; 100,000 ready frames; 100,000 failed frames; a drag of 400 moves and
// 200,000 events of distinct IDs and gestures while the message thread is held.
const Flood floods[] { { "bigevents", false }, { "readyflood", false }, { "failedflood", false },
                       { "drag", true }, { "idflood", true } };

double residentMiB()
{
    long pages = 0, resident = 0;
    std::ifstream ("/proc/self/statm") >> pages >> resident;
    return (double) resident * (double) ::sysconf (_SC_PAGESIZE) / (1024.0 * 1024.0);
}

void channelFlood (benchmark::State& state)
{
    const auto& flood = floods[state.range (0)];
    const std::string mode (flood.mode);
    double longestMs = 0.0, before = 0.0, peak = 0.0, after = 0.0;
    int callbacks = 0;
    bool finished = false;

    kivara::test::deliverPostedMessages();
    before = peak = residentMiB();

    for (auto _ : state)
    {

        {
            kivara::test::FakeHelpers helpers (mode);
            std::atomic<bool> sent { false };
            bool ended = false;
            const auto ignore = [] (juce::var) {};

            kivara::WebView webView (kivara::WebView::Options {}
                                         .withNativeIntegrationEnabled()
                                         .withResourceProvider ([&sent] (const juce::String& path) -> std::optional<kivara::WebView::Resource>
                                                                {
                                                                    sent = sent || path == "/sent";
                                                                    return std::nullopt;
                                                                })
                                         .withEventListener ("kv_set", ignore)
                                         .withEventListener ("kv_gesture", ignore)
                                         .withEventListener ("flood_end", [&ended] (juce::var) { ended = true; }));
            auto* view = dynamic_cast<kivara::EmbeddedPageView*> (webView.getChildComponent (0));
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (120);

            while (flood.heldUntilSent && ! sent && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for (std::chrono::milliseconds (1));

            while (std::chrono::steady_clock::now() < deadline)
            {
                const auto start = std::chrono::steady_clock::now();
                const auto ran = juce::dispatchNextMessageOnSystemQueue (true);
                const auto ms = std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count();

                if (ran)
                {
                    ++callbacks;
                    longestMs = std::max (longestMs, ms);
                }

                if ((callbacks & 15) == 0 || ! ran)
                    peak = std::max (peak, residentMiB());

                const auto done = mode == "readyflood" ? view->hasFailed() && ! kivara::test::processExists (helpers.started[0])
                                : mode == "bigevents" ? ended
                                : mode == "failedflood" ? ended && view->hasFailed()
                                                        : sent && ! ran;

                if (done)
                {
                    finished = true;
                    break;
                }

                if (! ran)
                    std::this_thread::sleep_for (std::chrono::milliseconds (1));
            }
        }

        kivara::test::deliverPostedMessages();
        after = residentMiB();
    }

    if (! finished)
        state.SkipWithError ("the flood did not end within two minutes");

    state.SetLabel (mode);
    state.counters["longest_callback_ms"] = longestMs;
    state.counters["callbacks"] = callbacks;
    state.counters["rss_peak_growth_MiB"] = peak - before;
    state.counters["rss_after_close_growth_MiB"] = after - before;
}

} // namespace

BENCHMARK (channelFlood)->DenseRange (0, (int) std::size (floods) - 1)->Iterations (10)->Unit (benchmark::kMillisecond)->UseRealTime();
