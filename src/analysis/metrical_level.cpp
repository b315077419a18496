#include "analysis/metrical_level.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "analysis/beat_grid.hpp"
#include "analysis/free_playing.hpp"
#include "analysis/level_spans.hpp"
#include "analysis/music_analyzer.hpp"
#include "common/numeric.hpp"

namespace corvel::analysis {

namespace {

using A = ORVAudioMusicAnalyzer;

// How quickly the listeners' preference fades (octaves).
constexpr double kPreferenceWidthOctaves = 0.8;
// How much a clearly accented half-tempo outweighs the tempo preference (log units per unit
// of lean), and how much a backbeat holds the level against it.
constexpr double kLeanWeight = 3.0;
constexpr double kBackbeatWeight = 3.0;
// The lean a level must show before its half counts as the stronger pulse: below it, halving
// the tempo costs.
constexpr double kAccentLean = 0.2;
// How much drums that alternate more clearly at the half tempo (kick against the upper bands;
// the upper bands alone) move the beat there, and how much a swung subdivision holds it.
constexpr double kCrossWeight = 2.0;
constexpr double kUpperWeight = 1.0;
constexpr double kSwingWeight = 3.0;
constexpr double kSwingBackbeatShare = 8.0;
// How much more a swung subdivision holds a level whose beats all sound alike (a ride on every
// beat, a walking bass): a pair swung between a beat and a silent one is no subdivision.
constexpr double kEvenSwingWeight = 2.0;
// How much swung eighths that sound between beats which all sound, evenly on the cymbals (a
// ride on every beat), hold a level, once the pairs between the beats are clearly swung: from
// none at the first swing measure to all of it at the second.
constexpr double kSwungBeatsWeight = 6.0;
constexpr std::array<double, 2> kClearSwing{0.2, 0.4};
// How much chords on every other pulse move the beat to the half, and how quickly a swung
// subdivision takes that away.
constexpr double kChordWeight = 3.0;
constexpr double kChordSwingShare = 2.5;
// How far above the preferred tempo a pulse grouped in threes must run to be taken for the
// eighths of a compound meter in full (octaves).
constexpr double kCompoundOctaves = 0.5;
// The accent on every other beat is read in windows of about this many beats, each with its
// own phase: a grid a fraction of a percent off the beat drifts through a whole beat over a
// piece and the accent averages away, while within a window it still falls on the beats.
constexpr double kLeanWindowBeats = 48;
// How much the accent every fourth evened pulse (a bar over beats of two pulses) moves the
// beat of free playing to the half of a quick pulse.
constexpr double kBarWeight = kLeanWeight;
// The evened beats are read in stretches of this many, each with its own phase: a held note
// or a breath at a phrase end may well shift the count by a beat. A stretch runs on to the end
// when that leaves it at most this many stretches long, rather than leave a short remainder.
constexpr double kStretchBeats = 12;
constexpr double kLongestLastStretch = 1.5;
// Levels are looked for at most this many octaves either side of the tempo (within the range of
// levels), and the quick grid of a cross-rhythm as far.
constexpr int kOctaveReach = 4;

// How much a swung subdivision holds a level against its half: more the more evenly the level's
// beats sound, the fast beats of up-tempo swing (all four played, the ride's stress on 1 and 3)
// against a click or a kick whose every other beat is silent.
double swingHold(double swing, double lean) {
    return (kSwingWeight + kEvenSwingWeight * (1.0 - std::clamp(lean, 0.0, 1.0))) * swing;
}


// Chords struck on every other pulse of a quick grid, with passing notes between: the louder
// half also sounds wider, which makes the half the beat (at slower grids, chords held for two
// beats are the harmony's rhythm, not the beat's). The width only confirms an accent the
// loudness shows already, and a swung subdivision belongs to the beat it swings under.
double chordAccentGain(double lean, double breadth, double swing) {
    const double confirmed = std::min(breadth, std::max(lean - kAccentLean, 0.0));
    return kChordWeight * confirmed * std::max(1.0 - kChordSwingShare * swing, 0.0);
}

// How much an accent every third pulse makes the pulse the subdivision of a compound beat
// (0...1): eighths grouped in threes run quicker than a beat is readily tapped; pulses at the
// tempo listeners tap, grouped in threes, are the beats of a bar in three (a waltz), which a
// listener counts but does not tap.
double compoundShare(double pulseBpm) {
    return std::clamp(std::log2(pulseBpm / kPreferredLevelTempo) / kCompoundOctaves, 0.0, 1.0);
}

// The level factor of the beats over the spans; `freePlaying` when they are beats followed
// through free playing and evened.
double levelFactorOfSpans(const ORVAudioFeatureSet& features, std::span<const LevelSpan> spans, double bpm,
                          bool freePlaying);

// The accent rules' reading of the level: its factor and, for free playing, the evened features
// and the stretches of them it was read on (at the evened tempo).
struct RuleReading {
    double factor = 1;
    std::optional<ORVAudioFeatureSet> evened;
    std::vector<ORVDetectedTempoSection> stretches;
    double evenBpm = 0;
};

// The rules' reading of a map that may hold free playing over beats that breathe, read on the
// followed beats; none when the map holds its tempo or the beats do.
std::optional<RuleReading> freePlayingLevel(const ORVAudioFeatureSet& features,
                                            std::span<const ORVDetectedTempoSection> sections,
                                            std::span<const LevelSpan> spans) {
    const auto followed = ORVAnalyzerFreePlaying::strayingBeats(features, sections, spans);
    if (!followed) return std::nullopt;
    const std::vector<double>& beats = *followed;
    const double spacing = ORVAnalyzerFreePlaying::meanSpacing(beats);
    const double evenBpm = 60.0 / (features.frameSeconds * spacing);
    if (!A::isUsableTempo(evenBpm)) return RuleReading{};
    const ORVAudioFeatureSet evened = ORVAnalyzerFreePlaying::evenedFeatures(features, beats, spacing);
    const double stretchSeconds = kStretchBeats * spacing * features.frameSeconds;
    std::vector<ORVDetectedTempoSection> stretches;
    for (double t = 0; t < evened.durationSeconds; t += stretchSeconds) {
        ORVDetectedTempoSection s;
        s.startSeconds = t;
        // A short remainder joins the last stretch.
        s.endSeconds = t + kLongestLastStretch * stretchSeconds < evened.durationSeconds ? t + stretchSeconds
                                                                                         : evened.durationSeconds;
        s.bpm = evenBpm;
        stretches.push_back(s);
        if (s.endSeconds >= evened.durationSeconds) break;
    }
    const std::vector<LevelSpan> evenSpans = levelSpans(evened, stretches, evenBpm, RampReading::whenNothingSteady);
    const double factor = evenSpans.empty() ? 1.0 : levelFactorOfSpans(evened, evenSpans, evenBpm, true);
    return RuleReading{factor, evened, std::move(stretches), evenBpm};
}

RuleReading ruleReading(const ORVAudioFeatureSet& features, std::span<const ORVDetectedTempoSection> sections,
                        double bpm) {
    const double fs = features.frameSeconds;
    if (!A::isUsableTempo(bpm) || !(fs > 0) || !std::isfinite(fs)) return {};
    const std::vector<LevelSpan> spans = levelSpans(features, sections, bpm, RampReading::whenNothingSteady);
    if (spans.empty()) return {};
    if (auto free = freePlayingLevel(features, sections, spans)) return std::move(*free);
    return {levelFactorOfSpans(features, spans, bpm, false), std::nullopt, {}, 0};
}

// The preference for the dotted beat of a compound meter: a beat of three quick pulses is felt
// between its own rate and theirs (their geometric mean, the square root of three times its
// own), so that a slow dotted beat over quick eighths is still readily tapped.
double compoundBeatPreference(double bpm) {
    return ORVAnalyzerMetricalLevel::tempoPreference(bpm * std::sqrt(3.0));
}

}  // namespace


double ORVAnalyzerMetricalLevel::tempoPreference(double bpm) {
    if (!A::isUsableTempo(bpm)) return -std::numeric_limits<double>::infinity();
    const double octaves = std::log2(bpm / kPreferredLevelTempo);
    return -(octaves * octaves) / (2 * kPreferenceWidthOctaves * kPreferenceWidthOctaves);
}


ORVLevelChoice ORVAnalyzerMetricalLevel::metricalLevel(const ORVAudioFeatureSet& features,
                                                     std::span<const ORVAnalyzerPeriodicity::InternalCandidate> candidates,
                                                     std::span<const ORVDetectedTempoSection> sections, double bpm) {
    return A::chooseLevel(metricalLevelEvidence(features, candidates, sections, bpm));
}

std::vector<ORVLevelEvidence> ORVAnalyzerMetricalLevel::metricalLevelEvidence(
    const ORVAudioFeatureSet& features, std::span<const ORVAnalyzerPeriodicity::InternalCandidate> candidates,
    std::span<const ORVDetectedTempoSection> sections, double bpm) {
    const RuleReading rule = ruleReading(features, sections, bpm);
    // Free playing is measured on the evened beats, where no consensus candidate was sought.
    if (rule.evened) return A::levelEvidence(*rule.evened, {}, rule.stretches, rule.evenBpm, rule.factor);
    return A::levelEvidence(features, candidates, sections, bpm, rule.factor);
}

double ORVAnalyzerMetricalLevel::accentRuleFactor(const ORVAudioFeatureSet& features,
                                                  std::span<const ORVDetectedTempoSection> sections, double bpm) {
    return ruleReading(features, sections, bpm).factor;
}

namespace {

double levelFactorOfSpans(const ORVAudioFeatureSet& features, std::span<const LevelSpan> spans, double bpm,
                          bool freePlaying) {
    using L = ORVAnalyzerMetricalLevel;
    const double fs = features.frameSeconds;
    std::vector<LevelSpan> windows;
    for (const LevelSpan& span : spans) {
        for (const auto& [b, e] : levelWindows(span, kLeanWindowBeats, 60.0 / (fs * span.bpm))) {
            windows.push_back({b, e, span.bpm});
        }
    }

    // The accent evidence of a level over the whole map, each beat counting once.
    struct Evidence : ORVGridAccents {
        double windowLean = 0;
    };
    std::vector<std::pair<double, Evidence>> measured;
    const auto evidenceAt = [&](double factor) {
        for (const auto& [f, e] : measured) {
            if (f == factor) return e;
        }
        ORVGridAccents sums;
        for (const LevelSpan& span : spans) {
            const double period = 60.0 / (fs * span.bpm * factor);
            if (!(period >= kShortestGridPeriodFrames) || !std::isfinite(period)) continue;
            sums += L::gridAccents(features, period, span.begin, span.end);
        }
        // The accent on every other beat, also window by window.
        double windowLean = 0;
        std::int64_t windowBeats = 0;
        for (const LevelSpan& window : windows) {
            const double period = 60.0 / (fs * window.bpm * factor);
            if (!(period >= kShortestGridPeriodFrames) || !std::isfinite(period)) continue;
            const ORVGridLean g =
                L::gridLean(features, L::beatGrid(features, period, window.begin, window.end), window.begin, window.end);
            windowLean += std::abs(g.lean) * static_cast<double>(g.beats);
            windowBeats += g.beats;
        }
        Evidence e;
        static_cast<ORVGridAccents&>(e) = sums.perBeat();
        if (windowBeats > 0) e.windowLean = windowLean / static_cast<double>(windowBeats);
        measured.emplace_back(factor, e);
        return e;
    };
    // The evidence a level gives for its half and its third: how clearly every other (every
    // third) beat stands out, less, for the half, how much a backbeat ties the beat to it;
    // drums that alternate more clearly at the half than here (a kick and a snare taking
    // turns; a snare whose stress on every other beat stops one octave further down, which
    // makes that level its backbeat's) move the beat there; a swung subdivision holds it here, unless the half shows a
    // backbeat of its own (the swung sixteenths under a slow backbeat), the more so when the
    // swung eighths sound between beats whose cymbals all sound alike (up-tempo swing: a ride
    // on every beat, its skip note late before 3 and 1).
    // A quick pulse (the eighths' range) heard in threes rather than in twos, clearly: the
    // eighths of a compound meter, whose dotted beat a listener taps even when it is slow.
    const auto groupedInThrees = [](const Evidence& e, double tempo) {
        return tempo >= kSlowestEighthsBPM && tempo <= kFastestEighthsBPM && e.triple > kAccentLean &&
               e.triple > e.lean;
    };
    const auto gains = [&](double factor) {
        const Evidence here = evidenceAt(factor);
        if (here.beats == 0) return std::pair{-kLeanWeight * kAccentLean, -kLeanWeight * kAccentLean};
        const Evidence half = evidenceAt(factor / 2);
        // A drifting grid only hides an accent: the clearer of the two readings stands.
        const double accent = std::max(here.lean, here.windowLean);
        double gain = kLeanWeight * (accent - kAccentLean) - kBackbeatWeight * here.backbeat;
        if (bpm * factor > kPreferredLevelTempo) gain += chordAccentGain(here.lean, here.breadth, here.swing);
        if (half.beats > 0) {
            const Evidence quarter = evidenceAt(factor / 4);
            const double hereUpper = std::max(here.upper - half.upper, 0.0);
            const double halfUpper = quarter.beats > 0 ? std::max(half.upper - quarter.upper, 0.0) : half.upper;
            gain += kCrossWeight * (half.cross - here.cross) + kUpperWeight * (halfUpper - hereUpper);
            // Played freely, a quick pulse whose alternate pulses stand out and whose bars (every
            // fourth pulse) stand out once more is counted as the eighths of a slow beat: the
            // player shapes the phrase by the beat and the bar, and the bar's accent speaks for
            // the half as much as the beat's does.
            if (freePlaying && bpm * factor > kPreferredLevelTempo && accent > kAccentLean) gain += kBarWeight * half.lean;
            const double halfBackbeat = std::max(half.upper - half.lean, 0.0) + half.cross;
            const double clearSwing =
                std::clamp((here.swing - kClearSwing[0]) / (kClearSwing[1] - kClearSwing[0]), 0.0, 1.0);
            gain -= (swingHold(here.swing, here.lean) + kSwungBeatsWeight * clearSwing * here.swung) *
                    std::clamp(1.0 - kSwingBackbeatShare * halfBackbeat, 0.0, 1.0);
        }
        const double triple = kLeanWeight * (here.triple - kAccentLean);
        return std::pair{gain, triple > 0 ? triple * compoundShare(bpm * factor) : triple};
    };

    // From the fastest octave of the tempo within range down: each level's score is the
    // listeners' preference plus the accent evidence gathered on the way down to it; a level
    // may be divided by three once (the dotted beat of a compound meter).
    double bestFactor = 1;
    double bestScore = -std::numeric_limits<double>::infinity();
    int fastest = 0;
    while (fastest < kOctaveReach && bpm * std::ldexp(1.0, fastest + 1) <= kFastestLevelTempo) ++fastest;
    while (fastest > -kOctaveReach && bpm * std::ldexp(1.0, fastest) > kFastestLevelTempo) --fastest;
    // evidence[0]: the octave levels 2^a; evidence[1]: the same divided by three.
    constexpr double kNone = -std::numeric_limits<double>::infinity();
    std::array<double, 2> evidence{0.0, kNone};
    std::array<double, 2 * kOctaveReach + 1> octaveEvidence{};
    octaveEvidence.fill(kNone);
    // Whether the level divided by three just formed groups a quick pulse in threes.
    bool groupedPulse = false;
    for (int a = fastest; a >= -kOctaveReach; --a) {
        const double octave = std::ldexp(1.0, a);
        if (bpm * octave < kSlowestLevelTempo) break;
        octaveEvidence[static_cast<std::size_t>(a + kOctaveReach)] = evidence[0];
        std::array<double, 2> next{kNone, kNone};
        for (const int third : {0, 1}) {
            if (!std::isfinite(evidence[third])) continue;
            const double factor = third == 0 ? octave : octave / 3;
            const double tempo = bpm * factor;
            if (tempo < kSlowestLevelTempo) continue;
            const double preference =
                third == 1 && groupedPulse ? compoundBeatPreference(tempo) : L::tempoPreference(tempo);
            const double score = preference + evidence[third];
            if (tempo <= kFastestLevelTempo && score > bestScore) {
                bestScore = score;
                bestFactor = factor;
            }
            const auto [half, triple] = gains(factor);
            next[third] = std::max(next[third], evidence[third] + half);
            if (third == 0 && evidence[0] + triple > evidence[1]) {
                evidence[1] = evidence[0] + triple;
                groupedPulse = groupedInThrees(evidenceAt(factor), tempo);
            }
        }
        evidence = next;
        groupedPulse = false;
    }

    // The tempo may be a cross-rhythm of the beat (two or four of its pulses against three
    // beats): then three of its pulses make a quick grid, the beat's subdivision, that the
    // tempo's own octaves never meet. Each level of that grid starts from the evidence of the
    // level it would group in threes, less what grouping it in threes takes (its accent every
    // third pulse), and gathers the accents of its octaves on the way down as the others do.
    // A beat's grid meets the onsets on every beat; a grid a cross-rhythm away from the beat
    // meets them on every second or third of its points and falls between them on the others.
    // So a level of the quick grid stands only where its grid fits the onsets about as well
    // as the grid two-thirds as fast that it would replace.
    const auto fitAt = [&](double factor) { return spansGridFit(features, spans, factor, QuickSpans::countAsUnfit); };
    const auto outFits = [&](double factor) { return quickGridHolds(fitAt(factor), [&] { return fitAt(factor * 2 / 3); }); };
    double crossEvidence = kNone;
    for (int a = kOctaveReach; a >= -kOctaveReach; --a) {
        const double factor = 3 * std::ldexp(1.0, a);
        const double tempo = bpm * factor;
        if (tempo > 2 * kFastestLevelTempo) continue;
        if (tempo < kSlowestLevelTempo) break;
        const auto [half, triple] = gains(factor);
        const double grouped = octaveEvidence[static_cast<std::size_t>(a + kOctaveReach)];
        if (std::isfinite(grouped)) crossEvidence = std::max(crossEvidence, grouped - triple);
        if (!std::isfinite(crossEvidence)) continue;
        const double score = L::tempoPreference(tempo) + crossEvidence;
        if (tempo <= kFastestLevelTempo && score > bestScore && outFits(factor)) {
            bestScore = score;
            bestFactor = factor;
        }
        crossEvidence += half;
    }
    return bestFactor;
}

}  // namespace

}  // namespace corvel::analysis
