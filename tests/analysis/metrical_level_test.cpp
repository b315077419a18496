#include "analysis/metrical_level.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/music_analyzer.hpp"

namespace corvel::analysis {
namespace {

using A = ORVAudioMusicAnalyzer;
constexpr double kFrameSeconds = 512.0 / 44100.0;

// `seconds` of features at 44.1 kHz hops, every envelope silent.
ORVAudioFeatureSet silentFeatures(double seconds) {
    ORVAudioFeatureSet set;
    set.frameSeconds = kFrameSeconds;
    set.durationSeconds = seconds;
    const auto n = std::size_t(std::ceil(seconds / kFrameSeconds));
    set.featureEnvelopes.fill(std::vector<double>(n, 0.0));
    set.consensusEnvelope.assign(n, 0.0);
    for (auto& band : set.bandOnsetStrengths) band.assign(n, 0.0f);
    return set;
}

// Onsets of the given strength in the split bands (0 below 180 Hz ... 4 above the top
// corner) every `every`-th beat of the tempo, from beat `first` on, from frame `from` (plus 5)
// up to frame `to` (the end when 0).
void addBeats(ORVAudioFeatureSet& set, std::vector<std::size_t> bands, double bpm, int every, int first,
              float strength, double from = 0, std::size_t to = 0) {
    const double period = 60.0 / (kFrameSeconds * bpm);
    const std::size_t end = to == 0 ? set.consensusEnvelope.size() : to;
    for (int beat = first;; beat += every) {
        const auto frame = std::size_t(std::lround(from + 5 + beat * period));
        if (frame >= end) break;
        for (const std::size_t band : bands) {
            set.bandOnsetStrengths[band][frame] = std::max(set.bandOnsetStrengths[band][frame], strength);
            set.featureEnvelopes[band + 1][frame] = 1;
        }
        set.consensusEnvelope[frame] = 1;
    }
}

TEST(MetricalLevel, SectionsComeToOneLevelPartByPartAndRampsMoveWhole) {
    using S = ORVDetectedTempoSection;
    // 90, a chorus heard at 240, 90 again: the chorus comes back to 120.
    const auto chorus = A::sectionsAtOneLevel(std::vector<S>{{0, 30, 90, 0.8, 20}, {30, 60, 240, 0.8, 20},
                                                             {60, 90, 90, 0.8, 20}});
    EXPECT_EQ(chorus[1].bpm, 120.0);
    EXPECT_EQ(chorus[2].bpm, 90.0);
    // An accelerando from 80 to 124 spans more than half an octave and stays whole; the part
    // after it, heard at 248, comes back next to where the ramp ends.
    std::vector<S> ramp{{0, 18, 80, 0.8, 12}, {18, 44, 80, 0.8, 17}, {44, 47, 122, 0.8, 3}, {47, 70, 248, 0.8, 15}};
    ramp[1].linearToNext = true;
    const auto held = A::sectionsAtOneLevel(ramp);
    EXPECT_DOUBLE_EQ(held[2].bpm / held[1].bpm, 122.0 / 80.0);
    EXPECT_EQ(held[0].bpm, held[1].bpm);
    EXPECT_NEAR(held[3].bpm / held[2].bpm, 124.0 / 122.0, 1e-9);
    // A 12/8 ballad speeding up from 72: its opening followed on the triplet eighths (217.25),
    // the next part on its double (152.45). Both come to the beat, not to the octaves nearest it
    // (217.25 / 4 = 54.3).
    const auto ballad = A::sectionsAtOneLevel(std::vector<S>{{0, 14.9, 217.25, 0.8, 10}, {14.9, 23.5, 152.45, 0.8, 6},
                                                             {23.5, 28.7, 82.3, 0.8, 4}, {28.7, 45, 86, 0.8, 12}});
    EXPECT_NEAR(ballad[0].bpm, 72.4, 0.05);
    EXPECT_NEAR(ballad[1].bpm, 76.25, 0.05);
}

TEST(MetricalLevel, APartComesToItsNeighboursLevelByOctavesOrFromItsTriplets) {
    struct Case {
        double reference, own, factor;
    };
    for (const Case& c : {Case{120, 240, 0.5}, Case{90, 240, 0.5}, Case{120, 118, 1}, Case{60, 250, 0.25},
                          Case{72, 217.25, 1.0 / 3}, Case{76.25, 217.25, 1.0 / 3}, Case{220, 73, 3},
                          // 10 % off 3:1 is no triplet reading.
                          Case{90, 300, 0.25}, Case{100, 150, 0.5}, Case{120, 0, 1},
                          Case{120, std::numeric_limits<double>::quiet_NaN(), 1}}) {
        EXPECT_DOUBLE_EQ(A::levelFactor(c.reference, c.own), c.factor) << c.reference << " " << c.own;
    }
}

TEST(MetricalLevel, GridLeanReadsAccentedHalvesAndBackbeats) {
    const double period = 60.0 / (kFrameSeconds * 120);
    // Even beats loud in every band, odd beats faint: the half tempo is the stronger pulse.
    auto accented = silentFeatures(20);
    addBeats(accented, {0, 1, 2, 3, 4}, 120, 2, 0, 1.0f);
    addBeats(accented, {0, 1, 2, 3, 4}, 120, 2, 1, 0.2f);
    const auto lean = A::gridLean(accented, {5, period}, 0, std::int64_t(accented.consensusEnvelope.size()));
    EXPECT_GT(lean.lean, 0.5);
    EXPECT_EQ(lean.backbeat, 0.0);
    EXPECT_GT(lean.beats, 35);
    // Shifted by one beat the other half leans.
    EXPECT_LT(A::gridLean(accented, {5 + period, period}, 0, 2000).lean, -0.5);

    // Equal beats: no lean.
    auto even = silentFeatures(20);
    addBeats(even, {0, 1, 2, 3, 4}, 120, 1, 0, 1.0f);
    EXPECT_NEAR(A::gridLean(even, {5, period}, 0, 2000).lean, 0.0, 1e-9);

    // A kick on the even beats and a snare on the odd ones: a backbeat. Off-beat hats alone
    // against the kick are not one.
    auto backbeat = silentFeatures(20);
    addBeats(backbeat, {0}, 120, 2, 0, 1.0f);
    addBeats(backbeat, {1, 2, 3, 4}, 120, 2, 1, 1.0f);
    EXPECT_GT(A::gridLean(backbeat, {5, period}, 0, 2000).backbeat, 0.5);
    auto hats = silentFeatures(20);
    addBeats(hats, {0, 1, 2}, 120, 2, 0, 1.0f);
    addBeats(hats, {3, 4}, 120, 2, 1, 1.0f);
    EXPECT_EQ(A::gridLean(hats, {5, period}, 0, 2000).backbeat, 0.0);

    // One beat in three loud: the third of the tempo is the stronger pulse; none in two.
    auto compound = silentFeatures(20);
    addBeats(compound, {0, 1, 2, 3, 4}, 120, 3, 1, 1.0f);
    addBeats(compound, {3, 4}, 120, 1, 0, 0.3f);
    const auto triple = A::gridLean(compound, {5, period}, 0, 2000);
    EXPECT_GT(triple.tripleAccent, 0.5);
    EXPECT_LT(std::abs(triple.lean), 0.2);
    EXPECT_NEAR(A::gridLean(even, {5, period}, 0, 2000).tripleAccent, 0.0, 1e-9);

    // Nothing to read: no lean, no beats.
    EXPECT_EQ(A::gridLean(even, {5, 1.5}, 0, 2000).beats, 0);
    EXPECT_EQ(A::gridLean(even, {5, period}, 100, 50).beats, 0);
}

TEST(MetricalLevel, GridLeanReadsDrumsTakingTurnsAndSwing) {
    const double period = 60.0 / (kFrameSeconds * 120);
    const auto whole = [](const ORVAudioFeatureSet& set) { return std::int64_t(set.consensusEnvelope.size()); };
    // A kick on the even beats, a snare's crack (above 600 Hz) on the odd ones.
    auto turns = silentFeatures(20);
    addBeats(turns, {0}, 120, 2, 0, 1.0f);
    addBeats(turns, {2, 3, 4}, 120, 2, 1, 1.0f);
    const auto taking = A::gridLean(turns, {5, period}, 0, whole(turns));
    EXPECT_GT(taking.crossLean, 0.5);
    EXPECT_GT(taking.upperAccent, 0.5);
    // The snare on every other beat over a bass on every beat: no kick against it, but the
    // upper bands alone stress one half.
    auto snare = silentFeatures(20);
    addBeats(snare, {0}, 120, 1, 0, 1.0f);
    addBeats(snare, {2, 3, 4}, 120, 2, 1, 1.0f);
    const auto overBass = A::gridLean(snare, {5, period}, 0, whole(snare));
    EXPECT_EQ(overBass.crossLean, 0.0);
    EXPECT_GT(overBass.upperAccent, 0.5);
    // Every band stressing the same beats: an accent, not drums taking turns.
    auto accented = silentFeatures(20);
    addBeats(accented, {0, 1, 2, 3, 4}, 120, 2, 0, 1.0f);
    addBeats(accented, {0, 1, 2, 3, 4}, 120, 2, 1, 0.3f);
    const auto together = A::gridLean(accented, {5, period}, 0, whole(accented));
    EXPECT_EQ(together.crossLean, 0.0);
    EXPECT_EQ(together.upperAccent, 0.0);

    // Onsets two thirds of the way between the beats (swung eighths) against halfway ones.
    struct Case {
        double subdivisionBpm;  // the tempo whose every `every`-th beat from `first` sounds
        int every;
        int first;
        bool swung;
    };
    for (const Case c : {Case{360, 3, 2, true}, Case{240, 2, 1, false}, Case{120, 1, 0, false}}) {
        auto set = silentFeatures(20);
        addBeats(set, {0, 1, 2}, 120, 1, 0, 1.0f);
        addBeats(set, {2, 3, 4}, c.subdivisionBpm, c.every, c.first, 0.8f);
        const double swing = A::gridLean(set, {5, period}, 0, whole(set)).swing;
        if (c.swung) {
            EXPECT_GT(swing, 0.5) << c.subdivisionBpm;
        } else {
            EXPECT_LT(swing, 0.05) << c.subdivisionBpm;
        }
    }
}

// Onsets in the given bands at the beats of a tempo that breathes around `bpm` (by up to
// `depth` of it, over a slow and a quicker swell), every `every`-th eighth from the first;
// the tempo of each stretch of `sectionSeconds` as the tracker would read it, at the eighths.
std::vector<ORVDetectedTempoSection> addBreathingEighths(ORVAudioFeatureSet& set, double bpm, double depth,
                                                          double sectionSeconds,
                                                          const std::vector<std::pair<std::vector<std::size_t>, float>>& parts,
                                                          int every, std::vector<double>* onsetSeconds = nullptr) {
    std::vector<ORVDetectedTempoSection> sections;
    double t = 0.05, sectionStart = 0;
    int eighthsInSection = 0;
    for (int eighth = 0;; ++eighth) {
        const auto frame = std::size_t(std::lround(t / kFrameSeconds));
        if (frame >= set.consensusEnvelope.size()) break;
        if (eighth % every == 0) {
            for (const auto& [bands, strength] : parts) {
                for (const std::size_t band : bands) {
                    set.bandOnsetStrengths[band][frame] = std::max(set.bandOnsetStrengths[band][frame], strength);
                    set.featureEnvelopes[band + 1][frame] = 1;
                }
            }
            set.consensusEnvelope[frame] = 1;
            if (onsetSeconds) onsetSeconds->push_back(double(frame) * kFrameSeconds);
        }
        const double beats = eighth / 2.0;
        const double tempo = bpm * (1 + depth * (0.65 * std::sin(2 * M_PI * beats / 7.7) +
                                                 0.35 * std::sin(2 * M_PI * beats / 2.9 + 1.0)));
        t += 30.0 / tempo;
        ++eighthsInSection;
        if (t - sectionStart >= sectionSeconds) {
            sections.push_back({sectionStart, t, 60.0 * eighthsInSection / (t - sectionStart), 0.8, 10});
            sectionStart = t;
            eighthsInSection = 0;
        }
    }
    return sections;
}

TEST(MetricalLevelOnPulses, BreathingMapFollowsTheChordsOfFreePlaying) {
    // The rubato piano at its beat: the map's sections begin on chords, two beats apart, and
    // their tempo is the tempo the chords breathe at (the arpeggio's eighths between them are
    // no beats).
    auto rubato = silentFeatures(60);
    std::vector<double> chords;
    auto sections = addBreathingEighths(rubato, 66, 0.15, 8, {{{0, 1, 3}, 0.45f}}, 2, &chords);
    addBreathingEighths(rubato, 66, 0.15, 8, {{{2}, 1.0f}}, 1);
    for (auto& s : sections) s.bpm /= 2;
    const auto map = A::breathingSections(rubato, sections);
    ASSERT_GT(map.size(), chords.size() / 3);
    std::size_t onChord = 0, nearTempo = 0;
    for (const auto& s : map) {
        const auto at = std::lower_bound(chords.begin(), chords.end(), s.startSeconds - 0.03);
        if (at == chords.end() || std::abs(*at - s.startSeconds) > 0.03 || at + 2 >= chords.end()) continue;
        ++onChord;
        if (std::abs(s.bpm / (120.0 / (at[2] - at[0])) - 1) < 0.02) ++nearTempo;
    }
    EXPECT_GE(double(onChord), 0.9 * double(map.size()));
    EXPECT_GE(double(nearTempo), 0.9 * double(map.size()));

    // The same playing where the tracker heard its first two sections as one ramp into the
    // rest: the map still begins with the playing, its first chord, not where the ramp ends.
    auto rampOpening = sections;
    rampOpening[0].endSeconds = rampOpening[1].endSeconds;
    rampOpening[0].linearToNext = true;
    rampOpening.erase(rampOpening.begin() + 1);
    const auto rampMap = A::breathingSections(rubato, rampOpening);
    ASSERT_FALSE(rampMap.empty());
    EXPECT_NEAR(rampMap.front().startSeconds, chords.front(), 0.03);

    // The same playing after 8 s of silence: the map begins with the playing, not with beats
    // spaced through the silence before it.
    auto late = rubato;
    const auto silent = static_cast<std::size_t>(8.0 / late.frameSeconds);
    const auto hush = [silent](auto& envelope) {
        std::fill(envelope.begin(), envelope.begin() + static_cast<std::ptrdiff_t>(std::min(silent, envelope.size())), 0);
    };
    hush(late.consensusEnvelope);
    for (auto& envelope : late.featureEnvelopes) hush(envelope);
    for (auto& envelope : late.bandOnsetStrengths) hush(envelope);
    const auto lateMap = A::breathingSections(late, sections);
    ASSERT_FALSE(lateMap.empty());
    EXPECT_GE(lateMap.front().startSeconds, 8.0 - 0.03);

    // Clicks that hold their tempo under a map that wanders by a tracker's error, and a map
    // that steps: no breathing, nothing to follow.
    auto steady = silentFeatures(40);
    addBeats(steady, {0, 1, 2, 3, 4}, 90, 1, 0, 1.0f);
    const std::vector<ORVDetectedTempoSection> wandering{
        {0, 10, 90, 0.8, 10}, {10, 20, 92, 0.8, 10}, {20, 30, 89, 0.8, 10}, {30, 40, 90, 0.8, 10}};
    EXPECT_TRUE(A::breathingSections(steady, wandering).empty());
    const std::vector<ORVDetectedTempoSection> steps{{0, 20, 90, 0.8, 10}, {20, 40, 120, 0.8, 10}};
    EXPECT_TRUE(A::breathingSections(steady, steps).empty());
    const std::vector<ORVDetectedTempoSection> twoClose{{0, 20, 88, 0.8, 10}, {20, 40, 93, 0.8, 10}};
    EXPECT_TRUE(A::breathingSections(steady, twoClose).empty());
    // Clicks stepping up and back down, each tempo held: steps, not breathing.
    auto stepping = silentFeatures(60);
    const std::size_t third = stepping.consensusEnvelope.size() / 3;
    addBeats(stepping, {0, 1, 2, 3, 4}, 90, 1, 0, 1.0f, 0, third);
    addBeats(stepping, {0, 1, 2, 3, 4}, 105, 1, 0, 1.0f, double(third), 2 * third);
    addBeats(stepping, {0, 1, 2, 3, 4}, 90, 1, 0, 1.0f, double(2 * third));
    const std::vector<ORVDetectedTempoSection> upAndDown{
        {0, 20, 90, 0.8, 10}, {20, 40, 105, 0.8, 10}, {40, 60, 90, 0.8, 10}};
    EXPECT_TRUE(A::breathingSections(stepping, upAndDown).empty());
}

TEST(MetricalLevelOnPulses, OnlyChangesTheAccentsShowStayInTheMap) {
    using S = ORVDetectedTempoSection;
    struct Case {
        const char* name;
        double firstBpm;   // the music over the first 30 s
        double secondBpm;  // and over the last 20 s
        double readSecond;  // the tempo the tracker gave the last 20 s
        double expected;
    };
    const Case cases[] = {
        // The same beat throughout, read late as its four-to-three cross-rhythm: back to 104.
        {"cross-rhythm", 104, 104, 104.0 * 4 / 3, 104},
        // A real step from 90 to 120 (the same ratio the other way) stays.
        {"step", 90, 120, 120, 120},
        // The same beat throughout, the tracker settling 3% fast on the last part: back to 104.
        {"drift", 104, 104, 107, 104},
        // A real push of 3% from 120 to 124 stays: the first part's grid slips off its beats.
        {"small step", 120, 124, 124, 124},
    };
    for (const Case& c : cases) {
        auto set = silentFeatures(50);
        const std::size_t change = std::size_t(30 / kFrameSeconds);
        addBeats(set, {0, 1, 2, 3, 4}, c.firstBpm, 1, 0, 1.0f, 0, change);
        addBeats(set, {0, 1, 2, 3, 4}, c.secondBpm, 1, 0, 1.0f, double(change));
        const std::vector<S> sections{{0, 30, c.firstBpm, 0.8, 20}, {30, 50, c.readSecond, 0.8, 13}};
        const auto heard = A::sectionsOfHeardChanges(set, sections);
        ASSERT_EQ(heard.size(), 2u) << c.name;
        EXPECT_EQ(heard[0].bpm, c.firstBpm) << c.name;
        EXPECT_EQ(heard[1].bpm, c.expected) << c.name;
    }
}

TEST(MetricalLevelOnPulses, APartReadInCrossRhythmComesBackToItsSubdivision) {
    using S = ORVDetectedTempoSection;
    struct Case {
        const char* name;
        double firstBpm;    // the groove over the first 30 s, read at its eighths
        double secondBpm;   // and over the last 20 s
        double readSecond;  // the tempo the tracker gave the last 20 s
        double expected;
    };
    const Case cases[] = {
        // Funk stepping from 96 to 108, the second part followed at 144 (two of its pulses
        // against three eighths), a fourth below the first part's eighths: its eighths, 216.
        {"small step read at a cross-rhythm", 96, 108, 144, 216},
        // Real steps of a fourth, up and down, read at their eighths, stay.
        {"step up a fourth", 90, 120, 240, 240},
        {"step down a fourth", 128, 96, 192, 192},
    };
    for (const Case& c : cases) {
        auto set = silentFeatures(50);
        const std::size_t change = std::size_t(30 / kFrameSeconds);
        const auto groove = [&](double bpm, double from, std::size_t to) {
            const double sixteenths = 4 * bpm;
            for (const int kick : {0, 7, 10}) addBeats(set, {0, 1}, sixteenths, 16, kick, 1.0f, from, to);
            addBeats(set, {2, 3}, sixteenths, 8, 4, 1.0f, from, to);  // snare on 2 and 4
            for (const int ghost : {3, 9, 14}) addBeats(set, {2}, sixteenths, 16, ghost, 0.3f, from, to);
            addBeats(set, {4}, sixteenths, 2, 0, 0.5f, from, to);  // hats on the eighths
        };
        groove(c.firstBpm, 0, change);
        groove(c.secondBpm, double(change), 0);
        const std::vector<S> sections{{0, 30, 2 * c.firstBpm, 0.8, 20}, {30, 50, c.readSecond, 0.8, 13}};
        const auto read = A::sectionsOffCrossRhythms(set, sections);
        ASSERT_EQ(read.size(), 2u) << c.name;
        EXPECT_EQ(read[0].bpm, 2 * c.firstBpm) << c.name;
        EXPECT_EQ(read[1].bpm, c.expected) << c.name;
    }
}

TEST(MetricalLevelOnPulses, BeatPhaseFollowsTheDrumsNotTheHats) {
    const double period = 60.0 / (kFrameSeconds * 124);
    // Kicks on the beats, louder open hats (above 2500 Hz) on the off-beats, the consensus
    // hearing both alike: the beats fall on the kicks.
    auto set = silentFeatures(20);
    addBeats(set, {0, 1}, 124, 1, 0, 0.8f);
    addBeats(set, {3, 4}, 248, 2, 1, 1.0f);
    // Funk: the kicks fall between the beats more often than on them, but snare and hats hold
    // the beats in their bands: the beats stay on the beats.
    auto funk = silentFeatures(20);
    addBeats(funk, {0, 1}, 248, 2, 1, 1.0f);     // kicks on the off-beats
    addBeats(funk, {0, 1}, 248, 4, 0, 0.6f);     // and on every other beat, weaker
    addBeats(funk, {2, 3, 4}, 124, 1, 0, 0.8f);  // snare and hats on the beats
    addBeats(funk, {3, 4}, 248, 2, 1, 0.15f);    // softer hats between
    // Four on the floor under an octave bass and chord chops on every off-beat, as loud as the
    // kicks below 600 Hz and louder above, with open hats there too: only the snare on 2 and
    // 4 tells the beats from the off-beats.
    auto disco = silentFeatures(20);
    addBeats(disco, {0}, 124, 1, 0, 0.8f);          // kicks
    addBeats(disco, {0}, 248, 2, 1, 0.75f);         // the bass's upper octave
    addBeats(disco, {1, 2}, 248, 2, 1, 0.6f);       // chops
    addBeats(disco, {3, 4}, 248, 2, 1, 0.3f);       // open hats
    addBeats(disco, {1, 2, 3, 4}, 124, 2, 1, 0.5f); // snare on 2 and 4
    addBeats(disco, {3, 4}, 124, 2, 0, 0.15f);      // closed hats on 1 and 3
    struct Case {
        const char* what;
        const ORVAudioFeatureSet& features;
    };
    for (const Case& c : {Case{"kicks under off-beat hats", set}, Case{"funk", funk}, Case{"disco", disco}}) {
        const double phase = A::beatGrid(c.features, period, 0, std::int64_t(c.features.consensusEnvelope.size())).beat;
        // (A beat one frame early still meets the onset; the earliest such phase wins.)
        EXPECT_NEAR(std::remainder(phase - 5, period), 0.0, 1.0) << c.what;
    }

    // The phase counts from the start of the features, also over a later span.
    const double later = A::beatGrid(set, period, 500, 1500).beat;
    EXPECT_GE(later, 500.0);
    EXPECT_NEAR(std::remainder(later - 5, period), 0.0, 1.0);
    EXPECT_EQ(A::beatGrid(set, 1.5, 0, 1000).beat, 0.0);
}

ORVLevelEvidence scored(double factor, double score) {
    ORVLevelEvidence e;
    e.factor = factor;
    e.bpm = 100 * factor;
    e.score = score;
    return e;
}

// The level of the tempo among the levels (within 0.01 BPM), or of the factor.
const ORVLevelEvidence& levelWhere(const std::vector<ORVLevelEvidence>& levels, bool (*match)(const ORVLevelEvidence&, double),
                                   double value) {
    static const ORVLevelEvidence none{};
    const auto found = std::find_if(levels.begin(), levels.end(), [&](const auto& l) { return match(l, value); });
    if (found != levels.end()) return *found;
    ADD_FAILURE() << "no level at " << value;
    return none;
}
const ORVLevelEvidence& levelAt(const std::vector<ORVLevelEvidence>& levels, double bpm) {
    return levelWhere(levels, [](const ORVLevelEvidence& l, double v) { return std::abs(l.bpm - v) < 0.01; }, bpm);
}
const ORVLevelEvidence& levelOfFactor(const std::vector<ORVLevelEvidence>& levels, double factor) {
    return levelWhere(levels, [](const ORVLevelEvidence& l, double v) { return std::abs(l.factor / v - 1) < 1e-9; }, factor);
}

TEST(LevelEvidence, TheBestScoreWinsWithItsLeadAndProbability) {
    const std::vector levels{scored(0.5, 1.0), scored(1, 3.0), scored(2, 2.0)};
    const auto choice = A::chooseLevel(levels);
    EXPECT_EQ(choice.factor, 1.0);
    EXPECT_EQ(choice.runnerUpFactor, 2.0);
    EXPECT_DOUBLE_EQ(choice.margin, 1.0);
    EXPECT_NEAR(choice.probability, std::exp(3.0) / (std::exp(1.0) + std::exp(2.0) + std::exp(3.0)), 1e-12);
    // A tie goes to the quicker level; nothing to choose from leaves the tempo as it is.
    EXPECT_EQ(A::chooseLevel(std::vector{scored(1, 2.0), scored(2, 2.0)}).factor, 2.0);
    EXPECT_EQ(A::chooseLevel(std::vector<ORVLevelEvidence>{}).factor, 1.0);
    EXPECT_EQ(A::chooseLevel(std::vector{scored(1, 0.0)}).margin, std::numeric_limits<double>::infinity());
}

TEST(LevelEvidence, LevelsAreTheTempoTimesOctavesAndThirdsWithinRange) {
    auto set = silentFeatures(30);
    addBeats(set, {0}, 100, 2, 0, 1.0f);
    addBeats(set, {2, 3}, 100, 2, 1, 1.0f);
    addBeats(set, {4}, 200, 1, 0, 0.5f);
    A::InternalCandidate candidate;
    candidate.bpm = 101;
    candidate.score = 0.7;
    candidate.agreement = 0.6;
    const auto levels = A::levelEvidence(set, std::vector{candidate}, {}, 100);
    std::vector<double> tempi;
    for (const auto& level : levels) tempi.push_back(std::round(level.bpm * 100) / 100);
    EXPECT_EQ(tempi, (std::vector<double>{50, 66.67, 75, 100, 133.33, 150, 200, 266.67, 300}));
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const auto& level = levels[i];
        const auto x = [&](const char* name) { return level.features[levelFeatureIndex(name)]; };
        // The tempo prior reads the level's tempo in octaves from 120 BPM.
        const double octaves = std::log2(level.bpm / 120);
        EXPECT_NEAR(x("tempoOctaves"), octaves, 1e-12) << level.bpm;
        EXPECT_NEAR(x("tempoOctavesAbsolute"), std::abs(octaves), 1e-12) << level.bpm;
        EXPECT_NEAR(x("tempoOctavesSquared"), octaves * octaves, 1e-12) << level.bpm;
        // The consensus candidate speaks for the level it lies within 4 % of.
        EXPECT_EQ(x("consensusScore"), level.factor == 1 ? 0.7 : 0.0) << level.bpm;
        EXPECT_EQ(x("consensusAgreement"), level.factor == 1 ? 0.6 : 0.0) << level.bpm;
        // The candidate speaks for the level it is the double of, and for the one it is the half of.
        EXPECT_EQ(x("consensusDouble"), level.factor == 0.5 ? 0.7 : 0.0) << level.bpm;
        EXPECT_EQ(x("consensusHalf"), level.factor == 2 ? 0.7 : 0.0) << level.bpm;
        EXPECT_DOUBLE_EQ(level.score, A::levelScore(levels, i));
    }
    // A level's score reads its own features and those of the levels twice, half, three times
    // and a third as quick; no other level's.
    auto changed = levels;
    for (auto& level : changed) {
        if (level.factor == 2) {
            for (double& v : level.features) v += 1;
        }
    }
    for (std::size_t k = 0; k < levels.size(); ++k) {
        const double f = levels[k].factor;
        const bool reads = f == 2 || f == 1 || f == 4 || std::abs(f * 3 - 2) < 1e-9 || std::abs(f / 3 - 2) < 1e-9;
        EXPECT_EQ(A::levelScore(changed, k) != levels[k].score, reads) << levels[k].bpm;
    }
    // A neighbour's tempo is this level's times a fixed factor: only the level's own is read.
    auto retimed = levels;
    for (auto& level : retimed) {
        if (level.factor != 2) continue;
        for (std::size_t i = kFirstTempoFeature; i < kLevelFeatureCount; ++i) level.features[i] += 1;
    }
    for (std::size_t k = 0; k < levels.size(); ++k) {
        EXPECT_EQ(A::levelScore(retimed, k) != levels[k].score, levels[k].factor == 2) << levels[k].bpm;
    }
    EXPECT_TRUE(A::levelEvidence(set, {}, {}, 0).empty());
    EXPECT_TRUE(A::levelEvidence(ORVAudioFeatureSet{}, {}, {}, 120).empty());
}

TEST(LevelEvidence, ALevelsQuickerAndTripledMeasuresAreThoseOfTheLevelThere) {
    // Chords across the bands on every other beat at 100, a passing note between them, hats on
    // the eighths: every measure read one level quicker (or at three times the level) is the
    // measure of the candidate at that tempo.
    auto set = silentFeatures(30);
    addBeats(set, {0, 1, 2, 3}, 100, 2, 0, 1.0f);
    addBeats(set, {2}, 100, 2, 1, 0.6f);
    addBeats(set, {4}, 200, 1, 0, 0.4f);
    const auto levels = A::levelEvidence(set, {}, {}, 100);
    struct Pair {
        const char* there;
        const char* own;
        double ratio;
    };
    const Pair pairs[] = {{"leanDouble", "lean", 2},           {"fitDouble", "relativeFit", 2},
                          {"gridFDouble", "gridF", 2},         {"completenessDouble", "completeness", 2},
                          {"breadthDouble", "breadth", 2},     {"swingDouble", "swing", 2},
                          {"tripleThrice", "triple", 3},       {"leanThrice", "lean", 3}};
    int compared = 0;
    for (const auto& level : levels) {
        for (const Pair& p : pairs) {
            for (const auto& other : levels) {
                if (std::abs(other.factor / (p.ratio * level.factor) - 1) > 1e-9) continue;
                EXPECT_NEAR(level.features[levelFeatureIndex(p.there)], other.features[levelFeatureIndex(p.own)], 1e-12)
                    << p.there << " at " << level.bpm;
                ++compared;
            }
        }
    }
    EXPECT_GT(compared, 10);
    // The chords sound wider on every other beat at 100: the breadth speaks for 50 there, and not
    // at 50 itself, whose beats are all chords.
    EXPECT_GT(levelAt(levels, 100).features[levelFeatureIndex("breadth")], 0.3);
    EXPECT_LT(levelAt(levels, 50).features[levelFeatureIndex("breadth")], 0.05);
}

// 40 s at 95 BPM, kick on 1 and 3, snare on 2 and 4, hats on every sixteenth.
ORVAudioFeatureSet busyBackbeat() {
    auto set = silentFeatures(40);
    addBeats(set, {0}, 95, 2, 0, 1.0f);
    addBeats(set, {1, 2, 3}, 95, 2, 1, 1.0f);
    addBeats(set, {3, 4}, 380, 1, 0, 0.5f);
    return set;
}

TEST(LevelEvidence, AGrooveWithBusySixteenthsIsCountedAtItsBackbeat) {
    // The busy backbeat offered at its eighths and at its beat: the backbeat's tempo is chosen,
    // clearly.
    const auto set = busyBackbeat();
    for (const double offered : {190.0, 95.0}) {
        const auto choice = A::metricalLevel(set, {}, {}, offered);
        EXPECT_NEAR(offered * choice.factor, 95, 1e-9) << offered;
        EXPECT_GT(choice.probability, 0.5) << offered;
    }
}

TEST(LevelEvidence, AMeasureFarBeyondAnyTheWeightsMetCountsOnlySoFar) {
    // The bare envelope of the busy backbeat reads a backbeat hundreds of the corpus's spreads
    // beyond its mean: one such measure used to outweigh every other one. Beyond a bound it
    // counts as the bound, and below it as before.
    const auto levels = A::levelEvidence(busyBackbeat(), {}, {}, 95);
    const auto k = std::size_t(&levelAt(levels, 95) - levels.data());
    const auto scoreWith = [&](const char* feature, double value) {
        auto changed = levels;
        changed[k].features[levelFeatureIndex(feature)] = value;
        return A::levelScore(changed, k);
    };
    for (const char* feature : {"backbeat", "crossLean", "beatsSounding"}) {
        EXPECT_EQ(scoreWith(feature, 1e6), scoreWith(feature, 1e9)) << feature;
        EXPECT_EQ(scoreWith(feature, -1e6), scoreWith(feature, -1e9)) << feature;
        EXPECT_NE(scoreWith(feature, 0.0), scoreWith(feature, 1e-3)) << feature;
    }
}

TEST(LevelEvidence, TheAnalysisHandsOutTheLevelsItChoseAmongAsItScoredThem) {
    // The busy backbeat analysed whole: the levels handed out replay the choice (each score the
    // fitted score of its features, the chosen level the best of them) and the reported tempo is
    // the traced one moved by the chosen factor. Asking for them changes nothing, on one thread
    // or several.
    auto set = busyBackbeat();
    set.firstMeaningfulAudioSeconds = 0;
    const auto plain = A::analyzeFeatures(set);
    ORVLevelTrace trace;
    const auto traced = A::analyzeFeatures(set, ORVWorkerPool(1), {}, &trace);
    ORVLevelTrace threaded;
    const auto onFour = A::analyzeFeatures(set, ORVWorkerPool(4), {}, &threaded);
    for (const auto* m : {&traced, &onFour}) {
        EXPECT_EQ(m->bpm, plain.bpm);
        EXPECT_EQ(m->confidence, plain.confidence);
        EXPECT_EQ(m->ambiguous, plain.ambiguous);
        EXPECT_EQ(m->beatPositionsSeconds, plain.beatPositionsSeconds);
    }
    ASSERT_GT(trace.levels.size(), 1u);
    std::size_t best = 0;
    for (std::size_t k = 0; k < trace.levels.size(); ++k) {
        const auto& level = trace.levels[k];
        EXPECT_EQ(level.score, A::levelScore(trace.levels, k)) << level.bpm;
        if (level.score >= trace.levels[best].score) best = k;
        EXPECT_EQ(level.features, threaded.levels[k].features) << level.bpm;
    }
    EXPECT_EQ(trace.choice.factor, trace.levels[best].factor);
    EXPECT_EQ(threaded.tempo, trace.tempo);
    EXPECT_EQ(plain.bpm, A::roundedTempo(trace.tempo * trace.choice.factor));
    EXPECT_NEAR(plain.bpm, 95, 0.5);
}

// Onsets every beat of the tempo with the consensus envelope at `strength` on every
// `every`-th of them (from beat `first`), where addBeats leaves it at 1: the one of a bar
// standing out of the onsets, as a bass note and a chord together make it.
void raiseConsensus(ORVAudioFeatureSet& set, double bpm, int every, int first, double strength) {
    const double period = 60.0 / (kFrameSeconds * bpm);
    for (int beat = 0;; ++beat) {
        const auto frame = std::size_t(std::lround(5 + beat * period));
        if (frame >= set.consensusEnvelope.size()) break;
        set.consensusEnvelope[frame] = (beat - first) % every == 0 ? strength : 1.0;
    }
}

TEST(LevelEvidence, SubdivisionsSoundUnderTheBeatTheyDivide) {
    // A kick and snare backbeat with hats on every eighth (or every triplet) under it: at the
    // backbeat's tempo its eighths (triplets) sound as fully as its beats and the other
    // division stays empty; twice as fast, the triplet hats fall neither on its beats nor
    // halfway between them.
    struct Case {
        const char* what;
        double bpm;
        int perBeat;
        const char* fills;
        const char* empty;
    };
    const Case cases[] = {{"eighths", 92, 2, "eighthsSounding", "tripletsSounding"},
                          {"triplets", 90, 3, "tripletsSounding", "eighthsSounding"}};
    for (const Case& c : cases) {
        auto set = silentFeatures(40);
        addBeats(set, {0}, c.bpm, 2, 0, 1.0f);
        addBeats(set, {1, 2}, c.bpm, 2, 1, 1.0f);
        addBeats(set, {3, 4}, c.bpm * c.perBeat, 1, 0, 0.5f);
        const auto levels = A::levelEvidence(set, {}, {}, c.bpm);
        const auto& beat = levelAt(levels, c.bpm);
        const double sounding = beat.features[levelFeatureIndex("beatsSounding")];
        EXPECT_GT(sounding, 1.0) << c.what;
        EXPECT_GT(beat.features[levelFeatureIndex(c.fills)], 0.8 * sounding) << c.what;
        EXPECT_LT(beat.features[levelFeatureIndex(c.empty)], 0.2 * sounding) << c.what;
        if (c.perBeat == 3) {
            const auto& quicker = levelAt(levels, 2 * c.bpm);
            EXPECT_LT(quicker.features[levelFeatureIndex("eighthsSounding")],
                      0.2 * quicker.features[levelFeatureIndex("beatsSounding")])
                << c.what;
        }
    }
}

TEST(LevelEvidence, TheBarGroupsTheBeatsInFourOrInThree) {
    // Equal onsets on every beat, the one of each bar louder: four to the bar at 120, three at
    // 150. The level of the bar's beats groups in its own count and not in the other; two-thirds
    // of the tempo (three of its beats one and a half bars of four, or a bar and a half of three)
    // does not group in three.
    struct Case {
        double bpm;
        int perBar;
        const char* own;
        const char* other;
    };
    const Case cases[] = {{120, 4, "groupsInFour", "groupsInThree"}, {150, 3, "groupsInThree", "groupsInFour"}};
    for (const Case& c : cases) {
        auto set = silentFeatures(40);
        addBeats(set, {0, 1, 2, 3, 4}, c.bpm, 1, 0, 1.0f);
        raiseConsensus(set, c.bpm, c.perBar, 0, 2.0);
        const auto levels = A::levelEvidence(set, {}, {}, c.bpm);
        const auto& beat = levelAt(levels, c.bpm);
        EXPECT_GT(beat.features[levelFeatureIndex(c.own)], 0.1) << c.bpm;
        EXPECT_LT(beat.features[levelFeatureIndex(c.other)], -0.1) << c.bpm;
        EXPECT_LT(levelAt(levels, c.bpm * 2 / 3).features[levelFeatureIndex("groupsInThree")], 0.0) << c.bpm;
    }
}

TEST(LevelEvidence, KickAndSnareRecurOverTheBeatsOfTheirBackbeat) {
    // A slow backbeat at 70 (kick on 1 and 3, snare on 2 and 4) with hats on every eighth: the
    // mix sounds on every eighth alike, but the kick and the snare each recur every other beat
    // of 70, so every fourth beat of 140, and never half a beat of 70 on. A loop of 10 s is
    // measured as a song is.
    for (const double seconds : {40.0, 10.0}) {
        auto set = silentFeatures(seconds);
        addBeats(set, {0}, 70, 2, 0, 1.0f);
        addBeats(set, {1, 2}, 70, 2, 1, 1.0f);
        addBeats(set, {3, 4}, 140, 1, 0, 0.5f);
        const auto levels = A::levelEvidence(set, {}, {}, 70);
        const auto x = [&](double bpm, const std::string& name) {
            return levelAt(levels, bpm).features[levelFeatureIndex(name)];
        };
        for (const std::string band : {"low", "mid"}) {
            EXPECT_GT(x(70, band + "TwoBeats"), 0.5) << band << ", " << seconds << " s";
            EXPECT_LT(x(70, band + "OneBeat"), 0.1) << band << ", " << seconds << " s";
            EXPECT_LT(x(70, band + "HalfBeat"), 0.1) << band << ", " << seconds << " s";
            EXPECT_GT(x(140, band + "FourBeats"), 0.5) << band << ", " << seconds << " s";
            EXPECT_LT(x(140, band + "TwoBeats"), 0.1) << band << ", " << seconds << " s";
        }
    }
}

TEST(LevelEvidence, AMapsOnsetsRecurOverTheBeatsOfEachSectionsOwnTempo) {
    // The backbeat above, 10 s at 100 BPM and then 30 s at 130: kick and snare recur every other
    // beat of each section's tempo. Read at the first tempo alone, the bars after the step
    // recur at no lag of it.
    auto set = silentFeatures(40);
    const auto change = std::size_t(std::lround(10 / kFrameSeconds));
    for (const auto& [bpm, from, to] :
         {std::tuple{100.0, 0.0, change}, std::tuple{130.0, double(change), std::size_t(0)}}) {
        addBeats(set, {0}, bpm, 2, 0, 1.0f, from, to);
        addBeats(set, {1, 2}, bpm, 2, 1, 1.0f, from, to);
        addBeats(set, {3, 4}, 2 * bpm, 1, 0, 0.5f, from, to);
    }
    const std::vector<ORVDetectedTempoSection> sections{{0, 10, 100, 0.9, 6, false}, {10, 40, 130, 0.9, 20, false}};
    const auto levels = A::levelEvidence(set, {}, sections, 100);
    const auto x = [&](double factor, const std::string& name) {
        return levelOfFactor(levels, factor).features[levelFeatureIndex(name)];
    };
    for (const std::string band : {"low", "mid"}) {
        EXPECT_GT(x(1, band + "TwoBeats"), 0.5) << band;
        EXPECT_GT(x(1, band + "FourBeats"), 0.5) << band;
        EXPECT_LT(x(1, band + "OneBeat"), 0.1) << band;
        EXPECT_GT(x(2, band + "FourBeats"), 0.5) << band;
    }
}

TEST(LevelEvidence, AMapOpeningOnARampIsCountedAsTheTempoItHoldsWouldBe) {
    // A groove speeding up from 0.7 of its tempo over its first 16 s and holding it for 32 s:
    // kick on one and three, snare on two and four, hats on the eighths. The levels are factors
    // of the first section's tempo, the ramp's start; each is heard at the tempi the map moves
    // through, most of it the tempo held, and the map is counted as the groove held throughout is.
    constexpr double kRampSeconds = 16;
    const auto groove = [](double start, double held, double rampSeconds) {
        auto set = silentFeatures(48);
        const auto play = [&](double t, const std::vector<std::size_t>& bands, float strength) {
            const auto frame = std::size_t(std::lround(5 + t / kFrameSeconds));
            if (frame >= set.consensusEnvelope.size()) return;
            for (const std::size_t band : bands) {
                set.bandOnsetStrengths[band][frame] = std::max(set.bandOnsetStrengths[band][frame], strength);
                set.featureEnvelopes[band + 1][frame] = 1;
            }
            set.consensusEnvelope[frame] = 1;
        };
        int eighth = 0;
        for (double t = 0; t < 48; ++eighth) {
            play(t, {3, 4}, 0.5f);
            if (eighth % 4 == 0) play(t, {0}, 1.0f);
            if (eighth % 4 == 2) play(t, {1, 2, 3}, 1.0f);
            t += 30.0 / (t < rampSeconds ? start + (held - start) * t / rampSeconds : held);
        }
        return set;
    };
    for (const double held : {90.0, 130.0, 270.0}) {
        const double start = 0.7 * held;
        const std::vector<ORVDetectedTempoSection> sections{{0, kRampSeconds, start, 0.9, 10, true},
                                                            {kRampSeconds, 48, held, 0.9, 20, false}};
        const auto map = groove(start, held, kRampSeconds);
        const auto levels = A::levelEvidence(map, {}, sections, start);
        const double heard = levelOfFactor(levels, 1).bpm;
        EXPECT_GT(heard, (start + held) / 2) << held;
        EXPECT_LT(heard, held) << held;
        EXPECT_EQ(A::metricalLevel(map, {}, sections, start).factor,
                  A::metricalLevel(groove(held, held, 0), {}, {}, held).factor)
            << held;
    }
}

TEST(LevelEvidence, BusyGroovesAndWaltzesAreCountedAtTheirBeat) {
    // Offered at any of the tempi a tracker may follow, each is counted at its beat.
    struct Case {
        const char* what;
        double beat;
        std::vector<double> offered;
        void (*play)(ORVAudioFeatureSet&, double);
    };
    const Case cases[] = {
        // A kick and snare backbeat at 92 with triplet hats under it: not the triplets' 276,
        // nor 184.
        {"triplet groove", 92, {92, 184, 276},
         [](ORVAudioFeatureSet& set, double bpm) {
             addBeats(set, {0}, bpm, 2, 0, 1.0f);
             addBeats(set, {1, 2, 3}, bpm, 2, 1, 1.0f);
             addBeats(set, {3, 4}, 3 * bpm, 1, 0, 0.5f);
         }},
        // A waltz at 150: the bass on the one, chords on two and three, every beat sounding:
        // not the 100 two of its beats and a half make, nor its bar.
        {"waltz", 150, {150, 100, 50},
         [](ORVAudioFeatureSet& set, double bpm) {
             addBeats(set, {0, 1}, bpm, 3, 0, 1.0f);
             addBeats(set, {2, 3}, bpm, 3, 1, 0.6f);
             addBeats(set, {2, 3}, bpm, 3, 2, 0.6f);
             raiseConsensus(set, bpm, 3, 0, 2.0);
         }},
    };
    for (const Case& c : cases) {
        auto set = silentFeatures(40);
        c.play(set, c.beat);
        for (const double offered : c.offered) {
            const auto choice = A::metricalLevel(set, {}, {}, offered);
            EXPECT_NEAR(offered * choice.factor, c.beat, 1e-9) << c.what << " offered at " << offered;
        }
    }
}

// The harmony change of chords held from one change to the next, every `every`-th beat of the
// tempo: a rise and fall over the window either side of each change, near 0 between.
void addChordChanges(ORVAudioFeatureSet& set, double bpm, int every) {
    const double period = 60.0 / (kFrameSeconds * bpm);
    set.harmonyChange.assign(set.consensusEnvelope.size(), 0.02f);
    constexpr int kReach = 8;
    for (int beat = 0;; beat += every) {
        const auto frame = std::lround(5 + beat * period);
        if (frame >= std::ssize(set.harmonyChange)) break;
        for (int d = -kReach; d <= kReach; ++d) {
            const auto at = frame + d;
            if (at < 0 || at >= std::ssize(set.harmonyChange)) continue;
            auto& v = set.harmonyChange[std::size_t(at)];
            v = std::max(v, float(1.0 - std::abs(d) / double(kReach + 1)));
        }
    }
}

TEST(LevelEvidence, WhereTheOnsetsLeaveTheLevelOpenTheChordChangesDecide) {
    // Arpeggiated eighths with hats on each of them and a bass note on every fourth: the onsets
    // alone leave it open whether the eighths or every other one are the beats. Chords changing
    // every four eighths (a bar of four eighths as beats) count the eighths; every eight of them,
    // the slower level.
    for (const double slow : {70.0, 77.0}) {
        auto set = silentFeatures(40);
        addBeats(set, {1, 2}, 2 * slow, 1, 0, 1.0f);
        addBeats(set, {3, 4}, 2 * slow, 1, 0, 0.5f);
        addBeats(set, {0}, 2 * slow, 4, 0, 1.0f);
        for (const auto& [every, counted] : {std::pair{4, 2 * slow}, std::pair{8, slow}}) {
            auto chords = set;
            addChordChanges(chords, 2 * slow, every);
            for (const double offered : {slow, 2 * slow}) {
                const auto choice = A::metricalLevel(chords, {}, {}, offered);
                EXPECT_NEAR(offered * choice.factor, counted, 1e-9)
                    << slow << " BPM, chords every " << every << " eighths, offered at " << offered;
            }
        }
    }
}

}  // namespace
}  // namespace corvel::analysis
