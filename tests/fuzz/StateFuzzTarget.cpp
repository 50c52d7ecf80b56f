// setStateInformation on whatever a host or a damaged project hands it: random bytes, and
// mutations of valid state blocks (the seed corpus in corpus/state). Afterwards every parameter
// must be finite and within its range, what was saved must be small and restore in a fresh
// processor to the same values and save, and the engine must render finite samples within the
// clip. The same bytes, as text typed into a host, must read as a value within every
// parameter's range.
//
// An input A \x1f B \x1f C is also restored stretched: A, then B repeated, then C, as long as the
// longest block a restore reads. So the round trip is checked at a few mebibytes too, where
// what one restore keeps could grow into a save that the next one refuses.

#include "FuzzChecks.h"
#include "StateReader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // The parameter tree needs JUCE's message manager. It lives for the whole run and is never
    // destroyed: at exit it would go after the framework's own statics it relies on.
    static auto* juce = new juce::ScopedJuceInitialiser_GUI();
    juce::ignoreUnused (juce);
    return 0;
}

namespace
{
constexpr std::uint8_t separator = 0x1f;

/** The stretched block of an input A \x1f B \x1f C with B not empty, or nothing. */
std::vector<std::uint8_t> stretched (const std::uint8_t* data, std::size_t size)
{
    const auto* end = data + size;
    const auto* first = std::find (data, end, separator);
    const auto* second = first == end ? end : std::find (first + 1, end, separator);

    if (second == end || second == first + 1)
        return {};

    const std::size_t longest = 8 + kivara::StateLimits::maximumTextBytes;
    const auto head = (std::size_t) (first - data), piece = (std::size_t) (second - first - 1),
               tail = (std::size_t) (end - second - 1);

    if (head + tail >= longest)
        return {};

    // B repeated by doubling what is already there: a few copies instead of millions.
    const auto repeated = (longest - head - tail) / piece * piece;
    std::vector<std::uint8_t> block (head + repeated + tail);
    std::copy (data, first, block.begin());
    std::copy (first + 1, second, block.begin() + (std::ptrdiff_t) head);

    for (std::size_t done = piece; done < repeated;)
    {
        const auto more = std::min (done, repeated - done);
        std::copy_n (block.begin() + (std::ptrdiff_t) head, more, block.begin() + (std::ptrdiff_t) (head + done));
        done += more;
    }

    std::copy (second + 1, end, block.begin() + (std::ptrdiff_t) (head + repeated));
    return block;
}

/** Restores the block, then checks that the save is small and restores, in a fresh processor as
    in the host's next session, to the same values and the same save. */
void restoreAndCheckTheRoundTrip (kivara::KivaraProcessor& processor, const std::uint8_t* data, std::size_t size)
{
    processor.setStateInformation (data, (int) size);
    kivara::fuzz::checkParameters (processor);

    juce::MemoryBlock saved, savedAgain;
    processor.getStateInformation (saved);

    // What a restore keeps is bounded far below what a restore reads.
    if (saved.getSize() > kivara::StateLimits::maximumTextBytes / 4)
        kivara::fuzz::fail ("a restore kept too much to save:", juce::String (saved.getSize()) + " bytes");

    kivara::KivaraProcessor next;
    next.setStateInformation (saved.getData(), (int) saved.getSize());
    kivara::fuzz::checkParameters (next);

    for (auto* parameter : processor.getParameters())
    {
        const auto id = dynamic_cast<juce::RangedAudioParameter*> (parameter)->getParameterID();

        if (next.apvts.getRawParameterValue (id)->load() != processor.apvts.getRawParameterValue (id)->load())
            kivara::fuzz::fail ("a save restores another value of", id);
    }

    next.getStateInformation (savedAgain);

    if (savedAgain != saved)
        kivara::fuzz::fail ("a restored save saves differently:", juce::String (saved.getSize()) + " bytes");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    auto processor = std::make_unique<kivara::KivaraProcessor>();
    processor->prepareToPlay (48000.0, 256);

    restoreAndCheckTheRoundTrip (*processor, data, std::min<std::size_t> (size, 1 << 20));

    if (const auto block = stretched (data, size); ! block.empty())
    {
        auto fresh = std::make_unique<kivara::KivaraProcessor>();
        restoreAndCheckTheRoundTrip (*fresh, block.data(), block.size());
    }

    kivara::fuzz::checkTextToValue (*processor, data, std::min<std::size_t> (size, 256));

    kivara::fuzz::checkRender (*processor, 256);
    return 0;
}
