// Sections at one level: a map's parts brought to one pulse before its level is chosen. A part
// the tracker followed at its double, half or triplets comes to its neighbours' level, a part read
// as a cross-rhythm of its neighbour goes back onto its own subdivision, and a step between parts
// that play one beat (a detour, a drift of a few percent) is no change of tempo.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "analysis/level_spans.hpp"
#include "analysis/metrical_level.hpp"
#include "analysis/music_analyzer.hpp"
#include "common/numeric.hpp"

namespace corvel::analysis {

namespace {

using A = ORVAudioMusicAnalyzer;

// The ratios between a beat and a cross-rhythm of its own grid, and how closely a neighbour's
// tempo must meet one to be read as such.
constexpr std::array<double, 4> kCrossRhythmRatios{2.0 / 3, 3.0 / 4, 4.0 / 3, 3.0 / 2};
constexpr double kCrossRhythmTolerance = 0.015;
// A part read within this many octaves of three times (or a third of) its neighbour's tempo
// was followed on its triplets (the eighths of a 12/8 ballad against its beat): a song's parts
// do not step to three times their tempo, and within a song that speeds up or slows the two
// may stand a few percent off 3:1.
constexpr double kTripletReadingOctaves = 0.1;
// A section counts as a detour from a neighbour at least as long as itself.
constexpr double kDetourShare = 1.0;
// The tracker may settle a few percent off a neighbour's tempo for a part that plays the same
// beat (syncopations pulling it): a step up to this share counts as such a drift when the
// neighbour's grid meets the part's onsets at least as well as its own.
constexpr double kDriftShare = 0.04;

// Whether one tempo runs a cross-rhythm of one groove (three against two or four) to another:
// ratio is theirs.
bool isCrossRhythm(double ratio) {
    return std::any_of(kCrossRhythmRatios.begin(), kCrossRhythmRatios.end(),
                       [ratio](double r) { return std::abs(ratio / r - 1) <= kCrossRhythmTolerance; });
}

// Whether section i holds a steady tempo: usable, neither a ramp nor the end of one.
bool isSteady(std::span<const ORVDetectedTempoSection> sections, std::size_t i) {
    return A::isUsableTempo(sections[i].bpm) && isHeldSection(sections, i);
}

}  // namespace

std::vector<ORVDetectedTempoSection> ORVAnalyzerMetricalLevel::sectionsOfHeardChanges(
    const ORVAudioFeatureSet& features, std::span<const ORVDetectedTempoSection> sections) {
    std::vector<ORVDetectedTempoSection> result(sections.begin(), sections.end());
    const double fs = features.frameSeconds;
    if (result.size() < 2 || !(fs > 0) || !std::isfinite(fs)) return result;
    const auto steady = [&](std::size_t i) { return isSteady(result, i); };
    // Shortest first: a short detour of the tracker goes back to the music around it.
    std::vector<std::size_t> order(result.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return result[a].endSeconds - result[a].startSeconds < result[b].endSeconds - result[b].startSeconds;
    });
    for (const std::size_t i : order) {
        if (!steady(i)) continue;
        const std::int64_t begin = features.frameAt(result[i].startSeconds);
        const std::int64_t end = features.frameAt(result[i].endSeconds);
        if (end <= begin) continue;
        const double own = gridFit(features, 60.0 / (fs * result[i].bpm), begin, end);
        double best = own;
        std::optional<double> taken;
        for (const std::size_t j : {i - 1, i + 1}) {
            // A detour is short against the music it leaves.
            const double length = result[i].endSeconds - result[i].startSeconds;
            if (j >= result.size() || !steady(j) || result[j].endSeconds - result[j].startSeconds < kDetourShare * length) {
                continue;
            }
            // A cross-rhythm of one groove (three against two or four) runs at a simple ratio
            // to its beat; a drift of the tracker lies a few percent from it.
            const double ratio = result[j].bpm / result[i].bpm;
            if (!isCrossRhythm(ratio) && !(ratio != 1 && std::abs(ratio - 1) <= kDriftShare)) continue;
            const double fit = gridFit(features, 60.0 / (fs * result[j].bpm), begin, end);
            if (fit >= best && fit > 0) {
                best = fit;
                taken = result[j].bpm;
            }
        }
        if (taken) result[i].bpm = *taken;
    }
    return result;
}

std::vector<ORVDetectedTempoSection> ORVAnalyzerMetricalLevel::sectionsOffCrossRhythms(
    const ORVAudioFeatureSet& features, std::span<const ORVDetectedTempoSection> sections) {
    std::vector<ORVDetectedTempoSection> result(sections.begin(), sections.end());
    const double fs = features.frameSeconds;
    if (result.size() < 2 || !(fs > 0) || !std::isfinite(fs)) return result;
    const auto steady = [&](std::size_t i) { return isSteady(sections, i); };
    // Two tempi a cross-rhythm apart, give or take octaves: 3:2 or 4:3.
    const auto crossRhythm = [](double a, double b) {
        const double octaves = std::log2(a / b);
        return isCrossRhythm(std::exp2(octaves - std::floor(octaves)));
    };
    for (std::size_t i = 0; i < sections.size(); ++i) {
        if (!steady(i)) continue;
        bool besideCross = false;
        for (const std::size_t j : {i - 1, i + 1}) {
            besideCross |= j < sections.size() && steady(j) && crossRhythm(sections[j].bpm, sections[i].bpm);
        }
        if (!besideCross) continue;
        const std::int64_t begin = features.frameAt(sections[i].startSeconds);
        const std::int64_t end = features.frameAt(sections[i].endSeconds);
        if (end <= begin) continue;
        const double quick = sections[i].bpm * 3 / 2;
        if (quickGridHolds(gridFit(features, 60.0 / (fs * quick), begin, end),
                           [&] { return gridFit(features, 60.0 / (fs * sections[i].bpm), begin, end); })) {
            result[i].bpm = A::roundedTempo(quick);
        }
    }
    return result;
}

double ORVAnalyzerMetricalLevel::levelFactor(double reference, double own) {
    if (!A::isUsableTempo(own) || !A::isUsableTempo(reference)) return 1;
    const double octaves = std::log2(reference / own);
    for (const double triplets : {3.0, 1.0 / 3}) {
        if (std::abs(octaves - std::log2(triplets)) <= kTripletReadingOctaves) return triplets;
    }
    const double whole = std::round(octaves);
    return std::abs(whole) <= 3 ? std::exp2(whole) : 1.0;
}

std::vector<ORVDetectedTempoSection> ORVAnalyzerMetricalLevel::sectionsAtOneLevel(
    std::span<const ORVDetectedTempoSection> sections) {
    std::vector<ORVDetectedTempoSection> result(sections.begin(), sections.end());
    std::optional<std::size_t> longest;
    for (std::size_t i = 0; i < result.size(); ++i) {
        const auto& s = result[i];
        if (A::isUsableTempo(s.bpm) &&
            (!longest || s.endSeconds - s.startSeconds > result[*longest].endSeconds - result[*longest].startSeconds)) {
            longest = i;
        }
    }
    if (!longest) return result;
    // A ramp and the sections it flows through form a group that moves as one. Outwards from
    // the longest section's group, each group moves by octaves to lie within half an octave of
    // its neighbour: real tempo changes move by small steps and stay where they are.
    std::vector<std::pair<std::size_t, std::size_t>> groups;
    for (std::size_t i = 0; i < result.size();) {
        std::size_t end = i + 1;
        while (end < result.size() && result[end - 1].linearToNext) ++end;
        groups.emplace_back(i, end);
        i = end;
    }
    const auto move = [&result](const std::pair<std::size_t, std::size_t>& group, double reference, double own) {
        const double factor = levelFactor(reference, own);
        if (factor == 1) return;
        for (std::size_t k = group.first; k < group.second; ++k) {
            if (A::isUsableTempo(result[k].bpm)) result[k].bpm = A::roundedTempo(result[k].bpm * factor);
        }
    };
    std::size_t home = 0;
    while (groups[home].second <= *longest) ++home;
    for (std::size_t g = home + 1; g < groups.size(); ++g) {
        move(groups[g], result[groups[g - 1].second - 1].bpm, result[groups[g].first].bpm);
    }
    for (std::size_t g = home; g-- > 0;) {
        move(groups[g], result[groups[g + 1].first].bpm, result[groups[g].second - 1].bpm);
    }
    return result;
}

}  // namespace corvel::analysis
