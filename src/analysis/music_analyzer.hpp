#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "analysis/analysis_errors.hpp"
#include "analysis/analysis_driver.hpp"
#include "analysis/analysis_entry_points.hpp"
#include "audio/reading/audio_source.hpp"
#include "analysis/global_path_solver.hpp"
#include "analysis/level_evidence.hpp"
#include "analysis/local_tempo_tracking.hpp"
#include "analysis/metrical_level.hpp"
#include "analysis/onset_measures.hpp"
#include "analysis/periodicity_candidates.hpp"
#include "analysis/section_detection.hpp"
#include "analysis/section_refinement.hpp"
#include "analysis/tempo_families.hpp"
#include "analysis/tracking_tuning.hpp"
#include "analysis/worker_pool.hpp"
#include "common/error.hpp"
#include "common/numeric.hpp"

namespace corvel::analysis {

// The tempi of a pulse that is the eighths of the beat, grouped in twos (4/4) or in threes (a
// compound meter: 6/8, 12/8).
inline constexpr double kSlowestEighthsBPM = 150.0;
inline constexpr double kFastestEighthsBPM = 270.0;

// An onset's attack lies within this of the time it is looked for at.
inline constexpr double kOnsetReachSeconds = 0.035;

// Onset envelopes of one decoded span; frame k covers samples k x hop ... (k + 1) x hop - 1
// of the span.
struct ORVAudioFeatureSet {
    static constexpr std::size_t kFeatureCount = 8;

    double frameSeconds = 0;
    // 0 full band, 1 below 180 Hz, 2 180-600 Hz, 3 600-2500 Hz, 4 2500 Hz-top corner,
    // 5 above the top corner, 6 first difference, 7 the combined band envelope.
    std::array<std::vector<double>, kFeatureCount> featureEnvelopes;
    std::vector<double> consensusEnvelope;
    // The band-split envelopes 1 to 5 before their normalisation: rises in log energy, not
    // capped, so that a loud onset of a band still outweighs a faint one. Empty when absent.
    static constexpr std::size_t kSplitBandCount = 5;
    std::array<std::vector<float>, kSplitBandCount> bandOnsetStrengths;
    double durationSeconds = 0;
    std::optional<double> firstMeaningfulAudioSeconds;
    // Where the last sound ends (a final chord's ring-out included); set with the first.
    std::optional<double> lastMeaningfulAudioSeconds;
    // The RMS of all channels per eighth of a hop, from the span's start: where the beats of a
    // grid are placed finer than a frame. Empty when absent.
    std::vector<float> fineEnergy;
    float loudestFineEnergy = 0;  // its largest value, 0 when absent
    // Per frame, how much the pitched sound of the bass and low middle (40-1000 Hz) changes
    // there: 0 where its shape holds, towards 1 where other notes sound. Empty when absent.
    std::vector<float> harmonyChange;
    // The RMS of the file's background (its quietest fifth of a second: silence, hiss, room
    // noise, or the music's quietest moment), and the RMS at which sound stands out of it; 0
    // when absent.
    float backgroundRms = 0;
    float standingOutRms = 0;
    double fineFrameSeconds = 0;
    // Where the music opens with a hit: its first sound, when that stands out of what follows
    // (none for a fade-in, a bed under later hits, or without the fine energy).
    std::optional<double> openingHitSeconds;

    // The loudest fine frame from a time to `reachSeconds` after it; 0 outside the fine energy.
    float fineHitAt(double seconds, double reachSeconds) const {
        const double f = fineFrameSeconds;
        if (fineEnergy.empty() || !(f > 0) || !(seconds >= 0)) return 0;
        const auto size = static_cast<double>(fineEnergy.size());
        const auto first = static_cast<std::ptrdiff_t>(std::fmin(std::floor(seconds / f), size));
        const auto last = static_cast<std::ptrdiff_t>(std::fmin(std::floor((seconds + reachSeconds) / f) + 1, size));
        if (first >= last) return 0;
        return *std::max_element(fineEnergy.begin() + first, fineEnergy.begin() + last);
    }

    // The frame nearest a time, clipped to the envelopes.
    std::int64_t frameAt(double seconds) const {
        return std::clamp<std::int64_t>(roundedInt64(seconds / frameSeconds), 0, frameCount());
    }
    // The frames from one time to another, clipped to the envelopes; never ending before they begin.
    std::pair<std::int64_t, std::int64_t> framesBetween(double startSeconds, double endSeconds) const {
        const std::int64_t begin = frameAt(startSeconds);
        return {begin, std::max(frameAt(endSeconds), begin)};
    }
    std::int64_t frameCount() const { return static_cast<std::int64_t>(consensusEnvelope.size()); }
    // The frames of the music's sound, from a little before its first sound to a little after its
    // last: its beats lie there, and the silence or the ring-out about it holds none. All frames
    // when the sound was not found.
    std::pair<std::int64_t, std::int64_t> soundFrames() const {
        constexpr double kMarginSeconds = 0.1;
        if (!firstMeaningfulAudioSeconds || !lastMeaningfulAudioSeconds) return {0, frameCount()};
        const auto span = framesBetween(*firstMeaningfulAudioSeconds - kMarginSeconds,
                                        *lastMeaningfulAudioSeconds + kMarginSeconds);
        return span.second > span.first ? span : std::pair<std::int64_t, std::int64_t>{0, frameCount()};
    }
    // The frames from one time to another within the music's sound; never ending before they begin.
    std::pair<std::int64_t, std::int64_t> soundFramesBetween(double startSeconds, double endSeconds) const {
        const auto [first, last] = soundFrames();
        const auto [begin, end] = framesBetween(startSeconds, endSeconds);
        const std::int64_t from = std::clamp(begin, first, last);
        return {from, std::clamp(end, from, last)};
    }
};

// The tempo analyser. Stateless: every operation is a static function, the tempo relations,
// the onset measures, the periodicity search, the family tracker and its path through the
// song, the windowed local tracking, the section detection and refinement and the driver that
// strings them together and its entry points for
// the editor included.
struct ORVAudioMusicAnalyzer : ORVAnalyzerTempoRelations,
                               ORVAnalyzerOnsetMeasures,
                               ORVAnalyzerPeriodicity,
                               ORVAnalyzerSectionDetection,
                               ORVAnalyzerSectionRefinement,
                               ORVAnalyzerTempoFamilies,
                               ORVAnalyzerTempoPath,
                               ORVAnalyzerLocalTracking,
                               ORVAnalyzerMetricalLevel,
                               ORVAnalyzerLevelEvidence,
                               ORVAnalyzerDriver,
                               ORVAnalyzerEntryPoints {
    // Decodes the file (or a span of it) into onset envelopes. Throws ErrorException:
    // the reader's own errors unchanged, or the analysis errors 2003 to 2006.
    // The progress span hears the share of the span's frames read so far.
    // The harmony change is read beside the bands, on a worker of the pool where it has one.
    static ORVAudioFeatureSet decodeFeatureEnvelopes(const std::filesystem::path& file,
                                                     std::optional<ORVAnalysisRange> range = std::nullopt,
                                                     ORVProgressSpan progress = {},
                                                     const ORVWorkerPool& pool = ORVWorkerPool(1));
    // The same on an open source, from its current state.
    static ORVAudioFeatureSet decodeFeatureEnvelopes(audio::AudioSource& source,
                                                     std::optional<ORVAnalysisRange> range = std::nullopt,
                                                     ORVProgressSpan progress = {},
                                                     const ORVWorkerPool& pool = ORVWorkerPool(1));

    // Adaptive whitening, in place: subtracts 0.78 x the mean of a window of about +-0.3 s,
    // floors at 0.
    static void suppressLocalMean(std::vector<double>& envelope, double frameSeconds);
    // Divides by the 95th percentile of the frames `within` (all when none, or when it holds
    // none) and caps at 1, unless that percentile is not above 1e-12.
    static void normalizeByPercentile95(std::vector<double>& envelope,
                                        std::optional<ORVFrameSpan> within = std::nullopt);

    // The frames of sound above the noise floor of a full-band energy curve (RMS per frame):
    // from the first frame of its first sustained run, or of the quiet opening that leads into
    // it, to the end of the last frame above the floor. None when nothing rises above it for long.
    static std::optional<ORVFrameSpan> meaningfulSoundFrames(std::span<const double> energy, double frameSeconds);

    // Envelope frames hold this many samples at the given rate (512 at 44.1 kHz, never below 128).
    static std::int64_t hopSamples(double sampleRate);
};

}  // namespace corvel::analysis
