// The beat grid of a steady stretch: where its beats fall, found once for every stage that
// places beats (the first beat, a new tempo's beats after a change, the steady tempo's own).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "analysis/analysis_driver.hpp"
#include "analysis/band_view.hpp"
#include "analysis/beat_grid.hpp"
#include "analysis/envelope_frames.hpp"
#include "analysis/music_analyzer.hpp"
#include "common/numeric.hpp"

namespace corvel::analysis {

namespace {

using A = ORVAudioMusicAnalyzer;

// The attacks on a grid's beats are looked for from this many frames before its whole-frame
// phase to this many after it: the onset of a frame's envelope lies within that frame, or one
// later where lossy coding smears energy ahead of the attack.
struct OnsetSearchFrames {
    double before;
    double after;
};
constexpr OnsetSearchFrames kOnsetSearchFrames{1.0, 2.0};
// The music's first sound lies halfway between the beats found when it is off by at least half
// a beat less this share of one.
constexpr double kOpeningOffBeatShare = 0.15;
// The low band (kick, bass) decides whether the beats lie halfway between those found: they
// move there where it sounds on the beats halfway at least this many times as strongly as on
// the beats found (over its mean, so that a low band of noise never moves them), or this share
// as strongly when the music opens there too (music opens on a beat, but a pickup on the "and"
// before Bar 1 opens halfway between the beats of a groove whose kick and bass fall on them).
// Syncopated kicks sound halfway between the beats of a funk groove up to about 1.7 times as
// strongly as on them; a kick on the beats under a snare or chords on every off-beat, which
// outweigh it in the bands above, several times.
constexpr double kLowBandLeadHalfway = 2.5;
constexpr double kOpeningLowBandShare = 0.25;
// The opening says where the beats lie only where the music keeps the grid's time from there on.
// A free intro's chords fall anywhere against the beats of the music after it and seldom a beat
// apart, so a stretch after the opening hit (this many beats, the first from this share of a
// beat after it, so that the hit itself does not decide) strays from the grid where both its
// beats (as beatGrid reads them there) lie further than this share of a beat from the grid's
// beats and from the points halfway between them, and its onsets recur a beat later less than
// this share as much as over the whole span. None of this many stretches may stray; only the
// opening's own are read, as a song may stray later (a breakdown of hats in threes over a pad).
// Either measure alone is not enough: a stretch of free chords lies that near the grid by
// chance about two times in five, and one of busy sixteenths often locks a quarter of a beat
// off; a free stretch recurs as much as a quiet passage now and then.
struct OpeningInTime {
    int stretches;
    double stretchBeats;
    double fromShare;
    double nearShare;
    double recurrenceShare;
};
constexpr OpeningInTime kOpeningInTime{3, 8.0, 0.75, 0.1, 0.5};
// Swung eighths fall late in the beat, about two thirds of the way to the next one. A grid
// that locked onto them instead of the beats hears the mix's strongest onset between its beats
// (from this share of a beat after them to this one) early (from this share of a beat to this
// one), at least this share as strong as on its beats, and nothing as much as this share of it
// later between the beats (from this share of a beat after it on): its beats then fall where
// that early onset does.
constexpr double kBetweenBeatsFrom = 0.15;
constexpr double kBetweenBeatsTo = 0.9;
constexpr double kSwungEighthEarliest = 0.2;
constexpr double kSwungEighthLatest = 0.45;
constexpr double kSwungEighthShare = 0.5;
constexpr double kAfterSwungEighthShare = 0.5;
// A swung eighth is a note: it sounds at least this share as loud as the beats (the fine
// energy's peaks, read over this many frames from one before). The echoes and flutter in a
// sound's decay rise out of it in the onset envelopes as sharply as a note does, a tenth as loud
// or less; a swung eighth played on a ride or the horns sounds about as loud as the beat.
constexpr double kSwungEighthLoudness = 0.25;
constexpr double kLoudnessReachFrames = 3.0;
// Between the beats ends before the next beat's onsets: they spread over the reach a beat is
// looked for in, a frame more for the profile's peak reading, and one more for the beat found
// standing at the end of its peak's plateau rather than its middle (at quick tempi a tenth of
// a beat before the next one is within that spread).
constexpr std::int64_t kNextBeatMarginFrames = 2;

// The low band's mean onset strength on the grid's beats between frames a and b; 0 for none.
double lowBandOnBeats(const ORVAudioFeatureSet& features, const ORVBeatGrid& grid, std::int64_t a, std::int64_t b) {
    const BandView low(features, kLowBand);
    const double fs = features.frameSeconds;
    if (!low.usable()) return 0;
    double sum = 0;
    std::int64_t beats = 0;
    for (double t = grid.firstFrom(static_cast<double>(a) * fs); t < static_cast<double>(b) * fs; t += grid.period) {
        sum += low.peakNear(saturatingInt64(std::round(t / fs)), 1, a, b);
        ++beats;
    }
    return beats > 0 ? sum / static_cast<double>(beats) : 0.0;
}

// How much the mix's onsets over frames a ... b - 1 recur one beat of periodFrames later: their
// product with those a beat later over their own energy.
double beatRecurrence(const ORVAudioFeatureSet& features, double periodFrames, std::int64_t a, std::int64_t b) {
    const auto& mix = features.consensusEnvelope;
    const std::int64_t lag = roundedInt64(periodFrames);
    double energy = 0;
    double product = 0;
    for (std::int64_t i = a; i < b; ++i) {
        const double x = mix[static_cast<std::size_t>(i)];
        energy += x * x;
        if (i + lag < b) product += x * mix[static_cast<std::size_t>(i + lag)];
    }
    return energy > 0 ? product / energy : 0.0;
}

// Whether the music keeps the time of the grid (in seconds) from its opening on, within frames
// a ... b - 1.
bool keepsTimeFromItsOpening(const ORVAudioFeatureSet& features, const ORVBeatGrid& grid, double opening,
                             std::int64_t a, std::int64_t b) {
    const double fs = features.frameSeconds;
    const double periodFrames = grid.period / fs;
    // The whole span's recurrence, read once a stretch's beats lie off the grid.
    std::optional<double> recurrence;
    for (int k = 0; k < kOpeningInTime.stretches; ++k) {
        const double from = opening + (kOpeningInTime.fromShare + k * kOpeningInTime.stretchBeats) * grid.period;
        const auto [begin, end] =
            envelope_frames::framesCovering(from, from + kOpeningInTime.stretchBeats * grid.period, fs, b);
        const std::int64_t first = std::max(begin, a);
        if (static_cast<double>(end - first) < 2 * periodFrames) break;
        const double off = std::abs(grid.offBeat(A::beatGrid(features, periodFrames, first, end).beat * fs));
        if (std::fmin(off, 0.5 - off) <= kOpeningInTime.nearShare) continue;
        if (!recurrence) recurrence = beatRecurrence(features, periodFrames, a, b);
        if (beatRecurrence(features, periodFrames, first, end) < kOpeningInTime.recurrenceShare * *recurrence) {
            return false;
        }
    }
    return true;
}

// Whether the beats lie halfway between the grid's (in seconds) over frames a ... b - 1: where
// the low band says so, leaning towards them when the music opens there in time with them.
bool beatsHalfwayBetween(const ORVAudioFeatureSet& features, const ORVBeatGrid& grid, std::int64_t a, std::int64_t b,
                         std::optional<double> opening) {
    const BandView low(features, kLowBand);
    if (!low.usable()) return false;
    const double floor = low.mean(a, b);
    const double onBeats = lowBandOnBeats(features, grid, a, b) + floor;
    const double halfway = lowBandOnBeats(features, grid.halfBeatOn(), a, b) + floor;
    const bool opensHalfway = opening && std::abs(grid.offBeat(*opening)) >= 0.5 - kOpeningOffBeatShare &&
                              keepsTimeFromItsOpening(features, grid, *opening, a, b);
    return halfway > 0 && halfway >= (opensHalfway ? kOpeningLowBandShare : kLowBandLeadHalfway) * onBeats;
}

// The grid (in frames) moved onto the beats when it locked onto swung eighths: the mix's
// onsets (the consensus envelope) are read at every frame of the beat, averaged over the
// grid's beats in frames a ... b - 1, from its strongest frame within a twelfth of a beat of
// its beats on; the grid as it is when they fall as beats and swung eighths do.
ORVBeatGrid offSwungEighths(const ORVAudioFeatureSet& features, const ORVBeatGrid& grid, std::int64_t a,
                            std::int64_t b) {
    const auto& mix = features.consensusEnvelope;
    const auto n = static_cast<std::int64_t>(mix.size());
    const auto frames = static_cast<std::int64_t>(std::floor(grid.period));
    const std::int64_t reach = roundedInt64(grid.period / 12.0);
    // profile[d]: the mean onset d - reach frames after the grid's beats.
    std::vector<double> profile(static_cast<std::size_t>(frames + 2 * reach), 0.0);
    // The frames from which each beat's profile is read.
    std::vector<std::int64_t> starts;
    for (double t = grid.firstFrom(static_cast<double>(a + reach)); t + grid.period < static_cast<double>(b); t += grid.period) {
        const std::int64_t c = roundedInt64(t) - reach;
        starts.push_back(c);
        for (std::size_t d = 0; d < profile.size(); ++d) {
            const std::int64_t k = c + static_cast<std::int64_t>(d);
            double peak = 0;
            for (std::int64_t i = std::max<std::int64_t>(k - 1, 0); i <= std::min(k + 1, n - 1); ++i) {
                peak = std::fmax(peak, mix[static_cast<std::size_t>(i)]);
            }
            profile[d] += peak;
        }
    }
    if (starts.size() < 2) return grid;
    const auto beatAt = std::max_element(profile.begin(), profile.begin() + 2 * reach + 1) - profile.begin();
    const double onBeat = profile[static_cast<std::size_t>(beatAt)];
    // The strongest onset between the beats, and where it lies.
    const auto strongest = [&](double fromShare, double toShare) {
        const std::int64_t lo = std::max<std::int64_t>(beatAt + roundedInt64(fromShare * grid.period), 0);
        const std::int64_t nextBeat = beatAt + static_cast<std::int64_t>(std::floor(grid.period));
        const std::int64_t hi = std::min({beatAt + roundedInt64(toShare * grid.period),
                                          nextBeat - reach - kNextBeatMarginFrames, std::ssize(profile) - 1});
        std::pair<std::int64_t, double> best{lo, 0.0};
        for (std::int64_t d = lo; d <= hi; ++d) {
            if (profile[static_cast<std::size_t>(d)] > best.second) best = {d, profile[static_cast<std::size_t>(d)]};
        }
        return best;
    };
    const auto [early, earlyOnset] = strongest(kSwungEighthEarliest, kSwungEighthLatest);
    const double between = strongest(kBetweenBeatsFrom, kBetweenBeatsTo).second;
    const double offset = static_cast<double>(early - beatAt) / grid.period;
    const double later = strongest(offset + kBetweenBeatsFrom, kBetweenBeatsTo).second;
    if (!(onBeat > 0) || earlyOnset < kSwungEighthShare * onBeat || earlyOnset < between ||
        later >= kAfterSwungEighthShare * earlyOnset) {
        return grid;
    }
    // The loudness of the sound at the beats and at that early onset, the loudest fine frame from
    // a frame before each to two after, summed over the beats.
    const double fs = features.frameSeconds;
    double atBeat = 0;
    double atEarly = 0;
    for (const std::int64_t c : starts) {
        const auto loudness = [&](std::int64_t d) {
            return features.fineHitAt(static_cast<double>(c + d - 1) * fs, kLoudnessReachFrames * fs);
        };
        atBeat += loudness(beatAt);
        atEarly += loudness(early);
    }
    if (atEarly < kSwungEighthLoudness * atBeat) return grid;
    return {grid.nearest(static_cast<double>(a)) + static_cast<double>(early - reach), grid.period};
}

}  // namespace

std::optional<ORVBeatGrid> ORVAnalyzerDriver::steadyBeatGrid(const ORVAudioFeatureSet& features, double bpm,
                                                             double from, double to, std::optional<double> opening) {
    const double fs = features.frameSeconds;
    const auto n = static_cast<std::int64_t>(features.consensusEnvelope.size());
    const double period = 60.0 / (fs * bpm);
    if (!(fs > 0) || !std::isfinite(period) || !(period >= kShortestGridPeriodFrames)) return std::nullopt;
    const auto [a, b] = envelope_frames::framesCovering(from, to, fs, n);
    if (!(static_cast<double>(b - a) >= 2 * period)) return std::nullopt;
    const ORVBeatGrid frames = offSwungEighths(features, A::beatGrid(features, period, a, b), a, b);
    ORVBeatGrid grid{frames.beat * fs, 60.0 / bpm};
    if (beatsHalfwayBetween(features, grid, a, b, opening)) grid = grid.halfBeatOn();
    grid.beat = A::onsetAlignedPhase(features.fineEnergy, features.fineFrameSeconds, grid.beat, grid.period, from, to,
                                     kOnsetSearchFrames.before * fs, kOnsetSearchFrames.after * fs);
    return grid;
}

}  // namespace corvel::analysis
