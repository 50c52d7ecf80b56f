// Cost of restoring and saving state blocks as a host's project hands them over, ordinary and
// crafted: a block whose elements carry 80,000 attributes, a mebibyte of repeated character
// references, and blocks as long as a restore reads. Both run on the thread that loads or saves
// the host's project.

#include "KivaraProcessor.h"
#include "ProcessorTestHelpers.h"
#include "StateReader.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <string>

namespace
{

using kivara::KivaraProcessor;
using kivara::test::makeBlock;

/** Our own saved block with text inserted right after the root's start tag and attributes
    added to the speed element. */
juce::MemoryBlock ownBlockWith (const std::string& firstChildren, const std::string& speedAttributes)
{
    KivaraProcessor source;
    kivara::test::setNonDefaultValues (source);
    auto text = kivara::test::blockText (kivara::test::saveState (source)).toStdString();
    text.insert (text.find ("<KIVARA>") + 8, firstChildren);
    text.insert (text.find ("id=\"speed\"") + 10, speedAttributes);
    return makeBlock (text);
}

void restoreAndSave (benchmark::State& state, const juce::MemoryBlock& block)
{
    KivaraProcessor processor;
    juce::MemoryBlock saved;

    for (auto _ : state)
    {
        processor.setStateInformation (block.getData(), (int) block.getSize());
        processor.getStateInformation (saved);
        benchmark::DoNotOptimize (saved.getData());
    }

    state.counters["block_bytes"] = (double) block.getSize();
    state.counters["saved_bytes"] = (double) saved.getSize();
}

void restoreAndSaveOwnBlock (benchmark::State& state)
{
    restoreAndSave (state, ownBlockWith ({}, {}));
}

/** 80,000 attributes: all on the speed element (Arg 0), or 40 on each of 2,000 elements (Arg 1). */
void restoreAndSaveEightyThousandAttributes (benchmark::State& state)
{
    std::string children, attributes;

    if (state.range (0) == 0)
    {
        for (int i = 0; i < 80000; ++i)
            attributes += " attribute" + std::to_string (i) + "=\"" + std::to_string (i) + "\"";
    }
    else
    {
        for (int e = 0; e < 2000; ++e)
        {
            children += "<extra";

            for (int a = 0; a < 40; ++a)
                children += " attribute" + std::to_string (a) + "=\"" + std::to_string (e * 40 + a) + "\"";

            children += "/>";
        }
    }

    restoreAndSave (state, ownBlockWith (children, attributes));
}

/** A mebibyte of "&amp;" (Arg 0) or "&#65;" (Arg 1), in an attribute value and as text. */
void restoreMebibyteOfReferences (benchmark::State& state)
{
    const std::string reference = state.range (0) == 0 ? "&amp;" : "&#65;";
    std::string many;

    while (many.size() < (1u << 19))
        many += reference;

    const auto block = ownBlockWith ("<NOTE text=\"" + many + "\"/>" + many, {});
    KivaraProcessor processor;

    for (auto _ : state)
        processor.setStateInformation (block.getData(), (int) block.getSize());

    state.counters["block_bytes"] = (double) block.getSize();
}

/** 4 MiB of text: elements naming one parameter over and over (Arg 0), each of which sets it;
    one parameter element whose tag name is that long (Arg 1); and elements nested nearly 600,000
    levels deep (Arg 2), of which only the first levels are kept. */
void restoreAndSaveFourMebibytes (benchmark::State& state)
{
    const auto longest = kivara::StateLimits::maximumTextBytes;
    std::string text = "<KIVARA>";

    if (state.range (0) == 0)
    {
        while (text.size() + 64 < longest)
            text += "<PARAM id=\"gusts\" value=\"0.5\"/>";
    }
    else if (state.range (0) == 1)
    {
        text += "<" + std::string (longest - 64, 'P') + " id=\"speed\" value=\"9\"/>";
    }
    else
    {
        const auto levels = (longest - 64) / 7;

        for (std::size_t i = 0; i < levels; ++i)
            text += "<a>";

        for (std::size_t i = 0; i < levels; ++i)
            text += "</a>";
    }

    restoreAndSave (state, makeBlock (text + "</KIVARA>"));
}

} // namespace

BENCHMARK (restoreAndSaveOwnBlock)->Unit (benchmark::kMicrosecond);
BENCHMARK (restoreAndSaveEightyThousandAttributes)->Arg (0)->Arg (1)->Unit (benchmark::kMillisecond);
BENCHMARK (restoreMebibyteOfReferences)->Arg (0)->Arg (1)->Unit (benchmark::kMillisecond);
BENCHMARK (restoreAndSaveFourMebibytes)->Arg (0)->Arg (1)->Arg (2)->Unit (benchmark::kMillisecond);
