#include "analysis/analysis_driver.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "analysis/beat_grid.hpp"
#include "analysis/level_weights.hpp"
#include "analysis/map_placement.hpp"
#include "analysis/music_analyzer.hpp"
#include "common/error.hpp"
#include "common/format.hpp"
#include "common/numeric.hpp"
#include "core/timeline_segments.hpp"

namespace corvel::analysis {

namespace {

using A = ORVAudioMusicAnalyzer;
using MP = ORVAnalyzerMapPlacement;
using Refinement = SetwrightMusicTempoRefiner::Refinement;
using InternalCandidate = ORVAnalyzerPeriodicity::InternalCandidate;

// A song shorter than this many consensus frames is too short to measure.
constexpr std::size_t kShortestConsensusFrames = 192;
// Below this the song's clearest repetition is one that noise or a random patter of onsets
// shows as well: there is no pulse to measure.
constexpr double kLeastPulseSignificance = 5.5;
// The consensus candidates reported, at most.
constexpr std::size_t kReportedCandidateLimit = 8;
// The consensus tempo guides the windows when its best candidate scores at least this, unless a
// metrical alias shadows it: a runner-up scoring within this much of it, its feature agreement
// within this much of the best's and at least this.
constexpr double kGuidingConsensusScore = 0.3;
constexpr double kShadowingScoreSlack = 0.075;
constexpr double kShadowingAgreementSlack = 0.3;
constexpr double kLeastShadowingAgreement = 0.2;
// The feature agreement a song is taken to have when only the windows found its tempo.
constexpr double kWindowsOnlyAgreement = 0.35;
// The local tempo: the windows' median weighs each by its confidence, but at least by this; the
// median and the consensus tempo then weigh in by their stability and score, but at least by this.
constexpr double kObservationWeightFloor = 0.05;
constexpr double kMedianWeightFloor = 0.15;
// The whole-song refinement looks within this many BPM of the tempo it starts at; a refinement's
// steps are at least this many BPM.
constexpr double kWholeSongSearchBPM = 0.8;
constexpr double kRefinementStep = 0.01;
// How much more steadily (refinement confidence) the tracked tempo's grid must fit the onsets
// than a consensus tempo three to two from it before it is refined instead.
constexpr double kClearlySteadierFit = 0.1;
// A refinement stands only where its grid meets the whole song's onsets at least this share as
// well as the grid of the tempo it started from (gridFit). It scores its tempi on an opening
// window, and where the music opens in free time (a rubato intro) that window's best tempo lies
// off the music after it: a song at 96 after a free intro was refined to 96.7, whose grid meets
// the onsets 0.56 as well. A refinement that mends a tempo meets them about as well or better.
constexpr double kRefinedFitShare = 0.9;
// A refinement this sure folds a map's sections into one pulse, but for a section more than this
// many octaves off a whole number of octaves from it whose onsets sit better on its own beats.
constexpr double kCollapseConfidence = 0.8;
constexpr double kOctaveSlack = 0.03;
// A window read with a metrical factor further than this from 1 followed another rate (a half,
// 2:3) and is told as such in a map's reason.
constexpr double kMetricalFactorSlack = 0.05;
// Level factors (two and three to whole powers) this close are one level.
constexpr double kSameFactorSlack = 1e-6;
// From this confidence on, a clear consensus says so in its reason.
constexpr double kClearConsensusConfidence = 0.68;
// A consensus frame at or above this level is an onset; their density is counted over at least
// this many seconds.
constexpr double kOnsetLevel = 0.25;
constexpr double kLeastDensitySeconds = 1.0;
// A beat grid holds at most this many beats, up to this many seconds past the song's end (where
// the tempo segments' seconds round over it).
constexpr std::size_t kBeatLimit = 200000;
constexpr double kGridEndSlackSeconds = 0.001;
// The beat grid ends this many beats after the music's last onset.
constexpr double kBeatsPastLastOnset = 0.5;
// A hit opening the music within this share of a beat of the grid's first beat (or of the one
// before it, in front of the span's start) is that beat.
constexpr double kOpeningOnBeatShare = 0.15;
// The tempi the editor holds; a tempo outside is moved there by octaves.
constexpr double kLowestEditableBPM = 30;
constexpr double kHighestEditableBPM = 300;
// A steady song's tempo moves to where its beat harmonics peak within this share of it, when
// they sound there at least this many times as strongly as at the tempo read (a few percent off,
// their power at the tempo read is a small part of the peak's; a tempo read on the peak already
// meets it within a few percent of its power).
struct HarmonicTempoTuning {
    double share = 0.05;
    double gain = 1.5;
    // Where the whole-song refinement did not stand, the peak within this share of the tempo
    // read, however little more strongly they sound there.
    double unrefinedShare = 0.015;
};
constexpr HarmonicTempoTuning kHarmonicTempo;
// A clip of at most this many beats that comes back bar after bar (a loop of a few bars) holds
// one tempo where its bars recur most closely: over the whole bars of four or of three beats
// nearest half of it (whichever match more closely), within this share of the tempo read, where
// its hits match there at least this closely (the bars of a loop match at 0.7 and more, though a
// new noise burst makes each of its hats and snares; a band's at 0.3 to 0.55). A few bars' onset
// envelope and harmonics give a loop's tempo only to a few tenths of a BPM. A loop cut to its
// bars, whose music opens within the first of these seconds, takes the tempo its length gives
// where that lies within this share of the tempo its bars recur at: over two bars the fine
// frames give it only to a twentieth of a BPM. Its bars may come back with new notes (a bass
// line through four chords matches at 0.4 to 0.5): cut so, they count from this match on, where
// the tempo its length gives lies within this share of the tempo read, the few tenths of a
// percent the onsets give it to (a recurrence that matches so loosely can lie a percent off).
struct ShortClipTuning {
    double mostBeats = 64;
    std::array<double, 2> barBeats{4, 3};
    double share = 0.01;
    double leastMatch = 0.6;
    double cutOpeningSeconds = 0.02;
    double cutShare = 0.001;
    double leastCutMatch = 0.3;
    double cutReadShare = 0.004;
};
constexpr ShortClipTuning kShortClip;
// When a map's tempo changes are heard (fitted on the tuning half of the written corpus, whose
// steady pieces are read as maps by a tracker following the wrong level, against the
// synthesised steps, ramps and ritardandi): a changed section must explain its onsets this
// many times as strongly as one steady tempo does there, over at least this many beats of it;
// a map of breathing (or wandering) beats must gain this much (log of the strength ratio) per
// tempo point it adds, per beat.
struct MapEvidenceTuning {
    double heardChangeRatio = 1.5;
    std::size_t heardChangeBeats = 8;
    // A ramp is weighed over as few as a bar's beats: each of its beats moves off the steady
    // grid, and a ritardando into a song's last chord may last two bars or less.
    std::size_t heardRampBeats = 4;
    // A held section is weighed where the steady tempo's beats would drift at least this many
    // beats from its own over its length; closer, the two grids meet the same onsets. A band that
    // pushes a chorus by three percent drifts more than a beat from its verse tempo in 20 s,
    // though both tempi count as one pulse.
    double unheardDriftBeats = 0.25;
    // A section slower than this share of the steady tempo is also weighed against the steady
    // tempo's every other beat.
    double slowerLevelShare = 0.8;
    // ... and its beats must sound at least this share as strongly as the steady beats do over
    // the whole span.
    double audibleShare = 0.5;
    // A ramp's own beats are read this many at a time.
    double rampWindowBeats = 8;
    double breathingPointCost = 1.7;
    // The steady tempo is refined within this share of the reported one.
    double steadyRefinementShare = 0.02;
    // A map is weighed against the tempo of its longest held section too, and a song whose steps
    // are not heard holds that tempo rather than its first section's, where that section holds
    // at least this share of the map's span: the tracker may misread a sparse or busy opening.
    // A section holding less is one part of a map as likely as the first: a step halfway through
    // a song, a busy part whose own beats a steady grid at the other tempo meets nearly as often.
    double heldTempoShare = 2.0 / 3.0;
    // The beats are weighed up to this many seconds past the song's end, so that its last ones
    // all count.
    double pastTheEndSeconds = 1.0;
};
constexpr MapEvidenceTuning kMapEvidence;
// A wandering map's beats are checked this many at a time against the beat finder's grid of
// their tempo; their median lies within this share of a beat of it in at least this share of
// the stretches.
struct WanderingCheckTuning {
    std::size_t stretchBeats = 16;
    double offBeatShare = 0.15;
    double agreeingShare = 0.9;
};
constexpr WanderingCheckTuning kWanderingCheck;
// Held sections at least this long are steps the music takes: where beats followed through the
// music breathe but are not heard, such sections are weighed as held tempi.
constexpr double kClearStepSeconds = 8.0;
// What the stages cost on one core, relative to decoding, for the progress report. The
// whole-span consensus spreads over its nine envelopes and the windows over every thread, at
// about 60 % efficiency per added thread; decoding and the refinement at the end run on one.
constexpr double kDecodingCost = 1.0;
constexpr double kWholeSpanConsensusCost = 0.13;
constexpr double kWindowsCost = 3.8;
constexpr double kRefinementCost = 0.3;
constexpr int kConsensusEnvelopes = 9;
constexpr double kAddedThreadEfficiency = 0.6;

struct StageCosts {
    double wholeSpanConsensus = 0;
    double windows = 0;
    double afterDecoding() const { return wholeSpanConsensus + windows + kRefinementCost; }
};

StageCosts stageCosts(std::size_t threads) {
    const auto speedUp = [](std::size_t t) { return 1.0 + kAddedThreadEfficiency * (static_cast<double>(t) - 1.0); };
    return {kWholeSpanConsensusCost / speedUp(std::min<std::size_t>(threads, kConsensusEnvelopes)),
            kWindowsCost / speedUp(threads)};
}

bool isSamePulse(double a, double b) { return A::tempoRelation(a, b) == ORVTempoRelation::same; }
bool isSamePulseOrRelative(double a, double b) { return A::tempoRelation(a, b) != ORVTempoRelation::unrelated; }

// Whether the song repeats at a beat period more clearly than noise or a random patter of
// onsets does: over the `searchedFrames` its candidates were searched on, or else within
// stretches of a few seconds (a pulse whose tempo moves). The stretches are read on the bands'
// onset strengths before normalisation, in which a clear onset still stands out of a noise bed,
// and on the harmony change: strings and pads played legato glide from note to note on the beat
// with hardly a rise in energy, and only their pitches keep the pulse.
bool hasPulse(const ORVAudioFeatureSet& features, std::span<const InternalCandidate> candidates,
              std::size_t searchedFrames) {
    if (A::pulseSignificance(candidates, searchedFrames) >= kLeastPulseSignificance) return true;
    std::vector<double> onsets(features.consensusEnvelope.size(), 0.0);
    bool strengths = false;
    for (const auto& band : features.bandOnsetStrengths) {
        for (std::size_t k = 0; k < std::min(onsets.size(), band.size()); ++k) onsets[k] += band[k];
        strengths = strengths || !band.empty();
    }
    if (!strengths) onsets = features.consensusEnvelope;
    if (A::windowedPulseSignificance(onsets, features.frameSeconds) >= kLeastPulseSignificance) return true;
    const std::vector<double> change(features.harmonyChange.begin(), features.harmonyChange.end());
    return A::windowedPulseSignificance(change, features.frameSeconds) >= kLeastPulseSignificance;
}

// The reported tempo first (the candidate of its pulse, or one made from the best when none
// is), then its double and half as the consensus ranked them, then the rest; at most 8.
void putReportedLevelFirst(std::vector<ORVMusicTempoCandidate>& candidates, double bpm,
                           const ORVMusicTempoCandidate& best) {
    const auto samePulse = [bpm](const ORVMusicTempoCandidate& c) {
        return isSamePulse(c.bpm, bpm);
    };
    const auto octave = [bpm](const ORVMusicTempoCandidate& c) {
        return A::tempoRelation(c.bpm, bpm) == ORVTempoRelation::octave;
    };
    std::vector<ORVMusicTempoCandidate> ordered;
    const auto own = std::find_if(candidates.begin(), candidates.end(), samePulse);
    ORVMusicTempoCandidate first = own != candidates.end() ? *own : best;
    if (own == candidates.end()) first.id = Uuid::random();
    first.bpm = bpm;
    ordered.push_back(first);
    for (const auto& c : candidates) {
        if (!samePulse(c) && octave(c)) ordered.push_back(c);
    }
    for (const auto& c : candidates) {
        if (!samePulse(c) && !octave(c)) ordered.push_back(c);
    }
    if (ordered.size() > kReportedCandidateLimit) ordered.resize(kReportedCandidateLimit);
    candidates = std::move(ordered);
}

std::string bpmText(double bpm) { return formatFixed(bpm, 2); }
std::string percentText(double share) { return formatFixed(share * 100.0, 0); }

std::string sectionsReason(std::span<const ORVDetectedTempoSection> sections,
                           std::span<const ORVLocalTempoObservation> observations) {
    std::string tempi;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        if (i > 0) tempi += " \u2192 ";
        tempi += bpmText(sections[i].bpm) + " BPM";
    }
    const auto offRate = std::count_if(observations.begin(), observations.end(), [](const auto& o) {
        return std::abs(o.metricalFactor - 1.0) > kMetricalFactorSlack;
    });
    return "Canonical tempo-family tracker: " + formatInteger(std::int64_t(sections.size())) + " stable sections (" +
           tempi + "). " + formatInteger(offRate) +
           " local half-/2:3-rate observations were retained as rhythmic evidence without becoming tempo-map "
           "sections.";
}

// Whether the grid of the refined tempo meets the music's onsets about as well as that of the
// tempo the refinement started from (kRefinedFitShare).
bool meetsTheMusicAsWell(const ORVAudioFeatureSet& features, double startBPM, double refinedBPM) {
    const double fs = features.frameSeconds;
    if (!A::isUsableTempo(startBPM) || !A::isUsableTempo(refinedBPM) || !(fs > 0)) return true;
    const auto [begin, end] = features.soundFrames();
    const double started = A::gridFit(features, 60.0 / (fs * startBPM), begin, end);
    return A::gridFit(features, 60.0 / (fs * refinedBPM), begin, end) >= kRefinedFitShare * started;
}

}  // namespace

double ORVAnalyzerDriver::editableTempo(double bpm) {
    if (!std::isfinite(bpm) || !(bpm > 0)) return bpm;
    while (bpm < kLowestEditableBPM) bpm *= 2;
    while (bpm > kHighestEditableBPM) bpm /= 2;
    return bpm;
}

std::vector<BeatloomTempoPoint> ORVAnalyzerDriver::sectionTempoPoints(
    std::span<const ORVDetectedTempoSection> sections) {
    std::vector<BeatloomTempoPoint> points;
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const auto& section = sections[i];
        BeatloomTempoPoint point;
        // A NaN or negative start fails the test and falls back to the song start.
        point.timeSeconds = i > 0 && section.startSeconds >= 0 ? section.startSeconds : 0.0;
        point.bpm = editableTempo(section.bpm);
        point.confidence = section.confidence;
        point.linearToNext = section.linearToNext && i + 1 < sections.size();
        if (i == 0 && point.linearToNext && section.startSeconds > 60.0 / point.bpm) {
            // The ramp starts where the music does, more than a beat in, after a steady lead-in.
            BeatloomTempoPoint leadIn = point;
            leadIn.linearToNext = false;
            points.push_back(leadIn);
            point.id = Uuid::random();
            point.timeSeconds = section.startSeconds;
        }
        points.push_back(point);
    }
    return points;
}

ORVMusicTempoMeasurement ORVAnalyzerDriver::analyze(const std::filesystem::path& file,
                                                    std::optional<ORVAnalysisRange> range,
                                                    const ORVAnalysisControl& control) {
    ORVAnalysisProgress progress(control.progress);
    const ORVProgressSpan whole{&progress, 0.0, 1.0};
    const ORVWorkerPool pool(control.threadCount);
    const StageCosts costs = stageCosts(pool.threadCount());
    const double decoding = kDecodingCost / (kDecodingCost + costs.afterDecoding());
    const auto features = A::decodeFeatureEnvelopes(file, range, whole.part(0.0, decoding), pool);
    auto measurement = analyzeFeatures(features, pool, whole.part(decoding, 1.0));
    progress.report(1.0);
    return measurement;
}

ORVMusicTempoMeasurement ORVAnalyzerDriver::analyzeFeatures(const ORVAudioFeatureSet& features,
                                                            const ORVWorkerPool& pool, ORVProgressSpan progress,
                                                            ORVLevelTrace* levels) {
    if (features.consensusEnvelope.size() < kShortestConsensusFrames) {
        throwAnalysisError(kAudioTooShortCode, kAudioTooShortMessage);
    }
    // The periodicity is searched where the music sounds: silence or a ring-out after it (or
    // before it) holds no beats and only thins the recurrence of those it has.
    auto [soundBegin, soundEnd] = features.soundFrames();
    if (soundEnd - soundBegin < static_cast<std::int64_t>(kShortestConsensusFrames)) {
        soundBegin = 0;
        soundEnd = features.frameCount();
    }
    const auto sounding = [b = soundBegin, e = soundEnd](std::span<const double> envelope) {
        const auto n = static_cast<std::int64_t>(envelope.size());
        const std::int64_t first = std::min(b, n);
        return envelope.subspan(static_cast<std::size_t>(first), static_cast<std::size_t>(std::min(e, n) - first));
    };
    std::vector<std::span<const double>> envelopes;
    for (const auto& envelope : features.featureEnvelopes) envelopes.push_back(sounding(envelope));
    envelopes.push_back(sounding(features.consensusEnvelope));
    const auto candidates = A::consensusCandidates(std::span<const std::span<const double>>(envelopes), true,
                                                   features.frameSeconds, pool);
    const StageCosts costs = stageCosts(pool.threadCount());
    const double consensusDone = costs.wholeSpanConsensus / costs.afterDecoding();
    const double windowsDone = (costs.wholeSpanConsensus + costs.windows) / costs.afterDecoding();
    progress.report(consensusDone);
    if (!candidates.empty() && !hasPulse(features, candidates, envelopes.back().size())) {
        throwAnalysisError(kNoPulseStructureCode, kNoPulseStructureMessage);
    }

    ORVConsensusTop top;
    if (!candidates.empty()) {
        const auto& best = candidates[A::leadingPulse(candidates)];
        top = {best.bpm, best.score, best.agreement, best.autocorrelation, best.gridFit};
    }
    const auto tracking = A::trackLocalTempo(features, preferredConsensusTempo(candidates), pool,
                                             progress.part(consensusDone, windowsDone));
    if (candidates.empty()) {
        if (tracking.sections.empty()) throwAnalysisError(kNoPulseStructureCode, kNoPulseStructureMessage);
        top = {tracking.sections.front().bpm, tracking.sections.front().confidence, kWindowsOnlyAgreement, 0, 0};
    }

    const double localBPM = localTempo(top, tracking);
    auto [startBPM, refinement] =
        wholeSongRefinement(features.consensusEnvelope, features.frameSeconds, top.bpm, localBPM);
    if (refinement && !meetsTheMusicAsWell(features, startBPM, refinement->bpm)) refinement.reset();
    return assembleMeasurement(features, candidates, top, tracking, localBPM, startBPM, refinement, levels);
}

std::optional<double> ORVAnalyzerDriver::preferredConsensusTempo(std::span<const InternalCandidate> candidates) {
    if (candidates.empty() || !(candidates[0].score >= kGuidingConsensusScore)) return std::nullopt;
    const auto& best = candidates[0];
    if (candidates.size() == 1) return best.bpm;
    const auto& second = candidates[1];
    const bool shadows =
        A::isMetricalAlias(best.bpm, second.bpm) && second.score >= best.score - kShadowingScoreSlack &&
        second.agreement >= std::max(best.agreement - kShadowingAgreementSlack, kLeastShadowingAgreement);
    if (shadows) return std::nullopt;
    return best.bpm;
}

std::optional<double> ORVAnalyzerDriver::observationMedianTempo(
    std::span<const ORVLocalTempoObservation> observations) {
    if (observations.empty()) return std::nullopt;
    std::vector<ORVWeightedValue> pairs;
    pairs.reserve(observations.size());
    for (const auto& o : observations) pairs.push_back({o.bpm, std::max(o.confidence, kObservationWeightFloor)});
    return A::weightedMedian(pairs);
}

double ORVAnalyzerDriver::localTempo(const ORVConsensusTop& top, const ORVLocalTempoTracking& tracking) {
    // The tracked sections measured the pulse over time; their level stands (the metrical
    // level is decided later, once, from the accents).
    if (tracking.isReliable && !tracking.sections.empty()) return tracking.sections.front().bpm;
    const auto median = observationMedianTempo(tracking.observations);
    if (median && isSamePulse(*median, top.bpm)) {
        const ORVWeightedValue pairs[] = {{top.bpm, std::max(top.score, kMedianWeightFloor)},
                                          {*median, std::max(tracking.stability, kMedianWeightFloor)}};
        return A::weightedMedian(pairs);
    }
    return top.bpm;
}

double ORVAnalyzerDriver::refinementTempo(double consensusBPM, double localBPM) {
    // The local tempo was measured along the song (and its sections refined on the beats); it
    // is the closer start for the narrow search, at the consensus's octave where it reads the
    // other one (the consensus is read over the whole span, an intro out of time included).
    if (A::tempoRelation(consensusBPM, localBPM) == ORVTempoRelation::octave) {
        return A::atOctaveOf(localBPM, consensusBPM);
    }
    if (A::isUsableTempo(localBPM) && !A::isMetricalAlias(consensusBPM, localBPM)) return localBPM;
    return consensusBPM;
}

ORVAnalyzerDriver::StartedRefinement ORVAnalyzerDriver::wholeSongRefinement(std::span<const double> envelope,
                                                                            double hopSeconds, double consensusBPM,
                                                                            double localBPM) {
    const auto refined = [&](double bpm) {
        return StartedRefinement{
            bpm, SetwrightMusicTempoRefiner::refine(envelope, hopSeconds, bpm, kWholeSongSearchBPM, kRefinementStep)};
    };
    StartedRefinement result = refined(refinementTempo(consensusBPM, localBPM));
    if (!A::isThreeToTwo(consensusBPM, localBPM)) return result;
    StartedRefinement local = refined(localBPM);
    if (local.refinement &&
        (!result.refinement || local.refinement->confidence > result.refinement->confidence + kClearlySteadierFit)) {
        return local;
    }
    return result;
}

namespace {

// The sections as the map will hold them, the tempo before rounding, and whether the
// whole-song refinement stands and folded the sections into one constant pulse.
struct SettledSections {
    std::vector<ORVDetectedTempoSection> sections;
    double tempo = 0;
    bool refinementUsed = false;
    bool collapsed = false;
    // The factor that moved everything to the level a listener taps, and how clearly it won.
    double level = 1.0;
    ORVLevelChoice choice;
};

// Whether a section at a tempo neither the same as nor an octave from the whole song's finds
// its onsets better on its own beats than on the song's: a change a listener hears (90 to 120
// and back), not a cross-rhythm of the tracker's.
bool fitsOwnPulseBetter(const ORVAudioFeatureSet& features, const ORVDetectedTempoSection& section, double bpm) {
    const double fs = features.frameSeconds;
    if (!A::isUsableTempo(section.bpm) || !A::isUsableTempo(bpm) || !(fs > 0) || section.linearToNext) return false;
    const double octaves = std::log2(section.bpm / bpm);
    if (std::abs(octaves - std::round(octaves)) <= kOctaveSlack) return false;
    const auto [begin, end] = features.framesBetween(section.startSeconds, section.endSeconds);
    const double own = A::gridFit(features, 60.0 / (fs * section.bpm), begin, end);
    const double song = A::gridFit(features, 60.0 / (fs * bpm), begin, end);
    return own > song;
}

// The parts of a song are counted at one level: sections an octave from their neighbours
// come back to it and join them when they then hold the same tempo; a sure refinement that
// relates to every section folds them into one pulse, unless a section's onsets sit better on
// its own beats than on the refinement's.
SettledSections settledSections(const ORVAudioFeatureSet& features, const ORVLocalTempoTracking& tracking,
                                double localBPM, const std::optional<Refinement>& refinement) {
    const bool multiSection = tracking.isReliable && tracking.sections.size() > 1;
    SettledSections settled;
    settled.sections = tracking.sections;
    settled.tempo = localBPM;
    auto& sections = settled.sections;
    // Neighbouring sections at two and three of one pulse (4/4 and 6/8 over the same eighths)
    // change the beat: they move to that pulse (the tracker may read them at other octaves of
    // it) and no one tempo folds them.
    // The local tempo is the first section's: it moves by the octaves the first section moves.
    const auto followFirst = [&](double firstBpm) {
        const double moved = firstBpm / sections.front().bpm;
        if (std::isfinite(moved) && moved > 0) settled.tempo *= std::exp2(std::round(std::log2(moved)));
    };
    const auto onePulse = multiSection ? A::sectionsOfOnePulse(features, sections, tracking.observations) : std::nullopt;
    const bool regrouped = onePulse.has_value();
    if (onePulse) {
        followFirst(onePulse->front().bpm);
        sections = *onePulse;
    }
    if (multiSection && !regrouped) {
        // A part the tracker followed in a cross-rhythm is read on its own subdivision first;
        // the local tempo goes with the first section.
        const auto read = A::sectionsOffCrossRhythms(features, sections);
        if (read.front().bpm != sections.front().bpm) settled.tempo = read.front().bpm;
        sections = read;
        const auto atOneLevel = A::sectionsAtOneLevel(sections);
        const auto aligned = A::sectionsOfHeardChanges(features, atOneLevel);
        // The local tempo moves with the first section to its neighbours' level: by octaves, or
        // by three where the first section was followed on its triplets.
        settled.tempo *= A::levelFactor(atOneLevel.front().bpm, sections.front().bpm);
        if (aligned.front().bpm != atOneLevel.front().bpm) settled.tempo = aligned.front().bpm;
        sections = A::mergeAdjacentSections(aligned);
    }
    if (multiSection) {
        const bool collapses =
            refinement && refinement->confidence >= kCollapseConfidence && !regrouped &&
            std::all_of(sections.begin(), sections.end(),
                        [&](const auto& s) { return isSamePulseOrRelative(s.bpm, refinement->bpm); }) &&
            std::none_of(sections.begin(), sections.end(),
                         [&](const auto& s) { return fitsOwnPulseBetter(features, s, refinement->bpm); });
        if (collapses) {
            ORVDetectedTempoSection whole;
            whole.startSeconds = std::max(features.firstMeaningfulAudioSeconds.value_or(0.0), 0.0);
            whole.endSeconds = features.durationSeconds;
            whole.bpm = A::roundedTempo(refinement->bpm);
            whole.confidence = refinement->confidence;
            for (const auto& s : tracking.sections) {
                whole.confidence = std::max(whole.confidence, s.confidence);
                whole.observationCount += s.observationCount;
            }
            sections = {whole};
            settled.tempo = refinement->bpm;
            settled.refinementUsed = true;
            settled.collapsed = true;
        }
    } else if (refinement) {
        if (sections.size() == 1) sections.front().bpm = A::roundedTempo(refinement->bpm);
        settled.tempo = refinement->bpm;
        settled.refinementUsed = true;
    }
    return settled;
}

// The consensus candidates as reported (at most 8), the one closest to where the refinement
// started carrying the refined tempo when the refinement stands.
std::vector<ORVMusicTempoCandidate> reportedCandidates(std::span<const InternalCandidate> candidates,
                                                       const SettledSections& settled, double refinementBPM,
                                                       const std::optional<Refinement>& refinement) {
    std::vector<ORVMusicTempoCandidate> reported;
    const std::size_t kept = std::min(candidates.size(), kReportedCandidateLimit);
    for (std::size_t i = 0; i < kept; ++i) {
        const auto& c = candidates[i];
        reported.push_back({Uuid::random(), A::roundedTempo(c.bpm), c.score, c.autocorrelation, c.gridFit,
                            c.agreement});
    }
    if (settled.refinementUsed && !reported.empty()) {
        std::size_t closest = 0;
        for (std::size_t i = 1; i < reported.size(); ++i) {
            if (std::abs(reported[i].bpm - refinementBPM) < std::abs(reported[closest].bpm - refinementBPM)) {
                closest = i;
            }
        }
        reported[closest].bpm = A::roundedTempo(refinement->bpm);
    }
    return reported;
}

// The metrical level a listener taps: one for the whole map, and for each of its sections where
// that shows one of its own clearly. The levels chosen among for the map go to `trace` when it is
// given.
void moveToListenersLevel(const ORVAudioFeatureSet& features, std::span<const InternalCandidate> candidates,
                          bool reliable, SettledSections& settled, ORVLevelTrace* trace) {
    auto levels = A::metricalLevelEvidence(features, candidates,
                                           reliable ? std::span<const ORVDetectedTempoSection>(settled.sections)
                                                    : std::span<const ORVDetectedTempoSection>(),
                                           settled.tempo);
    settled.choice = A::chooseLevel(levels);
    if (trace) *trace = {settled.tempo, std::move(levels), settled.choice};
    settled.level = settled.choice.factor;
    // Each section at its own level where it shows one clearly; the map's elsewhere.
    const std::vector<double> factors =
        reliable ? A::sectionLevelFactors(features, candidates, settled.sections, settled.tempo, settled.choice)
                 : std::vector<double>(settled.sections.size(), settled.level);
    // The tempo reported moves with the section it was read on.
    const auto home = std::find_if(settled.sections.begin(), settled.sections.end(),
                                   [&settled](const auto& s) { return A::sectionTemposMatch(s.bpm, settled.tempo); });
    if (home != settled.sections.end()) settled.level = factors[std::size_t(home - settled.sections.begin())];
    settled.tempo *= settled.level;
    for (std::size_t i = 0; i < settled.sections.size(); ++i) {
        auto& s = settled.sections[i];
        if (factors[i] != 1.0) s.bpm = A::roundedTempo(s.bpm * factors[i]);
    }
}

// Whether no section ramps and each lasts at least kClearStepSeconds.
bool holdsClearSteps(std::span<const ORVDetectedTempoSection> sections) {
    return sections.size() > 1 && std::all_of(sections.begin(), sections.end(), [](const auto& s) {
               return !s.linearToNext && s.endSeconds - s.startSeconds >= kClearStepSeconds;
           });
}

// The beats of a breathing map: each section starts on a beat and holds a whole number of them
// at its tempo; the last runs on to the end.
std::vector<double> beatsOfBreathingSections(std::span<const ORVDetectedTempoSection> sections, double duration) {
    std::vector<double> beats;
    for (std::size_t k = 0; k < sections.size(); ++k) {
        const auto& s = sections[k];
        const double period = 60.0 / s.bpm;
        const double end = k + 1 < sections.size() ? sections[k + 1].startSeconds - 0.5 * period : duration;
        for (double t = s.startSeconds; t <= end + 1e-9 && beats.size() < kBeatLimit; t += period) beats.push_back(t);
    }
    return beats;
}

// Whether a wandering map's beats lie where the beat finder puts the beats of each stretch of
// them, on a grid of the stretch's own tempo: a chain of followed beats can wander onto the
// off-beats of steady music (a melody's syncopations, swung or pushed) and still meet louder
// onsets there than the beats do.
bool onTheBeatsOfItsStretches(const ORVAudioFeatureSet& features, std::span<const double> beats) {
    const std::size_t n = kWanderingCheck.stretchBeats;
    std::size_t checked = 0, agreeing = 0;
    for (std::size_t i = 0; i + n <= beats.size(); i += n) {
        const double period = (beats[i + n - 1] - beats[i]) / static_cast<double>(n - 1);
        const auto grid = ORVAnalyzerDriver::steadyBeatGrid(features, 60.0 / period, beats[i] - 0.5 * period,
                                                            beats[i + n - 1] + 0.5 * period);
        if (!grid) continue;
        std::vector<double> off;
        for (std::size_t k = i; k < i + n; ++k) off.push_back(grid->offBeat(beats[k]));
        std::nth_element(off.begin(), off.begin() + static_cast<std::ptrdiff_t>(n / 2), off.end());
        ++checked;
        if (std::abs(off[n / 2]) <= kWanderingCheck.offBeatShare) ++agreeing;
    }
    return checked == 0 ||
           static_cast<double>(agreeing) >= kWanderingCheck.agreeingShare * static_cast<double>(checked);
}

// Consensus frames at or above the onset level per second.
double onsetDensity(const ORVAudioFeatureSet& features) {
    const auto& consensus = features.consensusEnvelope;
    const auto onsetFrames = std::count_if(consensus.begin(), consensus.end(), [](double v) { return v >= kOnsetLevel; });
    return double(onsetFrames) / std::max(features.durationSeconds, kLeastDensitySeconds);
}

// The probability that the tempo is right, as fitted on a corpus: from how clearly the level
// won, how many features agree on the consensus tempo, how steadily the windows followed it, how
// strong it is, and how far the level's tempo lies from the tempo most music is counted at (a
// fast piece is often counted at half its tempo, a slow one at twice it, and the evidence for one
// octave over the other is no surer there).
double calibratedConfidence(const ORVConsensusTop& top, double stability, const ORVLevelChoice& choice) {
    const double octaves = A::isUsableTempo(choice.bpm) ? std::abs(std::log2(choice.bpm / kPreferredLevelTempo)) : 0.0;
    static_assert(kConfidenceWeights.size() == 7, "the confidence was fitted on other inputs: fit it again");
    const std::array<double, 7> inputs{
        1.0, std::min(choice.margin, kLargestCountedMargin), top.agreement, stability, top.score, octaves,
        octaves * octaves};
    double z = 0;
    for (std::size_t k = 0; k < inputs.size(); ++k) z += kConfidenceWeights[k] * inputs[k];
    return clampOr(1.0 / (1.0 + std::exp(-z)), 0.0, 1.0, 0.0);
}

// A steady song's tempo where the whole song's beat harmonics peak within a share of it, when
// they sound clearly more strongly there than at the tempo as read: the windows' tempo and the
// line through the onset peaks can sit a few percent off where the music is dense (swung
// eighths, walking bass, chords on every beat), since beats a little off still meet an onset
// almost everywhere, whereas every beat of the song pulls on the harmonics alike. None for a
// song that drifts, or whose tempo as read lies on the harmonics' peak already.
std::optional<double> harmonicTempo(const ORVAudioFeatureSet& features, double bpm,
                                    double share = kHarmonicTempo.share, double gain = kHarmonicTempo.gain) {
    const double fs = features.frameSeconds;
    const double period = 60.0 / (fs * bpm);
    if (!A::isUsableTempo(bpm) || !(fs > 0) || !std::isfinite(period)) return std::nullopt;
    const auto precise = SetwrightMusicTempoRefiner::steadyPeriod(features.consensusEnvelope, period, share, gain);
    if (!precise) return std::nullopt;
    return 60.0 / (fs * *precise);
}

// A song the whole-song refinement did not measure (a loop of a few bars is too short for its
// line) has only the windows' tempo, a few tenths of a BPM off: its tempo where the harmonics
// peak near it, however little more strongly they sound there, as a few bars' peak is wide.
std::optional<double> nearestHarmonicTempo(const ORVAudioFeatureSet& features, double bpm) {
    return harmonicTempo(features, bpm, kHarmonicTempo.unrefinedShare, 0);
}

// A short clip's tempo where its bars recur most closely, or the tempo its length gives where
// it is cut to whole bars of either size; none for a longer one.
std::optional<double> shortClipTempo(const ORVAudioFeatureSet& features, double bpm) {
    if (!A::isUsableTempo(bpm)) return std::nullopt;
    const double from = std::fmax(features.firstMeaningfulAudioSeconds.value_or(0.0), 0.0);
    const double to = features.lastMeaningfulAudioSeconds.value_or(features.durationSeconds);
    const double beats = (to - from) * bpm / 60.0;
    if (!(beats <= kShortClip.mostBeats)) return std::nullopt;
    const bool cut = from <= kShortClip.cutOpeningSeconds;
    const double length = features.durationSeconds;
    std::optional<double> tempo;
    std::optional<double> cutTempo;
    double bestMatch = 0;
    double bestCutMatch = 0;
    for (const double barBeats : kShortClip.barBeats) {
        const double lagBeats = barBeats * std::round(0.5 * beats / barBeats);
        if (!(lagBeats > 0) || !(lagBeats < beats)) continue;
        const auto repeat = A::repeatLag(features.fineEnergy, features.fineFrameSeconds, from, to,
                                         lagBeats * 60.0 / bpm, kShortClip.share);
        if (!repeat) continue;
        const double recurring = 60.0 * lagBeats / repeat->lagSeconds;
        if (repeat->match >= kShortClip.leastMatch && repeat->match > bestMatch) {
            bestMatch = repeat->match;
            tempo = recurring;
        }
        // A loop cut to whole bars of this many beats.
        const double bars = length * recurring / (60.0 * barBeats);
        const double whole = std::round(bars);
        const double cutAt = 60.0 * whole * barBeats / length;
        const bool comesBack = repeat->match >= kShortClip.leastMatch ||
                               (repeat->match >= kShortClip.leastCutMatch &&
                                A::relativeTempoDifference(cutAt, bpm) <= kShortClip.cutReadShare);
        if (cut && comesBack && repeat->match > bestCutMatch && whole >= 1 &&
            std::abs(bars - whole) <= kShortClip.cutShare * bars) {
            bestCutMatch = repeat->match;
            cutTempo = cutAt;
        }
    }
    return cutTempo ? cutTempo : tempo;
}

// One section over the music at the settled tempo, as sure as its surest section.
ORVDetectedTempoSection steadySpan(const ORVAudioFeatureSet& features, const SettledSections& settled) {
    ORVDetectedTempoSection whole;
    whole.startSeconds = std::max(features.firstMeaningfulAudioSeconds.value_or(0.0), 0.0);
    whole.endSeconds = features.durationSeconds;
    whole.bpm = A::roundedTempo(settled.tempo);
    for (const auto& s : settled.sections) {
        whole.confidence = std::max(whole.confidence, s.confidence);
        whole.observationCount += s.observationCount;
    }
    return whole;
}

// steadySpan at a tempo (the settled one unless given), refined on the whole song's beats.
ORVDetectedTempoSection steadySection(const ORVAudioFeatureSet& features, const SettledSections& settled,
                                      std::optional<double> bpm = std::nullopt) {
    ORVDetectedTempoSection whole = steadySpan(features, settled);
    const double tempo = bpm.value_or(settled.tempo);
    whole.bpm = tempo;
    const auto refined = SetwrightMusicTempoRefiner::refine(features.consensusEnvelope, features.frameSeconds, tempo,
                                                            kMapEvidence.steadyRefinementShare * tempo,
                                                            kRefinementStep);
    if (refined && A::isUsableTempo(refined->bpm)) whole.bpm = refined->bpm;
    whole.bpm = A::roundedTempo(harmonicTempo(features, whole.bpm).value_or(whole.bpm));
    return whole;
}

// The tempo of the map's longest held section (none ramps into or out of it), where that holds
// most of the map (kMapEvidence.heldTempoShare) and is not its first or at its first's pulse.
std::optional<double> longestHeldTempo(std::span<const ORVDetectedTempoSection> sections) {
    if (sections.empty()) return std::nullopt;
    const auto length = [](const ORVDetectedTempoSection& s) { return s.endSeconds - s.startSeconds; };
    std::optional<std::size_t> longest;
    for (std::size_t k = 0; k < sections.size(); ++k) {
        if (!isHeldSection(sections, k)) continue;
        if (!longest || length(sections[k]) > length(sections[*longest])) longest = k;
    }
    const double span = sections.back().endSeconds - sections.front().startSeconds;
    if (!longest || *longest == 0 || !(length(sections[*longest]) >= kMapEvidence.heldTempoShare * span) ||
        isSamePulse(sections[*longest].bpm, sections.front().bpm)) {
        return std::nullopt;
    }
    return sections[*longest].bpm;
}

// The tempo of the map's held sections whose pulse the whole song's periodicity bears out most
// clearly: the whole-span consensus scores a candidate at it, or an octave of it, higher than
// any at the first section's pulse, by more than a runner-up shadows the best candidate within.
// A drumless intro or breakdown read at a figure of its own (an arpeggio turning every three
// sixteenths) is no pulse the song holds, while the consensus hears every part of the song.
// None where no other pulse leads the first section's so.
std::optional<double> bestBorneHeldTempo(std::span<const ORVDetectedTempoSection> sections,
                                         std::span<const InternalCandidate> candidates) {
    const auto borne = [&](double bpm) {
        double best = 0;
        for (const auto& c : candidates) {
            const auto relation = A::tempoRelation(c.bpm, bpm);
            if (relation == ORVTempoRelation::same || relation == ORVTempoRelation::octave) {
                best = std::fmax(best, c.score);
            }
        }
        return best;
    };
    if (sections.empty()) return std::nullopt;
    std::optional<double> tempo;
    double bestScore = borne(sections.front().bpm) + kShadowingScoreSlack;
    for (std::size_t k = 1; k < sections.size(); ++k) {
        if (!isHeldSection(sections, k) || !A::isUsableTempo(sections[k].bpm)) continue;
        if (const double score = borne(sections[k].bpm); score > bestScore) {
            bestScore = score;
            tempo = sections[k].bpm;
        }
    }
    return tempo;
}

// The reading an open level leaves beside the one reported: the level's other reading, moved as
// far as the reading moved after the level was read (a refinement); the level's own reading where
// a later stage reported the other's pulse; and where the reading is at neither (a map given way
// to a tempo it held), the reading at the other's level relative to it.
double openAlternative(double reported, double level, double other) {
    if (isSamePulse(reported, level)) return A::roundedTempo(other * reported / level);
    if (isSamePulse(reported, other)) return A::roundedTempo(level * reported / other);
    return A::roundedTempo(reported * other / level);
}

// What the measurement tells the user about how it was reached. A refinement is told from the
// tempo it started at, at the level the result is reported at; a map (`mapped`) by its sections.
std::string measurementReason(const ORVMusicTempoMeasurement& m, const SettledSections& settled, bool mapped,
                              const ORVLocalTempoTracking& tracking, const ORVConsensusTop& top,
                              double refinementBPM, const std::optional<Refinement>& refinement, double alternative,
                              double confidence) {
    if (mapped && settled.sections.size() >= 2) return sectionsReason(settled.sections, tracking.observations);
    if (!settled.collapsed && settled.refinementUsed) {
        return "Whole-song precision fit refined the constant Beatloom estimate from " +
               bpmText(A::roundedTempo(refinementBPM * settled.level)) + " to " + bpmText(m.bpm) +
               " BPM using long-term beat-grid drift (fit " + percentText(refinement->confidence) +
               " %). No integer-BPM quantization is applied.";
    }
    if (settled.collapsed) {
        return "Whole-song metrical consensus rejected subdivision aliases in the local path and resolved one "
               "constant pulse at " +
               bpmText(m.bpm) + " BPM. Long-term beat-grid drift fit " + percentText(refinement->confidence) + " %.";
    }
    if (m.ambiguous) {
        return "Multi-Feature-Tracker erkennt " + bpmText(m.bpm) +
               " BPM, aber die metrische Ebene bleibt mehrdeutig (Alternative " + bpmText(alternative) + " BPM).";
    }
    if (confidence >= kClearConsensusConfidence) {
        return "Multi-Feature-Konsens: " + percentText(top.agreement) + " % Merkmals-Uebereinstimmung, " +
               percentText(tracking.stability) +
               " % Pfadstabilitaet. Tempo wird nicht mehr aus einer einzigen Onset-Huelle abgeleitet.";
    }
    return "Tempo-Kandidat " + bpmText(m.bpm) +
           " BPM gefunden, aber der Multi-Feature-Konsens ist noch schwach (Agreement " + percentText(top.agreement) +
           " %). Ergebnis bitte pruefen.";
}

}  // namespace

ORVMusicTempoMeasurement ORVAnalyzerDriver::assembleMeasurement(const ORVAudioFeatureSet& features,
                                                                std::span<const InternalCandidate> candidates,
                                                                const ORVConsensusTop& top,
                                                                const ORVLocalTempoTracking& tracking,
                                                                double localBPM, double refinementBPM,
                                                                const std::optional<Refinement>& refinement,
                                                                ORVLevelTrace* levels) {
    const bool reliable = tracking.isReliable;
    SettledSections settled = settledSections(features, tracking, localBPM, refinement);

    ORVMusicTempoMeasurement m;
    m.candidates = reportedCandidates(candidates, settled, refinementBPM, refinement);
    moveToListenersLevel(features, candidates, reliable, settled, levels);
    // The tempo reported, and its candidate first; again whenever a later stage moves it.
    const auto reportTempo = [&m](double tempo) {
        m.bpm = A::roundedTempo(tempo);
        if (!m.candidates.empty()) putReportedLevelFirst(m.candidates, m.bpm, m.candidates.front());
    };
    reportTempo(settled.tempo);
    // The level stays open when the runner-up reading scored close to the chosen one.
    m.ambiguous = settled.choice.margin < kAmbiguousLevelMargin;
    // The level's two best readings: the one reported (a section may have kept a level of its own
    // there, the runner-up) and the other.
    const double levelReading = settled.tempo;
    const bool atBest = std::abs(settled.level / settled.choice.factor - 1) <= kSameFactorSlack;
    const double otherReading =
        settled.tempo / settled.level * (atBest ? settled.choice.runnerUpFactor : settled.choice.factor);
    m.onsetDensity = onsetDensity(features);
    const double confidence = calibratedConfidence(top, tracking.stability, settled.choice);

    // Free playing keeps the beats it was followed on; a map of held tempi is phased. Busy
    // syncopated playing can lead the followed beats astray where the music holds a tempo and
    // steps to another: where the breathing map is not heard and the sections are such clear
    // steps, the held tempi are weighed instead of one tempo.
    auto breathing = reliable ? A::breathingSections(features, settled.sections)
                              : std::vector<ORVDetectedTempoSection>();
    // Whether the breathing map was already found heard against the steady tempo (it is not asked again).
    bool breathingHeard = false;
    if (breathing.size() > 1 && holdsClearSteps(settled.sections)) {
        breathingHeard = tempoChangesHeard(features, breathing,
                                           beatsOfBreathingSections(breathing, features.durationSeconds), true,
                                           settled.tempo);
        if (!breathingHeard) breathing.clear();
    }
    const bool breathes = !breathing.empty();
    if (reliable) {
        settled.sections = breathes ? std::move(breathing) : phaseAlignedSections(features, settled.sections);
        if (!breathes && settled.sections.size() > 1) {
            MP::slowToTheEnd(features, settled.sections, MP::firstBeatSeconds(features, settled.sections.front()),
                             tracking.observations);
        }
    }
    // A song read at one tempo may stop and come in again off the beats it left; or it may
    // slow over its last bars.
    const bool oneTempo = !breathes && !(reliable && settled.sections.size() > 1);
    auto bridged = oneTempo ? MP::silencesBridged(features, steadySpan(features, settled))
                            : std::vector<ORVDetectedTempoSection>();
    const bool bridges = !bridged.empty();
    if (bridges) {
        settled.sections = std::move(bridged);
        settled.tempo = settled.sections.front().bpm;
        reportTempo(settled.tempo);
    }
    const bool slows = !breathes && !bridges && MP::slowToTheMusicsEnd(features, settled.sections);
    const bool mapped = reliable || slows || bridges;
    // A steady song's tempo where its beat harmonics say.
    const bool steady = !breathes && (!mapped || settled.sections.size() == 1);
    auto harmonic = steady ? harmonicTempo(features, settled.tempo) : std::nullopt;
    if (steady && !harmonic && !settled.refinementUsed) harmonic = nearestHarmonicTempo(features, settled.tempo);
    if (steady) {
        if (const auto clip = shortClipTempo(features, harmonic.value_or(settled.tempo))) harmonic = clip;
    }
    if (harmonic) {
        settled.tempo = *harmonic;
        if (settled.sections.size() == 1) settled.sections.front().bpm = A::roundedTempo(settled.tempo);
        reportTempo(settled.tempo);
    }
    auto mapSections = mapped ? std::span<const ORVDetectedTempoSection>(settled.sections)
                              : std::span<const ORVDetectedTempoSection>();
    m.beatPositionsSeconds = breathes ? beatsOfBreathingSections(settled.sections, features.durationSeconds)
                                      : predictedBeatGrid(features, settled.tempo, mapSections);
    // The map a later stage settles on instead: its first tempo reported, its beats placed.
    const auto settleOn = [&](std::vector<ORVDetectedTempoSection> sections, std::vector<double> beats) {
        settled.sections = std::move(sections);
        settled.tempo = settled.sections.front().bpm;
        reportTempo(settled.tempo);
        mapSections = settled.sections;
        m.beatPositionsSeconds = std::move(beats);
    };
    // Steps that only rise or only fall may be a band drifting through them: one ramp, where its
    // beats sound clearly more strongly than the steps'.
    const auto driftThrough = [&](std::span<const ORVDetectedTempoSection> steps) {
        return breathes || bridges ? std::vector<ORVDetectedTempoSection>()
                                   : MP::driftRamp(features, steps, m.beatPositionsSeconds);
    };
    const auto beatsOf = [&](std::span<const ORVDetectedTempoSection> map) {
        return map.empty() ? std::vector<double>() : predictedBeatGrid(features, map.front().bpm, map);
    };
    // A map of steps must be heard over the tempo as read and over the one tempo it would give
    // way to, the whole song's refined on its beats: the first section's tempo as read can sit a
    // few percent off where the windows wobble (a swung groove read at 134 and then 125 around
    // its 130), and a steady grid that far off drifts from the beats within a few bars, so that
    // any map is heard over it. Beats that breathe have no such tempo.
    const bool weighed = mapSections.size() > 1 && !(breathes && breathingHeard) && !bridges;
    const auto heardOver = [&](double tempo) {
        return tempoChangesHeard(features, mapSections, m.beatPositionsSeconds, breathes, tempo);
    };
    // The one tempo the map gives way to, none where it stands. Where a held section holds most
    // of the map, its tempo is weighed too: the tracker may misread a sparse or busy opening, and
    // the steps out of it may be heard over the misread tempo but not over the music's own; where
    // they are not heard over the misread tempo either, the song holds the held tempo, not that.
    std::optional<ORVDetectedTempoSection> givenWayTo;
    if (weighed) {
        const double held = breathes ? 0.0 : longestHeldTempo(mapSections).value_or(0.0);
        const auto heldSteady = held > 0 ? std::optional(steadySection(features, settled, held)) : std::nullopt;
        const auto first = steadySection(features, settled);
        if (!heardOver(settled.tempo) || (!breathes && !heardOver(first.bpm))) {
            const auto borne = breathes || heldSteady ? std::nullopt : bestBorneHeldTempo(mapSections, candidates);
            givenWayTo = heldSteady ? *heldSteady : borne ? steadySection(features, settled, *borne) : first;
        } else if (heldSteady && !(heardOver(held) && heardOver(heldSteady->bpm))) {
            givenWayTo = heldSteady;
        }
    }
    if (givenWayTo) {
        // Steps not heard: one ramp where that is heard; else the music holds one tempo, and the
        // map's changes followed something else (onsets at another level, a cross-rhythm).
        auto drift = driftThrough(mapSections);
        auto driftBeats = beatsOf(drift);
        if (!drift.empty() && tempoChangesHeard(features, drift, driftBeats, false, givenWayTo->bpm)) {
            settleOn(std::move(drift), std::move(driftBeats));
        } else {
            settleOn({*givenWayTo}, beatsOf(std::span(&*givenWayTo, 1)));
        }
    } else if (auto drift = mapSections.size() > 1 ? driftThrough(mapSections) : std::vector<ORVDetectedTempoSection>();
               !drift.empty()) {
        // Steps heard, each drifting on within itself: the ramp through them.
        auto driftBeats = beatsOf(drift);
        settleOn(std::move(drift), std::move(driftBeats));
    }
    // A band without a click wanders about the tempi it holds: the map follows the beats where
    // no one tempo lays them, their stretches lie on the beats and their map pays for its points
    // over the one settled on (at least for one point: a map as small as that one is no better
    // for meeting the onsets as well).
    bool wanders = false;
    if (reliable && !breathes && !bridges) {
        auto wandering = A::wanderingSections(features, settled.sections);
        auto wanderingBeats = beatsOfBreathingSections(wandering, features.durationSeconds);
        const std::size_t points = std::max(wandering.size(), settled.sections.size() + 1);
        wanders = wandering.size() > 1 && onTheBeatsOfItsStretches(features, wanderingBeats) &&
                  paysForItsPoints(features, wanderingBeats, points, m.beatPositionsSeconds, settled.sections.size());
        if (wanders) settleOn(std::move(wandering), std::move(wanderingBeats));
    }
    // The editor counts Bar 1 from the first beat: beats of a pickup before it are left out.
    const std::size_t pickup = barOneBeat(features, m.beatPositionsSeconds);
    m.beatPositionsSeconds.erase(m.beatPositionsSeconds.begin(),
                                 m.beatPositionsSeconds.begin() + static_cast<std::ptrdiff_t>(pickup));
    m.beatPositionsSeconds.resize(beatsInTheMusic(features, m.beatPositionsSeconds));
    const auto errors =
        A::gridErrorStatistics(features.consensusEnvelope, m.beatPositionsSeconds, features.frameSeconds);
    m.medianGridErrorSeconds = errors.median;
    m.percentile95GridErrorSeconds = errors.percentile95;
    m.endDriftSeconds = errors.endDrift;

    m.reason = measurementReason(m, settled, mapped, tracking, top, refinementBPM, refinement,
                                 openAlternative(m.bpm, levelReading, otherReading), confidence);
    m.confidence = confidence;
    m.tempoMapReliable = (reliable && !settled.collapsed) || (slows && settled.sections.size() > 1) || bridges || wanders;
    m.durationSeconds = features.durationSeconds;
    m.firstMeaningfulAudioSeconds = features.firstMeaningfulAudioSeconds;
    m.autocorrelation = top.autocorrelation;
    m.gridFit = top.gridFit;
    m.featureAgreement = top.agreement;
    m.trackingStability = tracking.stability;
    m.sections = std::move(settled.sections);
    m.localObservations = tracking.observations;
    return m;
}

std::vector<double> ORVAnalyzerDriver::predictedBeatGrid(const ORVAudioFeatureSet& features, double bpm,
                                                         std::span<const ORVDetectedTempoSection> sections) {
    std::vector<double> beats;
    const double frameSeconds = features.frameSeconds;
    const double duration = features.durationSeconds;
    const double period = 60.0 / (frameSeconds * bpm);
    if (features.consensusEnvelope.empty() || !(frameSeconds > 0) || !(bpm > 0) || !(duration > 0) ||
        !std::isfinite(period) || !(period >= kShortestGridPeriodFrames)) {
        return beats;
    }
    const ORVDetectedTempoSection whole{std::fmax(features.firstMeaningfulAudioSeconds.value_or(0.0), 0.0), duration,
                                        bpm, 0, 0};
    const auto grid = sections.empty() ? std::span<const ORVDetectedTempoSection>(&whole, 1) : sections;
    const auto segments = BeatloomTimeline::segments(sectionTempoPoints(grid), duration);
    if (segments.empty()) return beats;
    const double firstBeat = MP::firstBeatSeconds(features, grid.front());
    const double first = BeatloomTimeline::quarterPosition(segments, firstBeat);
    const double lastQuarter = segments.back().endQuarter;
    const double firstPeriod = 60.0 / editableTempo(grid.front().bpm);
    if (MP::firstBeatSoundsAtStart(features, firstBeat - firstPeriod)) beats.push_back(0.0);
    for (std::size_t k = 0; beats.size() < kBeatLimit; ++k) {
        const double quarter = first + static_cast<double>(k);
        if (quarter > lastQuarter + 1e-9) break;
        const auto t = BeatloomTimeline::seconds(segments, quarter);
        if (!t || *t > duration + kGridEndSlackSeconds) break;
        beats.push_back(*t);
    }
    // Music opens on a beat: the grid's phase is read from its whole first section, and a tempo
    // a little off puts its first beats off the music (or in front of the span's start). Within
    // an onset's reach the grid's own beat, placed finer than the opening, stands.
    const auto opening = features.openingHitSeconds;
    const auto offTheOpening = [&](double share) {
        return std::abs(share) * firstPeriod > kOnsetReachSeconds && std::abs(share) <= kOpeningOnBeatShare;
    };
    if (opening && !beats.empty()) {
        const double lead = (beats.front() - *opening) / firstPeriod;
        if (offTheOpening(lead)) {
            beats.front() = *opening;
        } else if (offTheOpening(lead - 1.0) && beats.size() < kBeatLimit) {
            beats.insert(beats.begin(), *opening);
        }
    }
    return beats;
}

namespace {

// The mean strength of the beats within from ... to, taking every `stride`-th beat of the
// list from `offset` on; none when no beat is taken.
std::optional<double> meanStrength(std::span<const double> beats, std::span<const double> strengths, double from,
                                   double to, std::size_t stride = 1, std::size_t offset = 0) {
    double sum = 0;
    std::size_t count = 0;
    for (std::size_t j = offset; j < beats.size(); j += stride) {
        if (beats[j] < from || beats[j] >= to) continue;
        sum += strengths[j];
        ++count;
    }
    if (count == 0) return std::nullopt;
    return sum / static_cast<double>(count);
}

// The beats of a constant grid of the tempo over from ... to, where beatGrid puts them there.
std::vector<double> ownGrid(const ORVAudioFeatureSet& features, double bpm, double from, double to) {
    std::vector<double> beats;
    const auto grid = ORVAnalyzerDriver::steadyBeatGrid(features, bpm, from, to);
    if (!grid) return beats;
    for (double t = grid->firstFrom(from); t < to; t += grid->period) beats.push_back(t);
    return beats;
}

// How strongly the music sounds on the section's own beats over from ... to, whatever the
// map's phase: a constant grid of its tempo at its best phase there, or, along a ramp into
// `next`, such grids of the ramp's tempo a few beats at a time.
std::optional<double> ownBeatsStrength(const ORVAudioFeatureSet& features, const ORVDetectedTempoSection& s,
                                       const ORVDetectedTempoSection* next, double from, double to) {
    const auto tempoAt = [&](double t) {
        if (!s.linearToNext || !next || !(next->startSeconds > s.startSeconds)) return s.bpm;
        const double x = std::clamp((t - s.startSeconds) / (next->startSeconds - s.startSeconds), 0.0, 1.0);
        return s.bpm + x * (next->bpm - s.bpm);
    };
    std::vector<double> beats;
    const double window = s.linearToNext ? kMapEvidence.rampWindowBeats : std::numeric_limits<double>::infinity();
    for (double a = from; a < to;) {
        if (!A::isUsableTempo(tempoAt(a))) break;
        const double b = std::fmin(to, a + window * 60.0 / tempoAt(a));
        if (!(b > a)) break;
        const auto grid = ownGrid(features, tempoAt(0.5 * (a + b)), a, b);
        beats.insert(beats.end(), grid.begin(), grid.end());
        a = b;
    }
    return meanStrength(beats, A::beatStrengths(features, beats), from, to);
}

}  // namespace

bool ORVAnalyzerDriver::tempoChangesHeard(const ORVAudioFeatureSet& features,
                                          std::span<const ORVDetectedTempoSection> sections,
                                          std::span<const double> mapBeats, bool breathes, double steadyBpm) {
    if (sections.size() < 2 || mapBeats.size() < 2 || !A::isUsableTempo(steadyBpm)) return true;
    const auto steadyBeats = predictedBeatGrid(features, steadyBpm, {});
    if (steadyBeats.size() < 2) return true;
    if (breathes) return paysForItsPoints(features, mapBeats, sections.size(), steadyBeats, 1);
    const auto mapStrengths = A::beatStrengths(features, mapBeats);
    const auto steadyStrengths = A::beatStrengths(features, steadyBeats);
    const double from = std::fmax(mapBeats.front(), steadyBeats.front());
    const double end = features.durationSeconds + kMapEvidence.pastTheEndSeconds;
    // A quiet stretch (an ending, a break) shows no beat clearly enough to speak for either.
    const double wholeSteady = meanStrength(steadyBeats, steadyStrengths, from, end).value_or(0.0);
    if (!(wholeSteady > 0)) return true;
    for (std::size_t k = 0; k < sections.size(); ++k) {
        const auto& s = sections[k];
        const double a = std::fmax(k > 0 ? s.startSeconds : 0.0, from);
        const double b = k + 1 < sections.size() ? sections[k + 1].startSeconds : end;
        const double driftBeats = std::abs(s.bpm - steadyBpm) * (b - a) / 60.0;
        if (isHeldSection(sections, k) && driftBeats < kMapEvidence.unheardDriftBeats) continue;
        const auto heardBeats = std::count_if(mapBeats.begin(), mapBeats.end(), [&](double t) { return t >= a && t < b; });
        const std::size_t fewestBeats = s.linearToNext ? kMapEvidence.heardRampBeats : kMapEvidence.heardChangeBeats;
        if (static_cast<std::size_t>(heardBeats) < fewestBeats) continue;
        const double heard =
            std::fmax(meanStrength(mapBeats, mapStrengths, a, b).value_or(0.0),
                      ownBeatsStrength(features, s, k + 1 < sections.size() ? &sections[k + 1] : nullptr, a, b)
                          .value_or(0.0));
        // A slower section may count the steady tempo's half, its every other beat: the level's
        // accents, in either phase. A ramp is as slow as the mean of the tempi it joins: one
        // slowing by a quarter to the music's end never comes near the steady tempo's half, and
        // weighed against its every other beat as well it was not heard.
        const double tempo = 0.5 * (s.bpm + A::reachedTempo(sections, k));
        double steady = meanStrength(steadyBeats, steadyStrengths, a, b).value_or(0.0);
        if (tempo < kMapEvidence.slowerLevelShare * steadyBpm) {
            for (const std::size_t offset : {0, 1}) {
                steady = std::fmax(steady, meanStrength(steadyBeats, steadyStrengths, a, b, 2, offset).value_or(0.0));
            }
        }
        if (heard >= kMapEvidence.heardChangeRatio * steady && heard >= kMapEvidence.audibleShare * wholeSteady) {
            return true;
        }
    }
    return false;
}

bool ORVAnalyzerDriver::paysForItsPoints(const ORVAudioFeatureSet& features, std::span<const double> mapBeats,
                                         std::size_t points, std::span<const double> otherBeats,
                                         std::size_t otherPoints) {
    if (mapBeats.size() < 2 || otherBeats.size() < 2) return true;
    const double from = std::fmax(mapBeats.front(), otherBeats.front());
    const double end = features.durationSeconds + kMapEvidence.pastTheEndSeconds;
    const auto map = meanStrength(mapBeats, A::beatStrengths(features, mapBeats), from, end);
    const auto other = meanStrength(otherBeats, A::beatStrengths(features, otherBeats), from, end);
    if (!map || !other || !(*other > 0)) return true;
    const double addedPerBeat =
        (static_cast<double>(points) - static_cast<double>(otherPoints)) / static_cast<double>(mapBeats.size());
    return *map > 0 && std::log(*map / *other) >= kMapEvidence.breathingPointCost * addedPerBeat;
}

std::size_t ORVAnalyzerDriver::beatsInTheMusic(const ORVAudioFeatureSet& features, std::span<const double> beats) {
    const auto& envelope = features.consensusEnvelope;
    if (!features.lastMeaningfulAudioSeconds || beats.size() < 2 || envelope.empty()) return beats.size();
    const auto soundEnd = envelope.begin() + features.frameAt(*features.lastMeaningfulAudioSeconds);
    const auto last = std::find_if(std::make_reverse_iterator(soundEnd),
                                   envelope.rend(), [](double v) { return v >= kOnsetLevel; });
    if (last == envelope.rend()) return beats.size();
    const double lastOnset = double(envelope.rend() - last - 1) * features.frameSeconds;
    std::size_t count = beats.size();
    while (count > 1 && beats[count - 1] > lastOnset + kBeatsPastLastOnset * (beats[count - 1] - beats[count - 2])) {
        --count;
    }
    return count;
}

}  // namespace corvel::analysis
