// setStateInformation on whatever a host or a damaged project hands it: random bytes, and
// mutations of valid state blocks (the seed corpus in corpus/state). Afterwards every parameter
// must be finite and within its range, what was saved must restore to the same save, and the
// engine must render finite samples within the clip. The same bytes, as text typed into a
// host, must read as a value within every parameter's range.

#include "FuzzChecks.h"

#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // The parameter tree needs JUCE's message manager. It lives for the whole run and is never
    // destroyed: at exit it would go after the framework's own statics it relies on.
    static auto* juce = new juce::ScopedJuceInitialiser_GUI();
    juce::ignoreUnused (juce);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    auto processor = std::make_unique<kivara::KivaraProcessor>();
    processor->prepareToPlay (48000.0, 256);

    processor->setStateInformation (data, (int) std::min<std::size_t> (size, 1 << 20));
    kivara::fuzz::checkParameters (*processor);

    // What was restored saves, and restores again to the same save.
    juce::MemoryBlock saved, savedAgain;
    processor->getStateInformation (saved);
    processor->setStateInformation (saved.getData(), (int) saved.getSize());
    kivara::fuzz::checkParameters (*processor);
    processor->getStateInformation (savedAgain);

    if (savedAgain != saved)
        kivara::fuzz::fail ("a restored save saves differently:", juce::String (saved.getSize()) + " bytes");

    kivara::fuzz::checkTextToValue (*processor, data, std::min<std::size_t> (size, 256));

    kivara::fuzz::checkRender (*processor, 256);
    return 0;
}
