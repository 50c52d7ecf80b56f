// kivara-render: loads KIVARA.vst3 the way a VST3 host does, renders it offline into a WAV file
// and prints each channel's peak and RMS level.

#include "PluginHost.h"

#include <cmath>
#include <cstdio>
#include <iostream>

namespace
{
// Printed to stdout on --help and after every usage error on stderr, so it must name each option
// and parameter ID the parser below accepts.
const char* const usage =
    "Usage: kivara-render <bundle> <out.wav> [--seconds S] [--rate R] [--block B] [--float] [--set id=value ...]\n"
    "\n"
    "Loads the VST3 bundle (e.g. build/KIVARA_artefacts/Release/VST3/KIVARA.vst3) through JUCE's VST3\n"
    "hosting, prepares it for a stereo output, renders S seconds offline and writes them to out.wav.\n"
    "\n"
    "  --seconds S    length to render, 0 < S <= 3600 (default 5)\n"
    "  --rate R       sample rate in Hz, 8000..768000 (default 48000)\n"
    "  --block B      block size in samples, 1..65536 (default 512)\n"
    "  --float        write 32-bit float samples (default: 24-bit integer)\n"
    "  --set id=value set a parameter before rendering; may be repeated\n"
    "\n"
    "Parameter values are given in each parameter's own units and found by the parameter's ID:\n"
    "  on, furin, capsule, air, leaves, wires          switches, 0 or 1\n"
    "  listener                                        0 Head, 1 Cardioid\n"
    "  space                                           0 Open, 1 Porch, 2 Courtyard\n"
    "  speed                                           m/s, 0..20\n"
    "  gusts                                           fraction, 0..0.8 (0.3 is 30 %)\n"
    "  direction                                       degrees, -180..180, positive to the right\n"
    "  output                                          dB, -24..36\n"
    "  capsuleLevel, airLevel, leavesLevel,\n"
    "  wiresLevel, furinLevel                          dB, -36..24\n"
    "The host sees each parameter under the hash of its ID (JUCE's VST3 wrapper); the tool finds it\n"
    "by that and maps the value to the host's 0..1 with the parameter's known range and skew\n"
    "(values outside the range are limited; the plug-in snaps them to its own steps). The text the\n"
    "plug-in then shows for each value is printed, so what was set can be checked.\n"
    "\n"
    "The parameters reach the plug-in before the render starts, and it is prepared afresh, so the\n"
    "sound starts from them. The tool prints each channel's peak and RMS, linear and in dBFS.\n";

// Lets through only signs, digits, points and exponents, then has JUCE parse them; " 0.3 " gives
// 0.3, "abc" and "" are refused, and "1e999" parses to infinity and is refused by the finiteness
// test.
bool parseNumber (const juce::String& text, double& result)
{
    const auto trimmed = text.trim();

    if (trimmed.isEmpty() || ! trimmed.containsOnly ("+-.0123456789eE"))
        return false;

    result = trimmed.getDoubleValue();
    return std::isfinite (result);
}

juce::String decibels (double linear)
{
    // Uses 20·log10 for amplitude, so 0.5 prints "-6.0 dBFS" and 1.0 prints "0.0 dBFS"; silence
    // has no logarithm, so zero gets the text "-inf dBFS".
    return linear > 0.0 ? juce::String (20.0 * std::log10 (linear), 1) + " dBFS" : juce::String ("-inf dBFS");
}

// Exit status 1 marks a failure while running, as opposed to 2 for bad arguments.
int fail (const juce::String& message)
{
    std::cerr << "kivara-render: " << message << "\n";
    return 1;
}

// Appends the whole usage text so the caller sees the rules the argument broke.
int usageError (const juce::String& message)
{
    std::cerr << "kivara-render: " << message << "\n\n" << usage;
    return 2;
}
} // namespace

int main (int argc, char* argv[])
{
    // The hosted plug-in and JUCE's host classes expect a message manager on this thread.
    juce::ScopedJuceInitialiser_GUI juceInitialiser;

    juce::StringArray args;

    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    // Checked before any parsing, so --help wins even when other arguments are malformed.
    if (args.contains ("--help") || args.contains ("-h"))
    {
        std::cout << usage;
        return 0;
    }

    juce::StringArray positional;
    // Kept in command-line order and applied in that order, so a repeated ID ends at its last
    // value.
    std::vector<std::pair<juce::String, float>> settings;
    // The block size stays a double until it has been checked to be whole, so "512.5" can be
    // refused rather than truncated.
    double seconds = 5.0, sampleRate = 48000.0, blockSize = 512.0;
    bool floatingPoint = false;

    for (int i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];

        if (arg == "--float")
        {
            floatingPoint = true;
            continue;
        }

        if (arg == "--seconds" || arg == "--rate" || arg == "--block" || arg == "--set")
        {
            // An option given as the last argument has nothing to read as its value.
            if (i + 1 >= args.size())
                return usageError (arg + " needs a value");

            // Advancing i here consumes the value, so it is not taken as a positional argument on
            // the next pass.
            const auto value = args[++i];

            if (arg == "--set")
            {
                // Splits at the first "=": "speed = 12" gives the ID "speed" and the number 12,
                // while "=5" leaves an empty ID and is refused.
                const auto id = value.upToFirstOccurrenceOf ("=", false, false).trim();
                double number = 0.0;

                if (! value.contains ("=") || id.isEmpty()
                    || ! parseNumber (value.fromFirstOccurrenceOf ("=", false, false), number))
                    return usageError ("--set wants id=value with a number, not \"" + value + "\"");

                // Checked against the tool's own list before any bundle is loaded, so a misspelt
                // ID fails at once.
                if (! kivara::host::knownParameterIds().contains (id))
                    return usageError ("unknown parameter \"" + id + "\"; known: "
                                       + kivara::host::knownParameterIds().joinIntoString (", "));

                settings.emplace_back (id, (float) number);
                continue;
            }

            // The conditional below picks which variable to assign by reference; the ranges are
            // checked only once every argument has been read.
            double number = 0.0;

            if (! parseNumber (value, number))
                return usageError (arg + " wants a number, not \"" + value + "\"");

            (arg == "--seconds" ? seconds : arg == "--rate" ? sampleRate : blockSize) = number;
            continue;
        }

        // A lone "-" is taken as a file name rather than an option.
        if (arg.startsWith ("-") && arg.length() > 1)
            return usageError ("unknown option " + arg);

        positional.add (arg);
    }

    if (positional.size() != 2)
        return usageError ("want a bundle and an output file");

    // Written as negated ranges so that any value outside them, whatever its kind, is refused.
    if (! (seconds > 0.0 && seconds <= 3600.0))
        return usageError ("--seconds must be above 0 and at most 3600");

    if (! (sampleRate >= 8000.0 && sampleRate <= 768000.0))
        return usageError ("--rate must be 8000..768000");

    if (! (blockSize >= 1.0 && blockSize <= 65536.0 && blockSize == std::floor (blockSize)))
        return usageError ("--block must be a whole number 1..65536");

    // Relative names are resolved against the working directory.
    const auto bundle = juce::File::getCurrentWorkingDirectory().getChildFile (positional[0]);
    const auto output = juce::File::getCurrentWorkingDirectory().getChildFile (positional[1]);

    if (! bundle.exists())
        return fail ("no such bundle: " + bundle.getFullPathName());

    juce::String error;
    // Returns null and fills error when the bundle cannot be loaded or prepared.
    auto instance = kivara::host::loadPlugin (bundle, sampleRate, (int) blockSize, error);

    if (instance == nullptr)
        return fail (error);

    instance->setNonRealtime (true);
    const auto description = instance->getPluginDescription();
    std::cout << description.name << " " << description.version << " (" << description.manufacturerName << "), "
              << sampleRate << " Hz, block " << (int) blockSize << "\n";

    for (const auto& [id, value] : settings)
    {
        // Can fail even for an ID the tool knows, when the loaded bundle does not expose it.
        if (! kivara::host::setParameter (*instance, id, value))
            return fail ("the plug-in has no parameter \"" + id + "\"");

        // Only reached after setParameter found the parameter, so the lookup is expected to
        // succeed; the printed text is the plug-in's own rendering of the value.
        auto* parameter = kivara::host::findParameter (*instance, id);
        std::cout << "  " << id << " = " << value << " -> " << parameter->getCurrentValueAsText() << "\n";
    }

    // Must come after every setting and before render, or the first blocks would be produced from
    // the old values.
    kivara::host::applyParametersAndRestart (*instance);

    // Rounded to the nearest sample: 1.5 s at 44100 Hz gives 66150 samples.
    const auto numSamples = (int) std::llround (seconds * sampleRate);
    const auto audio = kivara::host::render (*instance, numSamples, (int) blockSize);
    // The instance is finished with once the audio is in memory, so it is released before the file
    // is written.
    instance->releaseResources();

    if (! kivara::host::writeWav (output, audio, sampleRate, floatingPoint, error))
        return fail (error);

    std::cout << "wrote " << output.getFullPathName() << " (" << numSamples << " samples, "
              << (floatingPoint ? "32-bit float" : "24-bit") << ")\n";

    const auto levels = kivara::host::measure (audio);

    // Channels are numbered from 1 for the reader; each level is shown linear to six decimals and
    // in dBFS.
    for (size_t channel = 0; channel < levels.size(); ++channel)
        std::cout << "channel " << channel + 1 << ": peak " << juce::String (levels[channel].peak, 6) << " ("
                  << decibels (levels[channel].peak) << "), RMS " << juce::String (levels[channel].rms, 6) << " ("
                  << decibels (levels[channel].rms) << ")\n";

    return 0;
}
