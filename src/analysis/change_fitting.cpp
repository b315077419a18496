#include "analysis/change_fitting.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "analysis/envelope_frames.hpp"
#include "analysis/section_refinement.hpp"
#include "common/numeric.hpp"
#include "core/tempo_points.hpp"
#include "core/timeline_segments.hpp"

namespace corvel::analysis {

namespace {

using Section = ORVDetectedTempoSection;
using envelope_frames::at;
using envelope_frames::frameOf;
using envelope_frames::isLocalPeak;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Following the beats through a ramp: an onset is looked for within this share of the
// expected beat length of where the beat is expected, the nearer ones preferred (a spread of
// this share), and counts when it reaches this strength. The expected beat length leans this
// much on the last interval tapped, the rest on the map.
constexpr double kFollowReach = 0.2;
constexpr double kFollowSpread = 0.1;
constexpr double kFollowLeastOnset = 0.2;
constexpr double kFollowRecentWeight = 0.7;
// ... within this range of the map's beat length, and at most this many beats are followed.
constexpr double kFollowShortestShare = 0.8;
constexpr double kFollowLongestShare = 1.25;
constexpr std::size_t kMostFollowedBeats = 4096;
// An envelope of fewer frames than this holds no change to fit.
constexpr std::size_t kFewestFittedFrames = 8;
// Fitting a ramp to the followed beats: start and end move in steps of this many seconds, at
// most this far from where detection put them (the end up to its limit), the ramp lasts at
// least this long, its start tempo stays within this ratio of the detected one, a beat off the
// fitted map by more than this share of a beat counts only that much (a beat the following
// slipped on), and the beats are followed this far past the latest end.
constexpr double kRampFitStep = 0.1;
constexpr double kRampFitReach = 4.0;
constexpr double kRampShortest = 1.0;
constexpr double kRampStartRatio = 1.3;
constexpr double kRampFitErrorCap = 0.2;
constexpr double kRampFollowPast = 4.0;
// A step's first beat is looked for among the onsets this many beats either side of the
// detected change, each judged on this many beats of the old tempo before it and of the new one
// after it, of which this many must meet an onset on each side, within this reach; an onset
// counts less the further it is off the beat, with this spread (a listener's timing).
constexpr int kStepReachBeats = 2;
constexpr int kStepJudgedBeats = 6;
constexpr int kStepLeastMet = 4;
constexpr double kStepReachSeconds = 0.06;
constexpr double kStepTimingSeconds = 0.02;
// The tempo that fits a side must meet it better than the other by this much (a full onset).
constexpr double kStepClearMargin = 1.0;
// Tempi closer than this ratio keep their beats near each other for several beats, so the
// windows place a step between them less sharply: its first beat is looked for this many
// beats either side of the detected change instead.
constexpr double kCloseStepRatio = 1.25;
constexpr int kCloseStepReachBeats = 4;
// The steady tempo before the ramp moves by at most this share to keep its beats on the music.
constexpr double kBeforeBendLimit = 0.01;
// A fit is taken when it leaves at most this share of the given map's misses, and only where
// the given map misses by more than this share of a beat (root mean square).
constexpr double kRampFitGain = 0.7;
constexpr double kRampFitSettled = 0.03;
// A ramp fitted to the followed beats moves by up to this many seconds at either end where the
// map's own beats meet the music clearly better.
constexpr double kOwnBeatsReach = 2.0;
constexpr double kOwnBeatsClearMargin = 3.0;

struct FollowedBeat {
    double seconds = 0;
    double weight = 0;  // the onset's strength; 0 where none was met
};

// The strongest local peak near `expected`, favouring the near ones, with its time refined
// between frames.
std::optional<FollowedBeat> onsetNear(std::span<const double> envelope, double fs, double expected, double period) {
    const auto n = static_cast<std::int64_t>(envelope.size());
    const std::int64_t c = frameOf(expected, fs);
    const std::int64_t r = std::max<std::int64_t>(frameOf(kFollowReach * period, fs), 1);
    const double spread = kFollowSpread * period;
    std::optional<std::int64_t> best;
    double bestValue = 0;
    for (std::int64_t k = std::max<std::int64_t>(c - r, 1); k <= std::min(c + r, n - 2); ++k) {
        if (!(at(envelope, k) >= kFollowLeastOnset) || !isLocalPeak(envelope, k)) continue;
        const double d = (static_cast<double>(k) * fs - expected) / spread;
        const double value = at(envelope, k) * std::exp(-0.5 * d * d);
        if (value > bestValue) {
            bestValue = value;
            best = k;
        }
    }
    if (!best) return std::nullopt;
    const double before = at(envelope, *best - 1);
    const double here = at(envelope, *best);
    const double after = at(envelope, *best + 1);
    const double curvature = before - 2 * here + after;
    const double shift = curvature < 0 ? std::clamp(0.5 * (before - after) / curvature, -0.5, 0.5) : 0.0;
    return FollowedBeat{(static_cast<double>(*best) + shift) * fs, here};
}

// Every start from firstStart to lastStart and, for each, every end from firstEnd(start) to
// lastEnd, in steps of `step` seconds: visit(start, end).
template <typename FirstEnd, typename Visit>
void scanStartsAndEnds(double firstStart, double lastStart, const FirstEnd& firstEnd, double lastEnd, double step,
                       const Visit& visit) {
    const auto starts = static_cast<std::int64_t>(std::floor((lastStart - firstStart) / step + 1e-9));
    for (std::int64_t i = 0; i <= starts; ++i) {
        const double t0 = firstStart + static_cast<double>(i) * step;
        const double from = firstEnd(t0);
        const auto ends = static_cast<std::int64_t>(std::floor((lastEnd - from) / step + 1e-9));
        for (std::int64_t j = 0; j <= ends; ++j) visit(t0, from + static_cast<double>(j) * step);
    }
}

// How well a map's own beats, counted from the anchor up to `until`, meet the onsets, a
// listener's timing apart: each beat's nearest strong onset counts by its strength, less the
// further it lies off; with the number of beats counted. Read in one walk on either side of
// `split`: the beats up to it and those from it on (a beat right at it counts on both sides).
struct BeatsMet {
    double sum = 0;
    int beats = 0;
    double perBeat() const { return beats > 0 ? sum / beats : 0.0; }
    void add(double meets) {
        sum += meets;
        ++beats;
    }
};
struct BeatsMetAround {
    BeatsMet before;
    BeatsMet after;
};
template <typename TempoAt>
BeatsMetAround ownBeatsMeetAround(std::span<const double> envelope, double fs, double anchor, double split,
                                  double until, const TempoAt& tempoAt) {
    BeatsMetAround met;
    for (double t = anchor; t <= until;) {
        const double period = 60.0 / tempoAt(t);
        double meets = 0;
        if (const auto onset = onsetNear(envelope, fs, t, std::fmin(period, kStepReachSeconds / kFollowReach))) {
            const double d = (onset->seconds - t) / kStepTimingSeconds;
            meets = onset->weight * std::exp(-0.5 * d * d);
        }
        if (t <= split) met.before.add(meets);
        if (t >= split) met.after.add(meets);
        t += 60.0 / tempoAt(t + 0.5 * period);
    }
    return met;
}
template <typename TempoAt>
double ownBeatsMeet(std::span<const double> envelope, double fs, double anchor, double until, const TempoAt& tempoAt) {
    return ownBeatsMeetAround(envelope, fs, anchor, until, until, tempoAt).before.sum;
}

// The beats a listener taps from the anchor to `until`: each expected one beat length after
// the last, from the last interval tapped and the map's tempo there, and moved onto the onset
// met near it.
std::vector<FollowedBeat> followBeats(std::span<const double> envelope, double fs, const ORVRampPlacement& map,
                                      double until) {
    std::vector<FollowedBeat> beats;
    const double anchorPeriod = 60.0 / map.tempoAt(map.anchorBeat);
    const auto first = onsetNear(envelope, fs, map.anchorBeat, anchorPeriod);
    beats.push_back(first ? *first : FollowedBeat{map.anchorBeat, 0});
    std::optional<double> recent;
    while (beats.back().seconds < until && beats.size() < kMostFollowedBeats) {
        const double t = beats.back().seconds;
        const double mapPeriod = 60.0 / map.tempoAt(t);
        double period = mapPeriod;
        if (recent) {
            period = std::clamp(kFollowRecentWeight * *recent + (1 - kFollowRecentWeight) * mapPeriod,
                                kFollowShortestShare * mapPeriod, kFollowLongestShare * mapPeriod);
        }
        const auto met = onsetNear(envelope, fs, t + period, period);
        if (met && beats.back().weight > 0) {
            recent = met->seconds - t;
        } else if (!met) {
            recent.reset();
        }
        beats.push_back(met ? *met : FollowedBeat{t + period, 0});
    }
    return beats;
}

// A fitted ramp moved to where its own beats meet the onsets best: its start within
// kOwnBeatsReach of the fit and firstStart ... lastStart, its end within kOwnBeatsReach of the
// fit, at least `shortest` after the start and by lastEnd; its tempi stay. The followed beats
// a fit reads may slip through a steep change (each is looked for near the last), and a ramp
// fitted to them leaves the map's beats off the music after it. `meets` tells how well a
// placement's own beats meet the onsets; the placement returned is the fit itself unless
// another meets them clearly better.
struct OnOwnBeats {
    ORVRampPlacement placement;
    double meets = 0;
};
template <typename Meets>
OnOwnBeats onOwnBeats(const ORVRampPlacement& fit, double firstStart, double lastStart, double shortest,
                      double lastEnd, const Meets& meets) {
    OnOwnBeats best{fit, meets(fit)};
    const double fittedMeets = best.meets;
    const auto nearFitEnd = [&fit, shortest](double start) {
        return std::fmax(start + shortest, fit.endSeconds - kOwnBeatsReach);
    };
    scanStartsAndEnds(std::fmax(firstStart, fit.startSeconds - kOwnBeatsReach),
                      std::fmin(lastStart, fit.startSeconds + kOwnBeatsReach), nearFitEnd,
                      std::fmin(lastEnd, fit.endSeconds + kOwnBeatsReach), kRampFitStep, [&](double t0, double t1) {
                          ORVRampPlacement trial = fit;
                          trial.startSeconds = t0;
                          trial.endSeconds = t1;
                          const double trialMeets = meets(trial);
                          if (trialMeets > best.meets) best = {trial, trialMeets};
                      });
    return best.meets > fittedMeets + kOwnBeatsClearMargin ? best : OnOwnBeats{fit, fittedMeets};
}

// A ramp map's tempi: the one before the ramp, the ramp's start and its end (which then holds).
enum RampTempo : std::size_t { kTempoBefore, kTempoStart, kTempoEnd, kRampTempi };
using RampTempi = std::array<double, kRampTempi>;

RampTempi tempiOf(const ORVRampPlacement& map) { return {map.beforeBPM, map.startBPM, map.endBPM}; }

// The map's beats counted from zero up to t, per BPM of each of its tempi.
RampTempi beatsFromZero(double t, double t0, double t1) {
    const double length = t1 - t0;
    const double x = std::clamp(t, t0, t1) - t0;
    return {std::fmin(t, t0) / 60.0, (x - x * x / (2 * length)) / 60.0,
            (x * x / (2 * length) + std::fmax(t - t1, 0.0)) / 60.0};
}

// Which of a map's tempi a fit chooses; the others stay as the map gives them.
struct FreeTempi {
    bool before = false;
    bool start = false;
    bool end = false;
    // The tempo before the ramp is also its start tempo, free as one (a steady lead-in that
    // the ramp speeds up or slows from); counts as the free tempo before.
    bool leadIn = false;
    // Where the count starts is fitted too: the beats are counted from the anchor as a map
    // beat, or, where the anchor is only a first guess, from wherever fits them best.
    bool phase = false;
};

// The placement a search found best so far, and its cost (none yet: infinite).
struct RampFit {
    std::optional<ORVRampPlacement> placement;
    double cost = kInfinity;
};

// How badly a map misses the followed beats, each error capped, with the free tempi (at most
// two) and the phase that meet them best in the least-squares sense.
struct RampMiss {
    double cost = kInfinity;
    ORVRampPlacement fitted;
};

// The solution x of the first n of the normal equations a x = b (n <= N); false when they are
// singular, or nearly: a pivot left at a billionth of its column's own sum of squares.
template <std::size_t N>
bool solveNormalEquations(std::array<std::array<double, N>, N> a, std::array<double, N> b, std::size_t n,
                          std::array<double, N>& x) {
    std::array<double, N> own{};
    for (std::size_t col = 0; col < n; ++col) own[col] = a[col][col];
    for (std::size_t col = 0; col < n; ++col) {
        std::size_t pivot = col;
        for (std::size_t row = col + 1; row < n; ++row) {
            if (std::abs(a[row][col]) > std::abs(a[pivot][col])) pivot = row;
        }
        if (!(std::abs(a[pivot][col]) > std::fmax(1e-12, 1e-9 * own[col]))) return false;
        std::swap(a[col], a[pivot]);
        std::swap(b[col], b[pivot]);
        for (std::size_t row = col + 1; row < n; ++row) {
            const double f = a[row][col] / a[col][col];
            for (std::size_t k = col; k < n; ++k) a[row][k] -= f * a[col][k];
            b[row] -= f * b[col];
        }
    }
    for (std::size_t col = n; col-- > 0;) {
        double rest = b[col];
        for (std::size_t k = col + 1; k < n; ++k) rest -= a[col][k] * x[k];
        x[col] = rest / a[col][col];
    }
    return true;
}

RampMiss rampMiss(std::span<const FollowedBeat> beats, const ORVRampPlacement& map, FreeTempi free) {
    const std::array<bool, kRampTempi> isFree{free.before || free.leadIn, free.start && !free.leadIn, free.end};
    RampMiss miss{kInfinity, map};
    // The unknowns: up to two tempi, then the phase.
    constexpr std::size_t kMostUnknowns = 3;
    std::array<std::size_t, 2> chosen{};
    std::size_t chosenCount = 0;
    for (std::size_t i = 0; i < kRampTempi; ++i) {
        if (!isFree[i]) continue;
        if (chosenCount == chosen.size()) return miss;
        chosen[chosenCount++] = i;
    }
    const std::size_t unknowns = chosenCount + (free.phase ? 1 : 0);
    RampTempi tempi = tempiOf(map);
    const RampTempi zero = beatsFromZero(map.anchorBeat, map.startSeconds, map.endSeconds);
    std::vector<RampTempi> counts;
    counts.reserve(beats.size());
    std::array<std::array<double, kMostUnknowns>, kMostUnknowns> normal{};
    std::array<double, kMostUnknowns> right{};
    for (std::size_t k = 0; k < beats.size(); ++k) {
        RampTempi c = beatsFromZero(beats[k].seconds, map.startSeconds, map.endSeconds);
        // What the free tempi (and the phase) have to count.
        double rest = static_cast<double>(k);
        for (std::size_t i = 0; i < kRampTempi; ++i) c[i] -= zero[i];
        if (free.leadIn) {
            c[kTempoBefore] += c[kTempoStart];
            c[kTempoStart] = 0;
        }
        for (std::size_t i = 0; i < kRampTempi; ++i) {
            if (!isFree[i]) rest -= tempi[i] * c[i];
        }
        counts.push_back(c);
        std::array<double, kMostUnknowns> row{};
        for (std::size_t j = 0; j < chosenCount; ++j) row[j] = c[chosen[j]];
        if (free.phase) row[chosenCount] = 1;
        const double w = beats[k].weight;
        for (std::size_t i = 0; i < unknowns; ++i) {
            for (std::size_t j = 0; j < unknowns; ++j) normal[i][j] += w * row[i] * row[j];
            right[i] += w * row[i] * rest;
        }
    }
    std::array<double, kMostUnknowns> solved{};
    if (unknowns > 0 && !solveNormalEquations(normal, right, unknowns, solved)) return miss;
    for (std::size_t j = 0; j < chosenCount; ++j) tempi[chosen[j]] = solved[j];
    const double phase = free.phase ? solved[chosenCount] : 0.0;
    miss.cost = 0;
    for (std::size_t k = 0; k < beats.size(); ++k) {
        double error = phase - static_cast<double>(k);
        for (std::size_t i = 0; i < kRampTempi; ++i) error += tempi[i] * counts[k][i];
        miss.cost += beats[k].weight * std::fmin(error * error, kRampFitErrorCap * kRampFitErrorCap);
    }
    if (free.leadIn) tempi[kTempoStart] = tempi[kTempoBefore];
    miss.fitted.beforeBPM = tempi[kTempoBefore];
    miss.fitted.startBPM = tempi[kTempoStart];
    miss.fitted.endBPM = tempi[kTempoEnd];
    // The count starts `phase` beats before the anchor: the fitted map's beats run from there.
    if (free.phase) miss.fitted.anchorBeat -= phase * 60.0 / miss.fitted.tempoAt(map.anchorBeat);
    return miss;
}
}  // namespace

std::optional<ORVRampPlacement> ORVAnalyzerChangeFitting::fitRampToOnsets(std::span<const double> envelope,
                                                                          double frameSeconds,
                                                                          const ORVRampPlacement& ramp,
                                                                          double earliestStart, double latestStart,
                                                                          double latestEnd) {
    const double fs = frameSeconds;
    if (!isFinitePositive(fs) || envelope.size() < kFewestFittedFrames || !isFinitePositive(ramp.beforeBPM) ||
        !isFinitePositive(ramp.startBPM) || !isFinitePositive(ramp.endBPM) ||
        !(ramp.endSeconds - ramp.startSeconds >= kRampShortest) || !std::isfinite(ramp.anchorBeat)) {
        return std::nullopt;
    }
    const double lastFrame = static_cast<double>(envelope.size() - 1) * fs;
    latestEnd = std::fmin(latestEnd, lastFrame);
    const auto beats = followBeats(envelope, fs, ramp, std::fmin(latestEnd + kRampFollowPast, lastFrame));
    const auto given = rampMiss(beats, ramp, {});
    double weights = 0;
    for (const auto& beat : beats) weights += beat.weight;
    const double settled = weights * kRampFitSettled * kRampFitSettled;
    if (!std::isfinite(given.cost) || !(given.cost > settled)) return std::nullopt;

    const double firstStart = std::fmax(earliestStart, ramp.startSeconds - kRampFitReach);
    // The tempo before may move when the map counts some of its beats before the ramp.
    const bool fitBefore = ramp.anchorBeat < firstStart;
    const double lastStart = std::fmin(latestStart, ramp.startSeconds + kRampFitReach);
    const auto firstEnd = [&ramp](double start) {
        return std::fmax(start + kRampShortest, ramp.endSeconds - kRampFitReach);
    };
    // The best fit with a start tempo of its own, and the best whose ramp starts from the tempo
    // held before it. The beats alone barely tell a ramp that starts later and faster (or earlier
    // and slower) from one that starts where the tempo leaves the steady one; the ramp starts from
    // the tempo held before it unless that misses the beats and a step there meets them clearly
    // better.
    RampFit stepping, fromHeld;
    scanStartsAndEnds(firstStart, lastStart, firstEnd, latestEnd, kRampFitStep, [&](double t0, double t1) {
        ORVRampPlacement trial = ramp;
        trial.startSeconds = t0;
        trial.endSeconds = t1;
        const auto consider = [&](FreeTempi free, RampFit& best) {
            const auto miss = rampMiss(beats, trial, free);
            const auto& fitted = miss.fitted;
            const bool plausible =
                fitted.startBPM * kRampStartRatio >= ramp.startBPM &&
                fitted.startBPM <= kRampStartRatio * ramp.startBPM &&
                std::abs(fitted.beforeBPM - ramp.beforeBPM) <= kBeforeBendLimit * ramp.beforeBPM;
            if (plausible && miss.cost < best.cost) best = {fitted, miss.cost};
        };
        consider({.before = fitBefore, .start = true}, stepping);
        if (fitBefore) consider({.leadIn = true}, fromHeld);
    });
    const bool heldMisses = fromHeld.cost > settled && stepping.cost < kRampFitGain * fromHeld.cost;
    const RampFit& chosen = fromHeld.placement && !heldMisses ? fromHeld : stepping;
    if (!chosen.placement || !(chosen.cost < kRampFitGain * given.cost)) return std::nullopt;
    const ORVRampPlacement& best = *chosen.placement;
    // Its start and end move to where the map's own beats meet the onsets, when clearly better.
    const double until = std::fmin(latestEnd + kRampFollowPast, lastFrame);
    const auto meets = [&](const ORVRampPlacement& map) {
        return ownBeatsMeet(envelope, fs, map.anchorBeat, until, [&map](double t) { return map.tempoAt(t); });
    };
    return onOwnBeats(best, firstStart, lastStart, kRampShortest, latestEnd, meets).placement;
}

namespace {

// A lead-in before a ramp lasts at least this many of its beats; its start and the ramp's end
// are looked for in steps of this many seconds first, then of kRampFitStep.
constexpr double kLeadInShortestBeats = 4.0;
constexpr double kLeadInCoarseStep = 0.5;
// The beats are counted from wherever fits them, up to this share of a beat from the first beat
// given.
constexpr double kLeadInLargestPhaseShift = 0.25;

}  // namespace

std::optional<ORVRampPlacement> ORVAnalyzerChangeFitting::fitRampAfterLeadIn(std::span<const double> envelope,
                                                                             double frameSeconds,
                                                                             const ORVRampPlacement& ramp,
                                                                             double latestStart, double latestEnd) {
    const double fs = frameSeconds;
    if (!isFinitePositive(fs) || envelope.size() < kFewestFittedFrames || !isFinitePositive(ramp.startBPM) ||
        !isFinitePositive(ramp.endBPM) || !(ramp.endSeconds - ramp.startSeconds >= kRampShortest) ||
        !std::isfinite(ramp.anchorBeat) || !std::isfinite(latestStart) || !std::isfinite(latestEnd)) {
        return std::nullopt;
    }
    const double lastFrame = static_cast<double>(envelope.size() - 1) * fs;
    latestEnd = std::fmin(latestEnd, lastFrame);
    const double opening = std::fmax(ramp.startSeconds, ramp.anchorBeat);
    const double earliestStart = opening + kLeadInShortestBeats * 60.0 / ramp.startBPM;
    latestStart = std::fmin(latestStart, latestEnd - kRampLeastSeconds);
    if (!(earliestStart <= latestStart)) return std::nullopt;
    const double follow = std::fmin(latestEnd + kRampFollowPast, lastFrame);
    // The ramp starting from firstStart ... lastStart and ending by latestEnd that meets the beats
    // best, its start tempo (held before it) fitted: on a coarse grid first, then finely around
    // the best pair.
    const auto fitted = [&](std::span<const FollowedBeat> beats, double firstStart, double lastStart) {
        RampFit best;
        const auto search = [&](double fromStart, double toStart, double fromEnd, double toEnd, double step) {
            const auto firstEnd = [fromEnd](double t0) { return std::fmax(fromEnd, t0 + kRampLeastSeconds); };
            scanStartsAndEnds(fromStart, toStart, firstEnd, toEnd, step, [&](double t0, double t1) {
                const auto fit = rampMiss(
                    beats, ORVRampPlacement{ramp.anchorBeat, ramp.startBPM, t0, t1, ramp.startBPM, ramp.endBPM},
                    {.leadIn = true, .phase = true});
                const double start = fit.fitted.startBPM;
                // Near the detected start tempo, and changing from it as a ramp does.
                const bool plausible = start * kRampStartRatio >= ramp.startBPM &&
                                       start <= kRampStartRatio * ramp.startBPM &&
                                       std::abs(ramp.endBPM - start) >= kRampLeastChange * start;
                // Counted from less than a quarter of a beat off the first beat given: further, and
                // the count has moved onto the off-beats.
                const bool onTheBeats =
                    std::abs(ramp.anchorBeat - fit.fitted.anchorBeat) * start / 60.0 < kLeadInLargestPhaseShift;
                if (plausible && onTheBeats && fit.cost < best.cost) best = {fit.fitted, fit.cost};
            });
        };
        search(firstStart, lastStart, ramp.endSeconds - kRampFitReach, latestEnd, kLeadInCoarseStep);
        if (!best.placement) return best;
        const ORVRampPlacement coarse = *best.placement;
        search(std::fmax(firstStart, coarse.startSeconds - kLeadInCoarseStep),
               std::fmin(lastStart, coarse.startSeconds + kLeadInCoarseStep), coarse.endSeconds - kLeadInCoarseStep,
               std::fmin(latestEnd, coarse.endSeconds + kLeadInCoarseStep), kRampFitStep);
        return best;
    };
    // The beats followed along the ramp as given, then along the lead-in fitted to them, against
    // a ramp from the opening on fitted to the same beats alike.
    auto beats = followBeats(envelope, fs, ramp, follow);
    RampFit leadIn = fitted(beats, earliestStart, latestStart);
    if (!leadIn.placement) return std::nullopt;
    beats = followBeats(envelope, fs, *leadIn.placement, follow);
    leadIn = fitted(beats, earliestStart, latestStart);
    const RampFit fromTheOpening = fitted(beats, ramp.startSeconds, ramp.startSeconds);
    if (!leadIn.placement || !(leadIn.cost < kRampFitGain * fromTheOpening.cost)) return std::nullopt;
    return leadIn.placement;
}

namespace {

// A slowing end lasts at least this long and slows by at least this share (as a ramp the tempo
// windows show).
constexpr double kSlowingEndShortest = kRampLeastSeconds;
constexpr double kSlowingEndLeastChange = kRampLeastChange;
// It ends at most this long after its latest start, and the beats are followed and met this far
// past its latest end.
constexpr double kSlowingEndLongest = 30.0;
constexpr double kSlowingEndFollowPast = kRampFollowPast;
// Its start and end are looked for in steps of this many seconds first, then of kRampFitStep.
constexpr double kSlowingCoarseStep = 0.5;
// Besides the slowest tempo the map reaches, the slowing is guessed to end at these shares of
// the steady tempo (those no slower than that tempo are left out).
constexpr std::array<double, 4> kGuessedSlowingEnds{0.9, 0.8, 0.7, 0.6};
// The share of the slowing's meeting of the music, per beat, that the tempo held before it must
// reach there.
constexpr double kHeldBeforeSlowingShare = 0.5;
// Against one tempo held to the end, a slowing stands where the followed beats fit it with at
// most this share of the held tempo's misses, its own beats meeting the music no worse than
// kStepClearMargin below the held ones.
constexpr double kSlowingFitClearGain = 0.3;

}  // namespace

std::optional<ORVRampPlacement> ORVAnalyzerChangeFitting::fitSlowingEnd(std::span<const double> envelope,
                                                                        double frameSeconds,
                                                                        std::span<const ORVDetectedTempoSection> map,
                                                                        double anchorBeat, double earliestStart,
                                                                        double latestStart, double latestEnd) {
    const double fs = frameSeconds;
    if (!isFinitePositive(fs) || envelope.size() < kFewestFittedFrames || map.size() < 2 ||
        !std::isfinite(anchorBeat) || !(earliestStart <= latestStart) ||
        !std::all_of(map.begin(), map.end(), [](const Section& s) {
            return isFinitePositive(s.bpm) && std::isfinite(s.startSeconds);
        })) {
        return std::nullopt;
    }
    latestEnd = std::fmin(latestEnd, latestStart + kSlowingEndLongest);
    const double lastFrame =
        std::fmin(static_cast<double>(envelope.size() - 1) * fs, latestEnd + kSlowingEndFollowPast);
    latestEnd = std::fmin(latestEnd, lastFrame);
    // The steady tempo is the one the map holds at the earliest start.
    std::size_t steady = 0;
    while (steady + 1 < map.size() && map[steady + 1].startSeconds <= earliestStart) ++steady;
    const double steadyBPM = map[steady].bpm;
    double slowest = steadyBPM;
    for (std::size_t i = steady + 1; i < map.size(); ++i) slowest = std::fmin(slowest, map[i].bpm);
    if (!(slowest < steadyBPM)) return std::nullopt;

    // How well a map's own beats from the anchor meet the onsets, a listener's timing apart.
    const auto meets = [&](const auto& tempoAt) { return ownBeatsMeet(envelope, fs, anchorBeat, lastFrame, tempoAt); };
    struct Reading {
        std::optional<ORVRampPlacement> placement;
        std::vector<FollowedBeat> beats;
        double cost = kInfinity;
        double meets = 0;
    };
    // The beats followed along a guess, a straight slowing from the steady section's end to the
    // end of the music, then along the slowing fitted to those beats, and that fit.
    const auto readAlong = [&](double guessedEnd) {
        Reading reading;
        ORVRampPlacement guess{anchorBeat, steadyBPM, std::fmax(map[steady].endSeconds, earliestStart), latestEnd,
                               steadyBPM, guessedEnd};
        if (!(guess.endSeconds - guess.startSeconds >= kRampShortest)) return reading;
        for (int pass = 0; pass < 2; ++pass) {
            reading.beats = followBeats(envelope, fs, reading.placement ? *reading.placement : guess, lastFrame);
            reading.placement.reset();
            reading.cost = kInfinity;
            // Start and end on a coarse grid first, then finely around the best pair.
            const auto search = [&](double firstStart, double lastStart, double lastEnd, double step,
                                    std::optional<double> around) {
                const auto firstEnd = [around](double t0) {
                    return around ? std::fmax(t0 + kSlowingEndShortest, *around - kSlowingCoarseStep)
                                  : t0 + kSlowingEndShortest;
                };
                const double endLimit = around ? std::fmin(lastEnd, *around + kSlowingCoarseStep) : lastEnd;
                scanStartsAndEnds(firstStart, lastStart, firstEnd, endLimit, step, [&](double t0, double t1) {
                    // The steady tempo holds up to the slowing and starts it; its end is fitted.
                    const auto fit = rampMiss(
                        reading.beats, ORVRampPlacement{anchorBeat, steadyBPM, t0, t1, steadyBPM, steadyBPM},
                        {.end = true});
                    if (!(fit.cost < reading.cost) || !(fit.fitted.endBPM > 0) ||
                        !(fit.fitted.endBPM <= (1 - kSlowingEndLeastChange) * steadyBPM)) {
                        return;
                    }
                    reading.cost = fit.cost;
                    reading.placement = fit.fitted;
                });
            };
            search(earliestStart, latestStart, latestEnd, kSlowingCoarseStep, std::nullopt);
            if (reading.placement) {
                const ORVRampPlacement coarse = *reading.placement;
                search(std::fmax(earliestStart, coarse.startSeconds - kSlowingCoarseStep),
                       std::fmin(latestStart, coarse.startSeconds + kSlowingCoarseStep), latestEnd, kRampFitStep,
                       coarse.endSeconds);
            }
            if (!reading.placement) return reading;
        }
        const auto& r = *reading.placement;
        reading.meets = meets([&r](double t) { return r.tempoAt(t); });
        return reading;
    };
    // The slowest tempo the map reaches and a few others are guessed (a follower led too far
    // off the beat takes the notes between); the fit whose own beats meet the onsets best wins.
    Reading chosen;
    std::array<double, kGuessedSlowingEnds.size() + 1> guessedEnds{slowest};
    for (std::size_t k = 0; k < kGuessedSlowingEnds.size(); ++k) {
        guessedEnds[k + 1] = kGuessedSlowingEnds[k] * steadyBPM;
    }
    for (const double guessedEnd : guessedEnds) {
        if (!(guessedEnd <= slowest)) continue;
        Reading reading = readAlong(guessedEnd);
        if (reading.placement && (!chosen.placement || reading.meets > chosen.meets)) chosen = std::move(reading);
    }
    if (!chosen.placement) return std::nullopt;
    const auto& beats = chosen.beats;
    const auto& best = chosen.placement;
    const double bestCost = chosen.cost;
    // The map as it stands, on the same beats, counted on its quarter axis (the first section
    // reaches back to the start, the axis runs on to the last beat followed).
    std::vector<BeatloomTempoPoint> points;
    for (std::size_t i = 0; i < map.size(); ++i) {
        points.push_back(BeatloomTempoPoint{.timeSeconds = i > 0 ? map[i].startSeconds : 0.0,
                                            .bpm = map[i].bpm,
                                            .linearToNext = map[i].linearToNext});
    }
    const auto earlier = [](const FollowedBeat& a, const FollowedBeat& b) { return a.seconds < b.seconds; };
    const auto last = std::max_element(beats.begin(), beats.end(), earlier);
    const auto axis = BeatloomTimeline::segments(points, std::fmax(last->seconds, anchorBeat));
    const double zero = BeatloomTimeline::quarterPosition(axis, anchorBeat);
    double given = 0;
    for (std::size_t k = 0; k < beats.size(); ++k) {
        const double error =
            BeatloomTimeline::quarterPosition(axis, beats[k].seconds) - zero - static_cast<double>(k);
        given += beats[k].weight * std::fmin(error * error, kRampFitErrorCap * kRampFitErrorCap);
    }
    const double givenMeets = meets([&points, steadyBPM](double t) { return bpmAt(points, t, steadyBPM); });
    const auto moved = onOwnBeats(*best, earliestStart, latestStart, kSlowingEndShortest, latestEnd,
                                  [&meets](const ORVRampPlacement& r) {
                                      return meets([&r](double t) { return r.tempoAt(t); });
                                  });
    // The tempo the slowing starts from must meet the music before it about as well as the
    // slowing's beats meet it after: a song read at a tempo it is not played at lets the beats of
    // almost any slowing land on the music where the held ones drift off it.
    const auto& r = moved.placement;
    const auto slowingTempo = [&r](double t) { return r.tempoAt(t); };
    const auto [held, slowing] = ownBeatsMeetAround(envelope, fs, anchorBeat, r.startSeconds, lastFrame, slowingTempo);
    if (held.perBeat() < kHeldBeforeSlowingShare * slowing.perBeat()) return std::nullopt;
    // Against a map that holds one tempo to the end, a slowing whose own beats meet the music
    // clearly better stands on that: the followed beats may slip a beat in it and fit it badly.
    const bool mapHolds = slowest > (1 - kSlowingEndLeastChange) * steadyBPM;
    if (mapHolds && moved.meets > givenMeets + kOwnBeatsClearMargin) return moved.placement;
    // So does one the followed beats fit far better while its own beats meet the music about as
    // well: in a slowing played densely (a note on every eighth or sixteenth), the held beats
    // drifting off the beats still meet the notes between them.
    if (mapHolds && bestCost < kSlowingFitClearGain * given && moved.meets > givenMeets - kStepClearMargin) {
        return moved.placement;
    }
    // Against a step the followed beats must fit the slowing better too, and its own beats meet
    // the music better than the map's: a follower led through a step by a slowing guess misses
    // a few beats there that the step map meets.
    if (!(bestCost < kRampFitGain * given) || !(moved.meets > givenMeets + kStepClearMargin)) {
        return std::nullopt;
    }
    return moved.placement;
}

std::optional<double> ORVAnalyzerChangeFitting::firstBeatOfStep(std::span<const double> envelope,
                                                                double frameSeconds, double oldBPM, double newBPM,
                                                                double change, double previousStart,
                                                                double nextEnd) {
    const double fs = frameSeconds;
    if (!isFinitePositive(fs) || envelope.size() < kFewestFittedFrames || !isFinitePositive(oldBPM) ||
        !isFinitePositive(newBPM) || !std::isfinite(change)) {
        return std::nullopt;
    }
    const double oldPeriod = 60.0 / oldBPM;
    const double newPeriod = 60.0 / newBPM;
    const auto n = static_cast<std::int64_t>(envelope.size());
    // How well onsets meet beats at t + i x period, i = from ... to (i != 0), and how many do;
    // nothing when one of those beats lies outside the two sections.
    const auto meet = [&](double t, double period, int from, int to) {
        double sum = 0;
        int met = 0;
        for (int i = from; i <= to; ++i) {
            const double beat = t + i * period;
            // Every beat judged lies within the two sections.
            if (!(beat >= previousStart && beat <= nextEnd)) return std::pair{0.0, 0};
            const auto onset = onsetNear(envelope, fs, beat, std::fmin(period, kStepReachSeconds / kFollowReach));
            if (!onset) continue;
            const double d = (onset->seconds - beat) / kStepTimingSeconds;
            sum += onset->weight * std::exp(-0.5 * d * d);
            ++met;
        }
        return std::pair{sum, met};
    };
    const double longer = std::fmax(oldPeriod, newPeriod);
    const int reachBeats =
        longer < kCloseStepRatio * std::fmin(oldPeriod, newPeriod) ? kCloseStepReachBeats : kStepReachBeats;
    const std::int64_t reach = frameOf(reachBeats * longer, fs);
    const std::int64_t c = frameOf(change, fs);
    std::optional<double> best;
    double bestValue = 0;
    for (std::int64_t k = std::max<std::int64_t>(c - reach, 1); k <= std::min(c + reach, n - 2); ++k) {
        if (!(at(envelope, k) >= kFollowLeastOnset) || !isLocalPeak(envelope, k)) continue;
        const auto onset = onsetNear(envelope, fs, static_cast<double>(k) * fs, fs);
        if (!onset) continue;
        const auto before = meet(onset->seconds, oldPeriod, -kStepJudgedBeats, -1);
        const auto after = meet(onset->seconds, newPeriod, 1, kStepJudgedBeats);
        if (before.second < kStepLeastMet || after.second < kStepLeastMet) continue;
        // A step shows: the new tempo's beats meet the music after the onset clearly better
        // than the old tempo's continued, and the old ones before it better than the new ones.
        if (!(after.first > meet(onset->seconds, oldPeriod, 1, kStepJudgedBeats).first + kStepClearMargin) ||
            !(before.first > meet(onset->seconds, newPeriod, -kStepJudgedBeats, -1).first + kStepClearMargin)) {
            continue;
        }
        const double value = before.first + after.first + onset->weight;
        if (value > bestValue) {
            bestValue = value;
            best = onset->seconds;
        }
    }
    return best;
}
}  // namespace corvel::analysis
