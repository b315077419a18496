// Map placement: the changes of a tempo map put where the music makes them. A step lands on
// the first beat of its new tempo, a ramp is bent to arrive on a beat, a lead-in may hold a
// steady tempo before an opening ramp, and a song that slows to its end is fitted one ramp.

#include "analysis/map_placement.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "analysis/analysis_driver.hpp"
#include "analysis/beat_grid.hpp"
#include "analysis/change_fitting.hpp"
#include "analysis/metrical_level.hpp"
#include "analysis/music_analyzer.hpp"
#include "analysis/tempo_refiner.hpp"
#include "common/numeric.hpp"
#include "core/timeline_segments.hpp"

namespace corvel::analysis {

namespace {

using A = ORVAudioMusicAnalyzer;
using Fitting = ORVAnalyzerChangeFitting;
using MP = ORVAnalyzerMapPlacement;

// Audio below this share of the loudest fine frame, or below this level, is silence.
constexpr float kSilenceShare = 0.0015f;
constexpr float kSilenceFloor = 0.00002f;
// Within the music, so is audio that never rises this many times over the background (6 dB) for
// the length of a silence, where a loud room's noise lies within 20 dB of the music and so never
// stood out as a background.
constexpr float kSilenceOverBackground = 2.0f;
// A new tempo's beats are read on this much of its section, or this much when it ramps.
constexpr double kPhaseSpanSeconds = 12.0;
constexpr double kRampPhaseSpanSeconds = 4.0;
// The old tempo's own beats just before a change are read on this much of it.
constexpr double kNearPhaseSpanSeconds = 4.0;
// Tempi closer than this give no step worth placing.
constexpr double kSmallestPlacedStep = 0.5;
// A ramp's start tempo bends by at most this share to keep the beats in phase.
constexpr double kRampBendLimit = 0.03;
// A steady tempo bends by at most this share to keep the beats in phase across a step, and
// only when a step alone would miss the new beats by more than this.
constexpr double kStepBendLimit = 0.01;
constexpr double kTolerableMissSeconds = 0.035;
// A miss this small is none: the old beats lead into the new one exactly.
constexpr double kExactMissSeconds = 0.005;
// The first beat of a new tempo lies within this share of a beat of its phase over the section.
constexpr double kStepPhaseShare = 0.12;
// A larger miss than this share of the shorter beat is no drift but a change between beats,
// which a step can only come close to.
constexpr double kLargestDriftShare = 0.25;
// A change stays this far inside both of its sections.
constexpr double kChangeInset = 0.25;
// A steady stretch shorter than this between a ramp and a further change may be where
// detection stopped the ramp.
constexpr double kLongestRampStopSeconds = 6.0;
// One grid explains the music clearly better than another at a beat when its onset there (within
// an onset's reach) is stronger by this much; a change moves by at most this many beats from
// where it was detected.
constexpr double kClearlyStronger = 0.1;
constexpr int kLongestBeatWalk = 4;
// The map's first beat is the grid's first from this share of a beat before the music starts;
// it sounds at the very start when the music opens within an onset's reach of time zero, a
// reach of never fewer than this many frames.
constexpr double kFirstBeatLeadShare = 0.25;
constexpr int kFewestStartFrames = 2;
// A ramp fitted after a lead-in ends at most this long after the detected start of the tempo
// it runs into.
constexpr double kLeadInEndReach = 6.0;
// A steady section at least this long that gives way to a slower one may be where the song
// begins to slow to its end; the ramp starts at most this far either side of where it ends,
// and the beats it is fitted to are counted from a map beat this many beats before that.
constexpr double kSteadyBeforeSlowingSeconds = 12.0;
constexpr double kSlowingStartReach = 6.0;
constexpr double kSlowingAnchorBeats = 16.0;
// A slowing over steps the tracker heard shows in its windows: the tempi of the windows centred
// within it (at least this many) fall, from the first of them to the last, by at least this share
// of what the slowing falls there. Syncopations after a step down may meet a slowing's beats
// better than the new tempo's, but the windows there hold that tempo (they fall by a hundredth
// of the slowing or less); over a real slowing they lag behind it but fall by more than a quarter
// of it.
constexpr std::size_t kFewestSlowingWindows = 3;
constexpr double kSlowingFallInWindowsShare = 0.15;
// A held tempo after a slowing that lasts at least this many beats is a part of the song, not
// its ending: the map's count lands within this share of a beat of its own beats.
constexpr double kHeldPartBeats = 32.0;
constexpr double kHeldBeatsPhaseShare = 0.2;
// One tempo to the end may still slow over the music's last bars, too few for a tracking window
// to hear: the slowing may start this long before the music ends, and at the latest this long.
constexpr double kLastSlowingEarliestSeconds = 20.0;
constexpr double kLastSlowingLatestSeconds = 2.0;
// A silence within the music at least this long may be a stop after which it comes in again off
// the beats it left (two takes in one file, a medley). The music after it is read on its own
// beats, over at least this many of them, and comes in off the beats left when its own lie at
// least this share of a beat from them and sound at least this many times as strongly.
constexpr double kLeastBridgedSilenceSeconds = 3.0;
// The tempo windows that find a change across such a silence straddle it, and may put the change
// up to half the shortest window before the music stops or after it comes in again.
constexpr double kChangeAcrossSilenceReach = 3.0;
constexpr double kLeastRestartBeats = 8.0;
constexpr double kRestartOffBeatShare = 0.15;
constexpr double kClearlyStrongerBeats = 1.25;
// The tempo such a map holds is where the longest part's beat harmonics peak, within this share
// of the song's.
constexpr double kPartRefinementShare = 0.02;
// A song whose held tempi only rise or only fall, by this share at least and at most in all,
// over at least this long, may drift through them (a band speeding up): one ramp over the song,
// its start and end tempo tried in steps of this share within this share of the first and last
// held tempo.
constexpr double kLeastDrift = 0.02;
constexpr double kMostDrift = 0.15;
constexpr double kLeastDriftSeconds = 20.0;
constexpr double kDriftStep = 0.003;
constexpr double kDriftReach = 0.03;
// A ramp from the music's start was placed by the windows below the tempo held first: that tempo
// is looked for within this share of the ramp's start.
constexpr double kOpeningRampReach = 0.08;
// Or it speeds up or slows down from one held tempo to another (an accelerando, a ritardando),
// by at most this share: a held tempo, a ramp and a held tempo, the ramp's start and end tried
// at this many places and one more between the music's start and the first step, and between
// the last step and the music's end.
constexpr double kMostHeldRampChange = 0.4;
constexpr int kHeldRampPlaces = 20;
// ... and along the lines where its beats land on the tempo reached, from this many places (each
// at least this far apart) between the music's start and the latest start tried.
constexpr double kRidgePlaces = 40;
constexpr double kRidgeStepSeconds = 0.1;
// The ramp may start or end this share of the stretch of changes the windows heard further in.
constexpr double kHeardRampInside = 0.25;
// A step is tried as a ramp this short. The beats past the ramp lie at most this share of a beat
// from the held tempo's own beats there, on average.
constexpr double kStepRampSeconds = 0.01;
constexpr double kHeldRampOffBeatShare = 0.1;
// ... and the ramp's beats must sound at least this many times as strongly as the steps' do.
constexpr double kDriftGain = 1.1;

// The strongest consensus value within about 35 ms of t.
double onsetStrength(const ORVAudioFeatureSet& features, double t) {
    const double fs = features.frameSeconds;
    const auto n = static_cast<std::int64_t>(features.consensusEnvelope.size());
    const std::int64_t reach = std::max<std::int64_t>(roundedInt64(kOnsetReachSeconds / fs), 1);
    const std::int64_t c = saturatingInt64(std::round(t / fs));
    double strongest = 0;
    for (std::int64_t k = std::max<std::int64_t>(c - reach, 0); k <= std::min(c + reach, n - 1); ++k) {
        strongest = std::fmax(strongest, features.consensusEnvelope[static_cast<std::size_t>(k)]);
    }
    return strongest;
}

// Where the new tempo's beats begin: from its beat nearest to the detected change, forward
// while the old tempo's beats continued explain the music clearly better there, back while the
// new ones do, a few beats at most each way.
double firstNewBeat(const ORVAudioFeatureSet& features, const ORVBeatGrid& old, double change,
                    const ORVBeatGrid& beats) {
    const auto better = [&features](double a, double b) {
        return onsetStrength(features, a) > onsetStrength(features, b) + kClearlyStronger;
    };
    double beat = beats.nearest(change);
    for (int step = 0; step < kLongestBeatWalk && better(old.nearest(beat), beat); ++step) beat += beats.period;
    for (int step = 0; step < kLongestBeatWalk && beat - beats.period >= 0; ++step) {
        const double earlier = beat - beats.period;
        if (!better(earlier, old.nearest(earlier))) break;
        beat = earlier;
    }
    return beat;
}

// Whether a fine frame sounds at all: it rises above a floor far below the loudest one, and
// above `atLeast`.
auto soundsAtAll(const ORVAudioFeatureSet& features, float atLeast = 0) {
    const float floor = std::max({features.loudestFineEnergy * kSilenceShare, kSilenceFloor, atLeast});
    return [floor](float rms) { return rms >= floor; };
}

// Where the audio first sounds at all; 0 without the fine energy.
double firstSoundSeconds(const ORVAudioFeatureSet& features) {
    const auto& fine = features.fineEnergy;
    if (fine.empty()) return 0;
    const auto sound = std::find_if(fine.begin(), fine.end(), soundsAtAll(features));
    return sound == fine.end() ? 0 : static_cast<double>(sound - fine.begin()) * features.fineFrameSeconds;
}

// A short steady stretch between a ramp and the steady tempo after it, on the way from one to
// the other: where detection stopped a ramp that runs on into that tempo.
bool isRampStop(const ORVDetectedTempoSection& ramp, const ORVDetectedTempoSection& stop,
                const ORVDetectedTempoSection& after) {
    return !stop.linearToNext && !after.linearToNext && stop.endSeconds - stop.startSeconds < kLongestRampStopSeconds &&
           (stop.bpm - ramp.bpm) * (after.bpm - stop.bpm) > 0;
}

// The map's first beat at or after a time, its beats counted from firstBeat.
std::optional<double> firstMapBeatFrom(const ORVAudioFeatureSet& features,
                                       std::span<const ORVDetectedTempoSection> aligned, double firstBeat, double from) {
    const auto segments =
        BeatloomTimeline::segments(ORVAnalyzerDriver::sectionTempoPoints(aligned), features.durationSeconds);
    const double zero = BeatloomTimeline::quarterPosition(segments, firstBeat);
    const double quarter = BeatloomTimeline::quarterPosition(segments, from) - zero;
    return BeatloomTimeline::seconds(segments, zero + std::ceil(quarter - 1e-9));
}

// Fits the ramp aligned[k - 1], which runs into aligned[k], to the onsets: its start, its end,
// its start tempo and the steady tempo before it move to where the map's beats meet the music;
// false when nothing moved.
bool fitRampToOnsets(const ORVAudioFeatureSet& features, std::vector<ORVDetectedTempoSection>& aligned, std::size_t k,
                     double firstBeat) {
    ORVDetectedTempoSection& ramp = aligned[k - 1];
    ORVDetectedTempoSection& next = aligned[k];
    // A steady tempo before the ramp, long enough to be one of its own.
    const bool steadyBefore = k >= 2 && !aligned[k - 2].linearToNext &&
                              aligned[k - 2].endSeconds - aligned[k - 2].startSeconds >= kLongestRampStopSeconds;
    ORVRampPlacement placement;
    placement.beforeBPM = ORVAnalyzerDriver::editableTempo(steadyBefore ? aligned[k - 2].bpm : ramp.bpm);
    placement.startSeconds = ramp.startSeconds;
    placement.endSeconds = next.startSeconds;
    placement.startBPM = ORVAnalyzerDriver::editableTempo(ramp.bpm);
    placement.endBPM = ORVAnalyzerDriver::editableTempo(next.bpm);
    const double earliestStart =
        steadyBefore ? std::fmax(aligned[k - 2].startSeconds + kChangeInset, firstBeat) : ramp.startSeconds;
    const double latestStart = steadyBefore ? next.startSeconds : ramp.startSeconds;
    // Followed from the first beat of the map in the steady tempo before, whose tempo is fitted
    // along so that its beats lead into the ramp on the music.
    const double from = steadyBefore ? std::fmax(aligned[k - 2].startSeconds, firstBeat)
                                     : std::fmax(ramp.startSeconds, firstBeat);
    const auto anchor = firstMapBeatFrom(features, aligned, firstBeat, from);
    if (!anchor) return false;
    placement.anchorBeat = *anchor;
    const auto fitted = Fitting::fitRampToOnsets(features.consensusEnvelope, features.frameSeconds, placement,
                                                 std::fmax(earliestStart, *anchor), latestStart,
                                                 next.endSeconds - kChangeInset);
    if (!fitted) return false;
    if (steadyBefore) {
        aligned[k - 2].endSeconds = fitted->startSeconds;
        aligned[k - 2].bpm = A::roundedTempo(fitted->beforeBPM);
    }
    ramp.startSeconds = fitted->startSeconds;
    ramp.endSeconds = fitted->endSeconds;
    ramp.bpm = A::roundedTempo(fitted->startBPM);
    next.startSeconds = fitted->endSeconds;
    return true;
}

// A map that opens on a ramp may hold a steady tempo first: an accelerando or a slowing after a
// few bars, which the tempo windows, each several seconds long, began at the music's start. The
// lead-in and the ramp are fitted to the beats (from the first one on) when they meet the music
// clearly better than a ramp from the start does; the ramp then starts from the lead-in's tempo
// and runs into the next section's as before, or straight into the tempo after it where the
// next is where detection stopped the ramp. True when the map now opens so.
bool leadIntoOpeningRamp(const ORVAudioFeatureSet& features, std::vector<ORVDetectedTempoSection>& aligned,
                         double firstBeat) {
    if (aligned.size() < 2 || !aligned.front().linearToNext) return false;
    const bool stops = aligned.size() > 2 && isRampStop(aligned[0], aligned[1], aligned[2]);
    const ORVDetectedTempoSection& ramp = aligned[0];
    const ORVDetectedTempoSection& into = aligned[stops ? 2 : 1];
    ORVRampPlacement placement;
    placement.anchorBeat = firstBeat;
    placement.startSeconds = std::fmax(ramp.startSeconds, 0.0);
    placement.endSeconds = aligned[1].startSeconds;
    placement.startBPM = ORVAnalyzerDriver::editableTempo(ramp.bpm);
    placement.endBPM = ORVAnalyzerDriver::editableTempo(into.bpm);
    placement.beforeBPM = placement.startBPM;
    const double latestEnd = std::fmin(into.endSeconds - kChangeInset, into.startSeconds + kLeadInEndReach);
    const auto fitted = Fitting::fitRampAfterLeadIn(features.consensusEnvelope, features.frameSeconds, placement,
                                                    aligned[1].startSeconds, latestEnd);
    if (!fitted || !A::isUsableTempo(fitted->beforeBPM)) return false;
    // The lead-in's tempo back at the octave the sections were counted at.
    const double octave = ramp.bpm / placement.startBPM;
    ORVDetectedTempoSection leadIn = ramp;
    leadIn.endSeconds = fitted->startSeconds;
    leadIn.bpm = A::roundedTempo(fitted->beforeBPM * octave);
    leadIn.linearToNext = false;
    ORVDetectedTempoSection rise = ramp;
    rise.startSeconds = fitted->startSeconds;
    rise.endSeconds = fitted->endSeconds;
    rise.bpm = leadIn.bpm;
    if (stops) aligned.erase(aligned.begin() + 1);
    aligned[1].startSeconds = fitted->endSeconds;
    aligned[0] = rise;
    aligned.insert(aligned.begin(), leadIn);
    return true;
}

// Whether the tracker's windows within a slowing fall with it (each window's tempo brought to
// the slowing's level first): true where too few windows lie within it to tell. Their fall is
// read from the median of the slopes between every two of them, so that a window that straddles
// a step or reads another pulse moves it little.
bool slowingShowsInWindows(const ORVRampPlacement& slowing, std::span<const ORVLocalTempoObservation> windows) {
    struct Reading {
        double seconds;
        double octaves;  // log2 of the window's tempo at the slowing's level
    };
    std::vector<Reading> readings;
    for (const auto& w : windows) {
        if (w.centerSeconds < slowing.startSeconds || w.centerSeconds > slowing.endSeconds ||
            !A::isUsableTempo(w.observedBPM)) {
            continue;
        }
        const double level = ORVAnalyzerMetricalLevel::levelFactor(slowing.tempoAt(w.centerSeconds), w.observedBPM);
        readings.push_back({w.centerSeconds, std::log2(w.observedBPM * level)});
    }
    if (readings.size() < kFewestSlowingWindows) return true;
    std::vector<ORVWeightedValue> slopes;
    for (std::size_t i = 0; i < readings.size(); ++i) {
        for (std::size_t j = i + 1; j < readings.size(); ++j) {
            const double apart = readings[j].seconds - readings[i].seconds;
            if (apart > 0) slopes.push_back({(readings[j].octaves - readings[i].octaves) / apart, 1.0});
        }
    }
    if (slopes.empty()) return true;
    const double first = readings.front().seconds;
    const double last = readings.back().seconds;
    const double windowsFall = -A::weightedMedian(slopes) * (last - first);
    const double slowingFall = std::log2(slowing.tempoAt(first) / slowing.tempoAt(last));
    return windowsFall >= kSlowingFallInWindowsShare * slowingFall;
}

// Whether the beats a map counts through its last section, held after a slowing, land on that
// tempo's own beats: the beats a listener taps along run on through a held chord or a rest, and
// a slowing fitted to them may carry the count off the beats the music comes in on. True where
// the held part is an ending (the last chords of a ritardando, whose own beats may be read
// half a beat off), not a part of the song.
bool landsOnHeldBeats(const ORVAudioFeatureSet& features, std::span<const ORVDetectedTempoSection> map,
                      double firstBeat) {
    const auto& held = map.back();
    const double bpm = ORVAnalyzerDriver::editableTempo(held.bpm);
    const double period = 60.0 / bpm;
    const double end = std::fmin(held.endSeconds, features.durationSeconds);
    if (!(end - held.startSeconds >= kHeldPartBeats * period)) return true;
    const auto own = ORVAnalyzerDriver::steadyBeatGrid(features, bpm, held.startSeconds, end);
    const auto counted = firstMapBeatFrom(features, map, firstBeat, held.startSeconds + period);
    if (!own || !counted) return true;
    return std::abs(own->offBeat(*counted)) <= kHeldBeatsPhaseShare;
}

// Ends the map on one ramp out of aligned[k], a steady section, fitted to the beats counted
// from a map beat a few bars before `earliest`: the ramp starts from there to `latest` and ends
// by `latestEnd`, and the sections after aligned[k] give way to it and the tempo it reaches.
// False, and nothing changed, when that does not meet the music clearly better than they do,
// the tracker's windows over it (none where the slowing is too short for them) do not fall with
// it, or a part held after it counts off its own beats.
bool endOnAFittedSlowing(const ORVAudioFeatureSet& features, std::vector<ORVDetectedTempoSection>& aligned,
                         std::size_t k, double firstBeat, double earliest, double latest, double latestEnd,
                         std::span<const ORVLocalTempoObservation> windows) {
    std::vector<ORVDetectedTempoSection> map(aligned.begin() + static_cast<std::ptrdiff_t>(k), aligned.end());
    for (auto& s : map) s.bpm = ORVAnalyzerDriver::editableTempo(s.bpm);
    const double from = std::max({aligned[k].startSeconds, firstBeat,
                                  earliest - kSlowingAnchorBeats * 60.0 / map.front().bpm});
    const auto anchor = firstMapBeatFrom(features, aligned, firstBeat, from);
    if (!anchor) return false;
    earliest = std::fmax(earliest, *anchor);
    const auto fitted = Fitting::fitSlowingEnd(features.consensusEnvelope, features.frameSeconds, map, *anchor,
                                               earliest, latest, latestEnd);
    if (!fitted || !slowingShowsInWindows(*fitted, windows)) return false;
    // The end tempo back at the octave the sections were counted at.
    const double octave = aligned[k].bpm / map.front().bpm;
    ORVDetectedTempoSection ramp = aligned[k + 1];
    ORVDetectedTempoSection held = aligned.back();
    A::takeEvidenceOf(ramp, std::span(aligned).subspan(k + 1));
    ramp.startSeconds = fitted->startSeconds;
    ramp.endSeconds = fitted->endSeconds;
    ramp.bpm = aligned[k].bpm;
    ramp.linearToNext = true;
    held.startSeconds = fitted->endSeconds;
    held.endSeconds = std::fmax(aligned.back().endSeconds, fitted->endSeconds);
    held.bpm = A::roundedTempo(fitted->endBPM * octave);
    held.confidence = ramp.confidence;
    held.observationCount = 0;
    held.linearToNext = false;
    std::vector<ORVDetectedTempoSection> slowed(aligned.begin(), aligned.begin() + static_cast<std::ptrdiff_t>(k + 1));
    slowed.back().endSeconds = fitted->startSeconds;
    slowed.push_back(ramp);
    slowed.push_back(held);
    if (!landsOnHeldBeats(features, slowed, firstBeat)) return false;
    aligned = std::move(slowed);
    return true;
}

}  // namespace

double ORVAnalyzerMapPlacement::firstBeatSeconds(const ORVAudioFeatureSet& features,
                                                 const ORVDetectedTempoSection& first) {
    const double bpm = ORVAnalyzerDriver::editableTempo(first.bpm);
    const double start = std::fmax(std::fmax(first.startSeconds, 0.0), firstSoundSeconds(features));
    const double end = first.linearToNext ? std::fmin(first.endSeconds, start + kRampPhaseSpanSeconds) : first.endSeconds;
    const auto opening = features.openingHitSeconds;
    auto grid = ORVAnalyzerDriver::steadyBeatGrid(features, bpm, start, end, opening);
    if (!grid) grid = ORVAnalyzerDriver::steadyBeatGrid(features, bpm, 0, features.durationSeconds, opening);
    if (!grid) return start;
    const double beat = grid->firstFrom(start - kFirstBeatLeadShare * grid->period);
    return beat >= 0 ? beat : beat + grid->period;
}

bool ORVAnalyzerMapPlacement::firstBeatSoundsAtStart(const ORVAudioFeatureSet& features, double beatBefore) {
    const double reach = std::fmax(kOnsetReachSeconds, kFewestStartFrames * features.frameSeconds);
    const auto firstSound = features.firstMeaningfulAudioSeconds;
    return firstSound && *firstSound <= reach && beatBefore < 0 && beatBefore >= -reach;
}

void ORVAnalyzerMapPlacement::slowToTheEnd(const ORVAudioFeatureSet& features,
                                           std::vector<ORVDetectedTempoSection>& aligned, double firstBeat,
                                           std::span<const ORVLocalTempoObservation> windows) {
    std::optional<std::size_t> steady;
    for (std::size_t i = 0; i + 1 < aligned.size(); ++i) {
        const auto& s = aligned[i];
        // Slower after it, or a ramp to slower from it.
        const auto& after = aligned[i + 1].linearToNext && i + 2 < aligned.size() ? aligned[i + 2] : aligned[i + 1];
        if (!s.linearToNext && s.endSeconds - s.startSeconds >= kSteadyBeforeSlowingSeconds &&
            ORVAnalyzerDriver::editableTempo(after.bpm) < ORVAnalyzerDriver::editableTempo(s.bpm)) {
            steady = i;
        }
    }
    if (!steady) return;
    const std::size_t k = *steady;
    const double end = aligned[k].endSeconds;
    const double earliest = std::fmax(end - kSlowingStartReach, aligned[k].startSeconds + kChangeInset);
    const double latest = std::fmin(end + kSlowingStartReach, aligned[k + 1].endSeconds);
    endOnAFittedSlowing(features, aligned, k, firstBeat, earliest, latest, features.durationSeconds, windows);
}

namespace {

// The silences within the music (from its first sound to its last) at least
// kLeastBridgedSilenceSeconds long, in seconds, in order: stretches where nothing stands out of
// the background or rises over it by kSilenceOverBackground, be that silence or the room's noise.
std::vector<std::pair<double, double>> silencesWithin(const ORVAudioFeatureSet& features) {
    std::vector<std::pair<double, double>> silences;
    const auto& fine = features.fineEnergy;
    const double f = features.fineFrameSeconds;
    if (fine.empty() || !(f > 0)) return silences;
    const auto sounding =
        soundsAtAll(features, std::max(features.standingOutRms, features.backgroundRms * kSilenceOverBackground));
    const auto first = std::find_if(fine.begin(), fine.end(), sounding);
    const auto last = std::find_if(fine.rbegin(), fine.rend(), sounding).base();
    for (auto k = first; k < last;) {
        const auto quiet = std::find_if_not(k, last, sounding);
        const auto again = std::find_if(quiet, last, sounding);
        const double from = static_cast<double>(quiet - fine.begin()) * f;
        const double to = static_cast<double>(again - fine.begin()) * f;
        if (again < last && to - from >= kLeastBridgedSilenceSeconds) silences.emplace_back(from, to);
        k = again;
    }
    return silences;
}

// The tempo at which the beat harmonics of the music from `from` to `to` peak, within `share` of
// `bpm`; none where they give none (a stretch that drifts) or no usable tempo.
std::optional<double> harmonicTempoBetween(const ORVAudioFeatureSet& features, double bpm, double from, double to,
                                           double share) {
    const double fs = features.frameSeconds;
    const auto [begin, end] = features.framesBetween(from, to);
    const auto envelope = std::span<const double>(features.consensusEnvelope)
                              .subspan(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
    const auto peak = SetwrightMusicTempoRefiner::steadyPeriod(envelope, 60.0 / (fs * bpm), share);
    if (!peak || !A::isUsableTempo(60.0 / (fs * *peak))) return std::nullopt;
    return 60.0 / (fs * *peak);
}

// The mean strength of the beats (in seconds), each band weighed as the beat finder weighs it
// (a hat on every eighth meets the off-beats as well as the beats); 0 for none.
double meanBeatStrength(const ORVAudioFeatureSet& features, std::span<const double> beats) {
    const auto strengths = ORVAnalyzerMetricalLevel::beatStrengths(features, beats);
    double sum = 0;
    for (const double strength : strengths) sum += strength;
    return strengths.empty() ? 0.0 : sum / static_cast<double>(strengths.size());
}

// The mean strength of a grid's beats from `from` to `to`.
double meanOnBeats(const ORVAudioFeatureSet& features, const ORVBeatGrid& grid, double from, double to) {
    std::vector<double> beats;
    for (double t = grid.firstFrom(from); t < to; t += grid.period) beats.push_back(t);
    return meanBeatStrength(features, beats);
}

// A map that moves from one tempo to another through one ramp, as tried for a song whose held
// tempi only rise or only fall: from its first section's start (`start`) to the end of the music
// (`end`), a tempo held until the ramp (none when it starts at `start`), the ramp and the tempo
// it reaches held from its end on.
struct RampTrial {
    const ORVAudioFeatureSet& features;
    double start;
    double end;
    double firstConfidence;
    double lastConfidence;

    struct Reading {
        double heard = 0;  // how strongly its beats sound
        double from = 0;
        double to = 0;
        std::vector<ORVDetectedTempoSection> map;
    };

    std::vector<ORVDetectedTempoSection> map(double from, double to, double rampStart, double rampEnd) const {
        std::vector<ORVDetectedTempoSection> sections;
        if (rampStart > start) {
            sections.push_back({.startSeconds = start, .endSeconds = rampStart, .bpm = A::roundedTempo(from),
                                .confidence = firstConfidence});
        }
        sections.push_back({.startSeconds = rampStart, .endSeconds = rampEnd, .bpm = A::roundedTempo(from),
                            .confidence = firstConfidence, .linearToNext = true});
        sections.push_back({.startSeconds = rampEnd, .endSeconds = features.durationSeconds,
                            .bpm = A::roundedTempo(to), .confidence = lastConfidence});
        return sections;
    }
    // The first beat, read where the music starts at the tempo it starts with.
    double firstBeat(double from) const {
        return ORVAnalyzerMapPlacement::firstBeatSeconds(features, map(from, from, start, end).front());
    }
    // A map's beats up to the end of the music, counted from its first beat.
    std::vector<double> beats(const std::vector<ORVDetectedTempoSection>& sections, double first) const {
        std::vector<double> result;
        const auto axis =
            BeatloomTimeline::segments(ORVAnalyzerDriver::sectionTempoPoints(sections), features.durationSeconds);
        if (axis.empty()) return result;
        for (double q = BeatloomTimeline::quarterPosition(axis, first); q <= axis.back().endQuarter; q += 1) {
            const auto t = BeatloomTimeline::seconds(axis, q);
            if (!t || *t > end) break;
            result.push_back(*t);
        }
        return result;
    }
    double strength(const std::vector<ORVDetectedTempoSection>& sections, double first) const {
        return meanBeatStrength(features, beats(sections, first));
    }
    // The ramp between the given places whose start and end tempo, within kDriftReach of the
    // tempi given, make its beats sound most strongly.
    Reading tempiTried(double rampStart, double rampEnd, double fromNear, double toNear) const {
        Reading best;
        const int steps = static_cast<int>(std::lround(kDriftReach / kDriftStep));
        for (int i = -steps; i <= steps; ++i) {
            const double from = fromNear * (1 + i * kDriftStep);
            const double first = firstBeat(from);
            for (int j = -steps; j <= steps; ++j) {
                const double to = toNear * (1 + j * kDriftStep);
                auto sections = map(from, to, rampStart, rampEnd);
                const double heard = strength(sections, first);
                if (heard > best.heard) best = {heard, from, to, std::move(sections)};
            }
        }
        return best;
    }
};

// An accelerando or a ritardando between two held tempi, which the windows heard as the steps
// (or the steps and ramps) of `sections`: the ramp starts before their first change and ends
// after their last. The held tempi are measured where they are surely held, over the first half
// of the first section and the last half of the last (the windows read each over part of the
// ramp as well, and a window over a short hold reads it nearer the next tempo: the first tempo
// held is looked for as far off); where the ramp starts and ends is found at those tempi, the
// tempi again at those places. None when the held tempi hardly differ, when a step between them
// meets the beats about as well (the music steps, and beats counted on through a short ramp may
// land on accented off-beats), or when the beats past the ramp stray from the held tempo's own
// beats there.
std::optional<RampTrial::Reading> heldRamp(const RampTrial& trial, std::span<const ORVDetectedTempoSection> sections) {
    const double start = trial.start;
    const double end = trial.end;
    const double firstChange = sections[1].startSeconds;
    const double lastChange = sections.back().startSeconds;
    if (!(firstChange >= start) || !(end > lastChange)) return std::nullopt;
    const auto heldTempo = [&](double bpm, double heldFrom, double heldTo, double reach) {
        return harmonicTempoBetween(trial.features, bpm, heldFrom, heldTo, reach).value_or(bpm);
    };
    // The first section's tempo lies between the one held and the next section's where its window
    // reached into the ramp: the tempo held is looked for as far off, up to kOpeningRampReach.
    const double firstReach = sections.front().linearToNext
                                  ? kOpeningRampReach
                                  : std::clamp(std::abs(sections[1].bpm / sections.front().bpm - 1), kDriftReach,
                                               kOpeningRampReach);
    const double from = heldTempo(sections.front().bpm, start, 0.5 * (start + firstChange), firstReach);
    const double to = heldTempo(sections.back().bpm, 0.5 * (lastChange + end), end, kDriftReach);
    if (!(std::abs(to / from - 1) >= kLeastDrift)) return std::nullopt;
    // The places tried: evenly from the music's start to the first change and from the last
    // change to the music's end, then finer around the best, and up to a quarter of the way
    // into the changes from either end (the windows place a ramp's ends a few seconds off).
    const double inside = kHeardRampInside * (lastChange - firstChange);
    const double latestStart = firstChange + inside;
    const double earliestEnd = lastChange - inside;
    double strongest = 0;
    std::pair<double, double> span;
    const double firstBeat = trial.firstBeat(from);
    const auto tryPlace = [&](double rampStart, double rampEnd) {
        if (!(rampEnd > rampStart)) return;
        const double heard = trial.strength(trial.map(from, to, rampStart, rampEnd), firstBeat);
        if (heard > strongest) std::tie(strongest, span) = std::pair{heard, std::pair{rampStart, rampEnd}};
    };
    const auto placesTried = [&](double startsFrom, double startStep, double endsFrom, double endStep) {
        for (int i = 0; i <= kHeldRampPlaces; ++i) {
            const double rampStart = std::clamp(startsFrom + startStep * i, start, latestStart);
            for (int j = 0; j <= kHeldRampPlaces; ++j) {
                tryPlace(rampStart, std::clamp(endsFrom + endStep * j, earliestEnd, end));
            }
        }
    };
    const double startStep = (latestStart - start) / kHeldRampPlaces;
    const double endStep = (end - earliestEnd) / kHeldRampPlaces;
    placesTried(start, startStep, earliestEnd, endStep);
    if (!(strongest > 0)) return std::nullopt;
    placesTried(span.first - startStep, 2 * startStep / kHeldRampPlaces, span.second - endStep,
                2 * endStep / kHeldRampPlaces);
    // The beats a ramp carries land on the tempo reached's own beats only along lines where its
    // start and end add up to one of a few sums (a beat apart): a grid of places meets them by
    // chance, and a ramp a little off them leaves every beat after it off the music. Each line
    // is followed over the starts tried.
    if (const auto reached = ORVAnalyzerDriver::steadyBeatGrid(trial.features, to, lastChange, end)) {
        const double held = A::roundedTempo(from);
        const double reachedTempo = A::roundedTempo(to);
        // Where the ramp starts at s and ends at e, the beats after it fall on the reached
        // grid when (s + e) (held - reachedTempo) / 120 + (grid beat x reachedTempo - first
        // beat x held) / 60 is a whole number of beats.
        const double sumPerBeat = 120.0 / (held - reachedTempo);
        const double offset = (reached->beat * reachedTempo - firstBeat * held) / 60.0;
        const double lowest = start + earliestEnd;
        const double highest = latestStart + end;
        const double step = std::fmax(kRidgeStepSeconds, (latestStart - start) / kRidgePlaces);
        const double beatsAtLowest = lowest / sumPerBeat + offset;
        const double beatsAtHighest = highest / sumPerBeat + offset;
        const double firstLine = std::ceil(std::fmin(beatsAtLowest, beatsAtHighest));
        const double lastLine = std::floor(std::fmax(beatsAtLowest, beatsAtHighest));
        for (double line = firstLine; line <= lastLine; line += 1) {
            const double sum = (line - offset) * sumPerBeat;
            for (double rampStart = start; rampStart <= latestStart; rampStart += step) {
                const double rampEnd = sum - rampStart;
                if (rampEnd >= earliestEnd && rampEnd <= end) tryPlace(rampStart, rampEnd);
            }
        }
    }
    auto held = trial.tempiTried(span.first, span.second, from, to);
    if (held.map.empty()) return std::nullopt;
    // A step between the same tempi, counted the same way, at the changes heard or the places tried.
    double stepHeard = 0;
    const double heldBeat = trial.firstBeat(held.from);
    const auto stepAt = [&](double at) {
        stepHeard = std::fmax(stepHeard, trial.strength(trial.map(held.from, held.to, at, at + kStepRampSeconds), heldBeat));
    };
    for (const auto& s : sections.subspan(1)) stepAt(s.startSeconds);
    for (int i = 0; i <= kHeldRampPlaces; ++i) {
        stepAt(start + startStep * i);
        stepAt(earliestEnd + endStep * i);
    }
    if (!(held.heard >= kDriftGain * stepHeard)) return std::nullopt;
    // Past the ramp, the beats counted on through it against the held tempo's own beat grid there.
    const double reached = held.map.back().startSeconds;
    const auto grid = ORVAnalyzerDriver::steadyBeatGrid(trial.features, held.to, reached, end);
    if (!grid) return std::nullopt;
    double offBeats = 0;
    double beatsAfter = 0;
    for (const double beat : trial.beats(held.map, heldBeat)) {
        if (beat < reached) continue;
        offBeats += std::abs(grid->offBeat(beat));
        beatsAfter += 1;
    }
    if (!(beatsAfter > 0 && offBeats / beatsAfter <= kHeldRampOffBeatShare)) return std::nullopt;
    return held;
}

}  // namespace

std::vector<ORVDetectedTempoSection> ORVAnalyzerMapPlacement::silencesBridged(const ORVAudioFeatureSet& features,
                                                                               const ORVDetectedTempoSection& whole) {
    std::vector<ORVDetectedTempoSection> sections;
    const auto silences = silencesWithin(features);
    const double read = ORVAnalyzerDriver::editableTempo(whole.bpm);
    if (silences.empty() || !A::isUsableTempo(read) || whole.linearToNext) return sections;
    // The tempo held, measured again on the longest part alone: a line through the onset peaks
    // of the whole song bends at every jump and leaves each part drifting off its beats.
    double from = whole.startSeconds, longestFrom = from, longestTo = silences.front().first;
    for (std::size_t k = 0; k <= silences.size(); ++k) {
        const double to = k < silences.size() ? silences[k].first : whole.endSeconds;
        if (to - from > longestTo - longestFrom) std::tie(longestFrom, longestTo) = std::pair{from, to};
        if (k < silences.size()) from = silences[k].second;
    }
    const auto peak = harmonicTempoBetween(features, read, longestFrom, longestTo, kPartRefinementShare);
    const double bpm = peak ? A::roundedTempo(*peak) : read;
    const double period = 60.0 / bpm;

    ORVDetectedTempoSection part = whole;
    part.bpm = bpm;
    // The first part's beats, read on it alone.
    part.endSeconds = silences.front().first;
    ORVBeatGrid held{firstBeatSeconds(features, part), period};
    for (std::size_t k = 0; k < silences.size(); ++k) {
        const auto [quiet, again] = silences[k];
        const double to = k + 1 < silences.size() ? silences[k + 1].first : features.durationSeconds;
        if (!(to - again >= kLeastRestartBeats * period) || !(quiet > held.beat)) continue;
        const auto own = ORVAnalyzerDriver::steadyBeatGrid(features, bpm, again, to);
        if (!own || std::abs(held.offBeat(own->beat)) < kRestartOffBeatShare) continue;
        const double ownStrength = meanOnBeats(features, *own, again, to);
        if (!(ownStrength >= kClearlyStrongerBeats * meanOnBeats(features, held, again, to))) continue;
        // The last beat before the silence, then as many beats as come closest over to the
        // music's new first beat, at the tempo that lands on it.
        const double left = held.beat + period * std::floor((quiet - held.beat) / period);
        const double restart = own->firstFrom(again - kFirstBeatLeadShare * period);
        const double beats = std::max(std::round((restart - left) / period), 1.0);
        const double bridge = A::roundedTempo(60.0 * beats / (restart - left));
        if (!A::isUsableTempo(bridge)) continue;
        part.endSeconds = left;
        sections.push_back(part);
        sections.push_back({.startSeconds = left, .endSeconds = restart, .bpm = bridge, .confidence = whole.confidence});
        part.startSeconds = restart;
        part.endSeconds = whole.endSeconds;
        held = {restart, period};
    }
    if (!sections.empty()) sections.push_back(part);
    return sections;
}

std::vector<ORVDetectedTempoSection> ORVAnalyzerMapPlacement::driftRamp(
    const ORVAudioFeatureSet& features, std::span<const ORVDetectedTempoSection> sections,
    std::span<const double> mapBeats) {
    if (sections.size() < 2) return {};
    const auto& first = sections.front();
    const auto& last = sections.back();
    const double start = std::fmax(first.startSeconds, 0.0);
    const double end = features.lastMeaningfulAudioSeconds.value_or(features.durationSeconds);
    const double change = last.bpm / first.bpm - 1;
    // Whether the tempi only rise or only fall from section to section; a ramp's start may
    // repeat the tempo held before it.
    const auto oneWay = [&](bool strictly) {
        return std::adjacent_find(sections.begin(), sections.end(), [&](const auto& a, const auto& b) {
                   const double step = change > 0 ? b.bpm - a.bpm : a.bpm - b.bpm;
                   return strictly ? !(step > 0) : step < 0;
               }) == sections.end();
    };
    const bool ramps = std::any_of(sections.begin(), sections.end(), [](const auto& s) { return s.linearToNext; });
    const bool drifts = !ramps && oneWay(true) && std::abs(change) <= kMostDrift;
    const bool moves = oneWay(false) && std::abs(change) <= kMostHeldRampChange;
    if (std::abs(change) < kLeastDrift || !(end - start >= kLeastDriftSeconds) || !(drifts || moves)) return {};
    const RampTrial trial{features, start, end, first.confidence, last.confidence};
    // A band that drifts: one ramp over the whole song, its start and end tempo within a few
    // percent of the first and last held tempo where its beats sound most strongly.
    auto best = drifts ? trial.tempiTried(start, end, first.bpm, last.bpm) : RampTrial::Reading{};
    // A song that speeds up or slows down from one held tempo to another.
    if (moves) {
        if (auto held = heldRamp(trial, sections); held && held->heard > best.heard) best = std::move(*held);
    }
    if (!(best.heard >= kDriftGain * meanBeatStrength(features, mapBeats))) return {};
    return best.map;
}

bool ORVAnalyzerMapPlacement::slowToTheMusicsEnd(const ORVAudioFeatureSet& features,
                                                 std::vector<ORVDetectedTempoSection>& sections) {
    if (sections.size() != 1 || !features.lastMeaningfulAudioSeconds || !A::isUsableTempo(sections.front().bpm)) {
        return false;
    }
    const ORVDetectedTempoSection& steady = sections.front();
    const double firstBeat = MP::firstBeatSeconds(features, steady);
    const double end = *features.lastMeaningfulAudioSeconds;
    const double earliest = end - kLastSlowingEarliestSeconds;
    if (earliest - std::fmax(steady.startSeconds, firstBeat) < kSteadyBeforeSlowingSeconds) return false;
    // The steady tempo as the map the slowing must beat: a second section, just after the
    // earliest start, that never slows.
    std::vector<ORVDetectedTempoSection> aligned{steady, steady};
    aligned[0].endSeconds = aligned[1].startSeconds = earliest + 1e-3;
    aligned[1].bpm = steady.bpm * (1 - 1e-6);
    // Over the last bars the windows cannot hear the slowing: the beats alone decide.
    if (!endOnAFittedSlowing(features, aligned, 0, firstBeat, earliest, end - kLastSlowingLatestSeconds, end, {})) {
        return false;
    }
    sections = std::move(aligned);
    return true;
}


std::vector<ORVDetectedTempoSection> ORVAnalyzerDriver::phaseAlignedSections(
    const ORVAudioFeatureSet& features, std::span<const ORVDetectedTempoSection> sections) {
    std::vector<ORVDetectedTempoSection> aligned(sections.begin(), sections.end());
    const double duration = features.durationSeconds;
    if (aligned.size() < 2 || !(features.frameSeconds > 0) || !(duration > 0)) return aligned;
    const double firstBeat = MP::firstBeatSeconds(features, aligned.front());
    // A ramp fitted after a lead-in meets the beats already, up to the tempo it runs into: the
    // changes are placed from there on.
    const std::size_t firstPlaced = leadIntoOpeningRamp(features, aligned, firstBeat) ? 3 : 1;
    const auto silences = silencesWithin(features);

    for (std::size_t k = firstPlaced; k < aligned.size(); ++k) {
        ORVDetectedTempoSection& previous = aligned[k - 1];
        ORVDetectedTempoSection& next = aligned[k];
        const double oldBPM = editableTempo(previous.bpm);
        const double newBPM = editableTempo(next.bpm);
        if (!(oldBPM > 0) || !(newBPM > 0)) continue;
        const double oldPeriod = 60.0 / oldBPM;
        const double newPeriod = 60.0 / newBPM;
        double change = next.startSeconds;
        // A held tempo that stops and comes in again at another: the new one starts where the
        // music comes in.
        if (!previous.linearToNext && !next.linearToNext) {
            for (const auto& [quiet, again] : silences) {
                if (change >= quiet - kChangeAcrossSilenceReach && change <= again + kChangeAcrossSilenceReach &&
                    again > previous.startSeconds + kChangeInset && again < next.endSeconds - kChangeInset) {
                    change = previous.endSeconds = next.startSeconds = again;
                    break;
                }
            }
        }
        const double span = next.linearToNext ? kRampPhaseSpanSeconds : kPhaseSpanSeconds;
        const auto newBeats =
            ORVAnalyzerDriver::steadyBeatGrid(features, newBPM, change, std::fmin(next.endSeconds, change + span));
        if (!newBeats) continue;
        const auto segments = BeatloomTimeline::segments(sectionTempoPoints(aligned), duration);
        const double zero = BeatloomTimeline::quarterPosition(segments, firstBeat);

        if (previous.linearToNext && k + 1 < aligned.size() && isRampStop(previous, next, aligned[k + 1])) {
            // Try the ramp straight into the steady tempo after its stop.
            auto trial = aligned;
            trial[k + 1].startSeconds = trial[k].startSeconds;
            trial.erase(trial.begin() + static_cast<std::ptrdiff_t>(k));
            if (fitRampToOnsets(features, trial, k, firstBeat)) {
                aligned = std::move(trial);
                continue;
            }
        }
        if (previous.linearToNext && fitRampToOnsets(features, aligned, k, firstBeat)) continue;
        if (previous.linearToNext) {
            // A ramp flows into the new tempo: bend its start tempo so that the map counts a whole
            // number of beats up to the new tempo's beat.
            const double newBeat = newBeats->nearest(change);
            const double quarters = BeatloomTimeline::quarterPosition(segments, newBeat) - zero;
            const double missing = std::round(quarters) - quarters;
            const double s = previous.startSeconds;
            const double length = change - s;
            const double from = std::fmax(firstBeat, s);
            if (!(length > 0) || !(change > from)) continue;
            // Quarters gained per BPM at the ramp's start over from ... change.
            const double weight =
                ((change - from) - ((change - s) * (change - s) - (from - s) * (from - s)) / (2 * length)) / 60.0;
            if (!(weight > 1e-9)) continue;
            const double bent = A::roundedTempo(previous.bpm + missing / weight);
            if (std::abs(bent - previous.bpm) <= kRampBendLimit * previous.bpm) previous.bpm = bent;
            continue;
        }
        if (!(std::abs(newBPM - oldBPM) > kSmallestPlacedStep)) continue;

        // Where the new beats begin, judged against the old tempo's own beats before the change.
        const auto oldBeats = ORVAnalyzerDriver::steadyBeatGrid(
            features, oldBPM, std::fmax(previous.startSeconds, change - kNearPhaseSpanSeconds), change);
        if (!oldBeats) continue;
        const double walked = firstNewBeat(features, *oldBeats, change, *newBeats);
        // The map's beats at the old tempo, from a little before the change.
        const double anchor =
            std::fmax(previous.startSeconds, change - 2 * kLongestBeatWalk * std::fmax(oldPeriod, newPeriod));
        const double anchorQuarter = BeatloomTimeline::quarterPosition(segments, anchor) - zero;
        const double mapBeat = anchor + (std::ceil(anchorQuarter) - anchorQuarter) * oldPeriod;
        // A step after the map's last old beat before a new beat (less half the shorter beat) can
        // only place that new beat within the two beat lengths of it. Of the new beats near the
        // one found, take the nearest that the old beats lead into so, else the closest miss.
        const auto lastOldBefore = [&](double beat) {
            const double target = beat - 0.5 * std::fmin(oldPeriod, newPeriod);
            return mapBeat + oldPeriod * std::floor((target - mapBeat) / oldPeriod);
        };
        const auto missOf = [&](double beat) {
            const double gap = beat - lastOldBefore(beat);
            return std::fmax(std::fmin(oldPeriod, newPeriod) - gap, gap - std::fmax(oldPeriod, newPeriod));
        };
        // The onset where the old beat length gives way to the new one, when the music shows it
        // there, the map's old beats lead into it and it keeps the new tempo's own phase.
        auto stepBeat = Fitting::firstBeatOfStep(features.consensusEnvelope, features.frameSeconds, oldBPM, newBPM,
                                                 change, previous.startSeconds, next.endSeconds);
        if (stepBeat) {
            if (missOf(*stepBeat) > kTolerableMissSeconds || std::abs(newBeats->offBeat(*stepBeat)) > kStepPhaseShare) {
                stepBeat.reset();
            }
        }
        double newBeat = stepBeat.value_or(walked);
        // Where the music comes in again after a silence, nothing old sounds near the new beats: a
        // miss the step tolerates there still puts every new beat that far off, for nothing.
        const bool afterSilence = std::any_of(silences.begin(), silences.end(), [&](const auto& silence) {
            return silence.second > anchor && silence.second < walked + newPeriod;
        });
        for (int beats = 1; !stepBeat && beats <= kLongestBeatWalk; ++beats) {
            for (const double candidate : {walked - beats * newPeriod, walked + beats * newPeriod}) {
                const double miss = missOf(candidate);
                const double best = missOf(newBeat);
                const bool exact = afterSilence && miss <= kExactMissSeconds && best > kExactMissSeconds;
                if (candidate > anchor && (best > kTolerableMissSeconds || exact) && miss < best) newBeat = candidate;
            }
        }
        // No beat of the new grid within a beat of the change is one the old beats lead into, but
        // an off-beat of it there is: the grid may have been read on the off-beats (chops or
        // chords outweighing the beat) while the music counts on from the old beats. Of that
        // off-beat and the beat walked to, the one whose map meets the onsets between them more
        // strongly stands.
        const auto reached = [&](double beat) { return missOf(beat) <= kTolerableMissSeconds; };
        const bool onGrid = reached(walked) || (walked - newPeriod > anchor && reached(walked - newPeriod)) ||
                            reached(walked + newPeriod);
        if (!stepBeat && !onGrid) {
            // The mean onset at a grid's beats from `from` up to `to`.
            const auto meanOnset = [&](const ORVBeatGrid& grid, double from, double to) {
                double sum = 0;
                int count = 0;
                for (double t = grid.firstFrom(from); t < to - 1e-9; t += grid.period, ++count) {
                    sum += onsetStrength(features, t);
                }
                return count > 0 ? sum / count : 0.0;
            };
            const ORVBeatGrid mapBeats{mapBeat, oldPeriod};  // the map's old beats running on
            const double walkedTo = newBeat;
            for (const double offBeat : {walked + newPeriod / 2, walked - newPeriod / 2}) {
                if (!(offBeat > anchor) || !reached(offBeat)) continue;
                const double lo = std::fmin(offBeat, walkedTo);
                const double hi = std::fmax(offBeat, walkedTo);
                // Between them, the earlier one's new beats against the old beats running on.
                const double offStrength =
                    meanOnset(offBeat < walkedTo ? ORVBeatGrid{offBeat, newPeriod} : mapBeats, lo, hi);
                const double walkStrength =
                    meanOnset(walkedTo < offBeat ? ORVBeatGrid{walkedTo, newPeriod} : mapBeats, lo, hi);
                if (offStrength > walkStrength) {
                    newBeat = offBeat;
                    break;
                }
            }
        }
        const double lastOldBeat = lastOldBefore(newBeat);
        // Stepping x after that beat puts the next beat of the map at lastOldBeat + x +
        // (1 - x / oldPeriod) x newPeriod; make that the new beat.
        const double gap = newBeat - lastOldBeat;
        double x = (gap - newPeriod) * oldPeriod / (oldPeriod - newPeriod);
        const double miss = missOf(newBeat);
        if (miss > kTolerableMissSeconds && miss <= kLargestDriftShare * std::fmin(oldPeriod, newPeriod)) {
            // The map's old beats have drifted off the music (its tempo is a little off): bend
            // the old tempo so that one of them lands on the new beat, and step there.
            const double from = std::fmax(firstBeat, previous.startSeconds);
            const double quarters = (newBeat - lastOldBeat) / oldPeriod;
            const double missing = std::round(quarters) - quarters;
            const double bent = A::roundedTempo(previous.bpm + 60.0 * missing / std::fmax(newBeat - from, 1e-9));
            if (newBeat > from && std::abs(bent - previous.bpm) <= kStepBendLimit * previous.bpm) {
                previous.bpm = bent;
                previous.endSeconds = std::clamp(newBeat, previous.startSeconds + kChangeInset, next.endSeconds - kChangeInset);
                next.startSeconds = previous.endSeconds;
                continue;
            }
        }
        x = std::clamp(x, 0.0, oldPeriod);
        const double lower = previous.startSeconds + kChangeInset;
        const double upper = next.endSeconds - kChangeInset;
        if (!(lower <= upper) || !std::isfinite(x)) continue;
        const double placed = std::clamp(lastOldBeat + x, lower, upper);
        previous.endSeconds = placed;
        next.startSeconds = placed;
    }
    return aligned;
}

}  // namespace corvel::analysis
