// Bar 1: which of the music's first beats opens its first bar, read once the beats are placed
// (ORVAnalyzerDriver::analyze lists the stages); the beats before it are a pickup.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "analysis/analysis_driver.hpp"
#include "analysis/band_view.hpp"
#include "analysis/music_analyzer.hpp"
#include "common/numeric.hpp"

namespace corvel::analysis {

namespace {

// Bars count four beats until the user sets a meter; the bar a song starts with is found
// from its low band's accents over this many bars from its first beat on. Of the beats a bar
// may start on, the earliest is Bar 1 unless its accent stays under this share of the most
// accented one's on average and under it in at least this share of the bars (kick and bass
// on one and three accent both alike; a low band of noise accents none clearly).
constexpr std::size_t kBeatsPerBar = 4;
constexpr std::size_t kBarsHeardForBarOne = 12;
constexpr double kDownbeatAccentShare = 0.75;
constexpr double kClearlyAccentedBars = 0.8;
// A beat the low band accents at least this many times as strongly as both beats beside it
// is one or three of its bar, not a pickup before it, however much more the other of them is
// accented (a bass that leans on three).
constexpr double kStrongBeatOverNeighbours = 1.25;
// The low band follows the beats when its most accented place sounds at least this much
// stronger than it does halfway between the beats.
constexpr double kBeatAccentOverBetween = 2.0;
// A hit opening the music on a beat opens Bar 1 when it sounds at least this share as loud as
// the median beat of the bars heard for Bar 1.
constexpr float kFullOpeningShare = 0.7f;
// A band comes in after a lead-in of at least this many beats, each sounding under this share
// of a full beat, which is the beats' hit at this rank (the lead-in's beats lie below it).
constexpr std::size_t kFewestLeadInBeats = 4;
constexpr float kLeadInShare = 0.35f;
constexpr double kFullBeatRank = 0.75;

// Where the band comes in after a lead-in that sounds much lighter on the beats (applause, a
// crowd, a quiet intro): the first beat, after a few, that sounds as full as the beats usually
// do, every beat before it sounding well under that. None where the music sounds full before.
std::optional<std::size_t> bandEntrance(const ORVAudioFeatureSet& features, std::span<const double> beats) {
    if (beats.size() < 2 * kFewestLeadInBeats) return std::nullopt;
    std::vector<float> hits;
    for (const double beat : beats) hits.push_back(features.fineHitAt(beat, kOnsetReachSeconds));
    std::vector<float> sorted = hits;
    const auto full = sorted.begin() + static_cast<std::ptrdiff_t>(kFullBeatRank * static_cast<double>(sorted.size() - 1));
    std::nth_element(sorted.begin(), full, sorted.end());
    if (!(*full > 0)) return std::nullopt;
    float loudest = 0;
    for (std::size_t j = 0; j < hits.size(); ++j) {
        if (hits[j] >= kFullOpeningShare * *full) {
            if (j >= kFewestLeadInBeats && loudest < kLeadInShare * *full) return j;
            return std::nullopt;
        }
        loudest = std::max(loudest, hits[j]);
    }
    return std::nullopt;
}

// Whether the music opens on Bar 1: with a hit on its first beat that sounds as full as its
// beats usually do. A pickup is a lighter figure (a lone drum, a melody note) before the band
// comes in; kick and bass may accent any beat of a bar (a bass that anticipates the bar).
bool opensOnBarOne(const ORVAudioFeatureSet& features, std::span<const double> beats) {
    const auto opening = features.openingHitSeconds;
    if (!opening || beats.size() < 2 || std::abs(beats.front() - *opening) > kOnsetReachSeconds) return false;
    std::vector<float> hits;
    for (const double beat : beats.subspan(1)) hits.push_back(features.fineHitAt(beat, kOnsetReachSeconds));
    const auto middle = hits.begin() + static_cast<std::ptrdiff_t>(hits.size() / 2);
    std::nth_element(hits.begin(), middle, hits.end());
    return features.fineHitAt(*opening, kOnsetReachSeconds) >= kFullOpeningShare * *middle;
}

// The low band's (kick, bass) strongest onset within an onset's reach of each time; none for
// a time whose reach touches the first frame, where nothing can rise.
std::vector<std::optional<double>> lowBandAccents(const ORVAudioFeatureSet& features, std::span<const double> beats) {
    std::vector<std::optional<double>> accents(beats.size());
    const double fs = features.frameSeconds;
    const std::int64_t n = features.frameCount();
    const BandView low(features, kLowBand);
    if (!(fs > 0) || n == 0 || !low.usable()) return accents;
    const std::int64_t reach = std::max<std::int64_t>(roundedInt64(kOnsetReachSeconds / fs), 1);
    for (std::size_t j = 0; j < beats.size(); ++j) {
        const std::int64_t c = roundedInt64(beats[j] / fs);
        if (c - reach < 1 || c - reach >= n) continue;
        accents[j] = low.peakNear(c, reach, 0, n);
    }
    return accents;
}

// Of the first four of the beats, the one the low band's accents over the bars from there on
// say a bar starts on.
std::size_t accentedBarStart(const ORVAudioFeatureSet& features, std::span<const double> beats) {
    const auto heard = beats.first(std::min(beats.size(), kBeatsPerBar * kBarsHeardForBarOne));
    const auto accents = lowBandAccents(features, heard);
    // Halfway between the beats, where a low band that does not follow the beats (noise, a
    // bed under clicks) sounds as much as on them.
    std::vector<double> halfway;
    for (std::size_t j = 0; j + 1 < heard.size(); ++j) halfway.push_back(0.5 * (heard[j] + heard[j + 1]));
    double betweenSum = 0;
    std::size_t betweenCount = 0;
    for (const auto& accent : lowBandAccents(features, halfway)) {
        betweenSum += accent.value_or(0.0);
        betweenCount += accent.has_value();
    }
    const double between = betweenCount > 0 ? betweenSum / static_cast<double>(betweenCount) : 0.0;
    // The mean accent of each place in the bar.
    std::array<double, kBeatsPerBar> means{};
    std::array<std::size_t, kBeatsPerBar> counts{};
    for (std::size_t j = 0; j < accents.size(); ++j) {
        means[j % kBeatsPerBar] += accents[j].value_or(0.0);
        counts[j % kBeatsPerBar] += accents[j].has_value();
    }
    for (std::size_t place = 0; place < kBeatsPerBar; ++place) {
        if (counts[place] > 0) means[place] /= static_cast<double>(counts[place]);
    }
    const auto strongest = static_cast<std::size_t>(std::max_element(means.begin(), means.end()) - means.begin());
    if (!(means[strongest] > 1e-12) || means[strongest] < kBeatAccentOverBetween * between) return 0;
    // Whether the strongest place is accented clearly more than this one: by a share on
    // average, and in nearly every bar where both are heard, not by the chance of a few.
    const auto clearlyWeaker = [&](std::size_t place) {
        if (means[place] >= kDownbeatAccentShare * means[strongest]) return false;
        std::size_t compared = 0;
        std::size_t exceeded = 0;
        for (std::size_t bar = 0; (bar + 1) * kBeatsPerBar <= accents.size(); ++bar) {
            const auto& a = accents[bar * kBeatsPerBar + strongest];
            const auto& b = accents[bar * kBeatsPerBar + place];
            if (!a || !b) continue;
            ++compared;
            exceeded += *a > *b;
        }
        return compared > 0 && static_cast<double>(exceeded) >= kClearlyAccentedBars * static_cast<double>(compared);
    };
    const auto strongBeat = [&](std::size_t place) {
        return means[place] >= kStrongBeatOverNeighbours * means[(place + 1) % kBeatsPerBar] &&
               means[place] >= kStrongBeatOverNeighbours * means[(place + kBeatsPerBar - 1) % kBeatsPerBar];
    };
    for (std::size_t place = 0; place < strongest; ++place) {
        if (!clearlyWeaker(place) || strongBeat(place)) return place;
    }
    return strongest;
}

}  // namespace

std::size_t ORVAnalyzerDriver::barOneBeat(const ORVAudioFeatureSet& features, std::span<const double> beats) {
    const auto heard = beats.first(std::min(beats.size(), kBeatsPerBar * kBarsHeardForBarOne));
    if (opensOnBarOne(features, heard)) return 0;
    // After a lead-in, the bars are read from where the band comes in (a fill before its
    // downbeat may be where it does).
    const std::size_t entrance = bandEntrance(features, heard).value_or(0);
    return (entrance + accentedBarStart(features, beats.subspan(entrance))) % kBeatsPerBar;
}

}  // namespace corvel::analysis
