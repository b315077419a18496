// The band accents of a beat grid, read by the metrical level, the level evidence and the stages
// that place beats: where its beats fall by the bands' vote (beatGrid), how its even and odd
// beats lean (gridLean), how its beats and the swung eighths between them sound (gridAccents),
// how strongly each beat sounds (beatStrengths) and how clearly it meets the onsets (gridFit).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "analysis/band_view.hpp"
#include "analysis/beat_grid.hpp"
#include "analysis/metrical_level.hpp"
#include "analysis/music_analyzer.hpp"
#include "common/numeric.hpp"

namespace corvel::analysis {

namespace {

using A = ORVAudioMusicAnalyzer;

// How much of the upper bands' stress on one half the low band cancels when it stresses the
// same half: a chord struck on the one over its root, or a crash over the kick, is the bar's
// downbeat heard in every band; a backbeat's snare stands out over kicks anywhere.
constexpr double kAgreeingLowShare = 2.0;
// Where a swung pair's late note falls between two beats (share of the beat), a little
// early to a little late.
constexpr std::array<double, 4> kLateShares{0.6, 0.64, 0.68, 0.72};

// The split bands read for beats, with how much each speaks for the beat rather than for
// its subdivisions: drums, bass and chords carry the beat, cymbals and hats fill in between.
constexpr std::size_t kBands = ORVAudioFeatureSet::kSplitBandCount;
constexpr std::array<double, kBands> kBandWeights{1.0, 1.0, 1.0, 0.5, 0.25};
// How much a band's beats taking turns (even against odd) counts in the beat-phase vote,
// against how strong its onsets are on the beats.
constexpr double kTurnWeight = 0.4;
// The lowest band of a snare's crack (600-2500 Hz): from there up, beats that take turns are a
// backbeat; below it, kick and bass syncopate freely.
constexpr std::size_t kSnareBand = 2;
// The lowest band of the cymbals (a ride, hats).
constexpr std::size_t kCymbalBand = 3;
// A beat's onset is looked for this share of the beat either side of it, one frame at least and
// this many at most.
constexpr double kOnsetReachShare = 0.05;
constexpr std::int64_t kWidestOnsetReach = 3;
// A beat sounds when it stands at least this share of an average beat above the bands' floors.
constexpr double kSoundingShare = 0.25;

// How far either side of a beat its onset is looked for, in frames.
std::int64_t onsetReachFrames(double periodFrames) {
    return std::clamp<std::int64_t>(roundedInt64(kOnsetReachShare * periodFrames), 1, kWidestOnsetReach);
}

// The split bands, each with its mean over frames begin ... end; none unless every band can be
// read (the measures that compare the bands with each other need them all).
struct SplitBands {
    std::vector<BandView> views;
    std::array<double, kBands> means{};
};
std::optional<SplitBands> everySplitBand(const ORVAudioFeatureSet& features, std::int64_t begin, std::int64_t end) {
    SplitBands split;
    for (std::size_t k = 0; k < kBands; ++k) {
        split.views.emplace_back(features, k);
        if (!split.views.back().usable()) return std::nullopt;
        split.means[k] = split.views.back().mean(begin, end);
    }
    return split;
}

// The split bands that can be read, each weighed by kBandWeights: their floor (the weighted
// means) over frames begin ... end, and their weighted onsets within h frames of frame c added
// to `sum`, band by band.
class WeightedBands {
public:
    explicit WeightedBands(const ORVAudioFeatureSet& features) {
        for (std::size_t k = 0; k < kBands; ++k) views_.emplace_back(features, k);
    }
    double floor(std::int64_t begin, std::int64_t end) const {
        double sum = 0;
        for (std::size_t k = 0; k < kBands; ++k) {
            if (views_[k].usable()) sum += kBandWeights[k] * views_[k].mean(begin, end);
        }
        return sum;
    }
    double onsetNear(std::int64_t c, std::int64_t h, std::int64_t begin, std::int64_t end, double sum = 0) const {
        for (std::size_t k = 0; k < kBands; ++k) {
            if (views_[k].usable()) sum += kBandWeights[k] * views_[k].peakNear(c, h, begin, end);
        }
        return sum;
    }

private:
    std::vector<BandView> views_;
};

// The swung eighths of a grid whose beats all sound. `sounded`: how strongly the onsets late
// between the beats (about two thirds of the way) sound beyond those halfway, against the
// beats' own onsets; 0 when nothing sounds between the beats, whatever the ratio of two
// near-silences. `even`: how evenly the cymbals sound on every beat (a ride on each beat rather
// than on every other one). `share`: how many of the beats sound at all (at least a quarter of
// an average beat above the bands' floors): a grid across a pulse it does not fit catches its
// onsets between its beats as often as on them.
struct SwungBeats {
    double sounded = 0;  // 0...1
    double even = 0;     // 0...1
    double share = 0;    // 0...1
};
SwungBeats swungBeats(const ORVAudioFeatureSet& features, const ORVBeatGrid& grid, std::int64_t begin, std::int64_t end) {
    const double periodFrames = grid.period;
    const double phaseFrames = grid.beat;
    const auto split = everySplitBand(features, begin, end);
    if (!split) return {};
    const auto& bands = split->views;
    const auto& floors = split->means;
    const std::int64_t h = onsetReachFrames(periodFrames);
    const std::int64_t between = std::max<std::int64_t>(h - 1, 0);
    std::array<double, kBands> onBeat{}, halfway{};
    std::array<std::array<double, kBands>, kLateShares.size()> late{};
    std::array<std::array<double, kBands>, 2> sides{};
    std::array<std::int64_t, 2> sideCounts{};
    std::vector<double> strengths;  // each beat's, above the floors
    for (std::int64_t b = 0;; ++b) {
        const double t = phaseFrames + static_cast<double>(b) * periodFrames;
        if (!(t + periodFrames < static_cast<double>(end))) break;
        if (t < static_cast<double>(begin)) continue;
        const std::int64_t c = roundedInt64(t);
        const auto side = static_cast<std::size_t>(b % 2);
        double strength = 0;
        for (std::size_t k = 0; k < kBands; ++k) {
            const double v = bands[k].peakNear(c, h, begin, end);
            strength += kBandWeights[k] * std::max(v - floors[k], 0.0);
            onBeat[k] += v;
            sides[side][k] += v;
            halfway[k] += bands[k].peakNear(roundedInt64(t + 0.5 * periodFrames), between, begin, end);
            for (std::size_t r = 0; r < kLateShares.size(); ++r) {
                late[r][k] += bands[k].peakNear(roundedInt64(t + kLateShares[r] * periodFrames), between, begin, end);
            }
        }
        strengths.push_back(strength);
        ++sideCounts[side];
    }
    if (sideCounts[0] == 0 || sideCounts[1] == 0) return {};
    const auto pairs = static_cast<double>(strengths.size());
    SwungBeats result;
    double beatSum = 0;
    for (std::size_t k = 0; k < kBands; ++k) beatSum += kBandWeights[k] * std::max(onBeat[k] - pairs * floors[k], 0.0);
    double best = 0;
    for (const auto& lateAt : late) {
        double lateSum = 0;
        for (std::size_t k = 0; k < kBands; ++k) lateSum += kBandWeights[k] * (lateAt[k] - halfway[k]);
        best = std::max(best, lateSum);
    }
    if (beatSum > 1e-12) result.sounded = std::clamp(best / beatSum, 0.0, 1.0);
    double evenSum = 0, weights = 0;
    for (std::size_t k = kCymbalBand; k < kBands; ++k) {
        const double e = sides[0][k] / static_cast<double>(sideCounts[0]);
        const double o = sides[1][k] / static_cast<double>(sideCounts[1]);
        const double w = std::max(0.5 * (e + o) - floors[k], 0.0);
        if (std::max(e, o) > 1e-12) evenSum += w * std::min(e, o) / std::max(e, o);
        weights += w;
    }
    if (weights > 1e-12) result.even = evenSum / weights;
    double mean = 0;
    for (const double v : strengths) mean += v;
    mean /= pairs;
    const auto sounding = std::count_if(strengths.begin(), strengths.end(),
                                        [mean](double v) { return v > 0 && v >= kSoundingShare * mean; });
    result.share = static_cast<double>(sounding) / pairs;
    return result;
}

// How much more widely the even beats of a grid sound than the odd ones (-1...1): each beat's
// breadth sums, over the bands, how far its onset stands above the band's own average (scale
// free, so a quiet band counts as much as a loud one). A chord or a struck bass note lights
// many bands at once; a passing note of an arpeggio or a melody, one.
double breadthLean(const ORVAudioFeatureSet& features, const ORVBeatGrid& grid, std::int64_t begin, std::int64_t end) {
    const double periodFrames = grid.period;
    const double phaseFrames = grid.beat;
    const auto split = everySplitBand(features, begin, end);
    if (!split) return 0;
    const auto& bands = split->views;
    std::array<double, kBands> floors{};
    for (std::size_t k = 0; k < kBands; ++k) floors[k] = std::max(split->means[k], 1e-9);
    const std::int64_t h = onsetReachFrames(periodFrames);
    std::array<double, 2> sums{};
    std::array<std::int64_t, 2> counts{};
    for (std::int64_t b = 0;; ++b) {
        const double t = phaseFrames + static_cast<double>(b) * periodFrames;
        if (!(t < static_cast<double>(end))) break;
        if (t < static_cast<double>(begin)) continue;
        const std::int64_t c = roundedInt64(t);
        double breadth = 0;
        for (std::size_t k = 0; k < kBands; ++k) {
            breadth += std::log1p(std::max(bands[k].peakNear(c, h, begin, end) / floors[k] - 1.0, 0.0));
        }
        sums[static_cast<std::size_t>(b % 2)] += breadth;
        ++counts[static_cast<std::size_t>(b % 2)];
    }
    if (counts[0] == 0 || counts[1] == 0) return 0;
    const double even = sums[0] / static_cast<double>(counts[0]);
    const double odd = sums[1] / static_cast<double>(counts[1]);
    return even + odd > 1e-9 ? (even - odd) / (even + odd) : 0.0;
}

}  // namespace

ORVGridAccents ORVAnalyzerMetricalLevel::gridAccents(const ORVAudioFeatureSet& features, double periodFrames,
                                                     std::int64_t begin, std::int64_t end) {
    const ORVBeatGrid grid = beatGrid(features, periodFrames, begin, end);
    const ORVGridLean g = gridLean(features, grid, begin, end);
    const auto n = static_cast<double>(g.beats);
    const SwungBeats swung = swungBeats(features, grid, begin, end);
    return {std::abs(g.lean) * n,
            g.backbeat * n,
            g.tripleAccent * n,
            g.crossLean * n,
            g.swing * n,
            g.upperAccent * n,
            std::abs(breadthLean(features, grid, begin, end)) * n,
            swung.sounded * swung.even * swung.share * n,
            n};
}

ORVGridLean ORVAnalyzerMetricalLevel::gridLean(const ORVAudioFeatureSet& features, const ORVBeatGrid& grid,
                                               std::int64_t begin, std::int64_t end) {
    ORVGridLean result;
    const double periodFrames = grid.period;
    const double phaseFrames = grid.beat;
    const auto n = static_cast<std::int64_t>(features.consensusEnvelope.size());
    begin = std::clamp<std::int64_t>(begin, 0, n);
    end = std::clamp<std::int64_t>(end, begin, n);
    if (!(periodFrames >= kShortestGridPeriodFrames) || !std::isfinite(periodFrames) || !std::isfinite(phaseFrames) ||
        end <= begin) {
        return result;
    }
    const std::int64_t h = onsetReachFrames(periodFrames);

    std::array<double, kBands> even{}, odd{}, lean{}, salience{};
    std::array<std::array<double, kBands>, 3> thirds{};
    std::array<std::int64_t, 3> thirdCounts{};
    const auto split = everySplitBand(features, begin, end);
    if (!split) return result;
    const auto& bands = split->views;
    const auto& means = split->means;
    std::int64_t evenCount = 0, oddCount = 0;
    for (std::int64_t b = 0;; ++b) {
        const double t = phaseFrames + static_cast<double>(b) * periodFrames;
        if (!(t < static_cast<double>(end))) break;
        if (t < static_cast<double>(begin)) continue;
        const std::int64_t c = roundedInt64(t);
        auto& side = b % 2 == 0 ? even : odd;
        auto& third = thirds[static_cast<std::size_t>(b % 3)];
        for (std::size_t k = 0; k < kBands; ++k) {
            const double v = bands[k].peakNear(c, h, begin, end);
            side[k] += v;
            third[k] += v;
        }
        ++(b % 2 == 0 ? evenCount : oddCount);
        ++thirdCounts[static_cast<std::size_t>(b % 3)];
    }
    result.beats = evenCount + oddCount;
    if (evenCount == 0 || oddCount == 0) return result;

    double weighted = 0, weights = 0;
    for (std::size_t k = 0; k < kBands; ++k) {
        const double e = even[k] / static_cast<double>(evenCount);
        const double o = odd[k] / static_cast<double>(oddCount);
        // A band follows the grid when its beats stand above its own average; a band of
        // steady noise or a held tone does not, whatever its level.
        salience[k] = std::max(0.5 * (e + o) - means[k], 0.0) * kBandWeights[k];
        lean[k] = e + o > 1e-9 ? (e - o) / (e + o) : 0.0;
        weighted += salience[k] * lean[k];
        weights += salience[k];
    }
    if (!(weights > 1e-9)) return result;
    result.lean = weighted / weights;

    // One beat of every three against the other two, for the rotation that stands out most.
    if (thirdCounts[0] > 0 && thirdCounts[1] > 0 && thirdCounts[2] > 0) {
        for (std::size_t r = 0; r < 3; ++r) {
            double accent = 0;
            for (std::size_t k = 0; k < kBands; ++k) {
                const double one = thirds[r][k] / static_cast<double>(thirdCounts[r]);
                const double others = 0.5 * (thirds[(r + 1) % 3][k] / static_cast<double>(thirdCounts[(r + 1) % 3]) +
                                             thirds[(r + 2) % 3][k] / static_cast<double>(thirdCounts[(r + 2) % 3]));
                if (one + others > 1e-9) accent += salience[k] * (one - others) / (one + others);
            }
            result.tripleAccent = std::max(result.tripleAccent, accent / weights);
        }
    }

    // The low band's lean against the upper bands' (above 600 Hz), when they stress opposite
    // halves.
    const double upperSalience = salience[2] + salience[3] + salience[4];
    if (salience[kLowBand] > 1e-9 && upperSalience > 1e-9) {
        const double upperLean = (salience[2] * lean[2] + salience[3] * lean[3] + salience[4] * lean[4]) / upperSalience;
        if (upperLean * lean[kLowBand] < 0) result.crossLean = std::sqrt(-upperLean * lean[kLowBand]);
        const double agreeing = std::max(std::copysign(1.0, upperLean) * lean[kLowBand], 0.0);
        result.upperAccent = std::clamp(std::abs(upperLean) - kAgreeingLowShare * agreeing, 0.0, 1.0);
    }

    // Where the onsets between two beats fall: halfway, or late as in a swung pair.
    {
        double halfway = 0, late = 0, floor = 0;
        std::int64_t pairs = 0;
        std::array<double, kLateShares.size()> lateAt{};
        for (std::int64_t b = 0;; ++b) {
            const double t = phaseFrames + static_cast<double>(b) * periodFrames;
            if (!(t + periodFrames < static_cast<double>(end))) break;
            if (t < static_cast<double>(begin)) continue;
            const auto at = [&](double share) {
                const std::int64_t c = roundedInt64(t + share * periodFrames);
                double v = 0;
                for (std::size_t k = 0; k < kBands; ++k) {
                    v += kBandWeights[k] * bands[k].peakNear(c, std::max<std::int64_t>(h - 1, 0), begin, end);
                }
                return v;
            };
            halfway += at(0.5);
            for (std::size_t r = 0; r < kLateShares.size(); ++r) lateAt[r] += at(kLateShares[r]);
            ++pairs;
        }
        for (std::size_t k = 0; k < kBands; ++k) floor += kBandWeights[k] * means[k];
        if (pairs > 0) {
            late = *std::max_element(lateAt.begin(), lateAt.end()) / static_cast<double>(pairs);
            halfway /= static_cast<double>(pairs);
            const double swing = (late - halfway) / (late + halfway + floor + 1e-12);
            result.swing = std::clamp(swing, 0.0, 1.0);
        }
    }

    // The low band's lean against the snare's body (180-2500 Hz): a kick on one half and a
    // snare on the other. Hats alone against the kick are subdivisions, not a backbeat.
    const double midSalience = salience[1] + salience[2];
    if (salience[kLowBand] > 1e-9 && midSalience > 1e-9) {
        const double midLean = (salience[1] * lean[1] + salience[2] * lean[2]) / midSalience;
        result.backbeat = std::max(-lean[kLowBand] * midLean, 0.0);
    }
    return result;
}

ORVBeatGrid ORVAnalyzerMetricalLevel::beatGrid(const ORVAudioFeatureSet& features, double periodFrames,
                                               std::int64_t begin, std::int64_t end) {
    const auto n = static_cast<std::int64_t>(features.consensusEnvelope.size());
    begin = std::clamp<std::int64_t>(begin, 0, n);
    end = std::clamp<std::int64_t>(end, begin, n);
    if (!(periodFrames >= kShortestGridPeriodFrames) || !std::isfinite(periodFrames) || end <= begin) {
        return {0, periodFrames};
    }
    std::vector<double> beatEnvelope(static_cast<std::size_t>(end - begin), 0.0);
    double strongest = 0;
    for (std::size_t k = 0; k < ORVAudioFeatureSet::kSplitBandCount; ++k) {
        const BandView band(features, k);
        if (!band.usable()) continue;
        for (std::int64_t i = begin; i < end; ++i) {
            auto& value = beatEnvelope[static_cast<std::size_t>(i - begin)];
            value += kBandWeights[k] * band[i];
            strongest = std::max(strongest, value);
        }
    }
    // Bands with nothing to say here: the consensus of all envelopes decides.
    if (!(strongest > 1e-12)) {
        const auto& consensus = features.consensusEnvelope;
        beatEnvelope.assign(consensus.begin() + begin, consensus.begin() + end);
    }
    const ORVBeatGrid grid{static_cast<double>(begin) + A::bestBeatPhase(beatEnvelope, periodFrames), periodFrames};
    if (!(strongest > 1e-12)) return grid;

    // The beats or the points halfway between them: every band votes by how much stronger its
    // onsets are on one than on the other (scale-free, so that a quiet band counts as much as
    // a loud one), the cymbal bands less. Syncopated kicks don't move a grid its snare and
    // hats hold, nor do off-beat hats move one its kicks hold.
    // From the snare's band up, each band votes a second time, less, for the grid whose beats
    // take turns (even against odd): the snare of a backbeat falls on every other beat, while
    // what is played on every off-beat alike (open hats, chord chops, an octave bass) fills in
    // between the beats.
    const std::int64_t h = onsetReachFrames(periodFrames);
    struct GridMeans {
        double all = 0;
        double turns = 0;  // the difference between the even and the odd beats' means
    };
    const auto meansAt = [&](const BandView& band, double from) {
        std::array<double, 2> sums{};
        std::array<std::int64_t, 2> counts{};
        std::size_t side = 0;
        for (double t = from; t < static_cast<double>(end); t += periodFrames, side ^= 1) {
            sums[side] += band.peakNear(roundedInt64(t), h, begin, end);
            ++counts[side];
        }
        GridMeans m;
        const std::int64_t count = counts[0] + counts[1];
        if (count > 0) m.all = (sums[0] + sums[1]) / static_cast<double>(count);
        if (counts[0] > 0 && counts[1] > 0) {
            m.turns = std::abs(sums[0] / static_cast<double>(counts[0]) - sums[1] / static_cast<double>(counts[1]));
        }
        return m;
    };
    const ORVBeatGrid between = grid.halfBeatOn();
    double vote = 0;
    for (std::size_t k = 0; k < ORVAudioFeatureSet::kSplitBandCount; ++k) {
        const BandView band(features, k);
        if (!band.usable()) continue;
        const double floor = std::max(band.mean(begin, end), 1e-9);
        const GridMeans on = meansAt(band, grid.beat);
        const GridMeans off = meansAt(band, between.beat);
        vote += kBandWeights[k] * std::log((on.all + floor) / (off.all + floor));
        if (k >= kSnareBand) vote += kBandWeights[k] * kTurnWeight * std::log((on.turns + floor) / (off.turns + floor));
    }
    if (vote >= 0) return grid;
    // The grid half a beat on, from its first whole frame in the span.
    return {std::round(between.firstFrom(static_cast<double>(begin))), periodFrames};
}

std::vector<double> ORVAnalyzerMetricalLevel::beatStrengths(const ORVAudioFeatureSet& features,
                                                             std::span<const double> beats) {
    std::vector<double> strengths;
    const double fs = features.frameSeconds;
    const auto n = static_cast<std::int64_t>(features.consensusEnvelope.size());
    if (!(fs > 0) || !std::isfinite(fs) || n == 0) return strengths;
    const WeightedBands bands(features);
    const double floor = bands.floor(0, n);
    strengths.reserve(beats.size());
    for (std::size_t j = 0; j < beats.size(); ++j) {
        const double gap = beats.size() < 2 ? 0.0 : (j + 1 < beats.size() ? beats[j + 1] - beats[j] : beats[j] - beats[j - 1]);
        const std::int64_t h = onsetReachFrames(gap / fs);
        const std::int64_t c = std::clamp<std::int64_t>(roundedInt64(beats[j] / fs), 0, n - 1);
        strengths.push_back(bands.onsetNear(c, h, 0, n) - floor);
    }
    return strengths;
}

double ORVAnalyzerMetricalLevel::gridFit(const ORVAudioFeatureSet& features, double periodFrames, std::int64_t begin,
                                         std::int64_t end) {
    const auto n = static_cast<std::int64_t>(features.consensusEnvelope.size());
    begin = std::clamp<std::int64_t>(begin, 0, n);
    end = std::clamp<std::int64_t>(end, begin, n);
    if (!(periodFrames >= kShortestGridPeriodFrames) || !std::isfinite(periodFrames) || end <= begin) return 0;
    const WeightedBands bands(features);
    const double floor = bands.floor(begin, end);
    const double phase = beatGrid(features, periodFrames, begin, end).beat;
    const std::int64_t h = onsetReachFrames(periodFrames);
    double sum = 0;
    std::int64_t count = 0;
    for (double t = phase; t < static_cast<double>(end); t += periodFrames) {
        if (t < static_cast<double>(begin)) continue;
        sum = bands.onsetNear(roundedInt64(t), h, begin, end, sum);
        ++count;
    }
    if (count == 0) return 0;
    return std::max(sum / static_cast<double>(count) - floor, 0.0);
}

}  // namespace corvel::analysis
