#include "analysis/tempo_refiner.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cmath>
#include <numbers>

#include "analysis/vector_units.hpp"
#include "common/numeric.hpp"
#include "common/ordering.hpp"

#ifdef CORVEL_AUDIO_AVX2_PATHS
#include <immintrin.h>
#endif

namespace corvel::analysis::SetwrightMusicTempoRefiner {
namespace {

double clamp01(double value) { return clampOr(value, 0.0, 1.0, 0.0); }

// Onset peaks: local maxima at or above this percentile of the envelope.
constexpr double kPeakPercentile = 0.8;
// A beat is matched among the peaks this many places either side of the first peak at or after
// it in the peak list, by the cheapest of distance (share of the tolerance) and weakness.
constexpr std::size_t kMatchNeighbours = 8;
constexpr double kMatchDistanceWeight = 0.82;
constexpr double kMatchWeaknessWeight = 0.18;
// The robust line: at least this many points, keeping at least this share of them, refitted up
// to this many times without the points beyond these many median residuals (more in the first
// pass) and never closer than this many frames.
constexpr std::size_t kFewestFitPoints = 12;
constexpr double kKeptShare = 0.45;
constexpr int kRobustPasses = 4;
constexpr double kFirstOutlierMedians = 3.5;
constexpr double kOutlierMedians = 3.0;
constexpr double kLeastOutlierFrames = 2.0;
// The phase scan: this many steps per frame of the period, within these bounds; a peak counts
// within this share of the period (at least the least tolerance in frames) of a beat; a phase
// is scored on at least this many beats and hits, by its hit share, its closeness and its
// peaks' strength with these weights.
constexpr double kPhaseStepsPerFrame = 4;
constexpr std::int64_t kFewestPhaseSteps = 48;
constexpr std::int64_t kMostPhaseSteps = 160;
constexpr double kPhaseTolerance = 0.22;
constexpr double kLeastToleranceFrames = 2.0;
constexpr std::int64_t kFewestPhaseBeats = 12;
constexpr std::int64_t kFewestPhaseHits = 8;
constexpr double kPhaseHitWeight = 0.56;
constexpr double kPhaseClosenessWeight = 0.34;
constexpr double kPhaseStrengthWeight = 0.1;
// Tempi the fit may give at all.
constexpr double kSlowestFitTempo = 30;
constexpr double kFastestFitTempo = 300;

std::size_t firstPeakAtOrAfter(std::span<const std::int64_t> peaks, double position) {
    const double floorPosition = std::floor(position);
    const auto it = std::lower_bound(peaks.begin(), peaks.end(), floorPosition,
                                     [](std::int64_t peak, double value) { return static_cast<double>(peak) < value; });
    return static_cast<std::size_t>(it - peaks.begin());
}

double envelopeAt(std::span<const double> envelope, std::int64_t frame) {
    if (frame < 0 || static_cast<std::size_t>(frame) >= envelope.size()) return 0;
    return envelope[static_cast<std::size_t>(frame)];
}

// Walks the grid's beats from its beat on below frameLimit and matches each to the cheapest
// nearby peak (distance and weakness), never the same peak for two beats in a row.
std::vector<FitPoint> matchBeats(std::span<const std::int64_t> peaks, std::span<const double> envelope,
                                 const ORVBeatGrid& grid, double frameLimit, double tolerance) {
    const double offset = grid.beat;
    const double period = grid.period;
    std::vector<FitPoint> points;
    if (!(period >= 2) || !std::isfinite(offset)) return points;
    const double safeTolerance = std::max(tolerance, 1e-9);
    std::optional<std::int64_t> lastMatched;
    for (std::int64_t j = 0;; ++j) {
        const double p = offset + static_cast<double>(j) * period;
        if (!(p < frameLimit)) break;
        const auto nearest = nearestPeak(peaks, p);
        if (!nearest || nearest == lastMatched || std::abs(static_cast<double>(*nearest) - p) > tolerance) continue;
        const std::size_t i = firstPeakAtOrAfter(peaks, p);
        const std::size_t lo = i >= kMatchNeighbours ? i - kMatchNeighbours : 0;
        const std::size_t hi = std::min(i + kMatchNeighbours + 1, peaks.size());
        std::optional<std::int64_t> chosen;
        double chosenCost = 0;
        for (std::size_t k = lo; k < hi; ++k) {
            const double distance = std::abs(static_cast<double>(peaks[k]) - p);
            if (!(distance <= tolerance)) continue;
            const double strength = clamp01(envelopeAt(envelope, peaks[k]));
            const double cost = distance / safeTolerance * kMatchDistanceWeight + (1 - strength) * kMatchWeaknessWeight;
            if (!chosen || cost < chosenCost) {
                chosen = peaks[k];
                chosenCost = cost;
            }
        }
        if (chosen && chosen != lastMatched) {
            points.push_back(FitPoint{static_cast<double>(j), static_cast<double>(*chosen)});
            lastMatched = chosen;
        }
    }
    return points;
}

std::vector<double> absoluteResiduals(std::span<const FitPoint> points, double intercept, double slope,
                                      double scale = 1.0) {
    std::vector<double> residuals;
    residuals.reserve(points.size());
    for (const auto& point : points) {
        residuals.push_back(std::abs(point.peakFrame - (point.beatIndex * slope + intercept)) * scale);
    }
    return residuals;
}

double positiveModulo(double value, double modulus) {
    if (!(modulus > 0)) return 0;
    double reduced = std::fmod(value, modulus);
    if (reduced < 0) reduced += modulus;
    if (reduced >= modulus) reduced = 0;  // -tiny + modulus can round up to the modulus
    return reduced;
}

bool acceptableTempo(double slope, double hopSeconds, double bpm, double acceptedDeviation) {
    if (!std::isfinite(slope) || slope < 2) return false;
    const double tempo = 60.0 / (slope * hopSeconds);
    return std::isfinite(tempo) && tempo >= kSlowestFitTempo && tempo <= kFastestFitTempo &&
           std::abs(tempo - bpm) <= acceptedDeviation;
}

struct Candidate {
    double bpm = 0;
    double score = 0;
    ORVBeatGrid grid;  // in frames
    LinearFit fit;
};

// Longer inputs are not copied to find a percentile: a whole song's envelope would double.
constexpr std::size_t kLongestCopiedPercentile = std::size_t(1) << 16;

// A key whose unsigned order is the values' ascending order with NaN last; -0 and +0 alike.
std::uint64_t ascendingKey(double value) {
    if (std::isnan(value)) return ~std::uint64_t{0};
    const auto bits = std::bit_cast<std::uint64_t>(value == 0 ? 0.0 : value);
    return bits >> 63 ? ~bits : bits | (std::uint64_t{1} << 63);
}

// The element at `rank` of the values sorted ascending (NaN last), without sorting them: the
// key of that element found 16 bits at a time, from the top, by counting the values that
// share the bits found so far.
double elementOfRank(std::span<const double> values, std::uint64_t rank) {
    constexpr int kDigitBits = 16;
    std::vector<std::uint64_t> counts(std::size_t(1) << kDigitBits);
    std::uint64_t found = 0;
    for (int shift = 64 - kDigitBits; shift >= 0; shift -= kDigitBits) {
        std::fill(counts.begin(), counts.end(), 0);
        const int known = 64 - kDigitBits - shift;
        for (const double value : values) {
            const std::uint64_t key = ascendingKey(value);
            if (known == 0 || key >> (64 - known) == found) ++counts[(key >> shift) & 0xffff];
        }
        std::uint64_t digit = 0;
        while (rank >= counts[digit]) rank -= counts[digit++];
        found = found << kDigitBits | digit;
    }
    return *std::find_if(values.begin(), values.end(), [found](double value) { return ascendingKey(value) == found; });
}

}  // namespace

double percentile(std::span<const double> values, double q) {
    if (values.empty()) return 0;
    const auto last = static_cast<std::int64_t>(values.size()) - 1;
    const std::int64_t index = std::clamp<std::int64_t>(roundedInt64(static_cast<double>(last) * q, 0), 0, last);
    if (values.size() > kLongestCopiedPercentile) return elementOfRank(values, static_cast<std::uint64_t>(index));
    std::vector<double> sorted(values.begin(), values.end());
    // Through a lambda, so that the comparison is inlined rather than called per element.
    std::nth_element(sorted.begin(), sorted.begin() + index, sorted.end(),
                     [](double a, double b) { return ascendingNaNLast(a, b); });
    return sorted[static_cast<std::size_t>(index)];
}

std::vector<std::int64_t> peakFrames(std::span<const double> envelope, double lowestThreshold) {
    std::vector<std::int64_t> peaks;
    const std::size_t n = envelope.size();
    if (n < 3) return peaks;
    const double threshold = std::fmax(percentile(envelope, kPeakPercentile), lowestThreshold);
    for (std::size_t i = 1; i + 1 < n; ++i) {
        const double v = envelope[i];
        if (v >= threshold && v >= envelope[i - 1] && v >= envelope[i + 1]) {
            peaks.push_back(static_cast<std::int64_t>(i));
        }
    }
    return peaks;
}

std::optional<std::int64_t> nearestPeak(std::span<const std::int64_t> peaks, double position) {
    if (peaks.empty() || std::isnan(position)) return std::nullopt;
    const std::size_t i = firstPeakAtOrAfter(peaks, position);
    std::optional<std::int64_t> best;
    if (i < peaks.size()) best = peaks[i];
    if (i > 0) {
        const std::int64_t earlier = peaks[i - 1];
        if (!best || std::abs(static_cast<double>(earlier) - position) <
                         std::abs(static_cast<double>(*best) - position)) {
            best = earlier;
        }
    }
    return best;
}

std::int64_t beatCount(std::int64_t frameCount, const ORVBeatGrid& grid) {
    const double offsetFrames = grid.beat;
    const double periodFrames = grid.period;
    if (frameCount < 1 || !(periodFrames > 0) || !(offsetFrames < static_cast<double>(frameCount))) return 0;
    const double beats = std::floor((static_cast<double>(frameCount) - 1 - offsetFrames) / periodFrames) + 1;
    return std::max<std::int64_t>(saturatingInt64(beats, 0), 0);
}

std::optional<LineParameters> leastSquaresFit(std::span<const FitPoint> points) {
    return leastSquaresLine(
        points, [](const FitPoint& p) { return p.beatIndex; }, [](const FitPoint& p) { return p.peakFrame; });
}

std::optional<LinearFit> robustLinearFit(std::span<const FitPoint> points) {
    if (points.size() < kFewestFitPoints) return std::nullopt;
    const auto share = static_cast<std::size_t>(kKeptShare * static_cast<double>(points.size()));
    const std::size_t keepAtLeast = std::max<std::size_t>(kFewestFitPoints, share);
    std::vector<FitPoint> current(points.begin(), points.end());
    std::vector<FitPoint> kept;
    for (int pass = 0; pass < kRobustPasses; ++pass) {
        const auto line = leastSquaresFit(current);
        if (!line) return std::nullopt;
        const auto residuals = absoluteResiduals(current, line->intercept, line->slope);
        const double medians = pass == 0 ? kFirstOutlierMedians : kOutlierMedians;
        const double threshold = std::fmax(percentile(residuals, 0.5) * medians, kLeastOutlierFrames);
        kept.clear();
        for (std::size_t i = 0; i < current.size(); ++i) {
            if (residuals[i] <= threshold) kept.push_back(current[i]);
        }
        if (kept.size() < keepAtLeast || kept.size() == current.size()) break;
        current.swap(kept);
    }
    const auto line = leastSquaresFit(current);
    if (!line) return std::nullopt;
    const auto residuals = absoluteResiduals(current, line->intercept, line->slope);
    LinearFit fit;
    fit.intercept = line->intercept;
    fit.slope = line->slope;
    fit.medianResidualFrames = percentile(residuals, 0.5);
    fit.percentile95ResidualFrames = percentile(residuals, 0.95);
    fit.points = std::move(current);
    return fit;
}

std::optional<ORVBeatGrid> bestPhaseGrid(std::span<const std::int64_t> peaks, std::span<const double> envelope,
                                         double periodFrames) {
    if (peaks.empty() || !(periodFrames >= 2) || !std::isfinite(periodFrames)) return std::nullopt;
    const std::int64_t steps =
        std::clamp<std::int64_t>(roundedInt64(periodFrames * kPhaseStepsPerFrame), kFewestPhaseSteps, kMostPhaseSteps);
    const double tolerance = std::max(periodFrames * kPhaseTolerance, kLeastToleranceFrames);
    const double length = static_cast<double>(envelope.size());
    std::optional<double> bestOffset;
    double bestScore = 0;
    for (std::int64_t k = 0; k < steps; ++k) {
        const double offset = static_cast<double>(k) * periodFrames / static_cast<double>(steps);
        if (offset >= length) continue;
        std::int64_t beats = 0;
        std::int64_t hits = 0;
        double errorSum = 0;
        double strengthSum = 0;
        for (std::int64_t j = 0;; ++j) {
            const double position = offset + static_cast<double>(j) * periodFrames;
            if (!(position < length)) break;
            ++beats;
            const auto peak = nearestPeak(peaks, position);
            if (!peak) continue;
            const double distance = std::abs(static_cast<double>(*peak) - position);
            if (distance <= tolerance) {
                ++hits;
                errorSum += distance / tolerance;
                strengthSum += envelopeAt(envelope, *peak);
            }
        }
        if (beats < kFewestPhaseBeats || hits < kFewestPhaseHits) continue;
        const double h = static_cast<double>(hits);
        const double score = h / static_cast<double>(beats) * kPhaseHitWeight +
                             (1 - errorSum / h) * kPhaseClosenessWeight +
                             std::min(strengthSum / h, 1.0) * kPhaseStrengthWeight;
        if (!bestOffset || score > bestScore) {
            bestOffset = offset;
            bestScore = score;
        }
    }
    if (!bestOffset) return std::nullopt;
    return ORVBeatGrid{*bestOffset, periodFrames};
}

double gridAgreement(std::span<const FitPoint> points, const ORVBeatGrid& grid, double scale, double tolerance) {
    if (points.empty() || !(grid.period > 0)) return 0;
    const auto residuals = absoluteResiduals(points, grid.beat, grid.period, scale);
    const double m = percentile(residuals, 0.5);
    return clamp01(1 - m / std::max(tolerance, 1e-9));
}

namespace {

// How far (a share of the period) from the line through the onset peaks the envelope's beat
// harmonics are searched for the period.
constexpr double kHarmonicSearchShare = 0.015;
// The step (a share of the period) in which the harmonics are first scanned.
constexpr double kHarmonicScanStep = 0.015 / 24;
// How far (beats) one grid may stray from a song whose period runs from one half's to the
// other's for the song to hold one period: a song drifting linearly through a share d of its
// period over n beats strays from the best single grid by d x n / 8 beats at most.
constexpr double kSteadyDriftBeats = 0.075;
// How far from the whole song's period the periods of its halves are searched.
constexpr double kHalvesSearchShare = 0.0075;
// The harmonic searches: their golden-section passes for the whole song, and the steps either
// side of the guess and passes for each half.
constexpr int kHarmonicPasses = 40;
constexpr int kHalvesSteps = 10;
constexpr int kHalvesPasses = 8;

// A fit sits tightly enough when its median and 95th-percentile residuals stay within these many
// frames, and never need sit tighter than these many seconds.
constexpr double kMedianLimitFrames = 1.75;
constexpr double kMedianLimitSeconds = 0.018;
constexpr double kP95LimitFrames = 3.75;
constexpr double kP95LimitSeconds = 0.042;
// The candidate tempi are scored on an opening window of this share of the song, within these
// bounds in seconds, and of at least this many frames.
constexpr double kWindowShare = 0.35;
constexpr double kShortestWindowSeconds = 20.0;
constexpr double kLongestWindowSeconds = 45.0;
constexpr std::int64_t kFewestWindowFrames = 256;
// Candidate tempi step by this share of the search radius, within these bounds (BPM); a fitted
// tempo may lie this far beyond the radius (BPM).
constexpr double kCandidateStepShare = 0.125;
constexpr double kSmallestCandidateStep = 0.05;
constexpr double kLargestCandidateStep = 0.1;
constexpr double kRadiusSlack = 0.02;
// In the window a peak counts within this share of the period of a beat; a candidate needs this
// many matched points and expected beats, and scores its matched share, its median and its
// 95th-percentile closeness with these weights. Scores this close are equal (the tempo nearer
// the one asked about wins).
constexpr double kWindowTolerance = 0.24;
constexpr std::size_t kFewestWindowPoints = 18;
constexpr std::int64_t kFewestWindowBeats = 12;
constexpr double kWindowMatchedWeight = 0.5;
constexpr double kWindowMedianWeight = 0.32;
constexpr double kWindowP95Weight = 0.18;
constexpr double kEqualScores = 1e-6;
// Over the whole song the window's line is refitted this many times (and the grid of the
// harmonics' period matched as often), a peak counting within this share of the period of a beat,
// on at least this many beats and matched points.
constexpr int kWholeFitPasses = 3;
constexpr double kWholeTolerance = 0.2;
constexpr std::int64_t kFewestWholeBeats = 24;
constexpr std::size_t kFewestWholePoints = 24;
// The whole fit must span this share of the song (at least the least span in seconds) and match
// this share of its beats; its confidence weighs its span (against this share of the song, at
// least the least span), its matched share, its median and its 95th-percentile closeness.
constexpr double kSpanShare = 0.6;
constexpr double kLeastSpanSeconds = 15.0;
constexpr double kLeastCoverage = 0.4;
constexpr double kFullSpanShare = 0.75;
constexpr double kSpanWeight = 0.1;
constexpr double kCoverageWeight = 0.42;
constexpr double kMedianWeight = 0.3;
constexpr double kP95Weight = 0.18;
// A refinement needs this many envelope frames, a song this long (seconds), this many peaks
// in all and this many in the window.
constexpr std::size_t kFewestFrames = 256;
constexpr double kShortestSongSeconds = 15;
constexpr std::size_t kFewestPeaks = 18;
constexpr std::size_t kFewestWindowPeaks = 12;

// How tight a fit must sit, in seconds, at the median and at the 95th percentile of its residuals.
struct ResidualLimits {
    double median = 0;
    double p95 = 0;
};

ResidualLimits residualLimits(double hopSeconds) {
    return {std::max(kMedianLimitFrames * hopSeconds, kMedianLimitSeconds),
            std::max(kP95LimitFrames * hopSeconds, kP95LimitSeconds)};
}

// The opening stretch of the song the candidate tempi are scored on, and its peaks.
struct OpeningWindow {
    std::span<const double> envelope;
    std::span<const std::int64_t> peaks;
    std::int64_t frames = 0;
};

OpeningWindow openingWindow(std::span<const double> envelope, std::span<const std::int64_t> peaks,
                            double hopSeconds, double songSeconds) {
    const auto frames = static_cast<std::int64_t>(envelope.size());
    const double windowSeconds =
        std::min(std::clamp(kWindowShare * songSeconds, kShortestWindowSeconds, kLongestWindowSeconds), songSeconds);
    std::int64_t windowFrames = roundedInt64(windowSeconds / hopSeconds);
    windowFrames = windowFrames < kFewestWindowFrames ? kFewestWindowFrames : std::min(windowFrames, frames);
    const auto windowPeakCount = static_cast<std::size_t>(
        std::lower_bound(peaks.begin(), peaks.end(), windowFrames) - peaks.begin());
    return {envelope.first(static_cast<std::size_t>(windowFrames)), peaks.first(windowPeakCount), windowFrames};
}

// The candidate tempo within the search radius whose beats the window's peaks follow best:
// many matched, tightly.
std::optional<Candidate> bestWindowCandidate(const OpeningWindow& window, double hopSeconds, double bpm,
                                             double searchRadiusBPM, const ResidualLimits& limits) {
    const double step =
        std::clamp(searchRadiusBPM * kCandidateStepShare, kSmallestCandidateStep, kLargestCandidateStep);
    const std::int64_t n = std::max<std::int64_t>(saturatingInt64(std::floor(searchRadiusBPM / step)), 1);
    const double acceptedDeviation = searchRadiusBPM + kRadiusSlack;
    std::optional<Candidate> best;
    for (std::int64_t k = -n; k <= n; ++k) {
        const double candidateBpm = bpm + static_cast<double>(k) * step;
        if (!(candidateBpm > 0)) continue;
        const double period = 60.0 / (candidateBpm * hopSeconds);
        if (!std::isfinite(period) || period < 2) continue;
        const auto grid = bestPhaseGrid(window.peaks, window.envelope, period);
        if (!grid) continue;
        const auto points = matchBeats(window.peaks, window.envelope, *grid,
                                       static_cast<double>(window.frames),
                                       std::max(period * kWindowTolerance, kLeastToleranceFrames));
        if (points.size() < kFewestWindowPoints) continue;
        auto fit = robustLinearFit(points);
        if (!fit || !acceptableTempo(fit->slope, hopSeconds, bpm, acceptedDeviation)) continue;
        const std::int64_t expected = beatCount(window.frames, *grid);
        if (expected < kFewestWindowBeats) continue;
        const double a = clamp01(1 - fit->medianResidualFrames * hopSeconds / limits.median);
        const double b = clamp01(1 - fit->percentile95ResidualFrames * hopSeconds / limits.p95);
        const double score =
            clamp01(static_cast<double>(points.size()) / static_cast<double>(expected) * kWindowMatchedWeight +
                    a * kWindowMedianWeight + b * kWindowP95Weight);
        const bool better = !best || score > best->score + kEqualScores ||
                            (std::abs(score - best->score) <= kEqualScores &&
                             std::abs(candidateBpm - bpm) < std::abs(best->bpm - bpm));
        if (better) best = Candidate{candidateBpm, score, *grid, std::move(*fit)};
    }
    return best;
}

// The window's line carried over the whole envelope, refitted three times.
struct WholeFit {
    LinearFit fit;
    std::size_t matched = 0;
    std::int64_t beats = 0;
};

std::optional<WholeFit> wholeEnvelopeFit(std::span<const double> envelope, std::span<const std::int64_t> peaks,
                                         const LinearFit& windowFit, double hopSeconds, double bpm,
                                         double searchRadiusBPM) {
    const auto frames = static_cast<std::int64_t>(envelope.size());
    const double acceptedDeviation = searchRadiusBPM + kRadiusSlack;
    double intercept = windowFit.intercept;
    double slope = windowFit.slope;
    std::optional<WholeFit> result;
    for (int pass = 0; pass < kWholeFitPasses; ++pass) {
        const ORVBeatGrid grid{positiveModulo(intercept, slope), slope};
        const std::int64_t beats = beatCount(frames, grid);
        if (beats < kFewestWholeBeats) return std::nullopt;
        const auto points = matchBeats(peaks, envelope, grid, static_cast<double>(frames),
                                       std::max(slope * kWholeTolerance, kLeastToleranceFrames));
        if (points.size() < kFewestWholePoints) return std::nullopt;
        auto fit = robustLinearFit(points);
        if (!fit || !acceptableTempo(fit->slope, hopSeconds, bpm, acceptedDeviation)) return std::nullopt;
        intercept = fit->intercept;
        slope = fit->slope;
        result = WholeFit{std::move(*fit), points.size(), beats};
    }
    return result;
}

// The harmonics of the beat that harmonicPower sums.
constexpr int kHarmonics = 4;
using Harmonics = std::array<double, kHarmonics>;

// The signal's sums against each harmonic's complex oscillator, which steps by (stepRe, stepIm)
// a frame from 1 at frame 0.
void harmonicSums(std::span<const double> signal, const Harmonics& stepRe, const Harmonics& stepIm, Harmonics& sumRe,
                  Harmonics& sumIm) {
    Harmonics re{1, 1, 1, 1};
    Harmonics im{};
    for (const double v : signal) {
        for (int k = 0; k < kHarmonics; ++k) {
            sumRe[k] += v * re[k];
            sumIm[k] += v * im[k];
            const double nextRe = re[k] * stepRe[k] - im[k] * stepIm[k];
            im[k] = re[k] * stepIm[k] + im[k] * stepRe[k];
            re[k] = nextRe;
        }
    }
}

#ifdef CORVEL_AUDIO_AVX2_PATHS
// harmonicSums with the four harmonics in the lanes of one vector, each lane the same steps as
// the scalar walk (separate multiplies and adds, no fused ones), so the same bits.
__attribute__((target("avx2"))) void harmonicSumsWide(std::span<const double> signal, const Harmonics& stepRe,
                                                      const Harmonics& stepIm, Harmonics& sumRe, Harmonics& sumIm) {
    const __m256d cosine = _mm256_loadu_pd(stepRe.data());
    const __m256d sine = _mm256_loadu_pd(stepIm.data());
    __m256d re = _mm256_set1_pd(1.0);
    __m256d im = _mm256_setzero_pd();
    __m256d sumsRe = _mm256_loadu_pd(sumRe.data());
    __m256d sumsIm = _mm256_loadu_pd(sumIm.data());
    for (const double value : signal) {
        const __m256d v = _mm256_set1_pd(value);
        sumsRe = _mm256_add_pd(sumsRe, _mm256_mul_pd(v, re));
        sumsIm = _mm256_add_pd(sumsIm, _mm256_mul_pd(v, im));
        const __m256d nextRe = _mm256_sub_pd(_mm256_mul_pd(re, cosine), _mm256_mul_pd(im, sine));
        im = _mm256_add_pd(_mm256_mul_pd(re, sine), _mm256_mul_pd(im, cosine));
        re = nextRe;
    }
    _mm256_storeu_pd(sumRe.data(), sumsRe);
    _mm256_storeu_pd(sumIm.data(), sumsIm);
}
#endif

// The strength of a (centred, windowed) envelope's periodicity at a beat period: the power of
// its first harmonics of the beat summed. A strictly periodic groove puts every harmonic of its
// beat at exactly one period, whatever it plays within the beat (swung eighths, late soft
// chords, a sparse part); onsets that move off the grid only lower the peak.
double harmonicPower(std::span<const double> signal, double periodFrames) {
    Harmonics stepRe{};
    Harmonics stepIm{};
    for (int k = 0; k < kHarmonics; ++k) {
        const double angle = -2.0 * std::numbers::pi * static_cast<double>(k + 1) / periodFrames;
        stepRe[k] = std::cos(angle);
        stepIm[k] = std::sin(angle);
    }
    Harmonics sumRe{};
    Harmonics sumIm{};
#ifdef CORVEL_AUDIO_AVX2_PATHS
    if (processorHasAvx2()) {
        harmonicSumsWide(signal, stepRe, stepIm, sumRe, sumIm);
    } else {
        harmonicSums(signal, stepRe, stepIm, sumRe, sumIm);
    }
#else
    harmonicSums(signal, stepRe, stepIm, sumRe, sumIm);
#endif
    double power = 0;
    for (int k = 0; k < kHarmonics; ++k) power += sumRe[k] * sumRe[k] + sumIm[k] * sumIm[k];
    return power;
}

// Where an envelope's beat harmonics peak: the period (in frames), the summed power there and
// at the period the search started from.
struct HarmonicPeak {
    double period = 0;
    double power = 0;
    double powerAtGuess = 0;
};

// The period within `share` of the guess at which the whole envelope's beat harmonics peak:
// a scan in steps a fraction of the peak's width, then a golden-section search between the
// best step's neighbours. The envelope is centred and tapered at its ends so that neither its
// mean nor its edges leak into the peak.
HarmonicPeak harmonicPeriod(std::span<const double> envelope, double guess, double share, int steps, int passes) {
    const std::size_t n = envelope.size();
    double mean = 0;
    for (const double v : envelope) mean += v;
    mean /= static_cast<double>(std::max<std::size_t>(n, 1));
    std::vector<double> signal(n);
    for (std::size_t t = 0; t < n; ++t) {
        const double taper = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * (static_cast<double>(t) + 0.5) /
                                                   static_cast<double>(n));
        signal[t] = (envelope[t] - mean) * taper;
    }
    double bestPeriod = guess;
    double bestPower = -1;
    double guessPower = 0;
    for (int i = -steps; i <= steps; ++i) {
        const double period = guess * (1 + share * static_cast<double>(i) / steps);
        const double power = harmonicPower(signal, period);
        if (i == 0) guessPower = power;
        if (power > bestPower) {
            bestPower = power;
            bestPeriod = period;
        }
    }
    const double ratio = (std::sqrt(5.0) - 1) / 2;
    double lo = bestPeriod - guess * share / steps;
    double hi = bestPeriod + guess * share / steps;
    double a = hi - ratio * (hi - lo);
    double b = lo + ratio * (hi - lo);
    double powerA = harmonicPower(signal, a);
    double powerB = harmonicPower(signal, b);
    for (int pass = 0; pass < passes; ++pass) {
        if (powerA < powerB) {
            lo = a;
            a = b;
            powerA = powerB;
            b = lo + ratio * (hi - lo);
            powerB = harmonicPower(signal, b);
        } else {
            hi = b;
            b = a;
            powerB = powerA;
            a = hi - ratio * (hi - lo);
            powerA = harmonicPower(signal, a);
        }
    }
    return {0.5 * (lo + hi), std::fmax(powerA, powerB), guessPower};
}

// The grid of the period the envelope's harmonics give, turned from the whole fit's line about
// the middle of its beats (where a line fitted off the period sits closest): its beat is the
// median of the matched peaks' offsets from the new beats, matched again twice. None when too
// few beats meet peaks.
std::optional<ORVBeatGrid> harmonicGrid(std::span<const double> envelope, std::span<const std::int64_t> peaks,
                                        const LinearFit& fit, double period) {
    const double middle = 0.5 * (fit.points.front().beatIndex + fit.points.back().beatIndex);
    double intercept = fit.intercept + (fit.slope - period) * middle;
    for (int pass = 0; pass < kWholeFitPasses; ++pass) {
        const ORVBeatGrid grid{positiveModulo(intercept, period), period};
        const auto points = matchBeats(peaks, envelope, grid, static_cast<double>(envelope.size()),
                                       std::max(period * kWholeTolerance, kLeastToleranceFrames));
        if (points.size() < kFewestFitPoints) return std::nullopt;
        std::vector<double> offsets;
        offsets.reserve(points.size());
        for (const auto& point : points) offsets.push_back(point.peakFrame - point.beatIndex * period);
        intercept = percentile(offsets, 0.5);
    }
    return ORVBeatGrid{positiveModulo(intercept, period), period};
}

// The refinement of a whole fit that spans enough of the song, matches enough beats and sits
// tightly enough; none otherwise.
std::optional<Refinement> checkedRefinement(const WholeFit& whole, const Candidate& windowBest, double hopSeconds,
                                            double songSeconds, const ResidualLimits& limits) {
    const LinearFit& last = whole.fit;
    const double span = (last.points.back().peakFrame - last.points.front().peakFrame) * hopSeconds;
    const double requiredSpan =
        kSpanShare * songSeconds >= kLeastSpanSeconds ? kSpanShare * songSeconds : kLeastSpanSeconds;
    const double coverage = static_cast<double>(whole.matched) / static_cast<double>(whole.beats);
    const double medianSeconds = last.medianResidualFrames * hopSeconds;
    const double p95Seconds = last.percentile95ResidualFrames * hopSeconds;
    if (!(span >= requiredSpan) || !(coverage >= kLeastCoverage) || !(medianSeconds <= limits.median) ||
        !(p95Seconds <= limits.p95)) {
        return std::nullopt;
    }
    const double spanScore = clamp01(span / std::max(kFullSpanShare * songSeconds, kLeastSpanSeconds));
    const double medianScore = clamp01(1 - medianSeconds / std::max(limits.median, 1e-9));
    const double p95Score = clamp01(1 - p95Seconds / std::max(limits.p95, 1e-9));
    Refinement result;
    result.confidence = clamp01(spanScore * kSpanWeight + coverage * kCoverageWeight + medianScore * kMedianWeight +
                                p95Score * kP95Weight);
    result.gridScore =
        gridAgreement(windowBest.fit.points, windowBest.grid, hopSeconds, limits.p95);
    result.bpm = 60.0 / (last.slope * hopSeconds);
    result.grid = {positiveModulo(last.intercept, last.slope), last.slope};
    return result;
}

}  // namespace

std::optional<Refinement> refine(std::span<const double> envelope, double hopSeconds, double bpm,
                                 double searchRadiusBPM, double minimumStep) {
    if (envelope.size() < kFewestFrames || !isFinitePositive(hopSeconds) || !isFinitePositive(bpm) ||
        !isFinitePositive(searchRadiusBPM) || !(minimumStep > 0)) {
        return std::nullopt;
    }
    const double songSeconds = static_cast<double>(envelope.size()) * hopSeconds;
    if (songSeconds < kShortestSongSeconds) return std::nullopt;

    const auto peaks = peakFrames(envelope);
    const double inputPeriod = 60.0 / (hopSeconds * bpm);
    if (peaks.size() < kFewestPeaks || !std::isfinite(inputPeriod) || inputPeriod < 2) return std::nullopt;

    const OpeningWindow window = openingWindow(envelope, peaks, hopSeconds, songSeconds);
    if (window.peaks.size() < kFewestWindowPeaks) return std::nullopt;
    const ResidualLimits limits = residualLimits(hopSeconds);
    const auto best = bestWindowCandidate(window, hopSeconds, bpm, searchRadiusBPM, limits);
    if (!best) return std::nullopt;

    const auto whole = wholeEnvelopeFit(envelope, peaks, best->fit, hopSeconds, bpm, searchRadiusBPM);
    if (!whole) return std::nullopt;
    auto result = checkedRefinement(*whole, *best, hopSeconds, songSeconds, limits);
    if (!result) return std::nullopt;
    // The line says the song holds one grid; its period comes from the envelope's beat
    // harmonics, which every beat of the song pulls on alike. A song that drifts has no one
    // period, and the line through its peaks, which follows where it starts, stands.
    const auto period = steadyPeriod(envelope, whole->fit.slope, kHarmonicSearchShare);
    if (!period || !acceptableTempo(*period, hopSeconds, bpm, searchRadiusBPM + kRadiusSlack)) return result;
    if (const auto grid = harmonicGrid(envelope, peaks, whole->fit, *period)) {
        result->bpm = 60.0 / (*period * hopSeconds);
        result->grid = *grid;
    }
    return result;
}

std::optional<double> steadyPeriod(std::span<const double> envelope, double guess, double share, double leastGain) {
    if (envelope.size() < 2 || !isFinitePositive(guess) || !isFinitePositive(share)) return std::nullopt;
    // Scanned a sixteenth of a percent at a time (the peak of a song of a few hundred beats is
    // several times as wide), then searched finely between the best step's neighbours.
    const int steps = std::max(1, static_cast<int>(std::lround(share / kHarmonicScanStep)));
    const HarmonicPeak peak = harmonicPeriod(envelope, guess, share, steps, kHarmonicPasses);
    if (!(peak.power >= leastGain * peak.powerAtGuess)) return std::nullopt;
    // The song's halves say whether it holds that period or drifts through it.
    const std::size_t half = envelope.size() / 2;
    const double early =
        harmonicPeriod(envelope.first(half), peak.period, kHalvesSearchShare, kHalvesSteps, kHalvesPasses).period;
    const double late =
        harmonicPeriod(envelope.subspan(half), peak.period, kHalvesSearchShare, kHalvesSteps, kHalvesPasses).period;
    // The halves' periods are read on few beats in a short song, and less finely than the drift a
    // long song may hold: what counts is how far one grid strays from the music over the song.
    const double beats = static_cast<double>(envelope.size()) / peak.period;
    const double stray = std::abs(early - late) / peak.period * beats / 8;
    if (!(stray <= kSteadyDriftBeats)) return std::nullopt;
    return peak.period;
}

}  // namespace corvel::analysis::SetwrightMusicTempoRefiner
