/*
 * Hosts a VST3 bundle through JUCE's VST3 format for the tools. scanBundle finds the bundle's
 * types, and loadPlugin makes and prepares the first one. The parameter helpers map KIVARA's own
 * units to the normalised values the hosted parameters take, finding each parameter by its string
 * ID or by that ID's hash. After values are set, applyParametersAndRestart hands them over before
 * render pulls blocks of output, which measure and writeWav then read.
 */
#include "PluginHost.h"

#include <cmath>

namespace kivara::host
{

namespace
{
    /** KIVARA's parameters as the host must map them: a range (with skew) for the continuous
        ones, a number of steps for switches and choices. */
    struct ParameterRange
    {
        const char* id;
        float start;
        float end;
        float skew;
        int steps; // 0 for a continuous parameter
    };

    // knownParameterIds returns IDs in this order. Every stepped entry counts one step per unit
    // from start to end ("space" runs 0..2 in 3 steps), and normalisedValue's rounding relies on
    // that.
    constexpr ParameterRange parameterRanges[] {
        { "on", 0, 1, 1, 2 },
        { "speed", 0, 20, 0.6f, 0 },
        { "gusts", 0, 0.8f, 1, 0 },
        { "direction", -180, 180, 1, 0 },
        { "listener", 0, 1, 1, 2 },
        { "furin", 0, 1, 1, 2 },
        { "space", 0, 2, 1, 3 },
        { "output", -24, 36, 1, 0 },
        { "capsule", 0, 1, 1, 2 },
        { "capsuleLevel", -36, 24, 1, 0 },
        { "air", 0, 1, 1, 2 },
        { "airLevel", -36, 24, 1, 0 },
        { "leaves", 0, 1, 1, 2 },
        { "leavesLevel", -36, 24, 1, 0 },
        { "wires", 0, 1, 1, 2 },
        { "wiresLevel", -36, 24, 1, 0 },
        { "furinLevel", -36, 24, 1, 0 },
    };
} // namespace

juce::OwnedArray<juce::PluginDescription> scanBundle (const juce::File& bundle)
{
    juce::OwnedArray<juce::PluginDescription> types;
    juce::VST3PluginFormat format;

    // A path that is not a VST3 bundle gives an empty array rather than an error; loadPlugin
    // reports that case.
    if (format.fileMightContainThisPluginType (bundle.getFullPathName()))
        format.findAllTypesForFile (types, bundle.getFullPathName());

    return types;
}

std::unique_ptr<juce::AudioPluginInstance> loadPlugin (const juce::File& bundle, double sampleRate, int blockSize,
                                                      juce::String& error)
{
    const auto types = scanBundle (bundle);

    if (types.isEmpty())
    {
        error = "no VST3 plug-in found in " + bundle.getFullPathName();
        return {};
    }

    juce::VST3PluginFormat format;
    // Only the first type found in the bundle is used, created at the caller's rate and block
    // size.
    auto instance = format.createInstanceFromDescription (*types[0], sampleRate, blockSize, error);

    if (instance == nullptr)
    {
        // JUCE may fail without a message, so the caller always gets one.
        if (error.isEmpty())
            error = "the plug-in could not be created";

        return {};
    }

    // Prepared here so the caller can call processBlock at once, as the editor tool's audio thread
    // does.
    instance->prepareToPlay (sampleRate, blockSize);
    return instance;
}

juce::String hostParameterId (const juce::String& parameterId)
{
    // The mask clears the top bit so the text is never negative: a hashCode of -5, read as
    // unsigned 4294967291, becomes 2147483643.
    return juce::String ((juce::uint32) parameterId.hashCode() & 0x7fffffffu);
}

juce::HostedAudioProcessorParameter* findParameter (juce::AudioPluginInstance& instance, const juce::String& parameterId)
{
    const auto hashed = hostParameterId (parameterId);

    // Either form of ID matches, and the first match wins; parameters that are not
    // HostedAudioProcessorParameter are skipped.
    for (auto* parameter : instance.getParameters())
        if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (parameter))
            if (hosted->getParameterID() == hashed || hosted->getParameterID() == parameterId)
                return hosted;

    return nullptr;
}

std::optional<float> normalisedValue (const juce::String& parameterId, float ownValue)
{
    for (const auto& range : parameterRanges)
    {
        if (parameterId != range.id)
            continue;

        // NaN or infinity gives nothing rather than a limited value.
        if (! std::isfinite (ownValue))
            return {};

        const float limited = juce::jlimit (range.start, range.end, ownValue);

        // Steps are whole units above start, so the value rounds to an index. "space" set to 1.4
        // rounds to 1, giving 1 / (3 - 1) = 0.5; "on" set to 0.7 gives 1.
        if (range.steps > 0)
            return std::round (limited - range.start) / (float) (range.steps - 1);

        // For a continuous parameter, this is the proportion of the range raised to the skew.
        // "direction" at 90 gives 270 / 360 = 0.75; "speed" at 5 gives 0.25, then 0.25^0.6 ≈
        // 0.435.
        const float proportion = (limited - range.start) / (range.end - range.start);
        return range.skew == 1.0f ? proportion : std::pow (proportion, range.skew);
    }

    // The ID is not in the table.
    return {};
}

juce::StringArray knownParameterIds()
{
    juce::StringArray ids;

    for (const auto& range : parameterRanges)
        ids.add (range.id);

    return ids;
}

bool setParameter (juce::AudioPluginInstance& instance, const juce::String& parameterId, float ownValue)
{
    auto* parameter = findParameter (instance, parameterId);
    // Both lookups must succeed; a parameter missing from the plug-in or from the table leaves
    // everything unchanged.
    const auto normalised = normalisedValue (parameterId, ownValue);

    if (parameter == nullptr || ! normalised.has_value())
        return false;

    // The plug-in receives the value with its next processBlock, which applyParametersAndRestart
    // supplies.
    parameter->setValueNotifyingHost (*normalised);
    return true;
}

void applyParametersAndRestart (juce::AudioPluginInstance& instance)
{
    // Read before releaseResources so the plug-in is prepared again at the same rate and block
    // size.
    const auto sampleRate = instance.getSampleRate();
    const auto blockSize = instance.getBlockSize();

    // An empty block carries the host's pending parameter changes to the plug-in.
    juce::AudioBuffer<float> empty (juce::jmax (1, instance.getTotalNumInputChannels(), instance.getTotalNumOutputChannels()), 0);
    juce::MidiBuffer midi;
    instance.processBlock (empty, midi);

    instance.releaseResources();
    instance.prepareToPlay (sampleRate, blockSize);
}

juce::AudioBuffer<float> render (juce::AudioPluginInstance& instance, int numSamples, int blockSize)
{
    const int outputs = instance.getTotalNumOutputChannels();
    // processBlock works in place on one buffer, so the buffer needs as many channels as the
    // larger of inputs and outputs, and at least one. Only the output channels are copied out.
    const int channels = juce::jmax (1, instance.getTotalNumInputChannels(), outputs);

    juce::AudioBuffer<float> result (outputs, numSamples);
    juce::AudioBuffer<float> block (channels, blockSize);
    juce::MidiBuffer midi;

    // 1000 samples in blocks of 512 make two calls, of 512 and then 488 samples.
    for (int position = 0; position < numSamples; position += blockSize)
    {
        const int count = juce::jmin (blockSize, numSamples - position);
        // Shrinking the last block keeps the memory already held. clear gives the plug-in silent
        // input each time, because its previous output sits in the same buffer.
        block.setSize (channels, count, false, false, true);
        block.clear();
        midi.clear();

        instance.processBlock (block, midi);

        for (int channel = 0; channel < outputs; ++channel)
            result.copyFrom (channel, position, block, channel, 0, count);
    }

    return result;
}

std::vector<ChannelLevels> measure (const juce::AudioBuffer<float>& audio)
{
    std::vector<ChannelLevels> levels ((size_t) audio.getNumChannels());

    for (int channel = 0; channel < audio.getNumChannels(); ++channel)
    {
        const float* samples = audio.getReadPointer (channel);
        double peak = 0.0, sumOfSquares = 0.0;

        for (int i = 0; i < audio.getNumSamples(); ++i)
        {
            const double x = samples[i];
            // Samples 0.5 and -1 give peak 1 and rms sqrt ((0.25 + 1) / 2) ≈ 0.79.
            peak = std::max (peak, std::abs (x));
            sumOfSquares += x * x;
        }

        levels[(size_t) channel].peak = peak;
        // A channel with no samples reports 0 rather than dividing by zero.
        levels[(size_t) channel].rms = audio.getNumSamples() > 0 ? std::sqrt (sumOfSquares / audio.getNumSamples()) : 0.0;
    }

    return levels;
}

bool writeWav (const juce::File& file, const juce::AudioBuffer<float>& audio, double sampleRate, bool floatingPoint,
               juce::String& error)
{
    auto stream = std::make_unique<juce::FileOutputStream> (file);

    // FileOutputStream writes at the end of an existing file, so the stream is rewound and
    // truncated to replace what was there.
    if (! stream->openedOk() || ! stream->setPosition (0) || stream->truncate().failed())
    {
        error = "cannot write " + file.getFullPathName();
        return false;
    }

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), sampleRate,
                                                                          (unsigned int) audio.getNumChannels(),
                                                                          floatingPoint ? 32 : 24, {}, 0));

    // When no writer is made, the stream is still owned here and is deleted at return.
    if (writer == nullptr)
    {
        error = "no WAV writer for this format";
        return false;
    }

    // From here the writer deletes the stream, so keeping it in the unique_ptr would delete it
    // twice.
    stream.release(); // the writer owns it now

    // The whole buffer, every channel, is written in one call.
    if (! writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples()))
    {
        error = "writing " + file.getFullPathName() + " failed";
        return false;
    }

    return true;
}

} // namespace kivara::host
