#pragma once

#include <optional>
#include <span>
#include <vector>

#include "analysis/level_spans.hpp"
#include "analysis/music_analyzer.hpp"
#include "analysis/section_detection.hpp"

namespace corvel::analysis {

// Free playing (rubato): where the tempo breathes within and between the tracked sections, a
// grid of any one section's tempo drifts off the beats within a few of them and every accent
// measure reads noise. The beats are followed onset by onset instead, and the level is read on
// a time scale on which they fall evenly (ORVAnalyzerMetricalLevel::breathingSections makes the
// map that follows them). Pure functions, safe on any thread.
struct ORVAnalyzerFreePlaying {
    // The beats (in frames) followed through the chords over the spans when the sections may
    // hold free playing and the followed tempo strays from its mean; none when the map holds its
    // tempo or the beats do.
    static std::optional<std::vector<double>> strayingBeats(const ORVAudioFeatureSet& features,
                                                            std::span<const ORVDetectedTempoSection> sections,
                                                            std::span<const LevelSpan> spans);
    // The mean spacing of followed beats, in frames.
    static double meanSpacing(std::span<const double> beats);
    // The features on the time scale on which the beats fall evenly (`spacing` frames apart): each
    // output frame takes the largest value of the frames it covers, so that no onset is lost
    // between frames.
    static ORVAudioFeatureSet evenedFeatures(const ORVAudioFeatureSet& features, std::span<const double> beats,
                                             double spacing);
};

}  // namespace corvel::analysis
