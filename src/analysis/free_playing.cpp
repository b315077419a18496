// Free playing (rubato): the beats followed onset by onset where the tempo breathes, for the
// level read on them and for a map that follows them.

#include "analysis/free_playing.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "analysis/band_view.hpp"
#include "analysis/metrical_level.hpp"
#include "analysis/music_analyzer.hpp"
#include "common/numeric.hpp"

namespace corvel::analysis {

namespace {

using A = ORVAudioMusicAnalyzer;

// Free playing (rubato): the tempo breathes within and between the tracked sections, so a grid
// of any one section's tempo drifts off the beats within a few of them and every accent
// measure reads noise. The beats are then followed onset by onset and the features read on
// a time scale on which the followed beats fall evenly.
// Sections count as free when at least this many, each within this ratio of its neighbour,
// move the tempo up and down again (a section ramping into the next counts by its tempo at
// the start, the next gives its end; one section may stand apart, as a phrase end held long
// does); the followed beats' tempo, smoothed over a few beats, moves when it strays from its
// mean by the first share on average (then the level is read on them), and breathes when it
// strays from its running median by the second (then the map follows them).
constexpr std::size_t kFreeSections = 3;
constexpr double kFreeNeighbourRatio = 1.25;
constexpr double kStrayShare = 0.03;
constexpr double kBreathingShare = 0.02;
// Sections that do not wander up and down (two of them, or a slow drift), each still within
// the neighbour ratio, may hold free playing too; then the beats followed through the
// consensus must stray from their running median by this share on average before either the
// level or the map is read on them.
constexpr double kClearBreathingShare = 0.03;
// Following the beats: how much a beat length off the map's costs (per squared log ratio,
// against onsets of strength up to 1), and the ratio to the map's it never leaves.
constexpr double kFollowPenalty = 4.0;
constexpr double kFollowLimit = 1.3;
// Beats are followed over at least this many frames, and only at a map's beat of at least
// this many frames.
constexpr int kFewestFollowedFrames = 8;
constexpr double kShortestFollowedPeriod = 4.0;
// How widely a frame sounds is scaled to its top percentile over the file.
constexpr double kWidestPercentile = 0.99;
// The followed beats' tempo is smoothed over this many beats; it is read for straying on at
// least three times as many, and for breathing against its running median over this many
// smoothed beats either side.
constexpr std::size_t kSmooth = 4;
constexpr std::size_t kFewestStrayBeats = 3 * kSmooth;
constexpr std::size_t kMedianReach = 8;
// A breathing map holds one tempo over this many followed beats.
constexpr std::size_t kBreathBeats = 2;
// The beats are followed through a ramp in pieces of this many seconds, each at the tempo the
// ramp reaches at its middle.
constexpr double kRampPieceSeconds = 1.0;
// A band wandering about its tempo (no click): its beats are followed as for free playing, but
// each beat length off the map's costs this much more, so that the chain keeps to the pulse
// through a busy groove's syncopations rather than hopping onto them (a band wanders a few
// percent; free playing, by a quarter). The followed beats wander when the line through them
// (one tempo) misses one of them by this many beats; each held tempo of their map then lays at
// least this many of them, as many as it can within this many beats of where they were
// followed, and the map lays at least this share of them so: a chain that still hops lays far
// fewer.
struct WanderingTuning {
    // Neighbouring tempi of a map a band wanders about lie within this share of each other: a
    // larger step or ramp is the music's own, played as such.
    double largestStep = 0.07;
    double followPenalty = 50;
    double offLineBeats = 0.15;
    std::size_t fewestBeats = 8;
    double toleranceBeats = 0.06;
    double laidShare = 0.95;
};
constexpr WanderingTuning kWandering;

// Whether neighbouring tempi of free playing may lie this far apart.
bool withinFreeNeighbourRatio(double ratio) {
    return ratio <= kFreeNeighbourRatio && ratio >= 1.0 / kFreeNeighbourRatio;
}

bool wandersFreely(std::span<const ORVDetectedTempoSection> sections) {
    std::vector<double> tempi;
    for (const auto& s : sections) {
        if (A::isUsableTempo(s.bpm)) tempi.push_back(s.bpm);
    }
    // One section may stand apart (a held phrase end, a sudden swell): the others must wander.
    const auto wanders = [](std::span<const double> t) {
        if (t.size() < kFreeSections) return false;
        bool up = false, down = false;
        for (std::size_t i = 1; i < t.size(); ++i) {
            const double ratio = t[i] / t[i - 1];
            if (!withinFreeNeighbourRatio(ratio)) return false;
            up = up || ratio > 1.0;
            down = down || ratio < 1.0;
        }
        return up && down;
    };
    if (wanders(tempi)) return true;
    for (std::size_t k = 0; k < tempi.size(); ++k) {
        std::vector<double> others = tempi;
        others.erase(others.begin() + static_cast<std::ptrdiff_t>(k));
        if (wanders(others)) return true;
    }
    return false;
}

// Whether the sections may hold free playing: they wander freely, or at least two of them
// keep within the neighbour ratio, so that only the followed beats can tell.
enum class Freedom { none, wanders, perhaps };
Freedom sectionFreedom(std::span<const ORVDetectedTempoSection> sections) {
    if (wandersFreely(sections)) return Freedom::wanders;
    if (sections.size() < 2) return Freedom::none;
    for (std::size_t i = 1; i < sections.size(); ++i) {
        if (!withinFreeNeighbourRatio(sections[i].bpm / sections[i - 1].bpm)) return Freedom::none;
    }
    return Freedom::perhaps;
}

// The beats of the map followed through an onset envelope, in frames: the chain of onsets
// that best meets the envelope while each beat length stays near the map's (a penalty of
// `followPenalty` times the square of the log ratio), found by dynamic programming over the frames.
std::vector<double> followedBeats(const ORVAudioFeatureSet& features, std::span<const LevelSpan> spans,
                                  std::span<const double> env, double followPenalty = kFollowPenalty) {
    const auto n = static_cast<std::int64_t>(env.size());
    const double fs = features.frameSeconds;
    const std::int64_t begin = spans.front().begin;
    const std::int64_t end = std::min<std::int64_t>(spans.back().end, n);
    std::vector<double> periods(static_cast<std::size_t>(std::max<std::int64_t>(end - begin, 0)));
    std::size_t at = 0;
    for (std::int64_t f = begin; f < end; ++f) {
        while (at + 1 < spans.size() && spans[at + 1].begin <= f) ++at;
        periods[static_cast<std::size_t>(f - begin)] = 60.0 / (fs * spans[at].bpm);
    }
    std::vector<double> beats;
    if (end - begin < kFewestFollowedFrames || !(periods.front() >= kShortestFollowedPeriod)) return beats;
    std::vector<double> score(periods.size(), 0.0);
    std::vector<std::int64_t> from(periods.size(), -1);
    // The penalty of a beat length depends only on the length and the map's period, which holds
    // through a span: one table per period.
    std::vector<double> penalty;
    double penaltyPeriod = 0;
    for (std::int64_t f = begin; f < end; ++f) {
        const auto i = static_cast<std::size_t>(f - begin);
        const double p = periods[i];
        const std::int64_t longest = roundedInt64(kFollowLimit * p);
        if (p != penaltyPeriod) {
            penaltyPeriod = p;
            // No beat is longer than the frames followed.
            penalty.resize(static_cast<std::size_t>(std::clamp<std::int64_t>(longest, 0, end - begin)) + 1);
            for (std::size_t d = 0; d < penalty.size(); ++d) {
                const double r = std::log(static_cast<double>(d) / p);
                penalty[d] = followPenalty * r * r;
            }
        }
        const std::int64_t lo = std::max<std::int64_t>(f - longest, begin);
        const std::int64_t hi = f - roundedInt64(p / kFollowLimit);
        double best = 0;
        for (std::int64_t g = lo; g <= hi; ++g) {
            const double value = score[static_cast<std::size_t>(g - begin)] - penalty[static_cast<std::size_t>(f - g)];
            if (value > best) {
                best = value;
                from[i] = g;
            }
        }
        score[i] = env[static_cast<std::size_t>(f)] + best;
    }
    // The chain ends on the best-scoring frame within the last beat.
    const std::int64_t tailFrom = std::max<std::int64_t>(end - roundedInt64(periods.back()), begin);
    std::int64_t f = tailFrom;
    for (std::int64_t g = tailFrom; g < end; ++g) {
        if (score[static_cast<std::size_t>(g - begin)] > score[static_cast<std::size_t>(f - begin)]) f = g;
    }
    for (; f >= begin; f = from[static_cast<std::size_t>(f - begin)]) {
        beats.push_back(static_cast<double>(f));
        if (from[static_cast<std::size_t>(f - begin)] < 0) break;
    }
    std::reverse(beats.begin(), beats.end());
    return beats;
}

// How widely each frame sounds: over the bands, how far its onset stands above the band's own
// average (as in breadthLean), scaled so that the widest onsets reach 1. A chord or a struck
// bass note lights many bands at once, a passing note one. The consensus when the bands are
// missing.
std::vector<double> chordEnvelope(const ORVAudioFeatureSet& features) {
    constexpr std::size_t kBands = ORVAudioFeatureSet::kSplitBandCount;
    const auto n = static_cast<std::int64_t>(features.consensusEnvelope.size());
    std::vector<double> breadth(static_cast<std::size_t>(n), 0.0);
    for (std::size_t k = 0; k < kBands; ++k) {
        const BandView band(features, k);
        if (!band.usable()) return features.consensusEnvelope;
        const double floor = std::max(band.mean(0, n), 1e-9);
        for (std::int64_t i = 0; i < n; ++i) {
            breadth[static_cast<std::size_t>(i)] += std::log1p(std::max(band[i] / floor - 1.0, 0.0));
        }
    }
    std::vector<double> sorted = breadth;
    const auto at =
        sorted.begin() + static_cast<std::ptrdiff_t>(kWidestPercentile * static_cast<double>(sorted.size() - 1));
    std::nth_element(sorted.begin(), at, sorted.end());
    const double top = *at;
    if (!(top > 1e-12)) return features.consensusEnvelope;
    for (double& v : breadth) v = std::min(v / top, 1.0);
    return breadth;
}

// The followed beats' lengths, each averaged over the kSmooth beats up to it.
std::vector<double> smoothedBeatLengths(std::span<const double> beats) {
    std::vector<double> lengths;
    for (std::size_t i = kSmooth; i < beats.size(); ++i) {
        lengths.push_back((beats[i] - beats[i - kSmooth]) / static_cast<double>(kSmooth));
    }
    return lengths;
}

// How far the followed beats' tempo, smoothed over four beats, strays from its mean (share):
// a tempo that moves, whether it breathes or steps.
double tempoStray(std::span<const double> beats) {
    if (beats.size() < kFewestStrayBeats) return 0;
    const std::vector<double> lengths = smoothedBeatLengths(beats);
    double mean = 0;
    for (double l : lengths) mean += l;
    mean /= static_cast<double>(lengths.size());
    double stray = 0;
    for (double l : lengths) stray += std::abs(l - mean);
    return mean > 0 ? stray / static_cast<double>(lengths.size()) / mean : 0;
}

// How far the followed beats' tempo, smoothed over four beats, strays from its running median
// over about four times as many (share): a tempo that swells and ebbs strays, one held between
// steps does not.
double breathing(std::span<const double> beats) {
    if (beats.size() < kFewestStrayBeats + 2 * kMedianReach) return 0;
    const std::vector<double> lengths = smoothedBeatLengths(beats);
    double stray = 0, total = 0;
    std::size_t count = 0;
    for (std::size_t i = kMedianReach; i + kMedianReach < lengths.size(); ++i) {
        std::vector<double> around(lengths.begin() + static_cast<std::ptrdiff_t>(i - kMedianReach),
                                   lengths.begin() + static_cast<std::ptrdiff_t>(i + kMedianReach + 1));
        std::nth_element(around.begin(), around.begin() + static_cast<std::ptrdiff_t>(kMedianReach), around.end());
        stray += std::abs(lengths[i] - around[kMedianReach]);
        total += around[kMedianReach];
        ++count;
    }
    return count > 0 && total > 0 ? stray / total : 0;
}

// Whether the sections hold free playing as far as they can tell: they wander freely, or they
// may and the beats followed through the consensus clearly breathe.
bool mayPlayFreely(const ORVAudioFeatureSet& features, Freedom freedom, std::span<const LevelSpan> spans) {
    if (freedom == Freedom::none) return false;
    return freedom == Freedom::wanders ||
           !(breathing(followedBeats(features, spans, features.consensusEnvelope)) < kClearBreathingShare);
}

// The farthest any of the beats lies from the least-squares line through them (one tempo).
double largestOffLine(std::span<const double> beats) {
    const double n = static_cast<double>(beats.size());
    const double meanK = 0.5 * (n - 1);
    double meanT = 0;
    for (double t : beats) meanT += t / n;
    double sKT = 0, sKK = 0;
    for (std::size_t k = 0; k < beats.size(); ++k) {
        const double dk = static_cast<double>(k) - meanK;
        sKT += dk * (beats[k] - meanT);
        sKK += dk * dk;
    }
    if (!(sKK > 0)) return 0;
    const double slope = sKT / sKK;
    double largest = 0;
    for (std::size_t k = 0; k < beats.size(); ++k) {
        largest = std::fmax(largest, std::abs(beats[k] - meanT - slope * (static_cast<double>(k) - meanK)));
    }
    return largest;
}

}  // namespace

std::optional<std::vector<double>> ORVAnalyzerFreePlaying::strayingBeats(
    const ORVAudioFeatureSet& features, std::span<const ORVDetectedTempoSection> sections,
    std::span<const LevelSpan> spans) {
    if (!mayPlayFreely(features, sectionFreedom(sections), spans)) return std::nullopt;
    // Followed on the chords: passing notes and a sounding floor between the onsets (pedal,
    // a hall) lure a chain through the consensus off the beats where the playing holds back.
    std::vector<double> beats = followedBeats(features, spans, chordEnvelope(features));
    if (tempoStray(beats) < kStrayShare) return std::nullopt;
    return beats;
}

double ORVAnalyzerFreePlaying::meanSpacing(std::span<const double> beats) {
    return (beats.back() - beats.front()) / static_cast<double>(beats.size() - 1);
}

ORVAudioFeatureSet ORVAnalyzerFreePlaying::evenedFeatures(const ORVAudioFeatureSet& features,
                                                          std::span<const double> beats, double spacing) {
    ORVAudioFeatureSet out;
    out.frameSeconds = features.frameSeconds;
    const auto frames = static_cast<std::size_t>(std::floor(spacing * static_cast<double>(beats.size() - 1)));
    const auto source = [&](double j) {
        const double q = std::min(j / spacing, static_cast<double>(beats.size() - 1));
        const auto i = std::min(static_cast<std::size_t>(q), beats.size() - 2);
        return beats[i] + (q - static_cast<double>(i)) * (beats[i + 1] - beats[i]);
    };
    const auto n = static_cast<std::int64_t>(features.consensusEnvelope.size());
    std::vector<std::pair<std::int64_t, std::int64_t>> covers(frames);
    for (std::size_t j = 0; j < frames; ++j) {
        const std::int64_t a = std::clamp<std::int64_t>(roundedInt64(source(static_cast<double>(j))), 0, n - 1);
        const std::int64_t b = std::clamp<std::int64_t>(roundedInt64(source(static_cast<double>(j + 1))), a + 1, n);
        covers[j] = {a, b};
    }
    const auto warp = [&](const auto& in, auto& result) {
        result.assign(in.empty() ? 0 : frames, {});
        if (in.empty()) return;
        for (std::size_t j = 0; j < frames; ++j) {
            auto best = in[static_cast<std::size_t>(covers[j].first)];
            for (std::int64_t f = covers[j].first + 1; f < covers[j].second; ++f) {
                best = std::max(best, in[static_cast<std::size_t>(f)]);
            }
            result[j] = best;
        }
    };
    warp(features.consensusEnvelope, out.consensusEnvelope);
    for (std::size_t k = 0; k < features.featureEnvelopes.size(); ++k) {
        if (features.featureEnvelopes[k].size() == features.consensusEnvelope.size()) {
            warp(features.featureEnvelopes[k], out.featureEnvelopes[k]);
        }
    }
    for (std::size_t k = 0; k < features.bandOnsetStrengths.size(); ++k) {
        if (features.bandOnsetStrengths[k].size() == features.consensusEnvelope.size()) {
            warp(features.bandOnsetStrengths[k], out.bandOnsetStrengths[k]);
        }
    }
    if (features.harmonyChange.size() == features.consensusEnvelope.size()) {
        warp(features.harmonyChange, out.harmonyChange);
    }
    out.durationSeconds = static_cast<double>(frames) * out.frameSeconds;
    return out;
}

namespace {

// The section of the map that holds at `seconds`: the last to start by then, else the first.
const ORVDetectedTempoSection& sectionAt(std::span<const ORVDetectedTempoSection> sections, double seconds) {
    const auto* held = &sections.front();
    for (const auto& s : sections) {
        if (s.startSeconds <= seconds) held = &s;
    }
    return *held;
}

// The frames of the map the beats are followed through, each at the map's tempo there: the whole
// map, its ramps too, in pieces at the tempo the ramp reaches at their middle (a map that opens
// on a ramp into free playing is played from its start, and its beats start there). A map whose
// first section starts late is followed from the song's start.
std::vector<LevelSpan> followingSpans(const ORVAudioFeatureSet& features,
                                      std::span<const ORVDetectedTempoSection> sections) {
    std::vector<LevelSpan> spans;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const auto& s = sections[i];
        const auto [begin, end] = features.framesBetween(s.startSeconds, s.endSeconds);
        if (!A::isUsableTempo(s.bpm) || !(end > begin)) continue;
        const bool ramp = s.linearToNext && i + 1 < sections.size() && A::isUsableTempo(sections[i + 1].bpm);
        if (!ramp) {
            spans.push_back({begin, end, s.bpm});
            continue;
        }
        const std::int64_t piece = std::max<std::int64_t>(roundedInt64(kRampPieceSeconds / features.frameSeconds), 1);
        for (std::int64_t b = begin; b < end; b += piece) {
            const std::int64_t e = std::min(b + piece, end);
            const double share = (0.5 * static_cast<double>(b + e) - static_cast<double>(begin)) /
                                 static_cast<double>(end - begin);
            spans.push_back({b, e, s.bpm + (sections[i + 1].bpm - s.bpm) * share});
        }
    }
    if (!spans.empty() && A::isUsableTempo(sections.front().bpm)) spans.front().begin = 0;
    return spans;
}

}  // namespace

std::vector<ORVDetectedTempoSection> ORVAnalyzerMetricalLevel::breathingSections(
    const ORVAudioFeatureSet& features, std::span<const ORVDetectedTempoSection> sections) {
    const double fs = features.frameSeconds;
    const Freedom freedom = sectionFreedom(sections);
    if (freedom == Freedom::none || !(fs > 0) || !std::isfinite(fs)) return {};
    const std::vector<LevelSpan> spans = levelSpans(features, sections, sections.front().bpm, RampReading::whenNothingSteady);
    if (spans.empty() || !mayPlayFreely(features, freedom, spans)) return {};
    const std::vector<LevelSpan> following = followingSpans(features, sections);
    if (following.empty()) return {};
    const std::vector<double> beats = followedBeats(features, following, chordEnvelope(features));
    if (breathing(beats) < kBreathingShare) return {};
    // Each section reaches its last followed beat at its rounded tempo from where the one
    // before it ended, so that the rounding never adds up along the map.
    std::vector<ORVDetectedTempoSection> result;
    double start = beats.front() * fs;
    for (std::size_t i = 0; i + kBreathBeats < beats.size(); i += kBreathBeats) {
        const double target = beats[i + kBreathBeats] * fs;
        const double bpm = A::roundedTempo(60.0 * static_cast<double>(kBreathBeats) / (target - start));
        if (!A::isUsableTempo(bpm)) return {};
        ORVDetectedTempoSection s;
        s.startSeconds = start;
        s.endSeconds = start + 60.0 * static_cast<double>(kBreathBeats) / bpm;
        s.bpm = bpm;
        const auto& own = sectionAt(sections, start);
        s.confidence = own.confidence;
        s.observationCount = own.observationCount;
        result.push_back(s);
        start = s.endSeconds;
    }
    if (result.empty()) return {};
    result.back().endSeconds = std::max(result.back().endSeconds, sections.back().endSeconds);
    return result;
}

std::vector<ORVDetectedTempoSection> ORVAnalyzerMetricalLevel::wanderingSections(
    const ORVAudioFeatureSet& features, std::span<const ORVDetectedTempoSection> sections) {
    const double fs = features.frameSeconds;
    if (sections.empty() || !(fs > 0) || !std::isfinite(fs)) return {};
    for (std::size_t k = 0; k < sections.size(); ++k) {
        if (!A::isUsableTempo(sections[k].bpm)) return {};
        if (k > 0 && std::abs(std::log(sections[k].bpm / sections[k - 1].bpm)) > std::log1p(kWandering.largestStep)) {
            return {};
        }
    }
    // The beats are followed within the music's sound, at the tempi of the map.
    std::vector<LevelSpan> spans = followingSpans(features, sections);
    const auto [from, to] = features.soundFrames();
    if (spans.empty()) return {};
    spans.front().begin = std::max(spans.front().begin, from);
    spans.back().end = std::min(spans.back().end, to);
    if (!(spans.back().end > spans.front().begin)) return {};
    const std::vector<double> beats = followedBeats(features, spans, chordEnvelope(features), kWandering.followPenalty);
    if (beats.size() < 2 * kWandering.fewestBeats) return {};
    const double period = ORVAnalyzerFreePlaying::meanSpacing(beats);
    if (largestOffLine(beats) < kWandering.offLineBeats * period) return {};
    const double tolerance = kWandering.toleranceBeats * period;
    // Each held tempo starts where the one before it laid its last beat and lays as many of the
    // followed beats as it can, at its rounded tempo, so that the rounding never adds up.
    const auto tempoThrough = [&](double start, std::size_t first, std::size_t last) {
        return A::roundedTempo(60.0 * static_cast<double>(last - first) / (fs * (beats[last] - start)));
    };
    // How many of the followed beats after `first` up to `last` a tempo from `start` lays.
    const auto laidBeats = [&](double start, std::size_t first, std::size_t last, double bpm) {
        const double step = 60.0 / (fs * bpm);
        std::size_t laid = 0;
        for (std::size_t k = first + 1; k <= last; ++k) {
            if (std::abs(start + static_cast<double>(k - first) * step - beats[k]) <= tolerance) ++laid;
        }
        return laid;
    };
    const auto lays = [&](double start, std::size_t first, std::size_t last, double bpm) {
        return laidBeats(start, first, last, bpm) == last - first;
    };
    std::vector<ORVDetectedTempoSection> result;
    double start = beats.front();
    std::size_t laid = 1;
    for (std::size_t first = 0; first + 1 < beats.size();) {
        // A remainder too short for a held tempo of its own joins the last one.
        const auto closing = [&](std::size_t last) { return beats.size() - 1 - last < kWandering.fewestBeats; };
        std::size_t last = closing(first) ? beats.size() - 1 : first + kWandering.fewestBeats;
        double bpm = tempoThrough(start, first, last);
        while (last + 1 < beats.size() && !closing(last)) {
            const double next = tempoThrough(start, first, last + 1);
            if (!lays(start, first, last + 1, next)) break;
            ++last;
            bpm = next;
        }
        if (closing(last) && last + 1 < beats.size()) {
            last = beats.size() - 1;
            bpm = tempoThrough(start, first, last);
        }
        if (!A::isUsableTempo(bpm)) return {};
        laid += laidBeats(start, first, last, bpm);
        ORVDetectedTempoSection s = sectionAt(sections, start * fs);
        s.startSeconds = start * fs;
        s.bpm = bpm;
        s.linearToNext = false;
        start += static_cast<double>(last - first) * 60.0 / (fs * bpm);
        s.endSeconds = start * fs;
        result.push_back(s);
        first = last;
    }
    if (result.size() < 2 || static_cast<double>(laid) < kWandering.laidShare * static_cast<double>(beats.size())) {
        return {};
    }
    result.back().endSeconds = std::max(result.back().endSeconds, features.durationSeconds);
    return result;
}

}  // namespace corvel::analysis
