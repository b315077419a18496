#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>

#include <gtest/gtest.h>

#include "analysis/music_analyzer.hpp"
#include "analysis/tempo_refiner.hpp"
#include "audio/test_signals.hpp"
#include "common/error.hpp"

namespace corvel::analysis {
namespace {

using namespace audio::testkit;
using A = ORVAudioMusicAnalyzer;

ORVAudioFeatureSet decode(Signal signal, std::optional<ORVAnalysisRange> range = std::nullopt) {
    MemorySource source(std::move(signal));
    return A::decodeFeatureEnvelopes(source, range);
}

void expectAllOf(const ORVAudioFeatureSet& set, auto predicate, const char* what) {
    for (std::size_t f = 0; f < set.featureEnvelopes.size(); ++f) {
        for (double v : set.featureEnvelopes[f]) ASSERT_TRUE(predicate(v)) << what << " feature " << f << ": " << v;
    }
    for (double v : set.consensusEnvelope) ASSERT_TRUE(predicate(v)) << what << " consensus: " << v;
}

// Every feature envelope and the consensus of `set` within 1e-9 of `reference`'s, frame by frame.
void expectSameEnvelopes(const ORVAudioFeatureSet& reference, const ORVAudioFeatureSet& set, const std::string& what) {
    ASSERT_EQ(reference.consensusEnvelope.size(), set.consensusEnvelope.size()) << what;
    for (std::size_t f = 0; f < reference.featureEnvelopes.size(); ++f) {
        ASSERT_EQ(reference.featureEnvelopes[f].size(), set.featureEnvelopes[f].size()) << what << ", feature " << f;
        for (std::size_t k = 0; k < reference.featureEnvelopes[f].size(); ++k) {
            ASSERT_NEAR(reference.featureEnvelopes[f][k], set.featureEnvelopes[f][k], 1e-9)
                << what << ", feature " << f << " frame " << k;
        }
    }
    for (std::size_t k = 0; k < reference.consensusEnvelope.size(); ++k) {
        ASSERT_NEAR(reference.consensusEnvelope[k], set.consensusEnvelope[k], 1e-9) << what << ", consensus " << k;
    }
}

TEST(FeatureEnvelopes, HopFollowsTheSampleRate) {
    struct Case {
        double rate;
        std::int64_t hop;
    };
    for (const Case& c : {Case{44100, 512}, Case{48000, 557}, Case{8000, 128}, Case{16000, 186}}) {
        const auto set = decode(noise(c.rate, 1, c.hop * 100));
        EXPECT_DOUBLE_EQ(set.frameSeconds, double(c.hop) / c.rate) << c.rate;
        EXPECT_EQ(set.consensusEnvelope.size(), 100u) << c.rate;
        EXPECT_DOUBLE_EQ(set.durationSeconds, double(c.hop * 100) / c.rate);
        EXPECT_EQ(A::hopSamples(c.rate), c.hop);
        for (const auto& envelope : set.featureEnvelopes) EXPECT_EQ(envelope.size(), 100u);
    }
}

TEST(FeatureEnvelopes, ErrorsComeInTheirOrder) {
    struct Case {
        const char* what;
        double rate;
        std::uint32_t channels;
        bool failBuffer;
        std::int64_t frames;
        std::optional<ORVAnalysisRange> range;
        int code;
        const char* message;
    };
    const double nan = std::nan("");
    const ORVAnalysisRange empty{0, 0};
    for (const Case& c : {
             Case{"rate 0 before everything", 0, 1, true, 10, empty, 2003, "Invalid audio format."},
             Case{"NaN rate", nan, 1, false, 44100, std::nullopt, 2003, "Invalid audio format."},
             Case{"no channels", 44100, 0, true, 10, empty, 2003, "Invalid audio format."},
             Case{"empty range before the buffer", 44100, 1, true, 44100, empty, 2006,
                  "The selected analysis range is too short."},
             Case{"empty file", 44100, 1, false, 0, std::nullopt, 2006, "The selected analysis range is too short."},
             Case{"buffer before reading", 44100, 1, true, 10, std::nullopt, 2004,
                  "The audio buffer could not be created."},
             Case{"0.7 s: 61 frames", 44100, 1, false, 30870, std::nullopt, 2005, "Too little usable audio."},
             Case{"end before a fractional start: one sample", 44100, 1, false, 44100, ORVAnalysisRange{0.5000001, 0.1},
                  2005, "Too little usable audio."},
         }) {
        MemorySource source(noise(44100, 1, c.frames));
        source.reportedSampleRate = c.rate;
        source.reportedChannels = c.channels;
        source.failBuffer = c.failBuffer;
        try {
            A::decodeFeatureEnvelopes(source, c.range);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const ErrorException& failure) {
            EXPECT_EQ(failure.error(), (Error{"ORVBeatloom", c.code, c.message})) << c.what;
        }
    }
}

TEST(FeatureEnvelopes, SilenceGivesZeroEnvelopesAndNoMeaningfulAudio) {
    const auto set = decode(silence(44100, 2, 44100 * 2));
    EXPECT_FALSE(set.firstMeaningfulAudioSeconds.has_value());
    expectAllOf(set, [](double v) { return v == 0.0; }, "silence");
}

TEST(FeatureEnvelopes, FirstMeaningfulAudioIsTheStartOfTheFirstSustainedRun) {
    const auto set = decode(concatenated(silence(44100, 1, 200 * 512), sine(44100, 1, 300 * 512, 440)));
    ASSERT_TRUE(set.firstMeaningfulAudioSeconds.has_value());
    EXPECT_DOUBLE_EQ(*set.firstMeaningfulAudioSeconds, 200 * set.frameSeconds);

    // Sound at one steady level from the first sample on is meaningful from the first frame.
    EXPECT_EQ(decode(sine(44100, 1, 300 * 512, 440)).firstMeaningfulAudioSeconds, 0.0);
}

// Clicks over a noise bed at a steady level, as dense music is.
Signal steadyPattern(double seconds, double bpm) {
    Signal pattern = clicks(44100, 1, seconds, bpm, 0.5);
    const Signal bed = noise(44100, 1, pattern.frames(), 0.15, 9);
    for (std::size_t i = 0; i < pattern.interleaved.size(); ++i) pattern.interleaved[i] += bed.interleaved[i];
    return pattern;
}

// A pickup beat of two soft snare hits on its eighths (a sharp crack and a short ring, as a
// sampled snare has), then a band at a steady level.
Signal pickupThenBand(double bpm, double seconds, double softness) {
    const double beat = 60.0 / bpm;
    Signal pickup = noise(44100, 1, std::int64_t(beat * 44100), 1.0, 3);
    for (std::int64_t i = 0; i < pickup.frames(); ++i) {
        const double t = std::fmod(double(i) / 44100, beat / 2);
        pickup.interleaved[std::size_t(i)] *= float(softness * (std::exp(-t / 0.006) + 0.2 * std::exp(-t / 0.06)));
    }
    return concatenated(pickup, groove(44100, 1, seconds, steadyBeats(bpm, seconds)));
}

// A plucked synth alone, a note every sixteenth of 136 BPM dying away before the next, at
// `amplitude`: the quiet opening of a dance track before its drums come in.
Signal plucks(double seconds, double amplitude) {
    Signal out = silence(44100, 1, std::int64_t(seconds * 44100));
    const double every = 60.0 / 136 / 4;
    for (std::int64_t i = 0; i < out.frames(); ++i) {
        const double t = double(i) / 44100;
        const int note = int(t / every);
        const double hz = 220.0 * (1 + note % 5 * 0.25);
        out.interleaved[std::size_t(i)] =
            float(amplitude * std::exp(-(t - note * every) / 0.05) * std::sin(2 * std::numbers::pi * hz * t));
    }
    return out;
}

TEST(FeatureEnvelopes, MeaningfulAudioRisesAboveTheNoiseFloor) {
    struct Case {
        const char* what;
        Signal signal;
        double first;
        double last;  // negative: the end of the signal
    };
    const auto seconds = [](double s) { return std::int64_t(s * 44100); };
    for (const Case& c : {
             Case{"a steady pattern from the start", steadyPattern(60, 124), 0.0, -1},
             Case{"8 s of digital silence before a long pattern",
                  concatenated(silence(44100, 1, seconds(8)), steadyPattern(60, 124)), 8.0, -1},
             Case{"hiss 50 dB down before the pattern",
                  concatenated(noise(44100, 1, seconds(6), 0.0015, 5), steadyPattern(40, 96)), 6.0, -1},
             Case{"a soft pickup snare before the band", pickupThenBand(140, 30, 0.1), 0.0, -1},
             Case{"the pickup after 8 s of digital silence",
                  concatenated(silence(44100, 1, seconds(8)), pickupThenBand(140, 30, 0.1)), 8.0, -1},
             Case{"a pattern, then hiss 50 dB down",
                  concatenated(steadyPattern(40, 96), noise(44100, 1, seconds(6), 0.0015, 5)), 0.0, 40.0},
             Case{"a pattern, then 10 s of digital silence",
                  concatenated(steadyPattern(40, 96), silence(44100, 1, seconds(10))), 0.0, 40.0},
             // Between its notes it falls far under the drums; the notes themselves nearly stand out.
             Case{"a quiet synth alone before the drums",
                  concatenated(plucks(7, 0.12), groove(44100, 1, 40, steadyBeats(136, 40))), 0.0, -1},
             Case{"hiss 50 dB down, then the quiet synth and the drums",
                  concatenated(noise(44100, 1, seconds(6), 0.0015, 5),
                               concatenated(plucks(7, 0.12), groove(44100, 1, 40, steadyBeats(136, 40)))),
                  6.0, -1},
         }) {
        const auto set = decode(c.signal);
        ASSERT_TRUE(set.firstMeaningfulAudioSeconds.has_value()) << c.what;
        EXPECT_NEAR(*set.firstMeaningfulAudioSeconds, c.first, set.frameSeconds) << c.what;
        ASSERT_TRUE(set.lastMeaningfulAudioSeconds.has_value()) << c.what;
        EXPECT_NEAR(*set.lastMeaningfulAudioSeconds, c.last < 0 ? set.durationSeconds : c.last, 0.3) << c.what;
    }
    // Digital silence holds no sound at all.
    EXPECT_FALSE(A::meaningfulSoundFrames(std::vector<double>(400, 0.0), 0.0116).has_value());
}

TEST(FeatureEnvelopes, IdenticalChannelsMatchTheMonoTwin) {
    // Stereo and three channels: the band split takes its vector path for the usual files and
    // its plain one for more channels, and both must split the hops alike.
    const Signal mono = clicks(44100, 1, 8.0, 128);
    const auto monoSet = decode(mono);
    for (const std::uint32_t channels : {2u, 3u}) {
        const auto set = decode(duplicatedChannels(mono, channels));
        ASSERT_NO_FATAL_FAILURE(expectSameEnvelopes(monoSet, set, std::to_string(channels) + " channels"));
        EXPECT_EQ(monoSet.firstMeaningfulAudioSeconds, set.firstMeaningfulAudioSeconds) << channels;
    }
}

// The same song mastered 18 dB louder or played 24 dB quieter reads alike: the envelopes, the
// onset strengths of the bands and where the music sounds don't depend on the gain (powers of
// two, so that the samples scale exactly). Compressed against the samples' own RMS, the louder
// master's quiet onsets counted several times as much beside its loud ones.
TEST(FeatureEnvelopes, TheGainOfTheFileChangesNothing) {
    const DrumPattern groove{"x.......x.x.....", "....x.......x...", "x.x.x.x.x.x.x.x.", ""};
    const Signal song = drums(44100, 12.0, steadyBeats(100, 12.0, 0.5), groove);
    const auto reference = decode(song);
    for (const float gain : {8.0f, 1.0f / 16}) {
        Signal scaled = song;
        for (float& sample : scaled.interleaved) sample *= gain;
        const auto set = decode(scaled);
        ASSERT_NO_FATAL_FAILURE(expectSameEnvelopes(reference, set, "gain " + std::to_string(gain)));
        for (std::size_t b = 0; b < reference.bandOnsetStrengths.size(); ++b) {
            for (std::size_t k = 0; k < reference.bandOnsetStrengths[b].size(); ++k) {
                ASSERT_NEAR(reference.bandOnsetStrengths[b][k], set.bandOnsetStrengths[b][k], 1e-5)
                    << "gain " << gain << ", band " << b << " frame " << k;
            }
        }
        EXPECT_EQ(reference.firstMeaningfulAudioSeconds, set.firstMeaningfulAudioSeconds) << gain;
        EXPECT_EQ(reference.lastMeaningfulAudioSeconds, set.lastMeaningfulAudioSeconds) << gain;
        EXPECT_EQ(reference.openingHitSeconds, set.openingHitSeconds) << gain;
    }
}

// Noise whose level changes at random every few frames: onsets in far more than 5 % of
// the frames, so every envelope is divided by its 95th percentile.
Signal restlessNoise(double rate, std::uint32_t channels, double seconds) {
    Signal signal = noise(rate, channels, std::int64_t(seconds * rate), 1.0, 3);
    const Signal levels = noise(rate, 1, std::int64_t(seconds * 40) + 1, 0.5, 4);
    for (std::int64_t i = 0; i < signal.frames(); ++i) {
        const float level = 0.5f + levels.interleaved[std::size_t(double(i) / rate * 40)];
        for (std::uint32_t ch = 0; ch < channels; ++ch) signal.interleaved[std::size_t(i) * channels + ch] *= level;
    }
    return signal;
}

TEST(FeatureEnvelopes, EnvelopesAreNeverNegativeAndNormalisedOnesLieInTheUnitRange) {
    for (const Signal& signal : {restlessNoise(44100, 2, 6.0), restlessNoise(22050, 1, 4.0)}) {
        const auto set = decode(signal);
        expectAllOf(set, [](double v) { return v >= 0.0 && v <= 1.0; }, "normalised");
        EXPECT_EQ(*std::max_element(set.consensusEnvelope.begin(), set.consensusEnvelope.end()), 1.0);
    }
    // Damaged float samples count as silence instead of poisoning the analysis.
    Signal damaged = restlessNoise(44100, 1, 4.0);
    damaged.interleaved[1000] = std::nanf("");
    damaged.interleaved[2000] = INFINITY;
    const auto damagedSet = decode(damaged);
    expectAllOf(damagedSet, [](double v) { return v >= 0.0 && v <= 1.0; }, "damaged");
    Signal silenced = damaged;
    silenced.interleaved[1000] = 0.0f;
    silenced.interleaved[2000] = 0.0f;
    const auto silencedSet = decode(silenced);
    EXPECT_EQ(damagedSet.featureEnvelopes, silencedSet.featureEnvelopes);
    EXPECT_EQ(damagedSet.consensusEnvelope, silencedSet.consensusEnvelope);
    // The fine energy too, which places the beats and finds the opening hit: an infinite
    // sample there made it the loudest moment of the song, and the beats began at it.
    EXPECT_EQ(damagedSet.fineEnergy, silencedSet.fineEnergy);
    EXPECT_EQ(damagedSet.loudestFineEnergy, silencedSet.loudestFineEnergy);
    EXPECT_EQ(damagedSet.openingHitSeconds, silencedSet.openingHitSeconds);
    EXPECT_EQ(damagedSet.firstMeaningfulAudioSeconds, silencedSet.firstMeaningfulAudioSeconds);

    // Sparse clicks leave most frames at 0: those envelopes stay undivided, but never negative.
    expectAllOf(decode(clicks(44100, 1, 6.0, 100)), [](double v) { return v >= 0.0 && std::isfinite(v); }, "clicks");
}

TEST(FeatureEnvelopes, TheFineEnergyIsTheRmsOfEachFineHop) {
    // Rates whose fine hop does not divide the read block, so that hops stay open across
    // blocks, and a last hop left short; the damaged samples count as silence.
    for (const auto& [rate, channels] : {std::pair{48000.0, 2u}, std::pair{16000.0, 1u}, std::pair{44100.0, 2u}}) {
        Signal signal = noise(rate, channels, std::int64_t(rate * 2.3) + 5, 0.5, 9);
        signal.interleaved[777] = std::nanf("");
        const auto set = decode(signal);
        const auto hop = std::int64_t(std::llround(set.fineFrameSeconds * rate));
        const std::int64_t frames = signal.frames();
        ASSERT_EQ(std::int64_t(set.fineEnergy.size()), (frames + hop - 1) / hop) << rate;
        for (std::int64_t first = 0, k = 0; first < frames; first += hop, ++k) {
            double sum = 0;
            const std::int64_t last = std::min(first + hop, frames);
            for (std::int64_t i = first; i < last; ++i) {
                for (std::uint32_t ch = 0; ch < channels; ++ch) {
                    const float sample = signal.interleaved[std::size_t(i * channels + ch)];
                    const double x = std::isfinite(sample) ? double(sample) : 0.0;
                    sum += x * x;
                }
            }
            ASSERT_EQ(set.fineEnergy[std::size_t(k)], float(std::sqrt(sum / double((last - first) * channels))))
                << rate << " Hz, fine hop " << k;
        }
    }
}

// Four seconds of a bass note and a chord above it: legato at one loudness, where only
// their pitches change every half second, or the same chord struck again every half second.
Signal chordsEveryHalfSecond(double rate, bool changing) {
    constexpr std::array<std::array<double, 3>, 4> kChords{{{110.0, 277.2, 329.6},
                                                            {146.8, 370.0, 440.0},
                                                            {98.0, 246.9, 293.7},
                                                            {130.8, 329.6, 392.0}}};
    Signal signal{rate, 1, std::vector<float>(std::size_t(rate * 4))};
    for (std::size_t i = 0; i < signal.interleaved.size(); ++i) {
        const double t = double(i) / rate;
        const auto note = std::size_t(t / 0.5);
        const auto& chord = kChords[changing ? note % kChords.size() : 0];
        // Struck again, each note dies away over its half second.
        const double level = changing ? 1.0 : std::exp(-6.0 * (t - 0.5 * double(note)));
        double x = 0;
        for (const double f : chord) x += std::sin(2 * std::numbers::pi * f * t);
        signal.interleaved[i] = float(0.2 * level * x);
    }
    return signal;
}

TEST(FeatureEnvelopes, TheHarmonyChangeMarksOtherPitchesNotTheSameChordStruckAgain) {
    for (const double rate : {44100.0, 48000.0, 22050.0}) {
        const auto changing = decode(chordsEveryHalfSecond(rate, true));
        const auto struck = decode(chordsEveryHalfSecond(rate, false));
        ASSERT_EQ(changing.harmonyChange.size(), changing.consensusEnvelope.size()) << rate;
        ASSERT_EQ(struck.harmonyChange.size(), struck.consensusEnvelope.size()) << rate;
        const auto largestNear = [&](const ORVAudioFeatureSet& set, double seconds, double reach) {
            const auto [begin, end] = set.framesBetween(seconds - reach, seconds + reach);
            return *std::max_element(set.harmonyChange.begin() + begin, set.harmonyChange.begin() + end);
        };
        for (const double change : {0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5}) {
            EXPECT_GT(largestNear(changing, change, 0.03), 0.5) << rate << " Hz, change at " << change;
            EXPECT_LT(largestNear(struck, change, 0.03), 0.2) << rate << " Hz, struck at " << change;
            // Between the changes the notes hold.
            EXPECT_LT(largestNear(changing, change + 0.25, 0.1), 0.05) << rate << " Hz, after " << change;
        }
    }
    for (const double v : decode(silence(44100, 2, 44100)).harmonyChange) ASSERT_EQ(v, 0.0f);
}

TEST(FeatureEnvelopes, DecodingOnAPoolGivesWhatOneThreadGives) {
    // Many read blocks of chords over noise, the harmony change read beside the bands.
    Signal signal = chordsEveryHalfSecond(44100, true);
    signal = concatenated(signal, concatenated(signal, signal));
    const Signal bed = noise(44100, 1, signal.frames(), 0.05, 3);
    for (std::size_t i = 0; i < signal.interleaved.size(); ++i) signal.interleaved[i] += bed.interleaved[i];
    const auto alone = decode(signal);
    MemorySource source(signal);
    const auto pooled = A::decodeFeatureEnvelopes(source, std::nullopt, {}, ORVWorkerPool(4));
    expectSameEnvelopes(alone, pooled, "on four threads");
    EXPECT_EQ(alone.harmonyChange, pooled.harmonyChange);
    EXPECT_EQ(alone.fineEnergy, pooled.fineEnergy);
}

TEST(FeatureEnvelopes, RangesAreClampedToTheFile) {
    const Signal signal = noise(44100, 1, 44100 * 3);
    EXPECT_DOUBLE_EQ(decode(signal, ORVAnalysisRange{-4, 99}).durationSeconds, 3.0);
    const auto middle = decode(signal, ORVAnalysisRange{1.0, 2.5});
    EXPECT_DOUBLE_EQ(middle.durationSeconds, 1.5);
    EXPECT_EQ(middle.consensusEnvelope.size(), std::size_t(std::ceil(1.5 * 44100 / 512)));
}

TEST(FeatureEnvelopes, ASourceClaimingFarMoreFramesThanItHoldsCostsOnlyWhatItDelivers) {
    MemorySource source(noise(44100, 1, 44100 * 3));
    source.reportedLength = std::numeric_limits<std::int64_t>::max();
    const auto set = A::decodeFeatureEnvelopes(source);
    EXPECT_EQ(set.consensusEnvelope.size(), std::size_t(std::ceil(3.0 * 44100 / 512)));
}

TEST(FeatureEnvelopes, AClickTrackFileRefinesToItsTempo) {
    TempFolder folder("envelopes-clicks");
    writeWav(folder / "clicks.wav", clicks(44100, 2, 40.0, 123, 0.8, 0.25));
    const auto set = A::decodeFeatureEnvelopes(folder / "clicks.wav");
    EXPECT_DOUBLE_EQ(set.durationSeconds, 40.0);
    const auto refined = SetwrightMusicTempoRefiner::refine(set.consensusEnvelope, set.frameSeconds, 123.3, 0.8, 0.01);
    ASSERT_TRUE(refined.has_value());
    EXPECT_NEAR(refined->bpm, 123.0, 0.02);
}

}  // namespace
}  // namespace corvel::analysis
