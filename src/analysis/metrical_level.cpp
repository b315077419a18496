#include "analysis/metrical_level.hpp"

#include <cmath>
#include <optional>

#include "analysis/free_playing.hpp"
#include "analysis/level_spans.hpp"
#include "analysis/music_analyzer.hpp"

namespace corvel::analysis {

namespace {

using A = ORVAudioMusicAnalyzer;

// The evened beats are read in stretches of this many, each with its own phase: a held note
// or a breath at a phrase end may well shift the count by a beat. A stretch runs on to the end
// when that leaves it at most this many stretches long, rather than leave a short remainder.
constexpr double kStretchBeats = 12;
constexpr double kLongestLastStretch = 1.5;
// A section shows a level of its own over at least this long, where its choice leads the
// runner-up by at least this margin.
constexpr double kOwnLevelSeconds = 10.0;
constexpr double kOwnLevelMargin = 1.5;
// Real tempo changes move by small steps: a section counted at another level than the map's
// lies at most this many octaves from the neighbour it follows.
constexpr double kNearestLevelOctaves = 0.5;

// Free playing over beats that breathe, as the levels are measured on it: the features evened
// onto the followed beats, in stretches of them, at the evened tempo.
struct EvenedPlaying {
    ORVAudioFeatureSet evened;
    std::vector<ORVDetectedTempoSection> stretches;
    double evenBpm = 0;
};

// The map's free playing, evened; none when the map holds its tempo or its beats do, or the
// evened tempo is not usable.
std::optional<EvenedPlaying> evenedPlaying(const ORVAudioFeatureSet& features,
                                           std::span<const ORVDetectedTempoSection> sections, double bpm) {
    const double fs = features.frameSeconds;
    if (!A::isUsableTempo(bpm) || !(fs > 0) || !std::isfinite(fs)) return std::nullopt;
    const std::vector<LevelSpan> spans = levelSpans(features, sections, bpm, RampReading::whenNothingSteady);
    if (spans.empty()) return std::nullopt;
    const auto followed = ORVAnalyzerFreePlaying::strayingBeats(features, sections, spans);
    if (!followed) return std::nullopt;
    const std::vector<double>& beats = *followed;
    const double spacing = ORVAnalyzerFreePlaying::meanSpacing(beats);
    const double evenBpm = 60.0 / (fs * spacing);
    if (!A::isUsableTempo(evenBpm)) return std::nullopt;
    EvenedPlaying playing{ORVAnalyzerFreePlaying::evenedFeatures(features, beats, spacing), {}, evenBpm};
    const double stretchSeconds = kStretchBeats * spacing * fs;
    for (double t = 0; t < playing.evened.durationSeconds; t += stretchSeconds) {
        ORVDetectedTempoSection s;
        s.startSeconds = t;
        // A short remainder joins the last stretch.
        s.endSeconds = t + kLongestLastStretch * stretchSeconds < playing.evened.durationSeconds
                           ? t + stretchSeconds
                           : playing.evened.durationSeconds;
        s.bpm = evenBpm;
        playing.stretches.push_back(s);
        if (s.endSeconds >= playing.evened.durationSeconds) break;
    }
    return playing;
}

// The onset envelopes of frames begin ... end - 1 alone, as a span of their own.
ORVAudioFeatureSet framesOf(const ORVAudioFeatureSet& features, std::int64_t begin, std::int64_t end) {
    ORVAudioFeatureSet part;
    part.frameSeconds = features.frameSeconds;
    const auto cut = [begin, end](const auto& in, auto& out) {
        if (static_cast<std::int64_t>(in.size()) < end) return;
        out.assign(in.begin() + begin, in.begin() + end);
    };
    cut(features.consensusEnvelope, part.consensusEnvelope);
    for (std::size_t k = 0; k < features.featureEnvelopes.size(); ++k) {
        cut(features.featureEnvelopes[k], part.featureEnvelopes[k]);
    }
    for (std::size_t k = 0; k < features.bandOnsetStrengths.size(); ++k) {
        cut(features.bandOnsetStrengths[k], part.bandOnsetStrengths[k]);
    }
    cut(features.harmonyChange, part.harmonyChange);
    part.durationSeconds = static_cast<double>(end - begin) * part.frameSeconds;
    return part;
}

}  // namespace

ORVLevelChoice ORVAnalyzerMetricalLevel::metricalLevel(const ORVAudioFeatureSet& features,
                                                     std::span<const ORVAnalyzerPeriodicity::InternalCandidate> candidates,
                                                     std::span<const ORVDetectedTempoSection> sections, double bpm) {
    return A::chooseLevel(metricalLevelEvidence(features, candidates, sections, bpm));
}

std::vector<ORVLevelEvidence> ORVAnalyzerMetricalLevel::metricalLevelEvidence(
    const ORVAudioFeatureSet& features, std::span<const ORVAnalyzerPeriodicity::InternalCandidate> candidates,
    std::span<const ORVDetectedTempoSection> sections, double bpm) {
    // Free playing is measured on the evened beats, where no consensus candidate was sought.
    if (const auto playing = evenedPlaying(features, sections, bpm)) {
        return A::levelEvidence(playing->evened, {}, playing->stretches, playing->evenBpm);
    }
    return A::levelEvidence(features, candidates, sections, bpm);
}

std::vector<double> ORVAnalyzerMetricalLevel::sectionLevelFactors(
    const ORVAudioFeatureSet& features, std::span<const ORVAnalyzerPeriodicity::InternalCandidate> candidates,
    std::span<const ORVDetectedTempoSection> sections, double bpm, const ORVLevelChoice& common) {
    std::vector<double> factors(sections.size(), common.factor);
    if (sections.size() < 2 || evenedPlaying(features, sections, bpm)) return factors;
    // Each section's own choice, where it was measured; a section counted at a level of its own
    // is one whose factor left the map's.
    std::vector<std::optional<ORVLevelChoice>> owns(sections.size());
    const auto taken = [&](std::size_t i) { return factors[i] != common.factor; };
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const ORVDetectedTempoSection& s = sections[i];
        const bool steady = isHeldSection(sections, i) && A::isUsableTempo(s.bpm);
        if (!steady || !(s.endSeconds - s.startSeconds >= kOwnLevelSeconds)) continue;
        const auto [begin, end] = features.framesBetween(s.startSeconds, s.endSeconds);
        const ORVAudioFeatureSet part = framesOf(features, begin, end);
        ORVDetectedTempoSection whole = s;
        whole.startSeconds = 0;
        whole.endSeconds = part.durationSeconds;
        const ORVLevelChoice own = A::chooseLevel(A::levelEvidence(part, candidates, std::span(&whole, 1), s.bpm));
        owns[i] = own;
        if (own.factor != common.factor && own.margin >= kOwnLevelMargin && own.margin > common.margin) {
            factors[i] = own.factor;
        }
    }
    // A section whose own two best readings both leave the map's level (a 12/8 part the tracker
    // followed on its triplets beside a part followed on its eighths) is counted at the one of
    // them nearer a neighbour that is counted at its own clear choice, where that lies nearer
    // than the map's level does.
    const auto clearlyOwn = [&](std::size_t j) {
        return j < sections.size() && owns[j] && owns[j]->factor == factors[j] && owns[j]->margin >= kOwnLevelMargin;
    };
    for (std::size_t i = 0; i < sections.size(); ++i) {
        if (!owns[i] || taken(i) || owns[i]->factor == common.factor || owns[i]->runnerUpFactor == common.factor) {
            continue;
        }
        for (const std::size_t j : {i - 1, i + 1}) {
            if (!clearlyOwn(j)) continue;
            const double neighbour = sections[j].bpm * factors[j];
            const auto apart = [&](double factor) { return std::abs(std::log2(sections[i].bpm * factor / neighbour)); };
            double nearest = std::fmin(apart(common.factor), kNearestLevelOctaves);
            for (const double factor : {owns[i]->factor, owns[i]->runnerUpFactor}) {
                if (apart(factor) < nearest) {
                    nearest = apart(factor);
                    factors[i] = factor;
                }
            }
            if (taken(i)) break;
        }
    }
    // Real tempo changes move by small steps: a section left more than half an octave from a
    // neighbour counted at a level of its own follows it by octaves where its own choice, clear
    // or not, says so too (outwards, one section after another).
    const auto follow = [&](std::size_t i, std::size_t from) {
        if (taken(i) || !taken(from) || !owns[i]) return;
        const double octaves = std::log2(sections[from].bpm * factors[from] / (sections[i].bpm * factors[i]));
        const double moved = factors[i] * std::exp2(std::round(octaves));
        if (moved != factors[i] && std::abs(moved / owns[i]->factor - 1) < 1e-9) factors[i] = moved;
    };
    for (std::size_t i = 1; i < sections.size(); ++i) follow(i, i - 1);
    for (std::size_t i = sections.size() - 1; i-- > 0;) follow(i, i + 1);
    return factors;
}

}  // namespace corvel::analysis
