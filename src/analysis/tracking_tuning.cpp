/*
 * Implements the tempo comparisons and the shared tuning instance. tempoRelation first rejects
 * unusable tempi, then tests the same pulse by relative difference, then tests the octave and
 * three-to-two pairs on the max/min ratio.
 */
#include "analysis/tracking_tuning.hpp"

#include <algorithm>
#include <cmath>

namespace corvel::analysis {

namespace {

// Bound on relative difference: 100 against 103.4 differs by 3.4 / 103.4, about 0.033, so both are
// the same pulse.
constexpr double kSamePulseTolerance = 0.035;
// Absolute slack on the max/min ratio: 120 against 61 gives about 1.967, within 0.04 of 2, so an
// octave pair.
constexpr double kRatioTolerance = 0.04;

// max / min of two usable tempi.
double tempoRatio(double a, double b) { return std::max(a, b) / std::min(a, b); }

}  // namespace

const ORVTempoTrackingTuning& ORVTempoTrackingTuning::shared() {
    static const ORVTempoTrackingTuning instance{};
    return instance;
}

std::string_view rawValue(ORVTempoRelation relation) {
    switch (relation) {
        case ORVTempoRelation::same: return "same";
        case ORVTempoRelation::octave: return "octave";
        case ORVTempoRelation::threeToTwo: return "threeToTwo";
        case ORVTempoRelation::unrelated: return "unrelated";
    }
    // Reached only for a value outside the enumerators, such as one made by a cast.
    return "unrelated";
}

double ORVAnalyzerTempoRelations::relativeTempoDifference(double a, double b) {
    return std::abs(a - b) / std::max({std::abs(a), std::abs(b), 1e-9});
}

bool ORVAnalyzerTempoRelations::isUsableTempo(double bpm) { return std::isfinite(bpm) && bpm > 0; }

double ORVAnalyzerTempoRelations::roundedTempo(double bpm) { return std::round(bpm * 20.0) / 20.0; }

double ORVAnalyzerTempoRelations::atOctaveOf(double bpm, double reference) {
    // For bpm 70 and reference 150: log2(150 / 70) is about 1.10, which rounds to 1, giving 140.
    return bpm * std::exp2(std::round(std::log2(reference / bpm)));
}

ORVTempoRelation ORVAnalyzerTempoRelations::tempoRelation(double a, double b) {
    if (!isUsableTempo(a) || !isUsableTempo(b)) return ORVTempoRelation::unrelated;
    // Tested before the ratios, so a pair within this tolerance is reported as the same pulse.
    if (relativeTempoDifference(a, b) <= kSamePulseTolerance) return ORVTempoRelation::same;
    const double ratio = tempoRatio(a, b);
    if (std::abs(ratio - 2.0) <= kRatioTolerance) return ORVTempoRelation::octave;
    if (std::abs(ratio - 1.5) <= kRatioTolerance) return ORVTempoRelation::threeToTwo;
    return ORVTempoRelation::unrelated;
}

bool ORVAnalyzerTempoRelations::isMetricalAlias(double a, double b) {
    const ORVTempoRelation relation = tempoRelation(a, b);
    return relation == ORVTempoRelation::octave || relation == ORVTempoRelation::threeToTwo;
}

bool ORVAnalyzerTempoRelations::isThreeToTwo(double a, double b) {
    return isUsableTempo(a) && isUsableTempo(b) && std::abs(tempoRatio(a, b) - 1.5) <= kRatioTolerance;
}

}  // namespace corvel::analysis
