#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "analysis/periodicity_candidates.hpp"
#include "analysis/section_detection.hpp"

namespace corvel::analysis {

struct ORVAudioFeatureSet;

// The tempo listeners most readily tap, and the range in which a metrical level is chosen.
inline constexpr double kPreferredLevelTempo = 120;
inline constexpr double kSlowestLevelTempo = 40;
inline constexpr double kFastestLevelTempo = 320;

// The measured features of one candidate metrical level, in this order (the weights that
// score them are fitted to a corpus by bench/fit_level_weights.py).
inline constexpr std::array<const char*, 52> kLevelFeatureNames{
    "consensusScore",     // score of the whole-span consensus candidate at the level, 0 when none
    "consensusAgreement", // share of the features behind that candidate
    "accentRecurrence",   // recurrence of its beat strengths over 2, 4 and 8 beats
    "relativeFit",        // how far the level's beats stand above the bands' floor, over the best level's
    "lean",               // even against odd beats of the level: evidence for its half
    "leanDouble",         // the same one level quicker: evidence for this level over its subdivision
    "backbeat",           // kick against snare on alternate beats of the level
    "backbeatDouble",
    "crossLean",          // low band against the bands above 600 Hz on alternate beats
    "crossLeanDouble",
    "upperAccent",        // the upper bands alone stressing alternate beats
    "upperAccentDouble",
    "triple",             // one beat in three standing out: evidence for a third of the level
    "tripleThrice",       // the same at three times the level: evidence for this level over its triplets
    "swing",              // onsets between the beats falling late, as in a swung pair
    "onsetsPerBeat",      // log2 of the onset peaks per beat of the level
    "onsetsPerBeatSquared",
    "consensusDouble",    // consensusScore one level quicker
    "consensusHalf",      // consensusScore one level slower
    "fitDouble",          // relativeFit one level quicker
    "gridF",              // onset peaks on the level's beats against its beats on an onset (F measure)
    "gridFDouble",        // the same one level quicker
    "completeness",       // how evenly the level's even and odd beats both sound
    "completenessDouble", // the same one level quicker
    "breadth",            // even against odd beats of the level in how many bands sound: chords on every other beat
    "breadthDouble",      // the same one level quicker
    "swungBeats",         // swung eighths between beats of the level that all sound
    "leanThrice",         // lean at three times the level: against tripleThrice, eighths heard in twos
    "swingDouble",        // swing one level quicker: a swung subdivision under the half of the level
    "beatsSounding",      // how strongly the level's beats sound: the onsets on them over the onsets' mean
    "eighthsSounding",    // the same halfway between its beats
    "tripletsSounding",   // the same a third and two thirds of the way
    "groupsInFour",       // the onsets recur more over four beats of the level than over three
    "groupsInThree",      // ... over three beats than over two or four
    "lowHalfBeat",        // the low band (kick, bass) correlated with itself half a beat of the level on
    "lowOneBeat",         // ... one beat on
    "lowTwoBeats",        // ... two beats on
    "lowThreeBeats",      // ... three beats on
    "lowFourBeats",       // ... four beats on
    "midHalfBeat",        // the same of the snare's body and the chords (180-2500 Hz)
    "midOneBeat",
    "midTwoBeats",
    "midThreeBeats",
    "midFourBeats",
    "changeHalfBeat",     // the harmony change (the bass's and chords' pitches) correlated with itself half a beat on
    "changeOneBeat",      // ... one beat on
    "changeTwoBeats",     // ... two beats on
    "changeThreeBeats",   // ... three beats on
    "changeFourBeats",    // ... four beats on
    "tempoOctaves",       // the level's tempo in octaves from 120 BPM (log2 of the tempo over 120)
    "tempoOctavesAbsolute", // how far it lies from 120 BPM in octaves, either way
    "tempoOctavesSquared",  // the square of that: the tempo prior is a smooth hill over octaves
};
inline constexpr std::size_t kLevelFeatureCount = kLevelFeatureNames.size();
// The place of a named feature among a level's features; a name not in the list throws (and so,
// where the place is needed when compiling, does not compile).
constexpr std::size_t levelFeatureIndex(std::string_view name) {
    for (std::size_t i = 0; i < kLevelFeatureCount; ++i) {
        if (name == kLevelFeatureNames[i]) return i;
    }
    throw std::invalid_argument("no level feature of that name");
}
// The tempo prior is fitted, but as a smooth hill over octaves from 120 BPM (a slope, a kink at 120
// and a curve), not as bands of its own: bands learn the corpus's own tempi, which are where its
// pieces were rendered, not where music people play is counted. The tempo features come last.
inline constexpr std::size_t kTempoFeatureCount = 3;
inline constexpr std::size_t kFirstTempoFeature = kLevelFeatureCount - kTempoFeatureCount;
// A neighbour's tempo is this level's times a fixed factor, so it tells nothing this level's does
// not: the neighbours' terms read their features before the tempo ones.
inline constexpr std::size_t kContextFeatureCount = kFirstTempoFeature;

// A level's score reads its own features and those of the levels twice, half, three times and a
// third as quick where they are candidates too: which of two neighbouring levels is counted shows
// in both. Each neighbour adds its features and a 1 where it is a candidate (all 0 where not).
inline constexpr std::array<double, 4> kLevelContextFactors{2.0, 0.5, 3.0, 1.0 / 3};
inline constexpr std::size_t kLevelTermCount =
    kLevelFeatureCount + kLevelContextFactors.size() * (kContextFeatureCount + 1);

// One candidate metrical level of a tempo: the tempo times a power of two, or that divided or
// multiplied by three, within 40...320 BPM.
struct ORVLevelEvidence {
    double factor = 1;
    // The level's tempo as heard: the factor times the tempo the map is heard at, which is the
    // tempo given for one steady section.
    double bpm = 0;
    std::array<double, kLevelFeatureCount> features{};
    // The fitted score (log odds against the other levels).
    double score = 0;
};

// The choice among the candidate levels: the best by score, how much better it scores than
// the runner-up (log odds), and the probability the fitted model gives it.
struct ORVLevelChoice {
    double factor = 1;
    double bpm = 0;  // the chosen level's tempo, 0 when there was none to choose
    double margin = 0;
    double probability = 1;
    double runnerUpFactor = 1;
};

// The metrical level a listener taps, decided from measured evidence (inherited by
// ORVAudioMusicAnalyzer). Pure functions, safe on any thread.
struct ORVAnalyzerLevelEvidence {
    // The candidate levels of `bpm` (the sections' tempi, when there are sections, scaled
    // alike), each with its features and fitted score, slowest first. Empty when the tempo is
    // not usable.
    static std::vector<ORVLevelEvidence> levelEvidence(
        const ORVAudioFeatureSet& features, std::span<const ORVAnalyzerPeriodicity::InternalCandidate> candidates,
        std::span<const ORVDetectedTempoSection> sections, double bpm);
    // The fitted score of level `k` of `levels` (slowest first, as levelEvidence lists them),
    // from its features and its neighbours'.
    static double levelScore(std::span<const ORVLevelEvidence> levels, std::size_t k);
    // The best of the levels (the quicker on a tie); factor 1 and probability 1 for none.
    static ORVLevelChoice chooseLevel(std::span<const ORVLevelEvidence> levels);
};

}  // namespace corvel::analysis
