#pragma once

#include <cmath>
#include <cstddef>
#include <functional>
#include <vector>

// Onset envelopes made of single-frame clicks, for the analysis stages that read envelopes.
namespace corvel::testing {

// Clicks on the beats from `first` at `bpm`, before `end`.
struct ClickRun {
    double first, end, bpm;
};

// Zeros with an onset of `height` on each beat of each run, frames of `fs` seconds.
inline std::vector<double> clickEnvelope(double seconds, double fs, const std::vector<ClickRun>& runs,
                                         double height = 1.0) {
    std::vector<double> envelope(static_cast<std::size_t>(std::llround(seconds / fs)), 0.0);
    for (const auto& run : runs) {
        for (int k = 0;; ++k) {
            const double t = run.first + k * 60.0 / run.bpm;
            if (t >= run.end) break;
            const auto frame = static_cast<std::size_t>(std::llround(t / fs));
            if (frame < envelope.size()) envelope[frame] = height;
        }
    }
    return envelope;
}

// Onsets on the beats of a tempo that moves as bpmAt(t) tells, from `first` to `seconds`.
inline std::vector<double> movingClickEnvelope(double seconds, double fs, double first,
                                               const std::function<double(double)>& bpmAt) {
    std::vector<double> envelope(static_cast<std::size_t>(std::llround(seconds / fs)), 0.0);
    double beats = 0;
    constexpr double dt = 1e-4;
    for (double t = first; t < seconds; t += dt) {
        const double next = beats + bpmAt(t + dt / 2) / 60 * dt;
        if (std::floor(next) > std::floor(beats) || t == first) {
            const auto frame = static_cast<std::size_t>(std::llround(t / fs));
            if (frame < envelope.size()) envelope[frame] = 1.0;
        }
        beats = next;
    }
    return envelope;
}

}  // namespace corvel::testing
