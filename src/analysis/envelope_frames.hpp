#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "common/numeric.hpp"

// Reading an onset envelope frame by frame, for the stages that look for onsets near the beats
// they expect. Frame k of an envelope stands at k x frameSeconds.
namespace corvel::analysis::envelope_frames {

inline double at(std::span<const double> envelope, std::int64_t frame) {
    return envelope[static_cast<std::size_t>(frame)];
}

// E[k] is at least both of its neighbours (1 <= k <= n - 2).
inline bool isLocalPeak(std::span<const double> envelope, std::int64_t k) {
    const double value = at(envelope, k);
    return value >= at(envelope, k - 1) && value >= at(envelope, k + 1);
}

// The frame nearest a time (round half away from zero).
inline std::int64_t frameOf(double seconds, double frameSeconds) { return roundedInt64(seconds / frameSeconds); }

// The frames begin ... end - 1 that a span of seconds touches, widened outwards to whole frames
// and clipped to an envelope of n frames (end >= begin).
inline std::pair<std::int64_t, std::int64_t> framesCovering(double startSeconds, double endSeconds,
                                                            double frameSeconds, std::int64_t n) {
    const std::int64_t begin = std::clamp<std::int64_t>(saturatingInt64(std::floor(startSeconds / frameSeconds)), 0, n);
    const std::int64_t end = std::clamp<std::int64_t>(saturatingInt64(std::ceil(endSeconds / frameSeconds)), begin, n);
    return {begin, end};
}

}  // namespace corvel::analysis::envelope_frames
