// A host that breaks the VST3 rule on block sizes: it declares 512 samples per block when it
// prepares the plug-in, then calls process with 1,024, playing and bypassed. The plug-in's
// wrapper hands processBlock a buffer that holds only the declared 512. oversized-block.sh runs
// this under valgrind and fails on any invalid write.
// Usage: kivara_oversized_block_host <KIVARA.vst3>

#include "PluginHost.h"

#include <cmath>
#include <iostream>

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::cerr << "usage: kivara_oversized_block_host <KIVARA.vst3>\n";
        return 2;
    }

    juce::ScopedJuceInitialiser_GUI juce;
    constexpr int declared = 512, sent = 1024, blocks = 6;

    juce::String error;
    auto instance = kivara::host::loadPlugin (juce::File (juce::String (argv[1])), 48000.0, declared, error);

    if (instance == nullptr)
    {
        std::cerr << error << "\n";
        return 1;
    }

    juce::AudioBuffer<float> block (instance->getTotalNumOutputChannels(), sent);
    juce::MidiBuffer midi;
    double peak = 0.0;
    bool finite = true;

    for (int i = 0; i < 2 * blocks; ++i)
    {
        // The second half bypassed, through the wrapper's own Bypass parameter.
        if (i == blocks)
            instance->getBypassParameter()->setValueNotifyingHost (1.0f);

        block.clear();
        midi.clear();
        instance->processBlock (block, midi);

        // What the host may rely on: the declared samples.
        for (int channel = 0; channel < block.getNumChannels(); ++channel)
            for (int n = 0; n < declared; ++n)
            {
                const float x = block.getSample (channel, n);
                finite = finite && std::isfinite (x);
                peak = std::max (peak, (double) std::abs (x));
            }
    }

    std::cout << "declared " << declared << ", sent " << sent << " in " << 2 * blocks
              << " blocks (half of them bypassed); first " << declared << " samples "
              << (finite ? "finite" : "NOT finite") << ", peak " << peak << "\n";

    return finite && peak <= 0.891 ? 0 : 1;
}
