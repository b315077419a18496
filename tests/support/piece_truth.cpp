/*
 * Scores an analysis against annotated truth: tempo checks with a relative tolerance and at
 * related levels, the detected map's tempo at any moment, the share of the music where that tempo
 * matches the counted one, and a windowed beat F-measure.
 */
#include "support/piece_truth.hpp"

#include <algorithm>
#include <cmath>

namespace corvel::bench {

double PieceTruth::localBpm(double seconds) const {
    if (stepTimes.empty()) return 0;
    // upper_bound gives the first step after the time, so the step before it holds: steps at 0 s
    // and 10 s of 120 and 90 BPM give 90 at 10 s and 120 at -1 s.
    const auto after = std::upper_bound(stepTimes.begin(), stepTimes.end(), seconds);
    if (after == stepTimes.begin()) return stepBpm.front();
    return stepBpm[std::size_t(after - stepTimes.begin()) - 1];
}

bool withinTempo(double detected, double truth, double tolerance) {
    // Relative tolerance: a truth of 120 accepts 115.2 to 124.8; a zero or negative truth accepts
    // nothing.
    return truth > 0 && std::abs(detected - truth) <= tolerance * truth;
}

bool withinAnyLevel(double detected, double truth) {
    for (double factor : {1.0, 2.0, 3.0, 0.5, 1.0 / 3.0}) {
        if (withinTempo(detected, truth * factor)) return true;
    }
    return false;
}

double detectedLocalBpm(const BeatloomResult& result, double seconds) {
    const auto& points = result.tempoPoints;
    if (points.empty()) return result.bpm;
    std::size_t at = 0;
    while (at + 1 < points.size() && points[at + 1].timeSeconds <= seconds) ++at;
    const auto& p = points[at];
    if (p.linearToNext && at + 1 < points.size() && seconds >= p.timeSeconds) {
        const auto& q = points[at + 1];
        const double span = q.timeSeconds - p.timeSeconds;
        // Points of 100 BPM at 10 s and 120 at 20 s give 110 at 15 s; the span check avoids
        // dividing by a ramp of no length.
        if (span > 1e-9) return p.bpm + (q.bpm - p.bpm) * (seconds - p.timeSeconds) / span;
    }
    return p.bpm;
}

double localTempoAccuracy(const PieceTruth& truth, const BeatloomResult& result, double factor) {
    std::size_t samples = 0, hits = 0;
    for (double t = truth.musicStart; t < truth.musicEnd; t += 0.02, ++samples) {
        if (withinTempo(detectedLocalBpm(result, t), factor * truth.localBpm(t))) ++hits;
    }
    // Music of no length (end not after start) scores 0.
    return samples > 0 ? double(hits) / double(samples) : 0;
}

double beatFMeasure(const std::vector<double>& truth, const std::vector<double>& detected) {
    if (truth.empty() || detected.empty()) return 0;
    std::vector<double> sorted = detected;
    std::sort(sorted.begin(), sorted.end());
    std::size_t matched = 0;
    for (double t : truth) {
        const auto from = std::lower_bound(sorted.begin(), sorted.end(), t - kBeatWindowSeconds);
        // Only the earliest detected beat at or after t minus the window is tested against t plus
        // the window.
        if (from != sorted.end() && *from <= t + kBeatWindowSeconds) ++matched;
    }
    const double precision = double(matched) / double(sorted.size());
    const double recall = double(matched) / double(truth.size());
    // Three counted beats, four detected, three matched: precision 0.75, recall 1, F about 0.857.
    return precision + recall > 0 ? 2 * precision * recall / (precision + recall) : 0;
}

}  // namespace corvel::bench
