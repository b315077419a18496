#include "analysis/section_refinement.hpp"

#include <algorithm>
#include <cmath>

#include "analysis/envelope_frames.hpp"
#include "analysis/local_mean.hpp"
#include "analysis/music_analyzer.hpp"
#include "analysis/tempo_refiner.hpp"
#include "common/numeric.hpp"

namespace corvel::analysis {

namespace {

using Observation = ORVLocalTempoObservation;
using Section = ORVDetectedTempoSection;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Boundaries between tempi closer than this are left where detection put them.
constexpr double kSmallestTempoStep = 0.5;
// Observations within this relative distance of a section's tempo belong to its family.
constexpr double kFamilyTolerance = 0.035;
// Boundaries between tempi closer than twice that share (a band pushing its chorus by three
// percent) are left where detection put them too: a window between the two belongs to both
// families, so that the search cannot be anchored on the windows that heard each, and each
// tempo's grid, phased outside the search, has drifted by about as much as they differ by the
// time it reaches the change.
constexpr double kSmallestRefinedStepShare = 2 * kFamilyTolerance;
// A boundary never comes closer than this to the far ends of its two sections.
constexpr double kBoundaryInset = 0.25;
// Boundaries are moved only on an envelope of at least this many frames. The search reaches
// at least this far either side of a boundary, and past the middle of the first window that
// heard the new tempo only this share of half a short window (and the padding).
constexpr std::size_t kFewestRefinedFrames = 64;
constexpr double kLeastSearchReachSeconds = 0.5;
constexpr double kAnchorReachShare = 0.35;
// The accent envelope: each frame keeps this share of itself and adds what it rises above this
// share of the mean of the frames this long either side.
constexpr double kAccentContextSeconds = 0.08;
constexpr double kAccentKeptShare = 0.35;
constexpr double kAccentFloorShare = 0.35;
// The beat phase fit needs a span of this many frames and a beat of at least this many; a beat
// takes the strongest envelope within this share of the period (never more than this many
// frames either side), is a hit at this strength, and a phase is scored by its beats' mean
// strength and their hit share with these weights.
constexpr std::int64_t kFewestPhaseFrames = 8;
constexpr double kShortestPhasePeriodFrames = 2;
constexpr double kPhaseReach = 0.085;
constexpr int kWidestPhaseReach = 7;
constexpr double kPhaseHitLevel = 0.22;
constexpr double kPhaseStrengthWeight = 0.78;
constexpr double kPhaseHitWeight = 0.22;
// A grid's beats are looked for within its tolerance, but never further than this long nor
// closer than this many frames; a beat of this strength is a hit. Its timing is the median
// error against the tolerance (taken as at least this long), and its score weighs its hit
// share, its beats' mean strength and the timing with these weights.
constexpr double kWidestBeatToleranceSeconds = 0.075;
constexpr double kNarrowestBeatToleranceFrames = 1.25;
constexpr double kGridHitLevel = 0.2;
constexpr double kLeastTimingScaleSeconds = 0.02;
constexpr double kGridHitWeight = 0.27;
constexpr double kGridStrengthWeight = 0.58;
constexpr double kGridTimingWeight = 0.15;
// The change scan reads each side over the short reference's beats, but at least this many,
// and takes a time only with this many beats of each tempo on its side; the grids' beats are
// looked for within this share of a beat. A time scores with these weights how well each grid
// fits its own side and how well the other side, their hit shares on their own sides, how
// loosely their beats sit there (a median error this long is as loose as it gets), and the
// strongest onset this many frames either side of it.
constexpr double kLeastLookBeats = 8.0;
constexpr int kFewestSideBeats = 3;
constexpr double kChangeToleranceBeats = 0.1;
constexpr double kLoosestMedianErrorSeconds = 0.05;
constexpr std::int64_t kChangeOnsetReachFrames = 2;
constexpr double kOwnFitWeight = 0.58;
constexpr double kOtherFitWeight = 0.3;
constexpr double kOwnHitWeight = 0.1;
constexpr double kLoosenessWeight = 0.08;
constexpr double kChangeOnsetWeight = 0.025;
// The change moves onto the new grid's first beat after it when that comes within this many of
// its beats and has an onset peak of this strength within this share of the period (at least
// this many frames, at most the tuning's snap reach) ...
constexpr double kNewBeatReachBeats = 1.05;
constexpr double kNewBeatSnapShare = 0.16;
constexpr double kNewBeatSnapLeastFrames = 1.5;
constexpr double kNewBeatOnsetLevel = 0.24;
// ... else onto the nearest onset peak close to it, when the strongest there reaches this
// level, of at least this share of that strongest one (and the level).
constexpr double kClearOnsetLevel = 0.18;
constexpr double kNearOnsetShare = 0.62;
// Ramps: neighbouring sections of a ramp step by less than this share of the tempo; a line
// must follow the observations at least this much better than the steps do, miss them by no
// more than this share on average, change the tempo by at least kRampLeastChange over its
// length, rise or fall by this many times the uncertainty of its slope, and rest on this many
// observations over kRampLeastSeconds.
constexpr double kRampStepLimit = 0.3;
constexpr double kRampPreference = 0.8;
constexpr double kRampResidualLimit = 0.02;
constexpr double kRampSignificance = 5.0;
constexpr std::size_t kRampLeastObservations = 4;
// Windows that leave a section's tempo over this long may start a ramp of their own; at its
// end, windows that keep moving away from it over this long (four windows) already do.
constexpr double kDriftLeastSeconds = 4.5;
constexpr double kTailDriftLeastSeconds = 4.0;
// A ramp flows into the next section when the line reaches its tempo within this share.
constexpr double kRampJoinTolerance = 0.025;
// A ramp that has to stop ends on a constant stretch this long at most, short enough for the
// line to stay within this share of the music there, and never shorter than a solid section.
constexpr double kRampTailTolerance = 0.015;
constexpr double kRampTailShortest = 3.0;
// Tempi more than this ratio apart are read an octave nearer before they are compared.
constexpr double kOctaveFoldRatio = 1.5;
// A section an octave away from its predecessor continues it when folded this close to it.
constexpr double kOctaveNeighbourTolerance = 0.2;
// A section folded onto its predecessor by three (followed on its triplets where the one before
// was followed on its beat, or the other way round) rather than by octaves where its own onsets
// meet the grid of that tempo by at least this much more (F measure of onsets and beats).
constexpr double kTripleFoldLead = 0.1;
// Shorter sections, or sections of fewer observations, are too short to stand as a tempo of
// their own.
constexpr double kShortestStandingSection = 3.0;
constexpr std::int64_t kFewestStandingObservations = 3;
// A section's tempo is re-measured on what lies clear of its ends by a margin of at least and
// at most this long, when that lasts this long and this many frames.
constexpr double kLeastTempoMarginSeconds = 0.5;
constexpr double kMostTempoMarginSeconds = 2.5;
constexpr double kShortestRemeasuredSeconds = 15.0;
constexpr std::int64_t kFewestRemeasuredFrames = 256;
// A long section's tempo is looked for this far from the one its windows read (BPM, or this
// share of it when more), and a fit a little beyond that (the refiner's last step) is taken.
// The refiner steps by this much (BPM), and its fit counts from this confidence.
constexpr double kSectionRefineReach = 0.7;
constexpr double kSectionRefineShare = 0.01;
constexpr double kSectionRefineSlack = 0.02;
constexpr double kSectionRefineStep = 0.01;
constexpr double kLeastRefinedConfidence = 0.62;
// Windows weaker than this tell nothing about the tempo (as in section detection).
constexpr double kUsableObservationConfidence = 0.24;

using envelope_frames::at;
using envelope_frames::frameOf;
using envelope_frames::isLocalPeak;

// The first strongest frame of lo ... hi that is a local peak of at least `floor`.
std::optional<std::int64_t> strongestPeak(std::span<const double> envelope, std::int64_t lo, std::int64_t hi,
                                          double floor) {
    std::optional<std::int64_t> best;
    for (std::int64_t k = lo; k <= hi; ++k) {
        if (at(envelope, k) >= floor && isLocalPeak(envelope, k) && (!best || at(envelope, k) > at(envelope, *best))) {
            best = k;
        }
    }
    return best;
}

// The local peak of at least `floor` in lo ... hi nearest to frame c; on equal distance the
// stronger, then the earlier one.
std::optional<std::int64_t> nearestPeak(std::span<const double> envelope, std::int64_t lo, std::int64_t hi,
                                        std::int64_t c, double floor) {
    std::optional<std::int64_t> best;
    for (std::int64_t k = lo; k <= hi; ++k) {
        if (!(at(envelope, k) >= floor) || !isLocalPeak(envelope, k)) continue;
        if (!best) {
            best = k;
            continue;
        }
        const std::int64_t distance = std::abs(k - c);
        const std::int64_t bestDistance = std::abs(*best - c);
        if (distance < bestDistance || (distance == bestDistance && at(envelope, k) > at(envelope, *best))) best = k;
    }
    return best;
}

// The tempo doubled or halved until it lies within a ratio of 1.5 of the reference.
double sameOctave(double bpm, double reference) {
    if (!isFinitePositive(bpm) || !isFinitePositive(reference)) return bpm;
    while (bpm > kOctaveFoldRatio * reference) bpm /= 2;
    while (bpm * kOctaveFoldRatio < reference) bpm *= 2;
    return bpm;
}

// How clearly a grid at the tempo meets the onsets of the section (F measure of onset peaks and
// beats, at the grid's best phase); 0 without an envelope or on too short a section.
double sectionGridFit(const ORVDetectedTempoSection& section, double bpm, std::span<const double> envelope,
                      double frameSeconds) {
    if (envelope.empty() || !(frameSeconds > 0) || !isFinitePositive(bpm)) return 0;
    const auto n = static_cast<std::int64_t>(envelope.size());
    const auto [a, b] = envelope_frames::framesCovering(section.startSeconds, section.endSeconds, frameSeconds, n);
    const double period = 60.0 / (bpm * frameSeconds);
    if (b - a < 2 * static_cast<std::int64_t>(std::ceil(period)) || period < kShortestGridPeriodFrames) return 0;
    const auto part = envelope.subspan(static_cast<std::size_t>(a), static_cast<std::size_t>(b - a));
    const auto peaks = ORVAudioMusicAnalyzer::onsetPeakFrames(part);
    return ORVAudioMusicAnalyzer::gridFitScore(peaks, b - a, part, period,
                                               ORVAudioMusicAnalyzer::bestBeatPhase(part, period));
}

struct TempoLine {
    double intercept = 0;
    double slope = 0;
    double slopeError = 0;  // standard error of the slope
    double at(double t) const { return intercept + slope * t; }
};

// Least-squares line of tempo over time; none for fewer than three distinct times.
std::optional<TempoLine> fitTempoLine(std::span<const Observation> observations) {
    if (observations.size() < 3) return std::nullopt;
    double meanT = 0;
    double meanB = 0;
    for (const auto& o : observations) {
        meanT += o.centerSeconds;
        meanB += o.bpm;
    }
    const auto count = static_cast<double>(observations.size());
    meanT /= count;
    meanB /= count;
    double stt = 0;
    double stb = 0;
    for (const auto& o : observations) {
        stt += (o.centerSeconds - meanT) * (o.centerSeconds - meanT);
        stb += (o.centerSeconds - meanT) * (o.bpm - meanB);
    }
    if (!(stt > 1e-9)) return std::nullopt;
    TempoLine line{0, stb / stt, 0};
    line.intercept = meanB - line.slope * meanT;
    double squares = 0;
    for (const auto& o : observations) squares += (o.bpm - line.at(o.centerSeconds)) * (o.bpm - line.at(o.centerSeconds));
    line.slopeError = std::sqrt(squares / (count - 2) / stt);
    return line;
}

// The observations of sections first ... last, and whether a line through them explains them
// clearly better than the sections' constant tempi do.
std::optional<TempoLine> rampLine(std::span<const Section> sections, std::size_t first, std::size_t last,
                                  std::span<const Observation> observations) {
    const double start = sections[first].startSeconds;
    const double end = sections[last].endSeconds;
    std::vector<Observation> inside;
    std::size_t section = first;
    for (const auto& o : observations) {
        if (!(o.centerSeconds >= start && o.centerSeconds <= end)) continue;
        while (section < last && o.centerSeconds >= sections[section + 1].startSeconds) ++section;
        inside.push_back(o);
        inside.back().bpm = sameOctave(o.bpm, sameOctave(sections[section].bpm, sections[first].bpm));
    }
    if (inside.size() < kRampLeastObservations ||
        !(inside.back().centerSeconds - inside.front().centerSeconds >= kRampLeastSeconds)) {
        return std::nullopt;
    }
    const auto line = fitTempoLine(inside);
    if (!line) return std::nullopt;
    double lineError = 0;
    double stepError = 0;
    section = first;
    for (const auto& o : inside) {
        while (section < last && o.centerSeconds >= sections[section + 1].startSeconds) ++section;
        lineError += std::abs(o.bpm - line->at(o.centerSeconds)) / o.bpm;
        stepError += std::abs(o.bpm - sameOctave(sections[section].bpm, sections[first].bpm)) / o.bpm;
    }
    const double startBPM = line->at(start);
    const double endBPM = line->at(end);
    const auto count = static_cast<double>(inside.size());
    if (!(startBPM > 0 && endBPM > 0) ||
        !(ORVAnalyzerTempoRelations::relativeTempoDifference(startBPM, endBPM) >= kRampLeastChange) ||
        !(std::abs(line->slope) >= kRampSignificance * line->slopeError) ||
        !(lineError <= kRampResidualLimit * count) || !(lineError < kRampPreference * stepError)) {
        return std::nullopt;
    }
    return line;
}

// A section whose last (or first) windows all leave its tempo on one side, over a stretch long
// enough for a ramp, gives that stretch a section of its own: detection keeps a steady tempo
// running until a steep ramp has long left it, since a ramp never holds a new tempo long
// enough to start a section. The new section takes the median tempo of its windows.
std::vector<Section> splitDriftingEnds(std::span<const Section> sections, std::span<const Observation> observations) {
    std::vector<Section> result;
    for (const auto& section : sections) {
        std::vector<Observation> inside;
        for (const auto& o : observations) {
            if (o.centerSeconds >= section.startSeconds && o.centerSeconds < section.endSeconds) {
                inside.push_back(o);
                inside.back().bpm = sameOctave(o.bpm, section.bpm);
            }
        }
        const auto matches = [&section](const Observation& o) {
            return ORVAnalyzerSectionDetection::sectionTemposMatch(o.bpm, section.bpm);
        };
        const auto firstMatch = std::find_if(inside.begin(), inside.end(), matches);
        const auto lastMatch = std::find_if(inside.rbegin(), inside.rend(), matches);
        if (firstMatch == inside.end()) {
            result.push_back(section);
            continue;
        }
        const auto drifting = [&section](std::span<const Observation> part, double least) {
            if (part.size() < kRampLeastObservations ||
                !(part.back().centerSeconds - part.front().centerSeconds >= least)) {
                return false;
            }
            const bool above = part.front().bpm > section.bpm;
            return std::all_of(part.begin(), part.end(),
                               [&](const Observation& o) { return (o.bpm > section.bpm) == above; });
        };
        const std::span<const Observation> all(inside);
        const auto headCount = static_cast<std::size_t>(firstMatch - inside.begin());
        const auto tailCount = static_cast<std::size_t>(lastMatch - inside.rbegin());
        Section core = section;
        std::optional<Section> head;
        std::optional<Section> tail;
        if (headCount < inside.size() && drifting(all.first(headCount), kDriftLeastSeconds)) {
            const auto part = all.first(headCount);
            head = ORVAnalyzerSectionDetection::makeSection(part, section.startSeconds,
                                                            (part.back().centerSeconds + inside[headCount].centerSeconds) / 2);
            core.startSeconds = head->endSeconds;
        }
        // A tail that keeps moving away, a ramp leaving the section, shows sooner.
        const auto leaving = [&section](std::span<const Observation> part) {
            return !part.empty() && !ORVAnalyzerSectionDetection::sectionTemposMatch(part.front().bpm, part.back().bpm) &&
                   std::abs(part.back().bpm - section.bpm) > std::abs(part.front().bpm - section.bpm);
        };
        const auto tailPart = all.last(tailCount);
        if (tailCount + headCount < inside.size() &&
            (drifting(tailPart, kDriftLeastSeconds) || (drifting(tailPart, kTailDriftLeastSeconds) && leaving(tailPart)))) {
            const auto& part = tailPart;
            const double split = (inside[inside.size() - tailCount - 1].centerSeconds + part.front().centerSeconds) / 2;
            tail = ORVAnalyzerSectionDetection::makeSection(part, split, section.endSeconds);
            tail->linearToNext = section.linearToNext;
            core.endSeconds = split;
            core.linearToNext = false;
        }
        if (head) result.push_back(*head);
        result.push_back(core);
        if (tail) result.push_back(*tail);
    }
    return result;
}

// Both steps go the same way and neither is large, a window or section heard at the other
// octave read at this one.
bool continuesRamp(const Section& a, const Section& b, double direction) {
    const double bpm = sameOctave(b.bpm, a.bpm);
    const double step = bpm - a.bpm;
    return step * direction > 0 && ORVAnalyzerTempoRelations::relativeTempoDifference(a.bpm, bpm) <= kRampStepLimit;
}


}  // namespace

std::vector<double> ORVAnalyzerSectionRefinement::accentEnvelope(std::span<const double> envelope,
                                                                 double frameSeconds) {
    const std::size_t n = envelope.size();
    if (n == 0) return {};
    // Never wider than the envelope, so the index arithmetic below can't overflow.
    const std::int64_t radius =
        std::clamp<std::int64_t>(roundedInt64(kAccentContextSeconds / std::fmax(frameSeconds, 1e-6), 1), 1,
                                 static_cast<std::int64_t>(n));
    // The means become the result in place.
    auto out = localMeans(envelope, radius);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = kAccentKeptShare * envelope[i] + std::fmax(envelope[i] - kAccentFloorShare * out[i], 0.0);
    }
    ORVAudioMusicAnalyzer::normalizeByPercentile95(out);
    return out;
}

double ORVAnalyzerSectionRefinement::sortedPercentile(std::span<const double> ascending, double q) {
    if (ascending.empty()) return kInfinity;
    const auto last = static_cast<std::int64_t>(ascending.size()) - 1;
    const std::int64_t index = std::clamp<std::int64_t>(roundedInt64(static_cast<double>(last) * q), 0, last);
    return ascending[static_cast<std::size_t>(index)];
}

std::optional<ORVBeatPhaseFit> ORVAnalyzerSectionRefinement::fitBeatPhase(std::span<const double> envelope,
                                                                          double frameSeconds, double bpm,
                                                                          double spanStart, double spanEnd) {
    const double fs = frameSeconds;
    if (!isFinitePositive(bpm) || !isFinitePositive(fs) || !(spanStart < spanEnd) || envelope.empty()) {
        return std::nullopt;
    }
    const auto n = static_cast<std::int64_t>(envelope.size());
    const std::int64_t a = std::clamp<std::int64_t>(saturatingInt64(std::floor(spanStart / fs)), 0, n - 1);
    const std::int64_t b = std::max(a + 1, std::min(n, saturatingInt64(std::ceil(spanEnd / fs))));
    if (b - a < kFewestPhaseFrames) return std::nullopt;
    const double period = 60.0 / (fs * bpm);
    if (!std::isfinite(period) || period < kShortestPhasePeriodFrames) return std::nullopt;
    std::int64_t trials = std::min(b - a, saturatingInt64(std::ceil(period)));
    if (trials < 3) trials = 2;
    const std::int64_t w = std::clamp<std::int64_t>(roundedInt64(kPhaseReach * period), 1, kWidestPhaseReach);

    std::int64_t bestOffset = 0;
    double bestValue = -kInfinity;
    for (std::int64_t o = 0; o < trials; ++o) {
        double sum = 0;
        std::int64_t count = 0;
        std::int64_t hits = 0;
        const auto first = static_cast<double>(a + o);
        for (std::int64_t j = 0;; ++j) {
            const double pos = first + static_cast<double>(j) * period;
            if (!(pos < static_cast<double>(b))) break;
            const std::int64_t c = roundedInt64(pos);
            double strongest = 0;
            for (std::int64_t k = std::max(c - w, a); k <= std::min(c + w, b - 1); ++k) {
                strongest = std::fmax(strongest, at(envelope, k));
            }
            sum += strongest;
            ++count;
            if (strongest >= kPhaseHitLevel) ++hits;
        }
        if (count == 0) continue;
        const double value =
            kPhaseStrengthWeight * sum / static_cast<double>(count) +
            kPhaseHitWeight * static_cast<double>(hits) / static_cast<double>(count);
        if (value > bestValue) {
            bestValue = value;
            bestOffset = o;
        }
    }
    return ORVBeatPhaseFit{bpm, static_cast<double>(a + bestOffset) * fs};
}

ORVBeatGridEvaluation ORVAnalyzerSectionRefinement::evaluateBeatGrid(std::span<const double> envelope,
                                                                     const ORVBeatPhaseFit& fit, double frameSeconds,
                                                                     double spanStart, double spanEnd,
                                                                     double toleranceBeats) {
    const double fs = frameSeconds;
    if (!(fit.bpm > 0) || !(fs > 0) || !(spanStart < spanEnd) || envelope.empty()) return {};
    const double period = 60.0 / fit.bpm;
    const double tolerance =
        std::fmax(std::fmin(period * toleranceBeats, kWidestBeatToleranceSeconds), kNarrowestBeatToleranceFrames * fs);
    const std::int64_t w = std::max<std::int64_t>(frameOf(tolerance, fs), 1);
    const double firstBeat = std::ceil((spanStart - fit.phaseSeconds) / period);
    const double lastBeat = std::floor((spanEnd - fit.phaseSeconds) / period);
    if (!std::isfinite(firstBeat) || !std::isfinite(lastBeat) || !(firstBeat <= lastBeat)) return {};

    const auto n = static_cast<std::int64_t>(envelope.size());
    std::vector<double> errors;
    double strengthSum = 0;
    std::int64_t hits = 0;
    for (std::int64_t j = saturatingInt64(firstBeat); j <= saturatingInt64(lastBeat); ++j) {
        const double beatTime = fit.phaseSeconds + static_cast<double>(j) * period;
        const std::int64_t c = frameOf(beatTime, fs);
        double strongest = 0;
        std::int64_t frame = c;
        for (std::int64_t k = std::max<std::int64_t>(c - w, 0); k <= std::min(c + w, n - 1); ++k) {
            if (at(envelope, k) > strongest) {
                strongest = at(envelope, k);
                frame = k;
            }
        }
        strengthSum += strongest;
        errors.push_back(std::abs(static_cast<double>(frame) * fs - beatTime));
        if (strongest >= kGridHitLevel) ++hits;
    }

    ORVBeatGridEvaluation evaluation;
    evaluation.beatCount = static_cast<std::int64_t>(errors.size());
    evaluation.hitCount = hits;
    const auto count = static_cast<double>(errors.size());
    evaluation.hitRatio = static_cast<double>(hits) / count;
    const double meanStrength = strengthSum / count;
    std::sort(errors.begin(), errors.end());
    evaluation.medianErrorSeconds = sortedPercentile(errors, 0.5);
    evaluation.percentile95ErrorSeconds = sortedPercentile(errors, 0.95);
    const double timing =
        clampOr(1 - evaluation.medianErrorSeconds / std::fmax(tolerance, kLeastTimingScaleSeconds), 0.0, 1.0, 0.0);
    const double score =
        kGridHitWeight * evaluation.hitRatio + kGridStrengthWeight * meanStrength + kGridTimingWeight * timing;
    evaluation.score = clampOr(score, 0.0, 1.0, 0.0);
    return evaluation;
}

std::optional<ORVLocalTempoObservation> ORVAnalyzerSectionRefinement::lastFamilyObservation(
    const std::optional<ORVLocalTempoObservation>& anchor, std::span<const ORVLocalTempoObservation> previousFamily,
    double boundary) {
    const double limit = anchor ? anchor->centerSeconds : boundary;
    std::optional<Observation> last;
    for (const auto& o : previousFamily) {
        if (o.centerSeconds <= limit) last = o;
    }
    return last;
}

namespace {

using SR = ORVAnalyzerSectionRefinement;

// The two tempi's beat grids, each phased on a reference span just outside the search window
// and well inside its own section.
struct ReferenceGrids {
    ORVBeatPhaseFit previous;
    ORVBeatPhaseFit next;
};

std::optional<ReferenceGrids> referenceGrids(std::span<const double> envelope, const ORVTempoTrackingTuning& tuning,
                                             double lo, double hi, double previousStart, double nextEnd,
                                             double previousBPM, double nextBPM, double fs) {
    const double beatP = 60.0 / previousBPM;
    const double beatN = 60.0 / nextBPM;
    const double referenceBeats = std::max(tuning.referenceBeatsShort, tuning.referenceBeatsLong);
    const double previousSpanEnd =
        std::fmax(previousStart + tuning.referenceBeatsShort * beatP, lo - tuning.referenceGapSeconds);
    const double previousSpanLength =
        std::fmin(referenceBeats * 60.0 / std::fmax(previousBPM, 1.0), tuning.referenceMaxSeconds);
    const double previousSpanStart = std::fmax(previousSpanEnd - previousSpanLength, previousStart);
    const double nextSpanStart = std::fmin(hi + tuning.referenceGapSeconds, nextEnd - tuning.referenceBeatsShort * beatN);
    const double nextSpanLength = std::fmin(referenceBeats * 60.0 / std::fmax(nextBPM, 1.0), tuning.referenceMaxSeconds);
    const double nextSpanEnd = std::fmin(nextSpanStart + nextSpanLength, nextEnd);
    const auto previousFit = SR::fitBeatPhase(envelope, fs, previousBPM, previousSpanStart, previousSpanEnd);
    const auto nextFit = SR::fitBeatPhase(envelope, fs, nextBPM, nextSpanStart, nextSpanEnd);
    if (!previousFit || !nextFit) return std::nullopt;
    return ReferenceGrids{*previousFit, *nextFit};
}

// The scanned time where the previous grid gives way to the next: each candidate time is
// scored by how well each grid fits its own side, how badly it fits the other one, how
// tightly the own-side beats sit, and a little by an onset there. The boundary when no frame
// of first ... last has three beats of each tempo on its side.
double bestChangeTime(std::span<const double> envelope, const ORVTempoTrackingTuning& tuning,
                      const ReferenceGrids& grids, double boundary, std::int64_t first, std::int64_t last,
                      double previousStart, double nextEnd, double beatP, double beatN, double fs) {
    const double previousLook =
        std::fmin(std::max(tuning.referenceBeatsShort, kLeastLookBeats) * beatP, tuning.referenceMaxSeconds);
    const double nextLook =
        std::fmin(std::max(tuning.referenceBeatsShort, kLeastLookBeats) * beatN, tuning.referenceMaxSeconds);
    const auto n = static_cast<std::int64_t>(envelope.size());
    const std::int64_t step = std::max<std::int64_t>(frameOf(tuning.boundaryScanStepSeconds, fs), 1);
    double best = boundary;
    double bestValue = -kInfinity;
    for (std::int64_t k = first; k <= last; k += step) {
        const double time = static_cast<double>(k) * fs;
        const double left = std::fmax(time - previousLook, previousStart);
        const double right = std::fmin(time + nextLook, nextEnd);
        if (!(time - left >= kFewestSideBeats * beatP && right - time >= kFewestSideBeats * beatN)) continue;
        const auto a = SR::evaluateBeatGrid(envelope, grids.previous, fs, left, time, kChangeToleranceBeats);
        const auto b = SR::evaluateBeatGrid(envelope, grids.next, fs, time, right, kChangeToleranceBeats);
        const auto c = SR::evaluateBeatGrid(envelope, grids.next, fs, left, time, kChangeToleranceBeats);
        const auto d = SR::evaluateBeatGrid(envelope, grids.previous, fs, time, right, kChangeToleranceBeats);
        const auto looseness = [](const ORVBeatGridEvaluation& e) {
            return std::isfinite(e.medianErrorSeconds)
                       ? std::fmin(e.medianErrorSeconds / kLoosestMedianErrorSeconds, 1.0)
                       : 1.0;
        };
        double peak = 0;
        for (std::int64_t j = std::max<std::int64_t>(k - kChangeOnsetReachFrames, 0);
             j <= std::min(k + kChangeOnsetReachFrames, n - 1); ++j) {
            peak = std::fmax(peak, at(envelope, j));
        }
        const double onset = kChangeOnsetWeight * std::fmin(std::fmax(peak, 0.0), 1.0);
        const double value = kOwnFitWeight * (a.score + b.score) - kOtherFitWeight * (c.score + d.score) +
                             kOwnHitWeight * (a.hitRatio + b.hitRatio) -
                             kLoosenessWeight * (looseness(a) + looseness(b)) + onset;
        if (value > bestValue) {
            bestValue = value;
            best = time;
        }
    }
    return best;
}

// The new grid's first beat at or after the change, when it follows within about a beat and
// has an onset close by: that onset.
std::optional<double> snappedOntoNewBeat(std::span<const double> envelope, const ORVTempoTrackingTuning& tuning,
                                         const ORVBeatPhaseFit& next, double best, double beatN, double fs) {
    const auto n = static_cast<std::int64_t>(envelope.size());
    const double period = 60.0 / next.bpm;
    const double beat = next.grid().firstFrom(best - 1e-9 * period);
    if (!(best - fs <= beat && beat - best <= kNewBeatReachBeats * beatN)) return std::nullopt;
    const double radius =
        std::fmin(std::fmax(kNewBeatSnapShare * period, kNewBeatSnapLeastFrames * fs), tuning.onsetSnapMaxSeconds);
    const std::int64_t c = frameOf(beat, fs);
    const std::int64_t r = std::max<std::int64_t>(frameOf(radius, fs), 1);
    if (const auto peak = strongestPeak(envelope, std::max<std::int64_t>(c - r, 1), std::min(c + r, n - 2),
                                          kNewBeatOnsetLevel)) {
        return static_cast<double>(*peak) * fs;
    }
    return std::nullopt;
}

// A clear onset close to the change, the nearest of the strong ones.
std::optional<double> snappedOntoOnset(std::span<const double> envelope, const ORVTempoTrackingTuning& tuning,
                                       double best, double beatP, double beatN, double fs) {
    const auto n = static_cast<std::int64_t>(envelope.size());
    const double width =
        std::fmin(std::fmax(std::fmin(beatP, beatN) * tuning.onsetSnapFraction, fs), tuning.onsetSnapMaxSeconds);
    const std::int64_t c = frameOf(best, fs);
    const std::int64_t r = std::max<std::int64_t>(frameOf(width, fs), 1);
    const std::int64_t from = std::max<std::int64_t>(c - r, 1);
    const std::int64_t to = std::min(c + r, n - 2);
    double strongest = 0;
    for (std::int64_t k = from; k <= to; ++k) strongest = std::fmax(strongest, at(envelope, k));
    if (strongest >= kClearOnsetLevel) {
        if (const auto peak =
                nearestPeak(envelope, from, to, c, std::fmax(kNearOnsetShare * strongest, kClearOnsetLevel))) {
            return static_cast<double>(*peak) * fs;
        }
    }
    return std::nullopt;
}

}  // namespace

double ORVAnalyzerSectionRefinement::refineBoundary(std::span<const double> envelope,
                                                    const ORVTempoTrackingTuning& tuning, double boundary, double lo,
                                                    double hi, double previousStart, double nextEnd,
                                                    double previousBPM, double nextBPM, double frameSeconds,
                                                    double durationSeconds) {
    const double fs = frameSeconds;
    const double beatP = 60.0 / previousBPM;
    const double beatN = 60.0 / nextBPM;
    lo = std::fmax(lo, 0.0);
    hi = std::fmin(hi, durationSeconds);
    if (!(hi > lo)) return boundary;

    const auto grids = referenceGrids(envelope, tuning, lo, hi, previousStart, nextEnd, previousBPM, nextBPM, fs);
    if (!grids) return boundary;
    const auto n = static_cast<std::int64_t>(envelope.size());
    const std::int64_t first = std::max<std::int64_t>(frameOf(lo, fs), 1);
    const std::int64_t last = std::min(n - 2, frameOf(hi, fs));
    if (first >= last) return boundary;

    const double best =
        bestChangeTime(envelope, tuning, *grids, boundary, first, last, previousStart, nextEnd, beatP, beatN, fs);
    if (const auto onBeat = snappedOntoNewBeat(envelope, tuning, grids->next, best, beatN, fs)) return *onBeat;
    if (const auto onOnset = snappedOntoOnset(envelope, tuning, best, beatP, beatN, fs)) return *onOnset;
    return best;
}

std::vector<ORVDetectedTempoSection> ORVAnalyzerSectionRefinement::refineSections(
    std::span<const ORVDetectedTempoSection> sections, std::span<const ORVLocalTempoObservation> observations,
    std::span<const double> envelope, std::optional<std::span<const double>> accent,
    const ORVTempoTrackingTuning& tuning, double frameSeconds, double durationSeconds) {
    std::vector<Section> refined(sections.begin(), sections.end());
    if (refined.size() < 2 || envelope.size() < kFewestRefinedFrames || !isFinitePositive(frameSeconds)) return refined;
    const std::span<const double> scored = accent && accent->size() == envelope.size() ? *accent : envelope;

    std::vector<Observation> ordered(observations.begin(), observations.end());
    std::stable_sort(ordered.begin(), ordered.end(), [](const Observation& a, const Observation& b) {
        if (std::isnan(a.centerSeconds)) return false;
        if (std::isnan(b.centerSeconds)) return true;
        return a.centerSeconds < b.centerSeconds;
    });
    const auto family = [&ordered](double bpm) {
        std::vector<Observation> members;
        for (const auto& o : ordered) {
            if (o.bpm > 0 && ORVAnalyzerTempoRelations::relativeTempoDifference(o.bpm, bpm) <= kFamilyTolerance) {
                members.push_back(o);
            }
        }
        return members;
    };

    for (std::size_t i = 1; i < refined.size(); ++i) {
        Section& previous = refined[i - 1];
        Section& next = refined[i];
        if (!(previous.bpm > 0 && next.bpm > 0 && std::abs(previous.bpm - next.bpm) > kSmallestTempoStep) ||
            ORVAnalyzerTempoRelations::relativeTempoDifference(previous.bpm, next.bpm) < kSmallestRefinedStepShare) {
            continue;
        }
        const double boundary = next.startSeconds;
        const auto previousFamily = family(previous.bpm);
        const auto nextFamily = family(next.bpm);

        std::optional<Observation> anchor;
        for (const auto& o : nextFamily) {
            if (o.centerSeconds >= boundary - tuning.shortWindowSeconds) {
                anchor = o;
                break;
            }
        }
        const auto before = lastFamilyObservation(anchor, previousFamily, boundary);

        // Search around the boundary, widened to reach the last window that still heard the
        // old tempo and the first that heard the new one.
        const double h = std::fmax(0.5 * tuning.shortWindowSeconds, kLeastSearchReachSeconds);
        const double pad = tuning.boundaryPaddingSeconds;
        double lo = boundary - h - pad;
        double hi = boundary + h + pad;
        if (anchor) {
            lo = std::fmin(lo, anchor->centerSeconds - h - pad);
            hi = std::fmax(hi, anchor->centerSeconds + kAnchorReachShare * h + pad);
        }
        if (before) {
            lo = std::fmin(lo, before->centerSeconds - h - pad);
            hi = std::fmax(hi, before->centerSeconds + h + pad);
        }
        lo = std::fmax(lo, 0.0);
        hi = std::fmin(hi, durationSeconds);
        if (hi - lo > tuning.maxBoundaryWindowSeconds) {
            lo = std::fmax(boundary - tuning.maxBoundaryWindowSeconds / 2, 0.0);
            hi = std::fmin(boundary + tuning.maxBoundaryWindowSeconds / 2, durationSeconds);
        }
        if (lo > hi) hi = lo;

        double moved = refineBoundary(scored, tuning, boundary, lo, hi, previous.startSeconds, next.endSeconds,
                                      previous.bpm, next.bpm, frameSeconds, durationSeconds);
        moved = std::fmin(std::fmax(moved, previous.startSeconds + kBoundaryInset), next.endSeconds - kBoundaryInset);
        previous.endSeconds = moved;
        next.startSeconds = moved;
    }
    return refined;
}

std::vector<ORVDetectedTempoSection> ORVAnalyzerSectionRefinement::refineSectionTempos(
    std::span<const ORVDetectedTempoSection> sections, std::span<const double> envelope, double frameSeconds,
    double marginBeats) {
    std::vector<Section> refined(sections.begin(), sections.end());
    const double fs = frameSeconds;
    if (refined.empty() || envelope.empty() || !(fs > 0)) return refined;
    const auto n = static_cast<std::int64_t>(envelope.size());
    for (Section& section : refined) {
        if (!(section.bpm > 0)) continue;
        // Keep clear of the boundaries, where the neighbouring tempo may still be heard.
        const double margin =
            std::clamp(60.0 / section.bpm * marginBeats, kLeastTempoMarginSeconds, kMostTempoMarginSeconds);
        const double start = std::fmax(section.startSeconds + margin, 0.0);
        const double end = std::fmin(section.endSeconds - margin, static_cast<double>(n) * fs);
        if (!(end - start >= kShortestRemeasuredSeconds)) continue;
        const std::int64_t a = std::max<std::int64_t>(saturatingInt64(std::floor(start / fs)), 0);
        const std::int64_t b = std::min(saturatingInt64(std::ceil(end / fs)), n);
        if (b - a < kFewestRemeasuredFrames) continue;
        // Windows that reach into a ramp at the section's edge pull its tempo by up to about a
        // percent; the beats themselves still say where it is.
        const double reach = std::fmax(kSectionRefineReach, kSectionRefineShare * section.bpm);
        const auto fit = SetwrightMusicTempoRefiner::refine(
            envelope.subspan(static_cast<std::size_t>(a), static_cast<std::size_t>(b - a)), fs, section.bpm, reach,
            kSectionRefineStep);
        if (!fit || !(fit->confidence >= kLeastRefinedConfidence) ||
            !(std::abs(fit->bpm - section.bpm) <= reach + kSectionRefineSlack)) {
            continue;
        }
        section.bpm = ORVAnalyzerTempoRelations::roundedTempo(fit->bpm);
        section.confidence = std::fmax(std::fmin(fit->confidence, 1.0), section.confidence);
    }
    return refined;
}

std::vector<ORVDetectedTempoSection> ORVAnalyzerSectionRefinement::continuousSections(
    std::span<const ORVDetectedTempoSection> sections, std::span<const double> envelope, double frameSeconds) {
    std::vector<Section> result(sections.begin(), sections.end());
    for (std::size_t i = 1; i < result.size(); ++i) {
        const auto near = [&](double bpm) {
            return ORVAnalyzerTempoRelations::relativeTempoDifference(bpm, result[i - 1].bpm) <= kOctaveNeighbourTolerance;
        };
        double folded = sameOctave(result[i].bpm, result[i - 1].bpm);
        if (near(folded)) {
            // The grid its onsets meet decides between the octave and three times or a third.
            std::optional<double> octaveFit;
            double bestFit = 0;
            const double octave = folded;
            for (const double factor : {3.0, 1.0 / 3}) {
                const double tripled = sameOctave(result[i].bpm * factor, result[i - 1].bpm);
                if (!near(tripled)) continue;
                if (!octaveFit) {
                    octaveFit = sectionGridFit(result[i], octave, envelope, frameSeconds);
                    bestFit = *octaveFit;
                }
                const double fit = sectionGridFit(result[i], tripled, envelope, frameSeconds);
                if (fit >= *octaveFit + kTripleFoldLead && fit > bestFit) {
                    folded = tripled;
                    bestFit = fit;
                }
            }
        }
        if (near(folded)) {
            result[i].bpm = ORVAnalyzerTempoRelations::roundedTempo(folded);
        }
    }
    for (std::size_t i = 0; result.size() > 1 && i < result.size();) {
        if (result[i].endSeconds - result[i].startSeconds >= kShortestStandingSection &&
            result[i].observationCount >= kFewestStandingObservations) {
            ++i;
            continue;
        }
        // Into the neighbour nearer in tempo; the earlier one on a tie.
        const bool intoPrevious =
            i + 1 == result.size() ||
            (i > 0 && ORVAnalyzerTempoRelations::relativeTempoDifference(result[i - 1].bpm, result[i].bpm) <=
                          ORVAnalyzerTempoRelations::relativeTempoDifference(result[i + 1].bpm, result[i].bpm));
        if (intoPrevious) {
            result[i - 1].endSeconds = result[i].endSeconds;
            result[i - 1].observationCount += result[i].observationCount;
        } else {
            result[i + 1].startSeconds = result[i].startSeconds;
            result[i + 1].observationCount += result[i].observationCount;
        }
        result.erase(result.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return ORVAnalyzerSectionDetection::mergeAdjacentSections(result);
}

void ORVAnalyzerSectionRefinement::takeEvidenceOf(ORVDetectedTempoSection& merged,
                                                  std::span<const ORVDetectedTempoSection> run) {
    double confidence = 0;
    std::int64_t observations = 0;
    for (const auto& s : run) {
        confidence += s.confidence;
        observations += s.observationCount;
    }
    merged.confidence = run.empty() ? 0.0 : confidence / static_cast<double>(run.size());
    merged.observationCount = observations;
}

std::vector<ORVDetectedTempoSection> ORVAnalyzerSectionRefinement::rampSections(
    std::span<const ORVDetectedTempoSection> sections, std::span<const ORVLocalTempoObservation> observations) {
    std::vector<Section> result;
    if (sections.empty()) return {};
    std::vector<Observation> usable;
    for (const auto& o : observations) {
        if (std::isfinite(o.centerSeconds) && isFinitePositive(o.bpm) &&
            o.confidence >= kUsableObservationConfidence) {
            usable.push_back(o);
        }
    }
    std::stable_sort(usable.begin(), usable.end(),
                     [](const Observation& a, const Observation& b) { return a.centerSeconds < b.centerSeconds; });
    const auto smoothed = ORVAnalyzerSectionDetection::smoothObservations(usable);
    const std::vector<Section> split = splitDriftingEnds(sections, smoothed);
    sections = split;

    for (std::size_t i = 0; i < sections.size();) {
        // The longest run from section i on that a line explains better than its steps.
        std::size_t last = i;
        std::optional<TempoLine> line;
        const double direction =
            i + 1 < sections.size() ? sameOctave(sections[i + 1].bpm, sections[i].bpm) - sections[i].bpm : 0.0;
        for (std::size_t j = i; j < sections.size() && (j == i || continuesRamp(sections[j - 1], sections[j], direction));
             ++j) {
            if (const auto fitted = rampLine(sections, i, j, smoothed)) {
                last = j;
                line = fitted;
            }
        }
        if (!line) {
            result.push_back(sections[i]);
            ++i;
            continue;
        }

        Section ramp = sections[i];
        ramp.endSeconds = sections[last].endSeconds;
        ramp.linearToNext = true;
        takeEvidenceOf(ramp, sections.subspan(i, last - i + 1));
        ramp.bpm = ORVAnalyzerTempoRelations::roundedTempo(line->at(ramp.startSeconds));
        const double end = ramp.endSeconds;
        const bool joins = last + 1 < sections.size() &&
                           ORVAnalyzerTempoRelations::relativeTempoDifference(line->at(end), sections[last + 1].bpm) <=
                               kRampJoinTolerance;
        if (joins) {
            result.push_back(ramp);
        } else {
            // Stop on a short constant stretch at the tempo the line reaches in its middle.
            const double tail = std::clamp(kRampTailTolerance * line->at(end) / std::abs(line->slope), kRampTailShortest,
                                           std::fmax((end - ramp.startSeconds) / 2, kRampTailShortest));
            Section stop = ramp;
            ramp.endSeconds = std::fmax(end - tail, ramp.startSeconds);
            stop.startSeconds = ramp.endSeconds;
            stop.linearToNext = false;
            stop.bpm = ORVAnalyzerTempoRelations::roundedTempo(line->at((stop.startSeconds + end) / 2));
            result.push_back(ramp);
            result.push_back(stop);
        }
        i = last + 1;
    }
    return result;
}


}  // namespace corvel::analysis
