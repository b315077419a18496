#include "analysis/level_evidence.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/band_view.hpp"
#include "analysis/beat_grid.hpp"
#include "analysis/level_spans.hpp"
#include "analysis/level_weights.hpp"
#include "analysis/music_analyzer.hpp"
#include "common/numeric.hpp"

namespace corvel::analysis {

namespace {

using A = ORVAudioMusicAnalyzer;

// Powers of two tried either side of the tempo.
constexpr int kOctaveReach = 3;
// A consensus candidate stands for a level within this relative distance.
constexpr double kSameLevel = 0.04;
// Accents are read in windows of about this many beats of the level.
constexpr double kWindowBeats = 48;
// Bars are looked for up to this many beats of the slowest level; the envelope's correlation
// runs this many lags further, so that a bar rounded to the nearest lag still falls within it.
constexpr double kLongestBarBeats = 4;
constexpr int kBarLagMargin = 2;
// The onsets per beat are counted over a second at least, however short the audio, and as at
// least one in this many beats, so that their log stays finite where no onset is found.
constexpr double kLeastOnsetRateSeconds = 1.0;
constexpr double kFewestOnsetsPerBeat = 1.0 / 64;
// The split bands whose recurrence is read on its own: the low band (kick, bass), and the two
// above it together (the snare's body, chords).
constexpr std::array<std::size_t, 1> kLowBands{kLowBand};
constexpr std::array<std::size_t, 2> kMidBands{1, 2};
// ... read this many beats of a level on, in the order of its features from lowHalfBeat and
// from midHalfBeat, as the harmony change's from changeHalfBeat.
constexpr std::array<double, 5> kRecurrenceBeats{0.5, 1, 2, 3, 4};
static_assert(levelFeatureIndex("lowFourBeats") == levelFeatureIndex("lowHalfBeat") + kRecurrenceBeats.size() - 1 &&
                  levelFeatureIndex("midFourBeats") == levelFeatureIndex("midHalfBeat") + kRecurrenceBeats.size() - 1 &&
                  levelFeatureIndex("changeFourBeats") ==
                      levelFeatureIndex("changeHalfBeat") + kRecurrenceBeats.size() - 1,
              "the recurrence features follow kRecurrenceBeats");
static_assert(levelFeatureIndex("tempoOctaves") == kFirstTempoFeature,
              "the tempo features come last, where the neighbours' terms stop");

// How much quicker than the first section the map is heard, on average over its length (octaves
// weighed by seconds, a ramp at the mean of the tempi it joins): 1 for one steady section, above 1
// where the map opens on a ramp from a slower tempo to the one it holds.
double heardTempoRatio(std::span<const ORVDetectedTempoSection> sections) {
    if (sections.empty() || !A::isUsableTempo(sections.front().bpm)) return 1.0;
    const double first = sections.front().bpm;
    double octaves = 0;
    double seconds = 0;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const ORVDetectedTempoSection& s = sections[i];
        const double length = s.endSeconds - s.startSeconds;
        if (!A::isUsableTempo(s.bpm) || !(length > 0)) continue;
        octaves += length * 0.5 * (std::log2(s.bpm / first) + std::log2(A::reachedTempo(sections, i) / first));
        seconds += length;
    }
    return seconds > 0 ? std::exp2(octaves / seconds) : 1.0;
}

// The accents of the grid at one factor of the spans' tempi, averaged over its beats, each
// window with a grid of its own, and how clearly the spans' grids fit the onsets.
struct Accents : ORVGridAccents {
    double fit = 0;
};

Accents accentsAt(const ORVAudioFeatureSet& features, std::span<const LevelSpan> spans, double factor) {
    const double fs = features.frameSeconds;
    ORVGridAccents sums;
    for (const LevelSpan& span : spans) {
        const double period = 60.0 / (fs * span.bpm * factor);
        if (!(period >= kShortestGridPeriodFrames) || !std::isfinite(period)) continue;
        for (const auto& [b, e] : levelWindows(span, kWindowBeats, period)) {
            sums += ORVAnalyzerMetricalLevel::gridAccents(features, period, b, e);
        }
    }
    Accents a;
    static_cast<ORVGridAccents&>(a) = sums.perBeat();
    a.fit = spansGridFit(features, spans, factor);
    return a;
}

// How strongly a level's beats and their subdivisions in two and in three sound (the envelope's
// largest value within a frame of each, over its mean): the onsets a beat has under it, and
// whether they divide it in two or in three.
struct Sounding {
    double beats = 0, eighths = 0, triplets = 0;
};

Sounding soundingAt(const ORVAudioFeatureSet& features, std::span<const LevelSpan> spans, double factor,
                    std::span<const double> maxima, double meanMaximum) {
    const double fs = features.frameSeconds;
    const auto last = static_cast<std::int64_t>(maxima.size()) - 1;
    const auto at = [&](double frame) {
        if (last < 0) return 0.0;
        return maxima[static_cast<std::size_t>(std::clamp<std::int64_t>(roundedInt64(frame), 0, last))];
    };
    Sounding sums;
    double count = 0;
    for (const LevelSpan& span : spans) {
        const double period = 60.0 / (fs * span.bpm * factor);
        if (!(period >= kShortestGridPeriodFrames) || !std::isfinite(period)) continue;
        for (const auto& [b, e] : levelWindows(span, kWindowBeats, period)) {
            const ORVBeatGrid grid = ORVAnalyzerMetricalLevel::beatGrid(features, period, b, e);
            for (double t = grid.firstFrom(static_cast<double>(b)); t < static_cast<double>(e); t += period) {
                sums.beats += at(t);
                sums.eighths += at(t + period / 2);
                sums.triplets += (at(t + period / 3) + at(t + 2 * period / 3)) / 2;
                count += 1;
            }
        }
    }
    if (count > 0 && meanMaximum > 1e-12) {
        const double scale = count * meanMaximum;
        sums.beats /= scale;
        sums.eighths /= scale;
        sums.triplets /= scale;
    }
    return sums;
}

// How the envelope correlates with itself at lags 0 ... longest frames, its mean taken out,
// each lag over the frames both ends cover, as a share of the lag-0 value: its onsets against
// the largest value within a frame of each later frame (`maxima`, beatPhaseMaxima), so that
// beats a fraction of a frame off a whole lag still meet. The lags stop at half the envelope, so
// that a short loop is measured as far as it holds two of a lag. Empty when the envelope holds
// no variation.
std::vector<double> envelopeCorrelation(std::span<const double> envelope, std::span<const double> maxima,
                                        std::int64_t longest) {
    const std::size_t n = envelope.size();
    longest = std::min(longest, static_cast<std::int64_t>(n / 2));
    if (longest < 1 || maxima.size() < n) return {};
    const auto centred = [n](std::span<const double> values) {
        std::vector<double> out(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
        double mean = 0;
        for (const double v : out) mean += v;
        mean /= static_cast<double>(n);
        for (double& v : out) v -= mean;
        return out;
    };
    const std::vector<double> x = centred(envelope);
    const std::vector<double> m = centred(maxima);
    std::vector<double> ac(static_cast<std::size_t>(longest) + 1, 0.0);
    for (std::size_t lag = 0; lag < ac.size(); ++lag) {
        double sum = 0;
        for (std::size_t i = 0; i + lag < n; ++i) sum += x[i] * m[i + lag];
        ac[lag] = sum / static_cast<double>(n - lag);
    }
    if (!(ac[0] > 1e-12)) return {};
    const double zero = ac[0];
    for (double& v : ac) v /= zero;
    return ac;
}

// The correlation of the sum of some split bands' onset strengths with itself (envelopeCorrelation):
// the kick and bass recur on the beats of the level counted and its bar, the snare every other
// beat, where the mix's onsets recur as much on every subdivision. Empty when a band is missing.
// Read over frames begin ... end - 1.
std::vector<double> bandCorrelation(const ORVAudioFeatureSet& features, std::span<const std::size_t> bands,
                                    std::int64_t begin, std::int64_t end, std::int64_t longest) {
    std::vector<double> sum(static_cast<std::size_t>(std::max<std::int64_t>(end - begin, 0)), 0.0);
    for (const std::size_t band : bands) {
        const BandView view(features, band);
        if (!view.usable()) return {};
        for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += view[begin + static_cast<std::int64_t>(i)];
    }
    return envelopeCorrelation(sum, A::beatPhaseMaxima(sum), longest);
}

// The same of the harmony change (the bass's and the chords' pitches): they change on the beats
// counted and the bars, seldom between, however evenly the notes sound. Empty where it was not read.
std::vector<double> changeCorrelation(const ORVAudioFeatureSet& features, std::int64_t begin, std::int64_t end,
                                      std::int64_t longest) {
    if (features.harmonyChange.size() != features.consensusEnvelope.size() || end <= begin) return {};
    const std::vector<double> change(features.harmonyChange.begin() + begin, features.harmonyChange.begin() + end);
    return envelopeCorrelation(change, A::beatPhaseMaxima(change), longest);
}

// The correlation at a lag (frames, fractional), read at the nearest whole lag; 0 beyond the
// lags measured.
double correlationAt(std::span<const double> ac, double lag) {
    const auto c = roundedInt64(lag);
    return c >= 0 && c < static_cast<std::int64_t>(ac.size()) ? ac[static_cast<std::size_t>(c)] : 0.0;
}

// A stretch of the song whose onsets' recurrence is read at one tempo: the whole song, or each
// steady section of a map whose sections hold more than one tempo (a song that speeds up recurs
// at no one lag, and read at its first tempo the bars after the change recur at none).
struct RecurrenceSpan {
    double bpm = 0;     // the tempo the levels' factors multiply
    double weight = 0;  // its share of the frames read
    std::span<const double> envelope;
    std::span<const double> maxima;
    std::vector<std::int64_t> peaks;
    std::vector<double> correlation;
    std::vector<double> low;
    std::vector<double> mid;
    std::vector<double> change;
};

// `sound` is the music's sounding span and `songPeaks` its onset peaks (from its first frame),
// read once by the caller.
std::vector<RecurrenceSpan> recurrenceSpans(const ORVAudioFeatureSet& features, std::span<const LevelSpan> spans,
                                            double bpm, std::span<const double> maxima,
                                            std::pair<std::int64_t, std::int64_t> sound,
                                            std::span<const std::int64_t> songPeaks, std::int64_t longestLag) {
    const auto n = static_cast<std::int64_t>(features.consensusEnvelope.size());
    // One tempo from the music's start (a steady song, or a map back at its first tempo after a
    // change) recurs over all of its sound; a map that opens on a ramp is read where it holds.
    const bool oneTempo =
        !spans.empty() && spans.front().begin == sound.first &&
        std::all_of(spans.begin(), spans.end(), [&](const LevelSpan& s) { return s.bpm == spans.front().bpm; });
    std::vector<LevelSpan> read;
    if (oneTempo) {
        read.push_back({sound.first, sound.second, bpm});
    } else {
        for (const LevelSpan& s : spans) {
            const std::int64_t begin = std::clamp<std::int64_t>(s.begin, 0, n);
            const std::int64_t end = std::clamp<std::int64_t>(s.end, 0, n);
            if (end - begin >= 2) read.push_back({begin, end, s.bpm});
        }
    }
    double frames = 0;
    for (const LevelSpan& s : read) frames += static_cast<double>(s.end - s.begin);
    std::vector<RecurrenceSpan> out;
    for (const LevelSpan& s : read) {
        if (s.end <= s.begin) continue;
        RecurrenceSpan r;
        r.bpm = s.bpm;
        r.weight = static_cast<double>(s.end - s.begin) / frames;
        const auto first = static_cast<std::size_t>(s.begin);
        const auto length = static_cast<std::size_t>(s.end - s.begin);
        r.envelope = std::span<const double>(features.consensusEnvelope).subspan(first, length);
        r.maxima = maxima.subspan(first, length);
        r.peaks = s.begin == sound.first && s.end == sound.second
                      ? std::vector<std::int64_t>(songPeaks.begin(), songPeaks.end())
                      : A::onsetPeakFrames(r.envelope);
        r.correlation = envelopeCorrelation(r.envelope, r.maxima, longestLag);
        r.low = bandCorrelation(features, kLowBands, s.begin, s.end, longestLag);
        r.mid = bandCorrelation(features, kMidBands, s.begin, s.end, longestLag);
        r.change = changeCorrelation(features, s.begin, s.end, longestLag);
        out.push_back(std::move(r));
    }
    return out;
}

// The place of a named feature among a level's features, found when compiling.
consteval std::size_t at(std::string_view name) { return levelFeatureIndex(name); }

}  // namespace

std::vector<ORVLevelEvidence> ORVAnalyzerLevelEvidence::levelEvidence(
    const ORVAudioFeatureSet& features, std::span<const ORVAnalyzerPeriodicity::InternalCandidate> candidates,
    std::span<const ORVDetectedTempoSection> sections, double bpm) {
    std::vector<ORVLevelEvidence> levels;
    const double fs = features.frameSeconds;
    if (!A::isUsableTempo(bpm) || !(fs > 0) || !std::isfinite(fs) || features.consensusEnvelope.empty()) return levels;
    // The factors count from `bpm`, the first section's tempo; a level's own tempo (its prior,
    // its onsets per beat, the consensus candidate at it) is the one the map is heard at.
    const double heard = bpm * heardTempoRatio(sections);
    for (int third = -1; third <= 1; ++third) {
        for (int octave = -kOctaveReach; octave <= kOctaveReach; ++octave) {
            const double factor = std::ldexp(std::pow(3.0, third), octave);
            const double tempo = heard * factor;
            if (tempo < kSlowestLevelTempo || tempo > kFastestLevelTempo) continue;
            levels.push_back({factor, tempo, {}, 0});
        }
    }
    std::sort(levels.begin(), levels.end(), [](const auto& a, const auto& b) { return a.factor < b.factor; });
    if (levels.empty()) return levels;

    const std::vector<LevelSpan> spans = levelSpans(features, sections, bpm, RampReading::never);
    std::vector<std::pair<double, Accents>> measured;
    const auto accents = [&](double factor) {
        for (const auto& [f, a] : measured) {
            if (std::abs(f / factor - 1) < 1e-9) return a;
        }
        measured.emplace_back(factor, accentsAt(features, spans, factor));
        return measured.back().second;
    };
    // The onsets, their rate and the means below are read where the music sounds, as the spans are.
    const auto sound = features.soundFrames();
    const auto soundLength = static_cast<std::size_t>(sound.second - sound.first);
    const auto peaks = A::onsetPeakFrames(
        std::span<const double>(features.consensusEnvelope).subspan(static_cast<std::size_t>(sound.first), soundLength));
    const double onsetsPerSecond = static_cast<double>(peaks.size()) /
                                   std::max(static_cast<double>(soundLength) * fs, kLeastOnsetRateSeconds);
    double bestFit = 0;
    for (const auto& level : levels) bestFit = std::max(bestFit, accents(level.factor).fit);

    const auto phaseMaxima = A::beatPhaseMaxima(features.consensusEnvelope);
    const auto longestLag =
        static_cast<std::int64_t>(std::ceil(kLongestBarBeats * 60.0 / (fs * kSlowestLevelTempo))) + kBarLagMargin;
    const std::vector<RecurrenceSpan> recurring =
        recurrenceSpans(features, spans, bpm, phaseMaxima, sound, peaks, longestLag);
    // A measure of the recurring spans at a level, each at its own tempo, weighed by its frames.
    const auto acrossSpans = [&](double factor, const auto& measure) {
        double sum = 0;
        for (const RecurrenceSpan& r : recurring) sum += r.weight * measure(r, 60.0 / (fs * r.bpm * factor));
        return sum;
    };
    double meanMaximum = 0;
    for (std::int64_t k = sound.first; k < sound.second; ++k) meanMaximum += phaseMaxima[static_cast<std::size_t>(k)];
    meanMaximum /= static_cast<double>(std::max<std::size_t>(soundLength, 1));
    // The strongest consensus candidate at a tempo, if any scores above 0.
    const auto consensusAt = [&](double tempo) {
        const ORVAnalyzerPeriodicity::InternalCandidate* best = nullptr;
        for (const auto& c : candidates) {
            if (A::isUsableTempo(c.bpm) && std::abs(c.bpm - tempo) <= kSameLevel * std::max(c.bpm, tempo) &&
                c.score > (best ? best->score : 0.0)) {
                best = &c;
            }
        }
        return best;
    };
    const auto gridScoresAt = [&](double factor) {
        ORVGridScores sum;
        for (const RecurrenceSpan& r : recurring) {
            const double period = 60.0 / (fs * r.bpm * factor);
            const ORVGridScores g =
                A::gridScores(r.peaks, r.envelope, period, A::bestBeatPhaseOfMaxima(r.maxima, period));
            sum.gridFit += r.weight * g.gridFit;
            sum.pulseCompleteness += r.weight * g.pulseCompleteness;
        }
        return sum;
    };
    for (auto& level : levels) {
        auto& x = level.features;
        const double octaves = std::log2(level.bpm / kPreferredLevelTempo);
        if (const auto* c = consensusAt(level.bpm)) {
            x[at("consensusScore")] = c->score;
            x[at("consensusAgreement")] = c->agreement;
        }
        x[at("accentRecurrence")] = acrossSpans(level.factor, [](const RecurrenceSpan& r, double period) {
            return A::measureAccentRecurrence(r.envelope, r.maxima, period);
        });
        const Accents here = accents(level.factor);
        const Accents twice = accents(2 * level.factor);
        const Accents thrice = accents(3 * level.factor);
        x[at("relativeFit")] = bestFit > 1e-12 ? here.fit / bestFit : 0.0;
        x[at("lean")] = here.lean;
        x[at("leanDouble")] = twice.lean;
        x[at("backbeat")] = here.backbeat;
        x[at("backbeatDouble")] = twice.backbeat;
        x[at("crossLean")] = here.cross;
        x[at("crossLeanDouble")] = twice.cross;
        x[at("upperAccent")] = here.upper;
        x[at("upperAccentDouble")] = twice.upper;
        x[at("triple")] = here.triple;
        x[at("tripleThrice")] = thrice.triple;
        x[at("swing")] = here.swing;
        const double perBeat = std::log2(std::max(onsetsPerSecond * 60.0 / level.bpm, kFewestOnsetsPerBeat));
        x[at("onsetsPerBeat")] = perBeat;
        x[at("onsetsPerBeatSquared")] = perBeat * perBeat;
        const auto* quicker = consensusAt(2 * level.bpm);
        const auto* slower = consensusAt(level.bpm / 2);
        x[at("consensusDouble")] = quicker ? quicker->score : 0.0;
        x[at("consensusHalf")] = slower ? slower->score : 0.0;
        x[at("fitDouble")] = bestFit > 1e-12 ? twice.fit / bestFit : 0.0;
        const ORVGridScores grid = gridScoresAt(level.factor);
        const ORVGridScores gridTwice = gridScoresAt(2 * level.factor);
        x[at("gridF")] = grid.gridFit;
        x[at("gridFDouble")] = gridTwice.gridFit;
        x[at("completeness")] = grid.pulseCompleteness;
        x[at("completenessDouble")] = gridTwice.pulseCompleteness;
        x[at("breadth")] = here.breadth;
        x[at("breadthDouble")] = twice.breadth;
        x[at("swungBeats")] = here.swung;
        x[at("leanThrice")] = thrice.lean;
        x[at("swingDouble")] = twice.swing;
        const Sounding sounding = soundingAt(features, spans, level.factor, phaseMaxima, meanMaximum);
        x[at("beatsSounding")] = sounding.beats;
        x[at("eighthsSounding")] = sounding.eighths;
        x[at("tripletsSounding")] = sounding.triplets;
        x[at("groupsInFour")] = acrossSpans(level.factor, [](const RecurrenceSpan& r, double period) {
            return correlationAt(r.correlation, 4 * period) - correlationAt(r.correlation, 3 * period);
        });
        x[at("groupsInThree")] = acrossSpans(level.factor, [](const RecurrenceSpan& r, double period) {
            const double inTwo = correlationAt(r.correlation, 2 * period);
            const double inFour = correlationAt(r.correlation, 4 * period);
            return correlationAt(r.correlation, 3 * period) - std::max(inTwo, inFour);
        });
        for (std::size_t k = 0; k < kRecurrenceBeats.size(); ++k) {
            const double beats = kRecurrenceBeats[k];
            x[at("lowHalfBeat") + k] = acrossSpans(level.factor, [beats](const RecurrenceSpan& r, double period) {
                return correlationAt(r.low, beats * period);
            });
            x[at("midHalfBeat") + k] = acrossSpans(level.factor, [beats](const RecurrenceSpan& r, double period) {
                return correlationAt(r.mid, beats * period);
            });
            x[at("changeHalfBeat") + k] = acrossSpans(level.factor, [beats](const RecurrenceSpan& r, double period) {
                return correlationAt(r.change, beats * period);
            });
        }
        x[at("tempoOctaves")] = octaves;
        x[at("tempoOctavesAbsolute")] = std::abs(octaves);
        x[at("tempoOctavesSquared")] = octaves * octaves;
    }
    for (std::size_t k = 0; k < levels.size(); ++k) levels[k].score = levelScore(levels, k);
    return levels;
}

double ORVAnalyzerLevelEvidence::levelScore(std::span<const ORVLevelEvidence> levels, std::size_t k) {
    static_assert(kLevelWeights.size() == kLevelTermCount && kLevelFeatureMeans.size() == kLevelTermCount &&
                      kLevelFeatureScales.size() == kLevelTermCount,
                  "the level weights were fitted on another set of terms: fit them again");
    double score = 0;
    std::size_t term = 0;
    // A term's weight times its standard score, which counts only so far from the corpus's mean:
    // a measure far beyond anything it met (a bare drum machine's backbeat reads a hundred
    // spreads and more) does not decide the level alone.
    const auto weighed = [&term](double value) {
        const double z = (value - kLevelFeatureMeans[term]) / kLevelFeatureScales[term];
        return kLevelWeights[term] * std::clamp(z, -kLargestStandardScore, kLargestStandardScore);
    };
    // Terms from the first `count` of `x` (all 0 for a neighbour that is no candidate) and, for a
    // neighbour, its presence.
    const auto add = [&](const std::array<double, kLevelFeatureCount>* x, std::size_t count, bool presence) {
        for (std::size_t i = 0; i < count; ++i, ++term) score += weighed(x ? (*x)[i] : 0.0);
        if (presence) {
            score += weighed(x ? 1.0 : 0.0);
            ++term;
        }
    };
    add(&levels[k].features, kLevelFeatureCount, false);
    for (const double ratio : kLevelContextFactors) {
        const std::array<double, kLevelFeatureCount>* neighbour = nullptr;
        for (const auto& level : levels) {
            if (std::abs(level.factor / (levels[k].factor * ratio) - 1) < 1e-6) neighbour = &level.features;
        }
        add(neighbour, kContextFeatureCount, true);
    }
    return score;
}

ORVLevelChoice ORVAnalyzerLevelEvidence::chooseLevel(std::span<const ORVLevelEvidence> levels) {
    ORVLevelChoice choice;
    if (levels.empty()) return choice;
    std::size_t best = 0;
    for (std::size_t k = 1; k < levels.size(); ++k) {
        if (levels[k].score >= levels[best].score) best = k;
    }
    double runnerUp = -std::numeric_limits<double>::infinity();
    double total = 0;
    for (std::size_t k = 0; k < levels.size(); ++k) {
        total += std::exp(levels[k].score - levels[best].score);
        if (k != best && levels[k].score > runnerUp) {
            runnerUp = levels[k].score;
            choice.runnerUpFactor = levels[k].factor;
        }
    }
    choice.factor = levels[best].factor;
    choice.bpm = levels[best].bpm;
    choice.margin = std::isfinite(runnerUp) ? levels[best].score - runnerUp : std::numeric_limits<double>::infinity();
    choice.probability = 1.0 / total;
    return choice;
}

}  // namespace corvel::analysis
