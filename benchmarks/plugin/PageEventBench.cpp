// Cost of one page event on the message thread, from the text the page sends through the web
// view's parsing to the editor's handler, for long values of every shape a hostile page might
// send. Each must cost time linear in its length: the time per byte stays flat from 16 KiB to
// 256 KiB, and a "kv_set" with 256 KiB of "e" takes well under 10 ms.

#include "EditorTestSupport.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace
{

enum Shape
{
    eAsText,
    digitsAsText,
    signsAsText,
    spacesBeforeNumber,
    manyKeys,
    shapeCount
};

const char* const shapeNames[shapeCount] { "eAsText", "digitsAsText", "signsAsText", "spacesBeforeNumber", "manyKeys" };

std::string payload (int shape, size_t length)
{
    const auto setSpeed = [] (const std::string& value) { return R"({"id":"speed","value":)" + value + "}"; };

    switch (shape)
    {
        case eAsText: return setSpeed ("\"" + std::string (length, 'e') + "\"");
        case digitsAsText: return setSpeed ("\"" + std::string (length, '9') + "\"");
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
