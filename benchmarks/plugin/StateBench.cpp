// Cost of restoring and saving state blocks as a host's project hands them over, ordinary and
// crafted: a block whose elements carry 80,000 attributes, and a mebibyte of repeated character
// references. Both run on the thread that loads or saves the host's project.

#include "KivaraProcessor.h"
#include "ProcessorTestHelpers.h"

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

} // namespace

BENCHMARK (restoreAndSaveOwnBlock)->Unit (benchmark::kMicrosecond);
BENCHMARK (restoreAndSaveEightyThousandAttributes)->Arg (0)->Arg (1)->Unit (benchmark::kMillisecond);
BENCHMARK (restoreMebibyteOfReferences)->Arg (0)->Arg (1)->Unit (benchmark::kMillisecond);
