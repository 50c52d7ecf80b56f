// setStateInformation on whatever a host or a damaged project hands it: random bytes, and
// mutations of valid state blocks (the seed corpus in corpus/state). Afterwards every parameter
// must be finite and within its range, the state must save again, and the engine must render
// finite samples within the clip.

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

    // What was restored saves and restores again to the same parameters.
    juce::MemoryBlock saved;
    processor->getStateInformation (saved);
    processor->setStateInformation (saved.getData(), (int) saved.getSize());
    kivara::fuzz::checkParameters (*processor);

    kivara::fuzz::checkRender (*processor, 256);
    return 0;
}
