#include "analysis/analysis_driver.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/level_weights.hpp"
#include "analysis/map_placement.hpp"
#include "analysis/music_analyzer.hpp"
#include "audio/test_signals.hpp"
#include "common/error.hpp"
#include "common/format.hpp"

namespace corvel::analysis {
namespace {

using A = ORVAudioMusicAnalyzer;
using Candidate = A::InternalCandidate;
using Section = ORVDetectedTempoSection;
using Observation = ORVLocalTempoObservation;
using Refinement = SetwrightMusicTempoRefiner::Refinement;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kFrameSeconds = 512.0 / 44100.0;

Candidate candidate(double bpm, double score, double agreement = 0.5) {
    Candidate c;
    c.bpm = bpm;
    c.score = score;
    c.agreement = agreement;
    c.autocorrelation = 0.3;
    c.gridFit = 0.4;
    return c;
}

Section section(double start, double end, double bpm, double confidence = 0.7, std::int64_t count = 5) {
    return Section{start, end, bpm, confidence, count};
}

Observation observation(double bpm, double confidence, double factor = 1) {
    Observation o;
    o.bpm = bpm;
    o.confidence = confidence;
    o.observedBPM = bpm * factor;
    o.metricalFactor = factor;
    return o;
}

ORVLocalTempoTracking tracking(std::vector<Section> sections, bool reliable, double stability = 0.5,
                               std::vector<Observation> observations = {}) {
    ORVLocalTempoTracking t;
    t.sections = std::move(sections);
    t.isReliable = reliable;
    t.stability = stability;
    t.observations = std::move(observations);
    return t;
}

Refinement refinement(double bpm, double confidence) {
    Refinement r;
    r.bpm = bpm;
    r.confidence = confidence;
    return r;
}

// `seconds` of envelope at 44.1 kHz hops with a peak every `period` frames from `phase` on.
ORVAudioFeatureSet pulseFeatures(double seconds, double periodFrames, double phaseFrames = 0) {
    ORVAudioFeatureSet set;
    set.frameSeconds = kFrameSeconds;
    set.durationSeconds = seconds;
    std::vector<double> envelope(std::size_t(std::ceil(seconds / kFrameSeconds)), 0.0);
    for (double f = phaseFrames;; f += periodFrames) {
        const auto frame = std::size_t(std::lround(f));
        if (frame >= envelope.size()) break;
        envelope[frame] = 1;
    }
    set.featureEnvelopes.fill(envelope);
    set.consensusEnvelope = envelope;
    return set;
}

ORVAudioFeatureSet beatFeatures(double seconds, const std::vector<std::pair<double, double>>& parts);

void holdLastPeak(ORVAudioFeatureSet& features) {
    features.consensusEnvelope.back() = 1;
    for (auto& envelope : features.featureEnvelopes) envelope.back() = 1;
}

ORVConsensusTop top(double bpm, double score, double agreement) { return {bpm, score, agreement, 0.3, 0.4}; }

void expectAnalysisError(const std::function<void()>& run, int code, const std::string& message) {
    try {
        run();
        FAIL() << "expected error " << code;
    } catch (const ErrorException& e) {
        EXPECT_EQ(e.error(), (Error{"ORVBeatloom", code, message}));
    }
}

// --- decisions between the stages ---

TEST(AnalysisDriver, PreferredConsensusTempoIsNoneWhenWeakOrShadowedByAMetricalRelative) {
    const std::vector<Candidate> none;
    EXPECT_EQ(A::preferredConsensusTempo(none), std::nullopt);
    EXPECT_EQ(A::preferredConsensusTempo(std::vector{candidate(120, 0.29)}), std::nullopt);
    EXPECT_EQ(A::preferredConsensusTempo(std::vector{candidate(120, kNaN)}), std::nullopt);
    EXPECT_EQ(A::preferredConsensusTempo(std::vector{candidate(120, 0.3)}), 120.0);
    // The half tempo nearly as strong and as widely supported shadows the best.
    EXPECT_EQ(A::preferredConsensusTempo(std::vector{candidate(120, 0.6, 0.6), candidate(60, 0.53, 0.31)}),
              std::nullopt);
    // Too weak, too little agreement, or no metrical relative: the best stands.
    EXPECT_EQ(A::preferredConsensusTempo(std::vector{candidate(120, 0.6, 0.6), candidate(60, 0.52, 0.3)}), 120.0);
    EXPECT_EQ(A::preferredConsensusTempo(std::vector{candidate(120, 0.6, 0.6), candidate(60, 0.6, 0.29)}), 120.0);
    EXPECT_EQ(A::preferredConsensusTempo(std::vector{candidate(120, 0.6, 0.6), candidate(90, 0.6, 0.6)}), 120.0);
    EXPECT_EQ(A::preferredConsensusTempo(std::vector{candidate(120, 0.6, 0.6), candidate(80, 0.6, 0.6)}), std::nullopt);
}

TEST(AnalysisDriver, LocalTempoFollowsTheTrackerOrTheConsensus) {
    // A reliable lone section keeps its own level, however well the consensus supports a
    // metrical relative: the level is decided afterwards, from the accents.
    const auto lone = tracking({section(0, 30, 60)}, true);
    EXPECT_EQ(A::localTempo(top(120, 0.9, 0.9), lone), 60.0);
    EXPECT_EQ(A::localTempo(top(90, 0.9, 0.9), lone), 60.0);
    EXPECT_EQ(A::localTempo(top(80, 0.5, 0.6), lone), 60.0);
    // With several sections the first one's tempo stands.
    EXPECT_EQ(A::localTempo(top(120, 0.9, 0.9), tracking({section(0, 10, 60), section(10, 20, 62)}, true)), 60.0);

    // Not reliable: the observations' median pulls only when it is the same pulse.
    const auto near = tracking({}, false, 0.9, {observation(102, 0.8), observation(102, 0.6), observation(90, 0.1)});
    EXPECT_EQ(A::localTempo(top(100, 0.2, 0.5), near), 102.0);  // stability 0.9 outweighs score 0.2
    EXPECT_EQ(A::localTempo(top(100, 0.95, 0.5), near), 100.0);
    const auto far = tracking({}, false, 0.9, {observation(110, 0.8)});
    EXPECT_EQ(A::localTempo(top(100, 0.2, 0.5), far), 100.0);
    EXPECT_EQ(A::localTempo(top(100, 0.2, 0.5), tracking({section(0, 30, 60)}, false)), 100.0);
}

TEST(AnalysisDriver, RefinementStartsFromTheLocalTempoAtTheConsensusOctave) {
    EXPECT_EQ(A::refinementTempo(120, 90), 90.0);    // 3:4, unrelated
    EXPECT_EQ(A::refinementTempo(120, 60), 120.0);   // octave
    EXPECT_EQ(A::refinementTempo(119.6, 240.0), 120.0);  // octave, the local tempo measured along the song
    EXPECT_EQ(A::refinementTempo(120, 80), 120.0);   // three to two
    EXPECT_EQ(A::refinementTempo(120, 123), 123.0);  // the same pulse, measured along the song
    EXPECT_EQ(A::refinementTempo(120, kNaN), 120.0);
}

TEST(AnalysisDriver, OfTwoReadingsThreeToTwoApartTheOneOnTheOnsetsIsRefined) {
    // Onsets on every beat at 96: a grid at 144 meets them on every third of its points only.
    const auto features = pulseFeatures(40, 60.0 / (kFrameSeconds * 96));
    const struct {
        double consensus, local, start, refined;
    } cases[] = {
        {144, 96, 96, 96},     // the consensus runs the cross-rhythm: the tracked beat is refined
        {96, 144, 96, 96},     // the tracker runs it: the consensus stands
        {192, 96, 192, 192},   // an octave apart: the consensus, as before
        {120, 96.2, 96.2, 96}, // unrelated: the local tempo
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.consensus);
        const auto [start, refined] =
            A::wholeSongRefinement(features.consensusEnvelope, kFrameSeconds, c.consensus, c.local);
        EXPECT_EQ(start, c.start);
        ASSERT_TRUE(refined.has_value());
        EXPECT_NEAR(refined->bpm, c.refined, 0.05);
    }
}

TEST(AnalysisDriver, RelatedSectionsCollapseIntoOneConfidentRefinedPulse) {
    auto features = pulseFeatures(30, 60.0 / (kFrameSeconds * 100));
    features.firstMeaningfulAudioSeconds = 1.25;
    const auto twoSections =
        tracking({section(0, 15, 100, 0.7, 6), section(15, 30, 200, 0.9, 7)}, true, 0.8,
                 {observation(100, 0.7), observation(100, 0.7, 2), observation(200, 0.8, 0.5)});
    const std::vector<Candidate> candidates{candidate(100.01, 0.7, 0.7)};

    const auto m = A::assembleMeasurement(features, candidates, top(100.01, 0.7, 0.7), twoSections, 100, 100,
                                          refinement(100.02, 0.85));
    ASSERT_EQ(m.sections.size(), 1u);
    EXPECT_EQ(m.sections[0].startSeconds, 1.25);
    EXPECT_EQ(m.sections[0].endSeconds, 30.0);
    EXPECT_EQ(m.sections[0].bpm, 100.0);
    EXPECT_EQ(m.sections[0].confidence, 0.9);
    EXPECT_EQ(m.sections[0].observationCount, 13);
    EXPECT_EQ(m.bpm, 100.0);
    EXPECT_FALSE(m.tempoMapReliable);
    EXPECT_EQ(m.candidates[0].bpm, 100.0);  // the refinement replaces the candidate it started from
    EXPECT_EQ(m.reason,
              "Whole-song metrical consensus rejected subdivision aliases in the local path and resolved one "
              "constant pulse at 100.00 BPM. Long-term beat-grid drift fit 85 %.");

    // Not confident enough: the refinement is dropped, and the section the tracker followed at
    // the double comes back to the song's level and joins the first.
    const auto kept = A::assembleMeasurement(features, candidates, top(100.01, 0.7, 0.7), twoSections, 100.02, 100,
                                             refinement(100.02, 0.79));
    ASSERT_EQ(kept.sections.size(), 1u);
    EXPECT_EQ(kept.sections[0].bpm, 100.0);
    EXPECT_EQ(kept.sections[0].endSeconds, 30.0);
    EXPECT_EQ(kept.sections[0].observationCount, 13);
    EXPECT_EQ(kept.bpm, 100.0);
    EXPECT_EQ(kept.candidates[0].bpm, 100.0);  // rounded only
    // Sections of different tempi stay a map where the music changes tempo.
    auto changing = beatFeatures(30, {{0, 100}, {15, 130}});
    changing.firstMeaningfulAudioSeconds = 0.0;
    const auto change = tracking({section(0, 15, 100, 0.7, 6), section(15, 30, 130, 0.9, 7)}, true, 0.8,
                                 {observation(100, 0.7), observation(100, 0.7, 2), observation(130, 0.8, 0.5)});
    const auto map = A::assembleMeasurement(changing, candidates, top(100.01, 0.7, 0.7), change, 100.02, 100,
                                            refinement(100.02, 0.79));
    ASSERT_EQ(map.sections.size(), 2u);
    EXPECT_TRUE(map.tempoMapReliable);
    EXPECT_EQ(map.reason,
              "Canonical tempo-family tracker: 2 stable sections (100.00 BPM \u2192 130.00 BPM). 2 local "
              "half-/2:3-rate observations were retained as rhythmic evidence without becoming tempo-map sections.");
    // A section unrelated to the refined tempo keeps the map too.
    const auto unrelated = tracking({section(0, 15, 100), section(15, 30, 130)}, true, 0.8);
    EXPECT_EQ(A::assembleMeasurement(changing, candidates, top(100, 0.7, 0.7), unrelated, 100, 100,
                                     refinement(100.02, 0.95))
                  .sections.size(),
              2u);
}

// Kick on one and the "and" of three, snare on two and four, hats on the eighths.
const audio::testkit::DrumPattern kRockGroove{"x.......x.x.....", "....x.......x...", "x.x.x.x.x.x.x.x.", ""};

// The onset envelopes of a generated signal.
ORVAudioFeatureSet onsetsOf(audio::testkit::Signal signal) {
    audio::testkit::MemorySource source(std::move(signal));
    return A::decodeFeatureEnvelopes(source);
}

// A sure whole-song refinement at the eighths of a 90 BPM groove relates to 90 (an octave) and
// to 120 (2:3): a chorus really played at 120 stays a section of its own, since its onsets sit
// on its own beats and not on the song's; a stretch of the steady groove that the tracker read
// at 120 folds into the one pulse.
TEST(AnalysisDriver, ARefinementRelatedByTwoToThreeFoldsOnlySectionsThatFitItsBeats) {
    const auto groove = [](double bpm, double seconds) {
        return audio::testkit::drums(44100, seconds, audio::testkit::steadyBeats(bpm, seconds, 0.2), kRockGroove);
    };
    const struct {
        const char* what;
        ORVAudioFeatureSet features;
        std::size_t sections;
    } cases[] = {
        {"a chorus at 120", onsetsOf(audio::testkit::concatenated(groove(90, 24), groove(120, 24))), 2},
        {"steady 90, part read at 120", onsetsOf(groove(90, 48)), 1},
    };
    const std::vector<Candidate> candidates{candidate(180, 0.7, 0.7)};
    for (const auto& c : cases) {
        const auto sections = tracking({section(0, 24, 90, 0.9, 14), section(24, 48, 120, 0.9, 14)}, true, 0.8);
        const auto m = A::assembleMeasurement(c.features, candidates, top(180, 0.7, 0.7), sections, 90, 180,
                                              refinement(180, 0.9));
        ASSERT_EQ(m.sections.size(), c.sections) << c.what;
        if (c.sections == 2) {
            EXPECT_NEAR(m.sections[1].bpm / m.sections[0].bpm, 120.0 / 90, 0.01) << c.what;
        }
    }
}

// A map's tempo changes stand where the music shows them over their span: where one steady
// tempo explains the onsets as well, the tracker followed something else (a kick drifting
// across the bar, a part it lost) and the map is one tempo.
TEST(AnalysisDriver, AMapStandsOnlyWhereTheMusicChangesTempo) {
    // The kick on every third eighth: an accent that wanders across the bar.
    const audio::testkit::DrumPattern drifting{"x.....x.....x.....x.....", "....x.......x...", "x.x.x.x.x.x.x.x.", ""};
    const auto decoded = [](const std::vector<audio::testkit::Signal>& parts) {
        audio::testkit::Signal signal = parts.front();
        for (std::size_t k = 1; k < parts.size(); ++k) signal = audio::testkit::concatenated(signal, parts[k]);
        return onsetsOf(std::move(signal));
    };
    const auto groove = [](const audio::testkit::DrumPattern& pattern, double bpm, double seconds) {
        return audio::testkit::drums(44100, seconds, audio::testkit::steadyBeats(bpm, seconds, 0.2), pattern);
    };
    // Syncopated sixteenths: beats followed one onset after another through them breathe.
    const audio::testkit::DrumPattern syncopated{"x..x..x...x..x..", "....x..x.x..x..x", "x.xxx.xxx.xxx.xx",
                                                 "..x..x....x..x.."};
    const auto slowing = audio::testkit::beatTimes(50, 0.2, [](double t) {
        return t < 20 ? 120.0 : t < 40 ? 120.0 - 40.0 * (t - 20) / 20 : 80.0;
    });
    const std::vector<Section> step{section(0, 24, 100, 0.9, 14), section(24, 48, 120, 0.9, 14)};
    std::vector<Section> ritardando{section(0, 20, 120, 0.9, 10), section(20, 40, 120, 0.9, 10),
                                    section(40, 50, 80, 0.9, 5)};
    ritardando[1].linearToNext = true;
    const struct {
        const char* what;
        ORVAudioFeatureSet features;
        std::vector<Section> sections;
        bool map;
    } cases[] = {
        {"a step from 100 to 120", decoded({groove(kRockGroove, 100, 24), groove(kRockGroove, 120, 24)}), step, true},
        {"steady 100, read at 120 in its second half", decoded({groove(kRockGroove, 100, 48)}), step, false},
        {"a syncopated groove stepping from 96 to 112",
         decoded({groove(syncopated, 96, 24), groove(syncopated, 112, 24)}),
         {section(0, 24, 96, 0.9, 14), section(24, 48, 112, 0.9, 14)}, true},
        {"steady 100 under a drifting kick, read at 120 there",
         decoded({groove(kRockGroove, 100, 24), groove(drifting, 100, 24)}), step, false},
        {"a ritardando from 120 to 80", decoded({audio::testkit::drums(44100, 50, slowing, kRockGroove)}), ritardando,
         true},
        {"steady 120, read slowing to 80", decoded({groove(kRockGroove, 120, 50)}), ritardando, false},
    };
    for (const auto& c : cases) {
        const double first = c.sections.front().bpm;
        const std::vector<Candidate> candidates{candidate(first, 0.7, 0.7)};
        const auto m = A::assembleMeasurement(c.features, candidates, top(first, 0.7, 0.7), tracking(c.sections, true, 0.8),
                                              first, first, std::nullopt);
        if (c.map) {
            EXPECT_GE(m.sections.size(), 2u) << c.what;
            EXPECT_NEAR(m.sections.back().bpm / m.sections.front().bpm, c.sections.back().bpm / first, 0.03) << c.what;
        } else {
            ASSERT_EQ(m.sections.size(), 1u) << c.what;
            EXPECT_NEAR(m.bpm / first, 1.0, 0.02) << c.what;
            EXPECT_NEAR(m.beatPositionsSeconds[11] - m.beatPositionsSeconds[10], 60.0 / m.bpm, 0.01) << c.what;
        }
    }
}

TEST(AnalysisDriver, AMapOutOfAMisreadOpeningGivesWayToTheTempoItHoldsLongest) {
    // The tracker read the first 12 s at 86: weighed against one tempo at 86, the 100 after it
    // is heard; weighed against 100, the music's own tempo throughout, the 86 is not. Under busy
    // sixteenths a grid at 86 meets onsets nearly as often as the 100's own beats: the steps are
    // heard over neither, and the song holds 100, not the 86 it was first read at.
    const audio::testkit::DrumPattern busy{"x..x..x.x..x..x.", "....x.......x...", "xxxxxxxxxxxxxxxx",
                                           "..x...x...x...x."};
    const auto groove = [](double bpm, double seconds, const audio::testkit::DrumPattern& pattern = kRockGroove) {
        return audio::testkit::drums(44100, seconds, audio::testkit::steadyBeats(bpm, seconds, 0.2), pattern);
    };
    const std::vector<Section> misread{section(0, 12, 86, 0.9, 8), section(12, 48, 100, 0.9, 20)};
    const struct {
        const char* what;
        audio::testkit::Signal signal;
        std::size_t sections;
        double bpm;  // the tempo reported
    } cases[] = {
        {"steady 100, read at 86 over its first 12 s", groove(100, 48), 1, 100},
        {"steady 100 under busy sixteenths, read at 86 over its first 12 s", groove(100, 48, busy), 1, 100},
        {"an intro at 86, then 100", audio::testkit::concatenated(groove(86, 12), groove(100, 36)), 2, 86},
    };
    for (const auto& c : cases) {
        const auto features = onsetsOf(c.signal);
        const std::vector<Candidate> candidates{candidate(86, 0.7, 0.7), candidate(100, 0.6, 0.7)};
        const auto m = A::assembleMeasurement(features, candidates, top(86, 0.7, 0.7), tracking(misread, true, 0.8), 86,
                                              86, std::nullopt);
        EXPECT_EQ(m.sections.size(), c.sections) << c.what;
        EXPECT_NEAR(m.bpm, c.bpm, 0.01 * c.bpm) << c.what;
        if (c.sections == 1) {
            EXPECT_NEAR(m.beatPositionsSeconds[11] - m.beatPositionsSeconds[10], 0.6, 0.01) << c.what;
        }
    }
}

// `signal` with `other` played over it, as far as both last.
audio::testkit::Signal playedTogether(audio::testkit::Signal signal, const audio::testkit::Signal& other) {
    for (std::size_t i = 0; i < std::min(signal.interleaved.size(), other.interleaved.size()); ++i) {
        signal.interleaved[i] += other.interleaved[i];
    }
    return signal;
}

// A plucked arpeggio on every sixteenth of the tempo whose figure turns every `turn` notes, the
// first of each turn the loudest: the synth line of a dance track, heard against its beat.
audio::testkit::Signal arpeggio(double bpm, double seconds, int turn) {
    audio::testkit::Signal out = audio::testkit::silence(44100, 1, std::int64_t(seconds * 44100));
    const double every = 60.0 / bpm / 4;
    for (std::int64_t i = 0; i < out.frames(); ++i) {
        const double t = double(i) / 44100;
        const int note = int(t / every);
        const double hz = 330.0 * (1 + note % turn * 0.25);
        const double level = note % turn == 0 ? 0.5 : 0.25;
        out.interleaved[std::size_t(i)] =
            float(level * std::exp(-(t - note * every) / 0.04) * std::sin(2 * std::numbers::pi * hz * t));
    }
    return out;
}

TEST(AnalysisDriver, AMapWhoseStepsAreNotHeardHoldsThePulseTheWholeSongBearsOut) {
    // A dance track's drumless intro and breakdown hold only its arpeggio, which turns every
    // three sixteenths; the tracker read them at 4/3 of the tempo. No part holds most of the map,
    // and the steps are not heard: the song holds the pulse the whole span's periodicity scores
    // highest (at the tempo or an octave of it), not the one the map reads first.
    const double figure = 100.0 * 4 / 3;
    const auto part = [](double seconds, bool drums) {
        const auto synth = arpeggio(100, seconds, 3);
        if (!drums) return synth;
        return playedTogether(
            synth, audio::testkit::drums(44100, seconds, audio::testkit::steadyBeats(100, seconds), kRockGroove));
    };
    // An intro, the groove, a breakdown and the groove again, 12 s each.
    auto song = part(12, false);
    for (const bool drums : {true, false, true}) song = audio::testkit::concatenated(song, part(12, drums));
    const auto features = onsetsOf(song);
    const std::vector<Section> alternating{section(0, 12, figure, 0.9, 8), section(12, 24, 100, 0.9, 8),
                                           section(24, 36, figure, 0.9, 8), section(36, 48, 100, 0.9, 8)};
    const struct {
        const char* what;
        std::vector<Candidate> candidates;
    } cases[] = {
        {"the consensus at 100", {candidate(100, 0.8, 0.9), candidate(figure, 0.5, 0.4)}},
        {"the consensus at 50", {candidate(50, 0.8, 0.9), candidate(figure, 0.5, 0.4)}},
    };
    for (const auto& c : cases) {
        const auto m = A::assembleMeasurement(features, c.candidates, top(c.candidates.front().bpm, 0.8, 0.9),
                                              tracking(alternating, true, 0.8), figure, figure, std::nullopt);
        ASSERT_EQ(m.sections.size(), 1u) << c.what;
        EXPECT_NEAR(m.bpm, 100, 1) << c.what;
        EXPECT_NEAR(m.beatPositionsSeconds[11] - m.beatPositionsSeconds[10], 0.6, 0.01) << c.what;
    }
}

// Share of the true beats met by a measured beat within 70 ms (each measured beat once).
double beatsMet(const std::vector<double>& measured, const std::vector<double>& truth) {
    std::size_t met = 0;
    std::size_t next = 0;
    for (const double beat : truth) {
        while (next < measured.size() && measured[next] < beat - 0.07) ++next;
        if (next < measured.size() && measured[next] <= beat + 0.07) {
            ++met;
            ++next;
        }
    }
    return truth.empty() ? 0.0 : double(met) / double(truth.size());
}

// Held tempi that only rise or only fall: a band drifting over a take, which the windows hear as
// steps. Rising 6 % over 45 s, the steps are no better heard than one steady tempo; falling 6 %,
// three steps are heard, but the beats drift off within each. One ramp over the song meets the
// beats either way; a steady groove read as rising steps stays one tempo.
TEST(AnalysisDriver, StepsThatOnlyRiseOrOnlyFallAreADriftWhenOneRampMeetsTheBeats) {
    const auto rising = audio::testkit::beatTimes(45, 0.2, [](double t) { return 110.0 + 7.0 * t / 45.0; });
    const auto falling = audio::testkit::beatTimes(45, 0.2, [](double t) { return 110.0 - 7.0 * t / 45.0; });
    const auto steady = audio::testkit::steadyBeats(110, 45, 0.2);
    const std::vector<Section> risingSteps{section(0, 17, 111.9, 0.9, 10), section(17, 45, 114.55, 0.9, 16)};
    const std::vector<Section> fallingSteps{section(0, 15, 108.55, 0.9, 9), section(15, 35, 105.3, 0.9, 12),
                                            section(35, 45, 102.65, 0.9, 6)};
    const struct {
        const char* what;
        ORVAudioFeatureSet features;
        const std::vector<double>& truth;
        const std::vector<Section>& sections;
        bool ramps;
    } cases[] = {
        {"drifting from 110 to 117", onsetsOf(audio::testkit::drums(44100, 45, rising, kRockGroove)), rising,
         risingSteps, true},
        {"drifting from 110 to 103", onsetsOf(audio::testkit::drums(44100, 45, falling, kRockGroove)), falling,
         fallingSteps, true},
        {"steady 110", onsetsOf(audio::testkit::drums(44100, 45, steady, kRockGroove)), steady, risingSteps, false},
    };
    for (const auto& c : cases) {
        const double first = c.sections.front().bpm;
        const std::vector<Candidate> candidates{candidate(first, 0.7, 0.7)};
        const auto m = A::assembleMeasurement(c.features, candidates, top(first, 0.7, 0.7),
                                              tracking(c.sections, true, 0.8), first, first, std::nullopt);
        if (c.ramps) {
            ASSERT_EQ(m.sections.size(), 2u) << c.what;
            EXPECT_TRUE(m.sections.front().linearToNext) << c.what;
        } else {
            EXPECT_EQ(m.sections.size(), 1u) << c.what;
        }
        EXPECT_GT(beatsMet(m.beatPositionsSeconds, c.truth), 0.95) << c.what;
    }
}

// A song that speeds up from one held tempo to another, or slows down, heard by the windows as
// steps: a ramp over the whole song misses the held tempi, so the steps stood and their beats
// drifted off the music through the ramp. The held tempo, one ramp where the music moves and
// the tempo it reaches meet the beats; a song that steps stays a step.
// Beats over 48 s from 0.2 s: `from` held until `rampStart`, the tempo moving evenly from there
// to `to` by `rampEnd`, and held.
std::vector<double> moving(double from, double to, double rampStart, double rampEnd) {
    return audio::testkit::beatTimes(48, 0.2, [=](double t) {
        return t < rampStart ? from : t < rampEnd ? from + (to - from) * (t - rampStart) / (rampEnd - rampStart) : to;
    });
}

// A section ramping from its tempo into the next section's.
Section rampSection(double start, double end, double bpm) {
    Section s = section(start, end, bpm, 0.9, 6);
    s.linearToNext = true;
    return s;
}

TEST(AnalysisDriver, StepsThroughAnAccelerandoOrARitardandoAreOneRampBetweenHeldTempi) {
    const struct {
        const char* what;
        std::vector<double> truth;
        std::vector<Section> steps;
        double rampStart, rampEnd, to;  // no ramp: 0
    } cases[] = {
        {"speeding up from 100 to 120", moving(100, 120, 12, 30),
         {section(0, 16, 101.5, 0.9, 8), section(16, 26, 111, 0.9, 5), section(26, 48, 119.5, 0.9, 12)}, 12, 30, 120},
        {"slowing from 132 to 96", moving(132, 96, 14, 30), {section(0, 20, 128, 0.9, 10), section(20, 48, 98, 0.9, 14)},
         14, 30, 96},
        {"stepping from 100 to 112", moving(100, 112, 24, 24.01), {section(0, 24, 100, 0.9, 12), section(24, 48, 112, 0.9, 12)},
         0, 0, 112},
        // Held for 3 s only: the first window reads the hold and part of the ramp together, 7 % fast.
        {"speeding up from 100 to 120 after a short hold", moving(100, 120, 3, 15),
         {section(0, 10, 107, 0.9, 4), section(10, 48, 120, 0.9, 18)}, 3, 15, 120},
        // Heard as a ramp that runs on a little past the tempo reached.
        {"speeding up from 100 to 120, heard ending late", moving(100, 120, 4.8, 16.1),
         {section(0, 5.2, 100, 0.9, 3), rampSection(5.2, 16.4, 100), section(16.4, 48, 120, 0.9, 14)}, 4.8, 16.1, 120},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const double first = c.steps.front().bpm;
        const std::vector<Candidate> candidates{candidate(first, 0.7, 0.7)};
        const auto m = A::assembleMeasurement(onsetsOf(audio::testkit::drums(44100, 48, c.truth, kRockGroove)),
                                              candidates, top(first, 0.7, 0.7), tracking(c.steps, true, 0.8), first,
                                              first, std::nullopt);
        EXPECT_GT(beatsMet(m.beatPositionsSeconds, c.truth), 0.95);
        ASSERT_FALSE(m.sections.empty());
        EXPECT_NEAR(m.sections.back().bpm, c.to, 2);
        const auto ramps =
            std::count_if(m.sections.begin(), m.sections.end(), [](const Section& s) { return s.linearToNext; });
        if (c.rampEnd == 0) {
            EXPECT_EQ(ramps, 0);
            continue;
        }
        ASSERT_EQ(m.sections.size(), 3u);
        EXPECT_EQ(ramps, 1);
        EXPECT_TRUE(m.sections[1].linearToNext);
        EXPECT_NEAR(m.sections[1].startSeconds, c.rampStart, 1.5);
        EXPECT_NEAR(m.sections[2].startSeconds, c.rampEnd, 1.5);
    }
}

TEST(AnalysisDriver, AnAccelerandoAfterAShortHoldHeardAsARampFromTheStartHoldsItsTempoFirst) {
    // Held 6 s at 130, then speeding up to 156 by 18.6 s. The tempo windows, each longer than the
    // hold, hear a ramp from the music's start at 124, a short stretch at 145 and 156; the beats
    // of that map drift off the music. The song is one held tempo, one ramp and the tempo reached.
    const auto truth = moving(130, 156, 6, 18.6);
    const auto features = onsetsOf(audio::testkit::drums(44100, 48, truth, kRockGroove));
    const std::vector<Section> heard{rampSection(0, 13, 124), section(13, 16.3, 145, 0.9, 2),
                                     section(16.3, 48, 156, 0.9, 14)};
    const auto map = ORVAnalyzerMapPlacement::driftRamp(features, heard, moving(124, 156, 0, 16.3));
    ASSERT_EQ(map.size(), 3u);
    EXPECT_FALSE(map[0].linearToNext);
    EXPECT_NEAR(map[0].bpm, 130, 1.5);
    EXPECT_TRUE(map[1].linearToNext);
    EXPECT_NEAR(map[1].startSeconds, 6, 1.5);
    EXPECT_NEAR(map[2].startSeconds, 18.6, 1.5);
    EXPECT_NEAR(map[2].bpm, 156, 1.5);
}

// The tracker may follow one part of a song at two thirds of its beat and the next at half: no
// one level fits both. A level chosen for the whole map kept a step from 110 up to 126 as one
// from 73.35 down to 63. Where the second part's own count agrees only less clearly, it follows
// the first part's by octaves: the step is not read as one down to 63 either.
TEST(AnalysisDriver, EachSectionOfAMapIsCountedAtTheLevelItShowsClearly) {
    // Kick on one and the "and" of three, snare on two and three: heard at 126 rather than at
    // 63, but not clearly.
    const audio::testkit::DrumPattern unclear{"x.........x.....", "....x...x.......", "x.x.x.x.x.x.x.x.", ""};
    const auto beats = audio::testkit::beatTimes(50, 0.2, [](double t) { return t < 25 ? 110.0 : 126.0; });
    const auto split = std::find_if(beats.begin(), beats.end(), [](double t) { return t >= 25; });
    std::vector<double> after;
    for (auto b = split; b != beats.end(); ++b) after.push_back(*b - 25);
    const struct {
        const char* what;
        audio::testkit::Signal song;
    } cases[] = {
        {"the rock groove throughout", audio::testkit::drums(44100, 50, beats, kRockGroove)},
        {"a second part counted less clearly",
         audio::testkit::concatenated(audio::testkit::drums(44100, 25, {beats.begin(), split}, kRockGroove),
                                      audio::testkit::drums(44100, 25, after, unclear))},
    };
    const std::vector<Section> followed{section(0, 25, 73.35, 0.9, 16), section(25, 50, 63, 0.9, 16)};
    const std::vector<Candidate> candidates{candidate(73.35, 0.7, 0.7)};
    for (const auto& c : cases) {
        const auto m = A::assembleMeasurement(onsetsOf(c.song), candidates, top(73.35, 0.7, 0.7),
                                              tracking(followed, true, 0.8), 73.35, 73.35, std::nullopt);
        ASSERT_EQ(m.sections.size(), 2u) << c.what;
        EXPECT_NEAR(m.sections[0].bpm, 110, 1.1) << c.what;
        EXPECT_NEAR(m.sections[1].bpm, 126, 1.3) << c.what;
        EXPECT_GT(beatsMet(m.beatPositionsSeconds, beats), 0.95) << c.what;
    }
}

// A rock ballad at 66 steps down into a 12/8 part at 58. The tracker follows the first on its
// eighths (132) and the second on its triplets (174); one level for the map counted them 66 and
// 87, a step up by a third. The second part's own count is open between 174 and 58 and holds
// nothing of 87: it is counted at 58, the nearer the first part's clear 66.
TEST(AnalysisDriver, APartFollowedOnItsTripletsIsCountedAtItsOwnReadingNearestItsNeighbour) {
    const audio::testkit::DrumPattern twelveEight{"x..x..x..x..", ".....x.....x", "xxxxxxxxxxxx", "", 3};
    const audio::testkit::DrumPattern rock{"x.......x.x.....", "....x.......x...", "x...x...x...x...", ""};
    const auto beats = audio::testkit::beatTimes(50, 0.2, [](double t) { return t < 25 ? 66.0 : 58.0; });
    const auto split = std::find_if(beats.begin(), beats.end(), [](double t) { return t >= 25; });
    std::vector<double> after;
    for (auto b = split; b != beats.end(); ++b) after.push_back(*b - 25);
    const auto song = audio::testkit::concatenated(audio::testkit::drums(44100, 25, {beats.begin(), split}, rock),
                                                   audio::testkit::drums(44100, 25, after, twelveEight));
    const std::vector<Section> followed{section(0, 25, 132, 0.9, 16), section(25, 50, 174, 0.9, 16)};
    const std::vector<Candidate> candidates{candidate(132, 0.7, 0.7)};
    const auto m = A::assembleMeasurement(onsetsOf(song), candidates, top(132, 0.7, 0.7),
                                          tracking(followed, true, 0.8), 132, 132, std::nullopt);
    ASSERT_EQ(m.sections.size(), 2u);
    EXPECT_NEAR(m.sections[0].bpm, 66, 0.5);
    EXPECT_NEAR(m.sections[1].bpm, 58, 0.5);
    EXPECT_GT(beatsMet(m.beatPositionsSeconds, beats), 0.95);
}

// Every envelope with these onsets (seconds, strength) and nothing else.
ORVAudioFeatureSet envelopeWith(const std::vector<std::pair<double, double>>& onsets, double seconds) {
    auto set = pulseFeatures(seconds, 1e9);
    for (const auto& [t, strength] : onsets) set.consensusEnvelope[std::size_t(std::lround(t / kFrameSeconds))] = strength;
    set.featureEnvelopes.fill(set.consensusEnvelope);
    return set;
}

// A map of breathing beats pays for each of its tempo points: it stands where the beats
// breathe (the steady grid falls off them), not where it merely picks the stronger onsets of
// a steady pulse.
TEST(AnalysisDriver, ABreathingMapStandsOnlyWhereOneTempoMissesTheBeats) {
    const auto breathingMap = [](const std::vector<double>& beats) {
        std::vector<Section> sections;
        for (std::size_t k = 0; k + 2 < beats.size(); k += 2) {
            sections.push_back(section(beats[k], beats[k + 2], 120.0 / (beats[k + 2] - beats[k])));
        }
        return sections;
    };
    // Played freely: the beats wander between 70 and 110 BPM.
    std::vector<std::pair<double, double>> rubato;
    std::vector<double> rubatoBeats;
    for (double t = 0.5; t < 59; t += 60.0 / (90 + 20 * std::sin(double(rubato.size()) / 3))) {
        rubato.push_back({t, 1.0});
        rubatoBeats.push_back(t);
    }
    const auto free = envelopeWith(rubato, 60);
    EXPECT_TRUE(A::tempoChangesHeard(free, breathingMap(rubatoBeats), rubatoBeats, true, 90));
    // A steady 120 whose accents come every one to three beats; the map follows the accents.
    std::vector<std::pair<double, double>> steady;
    std::vector<double> accents;
    for (int k = 0; k < 116; ++k) {
        const double t = 0.5 + k * 0.5;
        const bool accent = k % 5 == 0 || k % 5 == 2 || k % 5 == 3;
        steady.push_back({t, accent ? 1.0 : 0.6});
        if (accent) accents.push_back(t);
    }
    const auto held = envelopeWith(steady, 60);
    EXPECT_FALSE(A::tempoChangesHeard(held, breathingMap(accents), accents, true, 120));
}

// A song that slows by a quarter over its last bars, played densely through the slowing: the
// steady beats drifting off its beats meet the notes between them. The ramp never comes near
// half the steady tempo; weighed against every other steady beat as well, as a section read at
// half the tempo is, the better of those two halves met the music nearly as well as the ramp's
// own beats and the slowing went unheard. Music held to its end shows no change.
TEST(AnalysisDriver, ASlowingEndIsWeighedAgainstTheSteadyBeatsNotHalfOfThem) {
    // The beats, and thirty-seconds between them of every loudness from 0.65 to the beats' own.
    const auto densely = [](const std::vector<double>& beats, double seconds) {
        std::vector<std::pair<double, double>> onsets;
        std::uint32_t state = 2;
        for (std::size_t k = 0; k + 1 < beats.size(); ++k) {
            for (int q = 0; q < 8; ++q) {
                state = state * 1664525u + 1013904223u;
                const double t = beats[k] + (beats[k + 1] - beats[k]) * q / 8;
                onsets.push_back({t, q == 0 ? 1.0 : 0.65 + 0.35 * double(state >> 8) / 16777216.0});
            }
        }
        return envelopeWith(onsets, seconds);
    };
    const auto slows = audio::testkit::beatTimes(
        60, 0.5, [](double t) { return t < 40 ? 120 : t < 52 ? 120 - 30 * (t - 40) / 12 : 90; });
    const std::vector<Section> slowing{section(0, 40, 120), rampSection(40, 52, 120), section(52, 60, 90)};
    EXPECT_TRUE(A::tempoChangesHeard(densely(slows, 60), slowing, slows, false, 120));
    const auto holds = audio::testkit::beatTimes(60, 0.5, [](double) { return 120; });
    EXPECT_FALSE(A::tempoChangesHeard(densely(holds, 60), slowing, slows, false, 120));
}

// A song that slows over its last two bars into its last chord: the slowing holds fewer beats
// than a held section is weighed over, and the chord after it fewer still. Neither was weighed,
// and a slowing fitted to the beats was taken for unheard. Music held to its end shows none.
TEST(AnalysisDriver, ASlowingOverTheLastBarsIsHeardThoughItHoldsFewBeats) {
    const auto onsetsOn = [](const std::vector<double>& beats) {
        std::vector<std::pair<double, double>> onsets;
        for (const double t : beats) onsets.push_back({t, 1.0});
        return envelopeWith(onsets, 48);
    };
    const auto slows = audio::testkit::beatTimes(
        46.5, 0.5, [](double t) { return t < 40 ? 80 : t < 46 ? 80 - 20 * (t - 40) / 6 : 60; });
    const std::vector<Section> slowing{section(0, 40, 80), rampSection(40, 46, 80), section(46, 48, 60)};
    EXPECT_TRUE(A::tempoChangesHeard(onsetsOn(slows), slowing, slows, false, 80));
    const auto holds = audio::testkit::beatTimes(46.5, 0.5, [](double) { return 80; });
    EXPECT_FALSE(A::tempoChangesHeard(onsetsOn(holds), slowing, slows, false, 80));
}

TEST(AnalysisDriver, AConstantRefinementIsReportedInHundredthsOfTheTwentiethRoundedTempo) {
    const auto features = pulseFeatures(30, 60.0 / (kFrameSeconds * 120));
    const std::vector<Candidate> candidates{candidate(119.93, 0.7, 0.8), candidate(60, 0.3), candidate(240.04, 0.2)};
    const auto oneSection = tracking({section(0, 30, 119.9)}, true, 0.9);
    for (const auto& [refined, expected] : {std::pair{120.026, 120.05}, std::pair{120.024, 120.0}}) {
        const auto m = A::assembleMeasurement(features, candidates, top(119.93, 0.7, 0.8), oneSection, 119.93,
                                              119.93, refinement(refined, 0.9));
        EXPECT_EQ(m.bpm, expected);
        EXPECT_EQ(m.sections[0].bpm, expected);
        EXPECT_EQ(m.candidates[0].bpm, expected);
        EXPECT_EQ(m.candidates[1].bpm, 60.0);
        EXPECT_EQ(m.candidates[2].bpm, 240.05);
        EXPECT_TRUE(m.tempoMapReliable);
        EXPECT_EQ(m.reason, "Whole-song precision fit refined the constant Beatloom estimate from 119.95 to " +
                                formatFixed(expected, 2) +
                                " BPM using long-term beat-grid drift (fit 90 %). No integer-BPM quantization is "
                                "applied.");
    }
}

TEST(AnalysisDriver, ASteadySongIsReadWhereItsBeatHarmonicsPeakNotWhereTheWindowsPutIt) {
    // Windows and refinement read a dense groove at 130 four percent slow (the refinement found
    // nothing within its reach): the song is read at 130, its beats on its pulses. A tempo on the
    // peak stays as read (the constant refinement above keeps its hundredths). Every pulse here
    // is alike in every band, so whether they are counted as beats or as eighths of 65 is the
    // level evidence's call; either way the pulses are the grid.
    const auto features = pulseFeatures(30, 60.0 / (kFrameSeconds * 130), 5);
    const std::vector<Candidate> candidates{candidate(124.9, 0.7, 0.8), candidate(62.45, 0.3)};
    const auto m = A::assembleMeasurement(features, candidates, top(124.9, 0.7, 0.8),
                                          tracking({section(0, 30, 124.9)}, true, 0.9), 124.9, 124.9, std::nullopt);
    const double level = m.bpm < 97.5 ? 0.5 : 1.0;
    EXPECT_NEAR(m.bpm, 130 * level, 0.05);
    ASSERT_EQ(m.sections.size(), 1u);
    EXPECT_EQ(m.sections[0].bpm, m.bpm);
    EXPECT_EQ(m.candidates[0].bpm, m.bpm);
    ASSERT_GT(m.beatPositionsSeconds.size(), std::size_t(60 * level));
    for (const double beat : m.beatPositionsSeconds) {
        EXPECT_NEAR(std::remainder(beat - 5 * kFrameSeconds, 60.0 / 130), 0, 1.5 * kFrameSeconds) << beat;
    }
}

// Beats of equal clicks, every other one carrying a weaker click as well: the level (the
// clicks' tempo or the double that the weaker ones fill) is the closer call the weaker they are.
ORVAudioFeatureSet filledPulseFeatures(double seconds, double periodFrames, double between) {
    auto set = pulseFeatures(seconds, periodFrames);
    for (double f = 0.5 * periodFrames;; f += periodFrames) {
        const auto frame = std::size_t(std::lround(f));
        if (frame >= set.consensusEnvelope.size()) break;
        set.consensusEnvelope[frame] = between;
        for (auto& envelope : set.featureEnvelopes) envelope[frame] = between;
    }
    return set;
}

TEST(AnalysisDriver, LevelStaysOpenWhenTheRunnerUpReadingScoresClose) {
    std::size_t open = 0, decided = 0;
    for (const double bpm : {90.0, 100.0, 120.0, 200.0}) {
        const std::vector<Candidate> candidates{candidate(bpm, 0.6, 0.5), candidate(2 * bpm, 0.55, 0.4)};
        for (const double between : {0.0, 0.3, 0.6, 1.0}) {
            const auto features = filledPulseFeatures(30, 60.0 / (kFrameSeconds * bpm), between);
            const auto choice = A::metricalLevel(features, candidates, {}, bpm);
            // Reliable or not, the level is open exactly when the two best readings are close.
            for (const bool reliable : {false, true}) {
                const auto tracked = tracking(
                    reliable ? std::vector{section(0, 30, bpm, 0.95)} : std::vector<Section>{}, reliable, 0.5);
                const auto m =
                    A::assembleMeasurement(features, candidates, top(bpm, 0.6, 0.5), tracked, bpm, bpm, std::nullopt);
                EXPECT_EQ(m.ambiguous, choice.margin < kAmbiguousLevelMargin) << bpm << " " << between;
                EXPECT_NEAR(m.bpm, A::roundedTempo(bpm * choice.factor), 0.05) << bpm << " " << between;
                if (m.ambiguous && !reliable) {
                    EXPECT_EQ(m.reason, "Multi-Feature-Tracker erkennt " + formatFixed(m.bpm, 2) +
                                            " BPM, aber die metrische Ebene bleibt mehrdeutig (Alternative " +
                                            formatFixed(A::roundedTempo(bpm * choice.runnerUpFactor), 2) + " BPM).");
                }
            }
            (choice.margin < kAmbiguousLevelMargin ? open : decided) += 1;
        }
    }
    // Both outcomes occur over the fixtures: clear beats decide; at a slow tempo, fills a little
    // softer than the beats leave it open whether they are its eighths.
    EXPECT_GT(open, 0u);
    EXPECT_GT(decided, 0u);
}

TEST(AnalysisDriver, AnOpenLevelNamesTheReadingBesideTheOneReported) {
    // The tracker misread the first 12 s at 86; the song holds 100, with fills halfway between
    // its beats, a little softer than them, that leave 100 and 200 open. The alternative named
    // is the reported reading's other level, not one of the misread opening's.
    for (const double between : {0.6, 0.8}) {
        const auto features = filledPulseFeatures(48, 60.0 / (kFrameSeconds * 100), between);
        const std::vector<Section> misread{section(0, 12, 86, 0.9, 8), section(12, 48, 100, 0.9, 20)};
        const std::vector<Candidate> candidates{candidate(86, 0.7, 0.7), candidate(100, 0.6, 0.7)};
        const auto m = A::assembleMeasurement(features, candidates, top(86, 0.7, 0.7), tracking(misread, true, 0.8), 86,
                                              86, std::nullopt);
        ASSERT_TRUE(m.ambiguous) << between;
        ASSERT_NEAR(m.bpm / std::exp2(std::round(std::log2(m.bpm / 100))), 100, 1) << between;
        const double alternative = m.bpm == 100 ? 200 : 100;
        EXPECT_EQ(m.reason, "Multi-Feature-Tracker erkennt " + formatFixed(m.bpm, 2) +
                                " BPM, aber die metrische Ebene bleibt mehrdeutig (Alternative " +
                                formatFixed(alternative, 2) + " BPM).")
            << between;
    }
}

TEST(AnalysisDriver, ConfidenceIsTheFittedProbabilityAndDecidesBetweenTheGermanConsensusReasons) {
    // At the tempo most music is counted at, and half an octave and more from it, where the
    // confidence counts how far the level's tempo lies.
    for (const double bpm : {120.0, 170.0, 75.0}) {
        const auto features = pulseFeatures(30, 60.0 / (kFrameSeconds * bpm));
        const std::vector<Candidate> candidates{candidate(bpm, 0.9, 0.9)};
        const auto choice = A::metricalLevel(features, candidates, {}, bpm);
        const double octaves = std::abs(std::log2(choice.bpm / kPreferredLevelTempo));
        if (bpm != 120.0) {
            EXPECT_GT(octaves, 0.4) << bpm;
        }
        for (const auto& [score, agreement, stability] :
             {std::tuple{0.9, 0.9, 0.75}, std::tuple{0.3, 0.4, 0.2}, std::tuple{0.6, 0.5, 0.5}}) {
            const auto m = A::assembleMeasurement(features, candidates, top(bpm, score, agreement),
                                                  tracking({}, false, stability), bpm, bpm, std::nullopt);
            const double z = kConfidenceWeights[0] + kConfidenceWeights[1] * std::min(choice.margin, 6.0) +
                             kConfidenceWeights[2] * agreement + kConfidenceWeights[3] * stability +
                             kConfidenceWeights[4] * score + kConfidenceWeights[5] * octaves +
                             kConfidenceWeights[6] * octaves * octaves;
            EXPECT_NEAR(m.confidence, 1 / (1 + std::exp(-z)), 1e-12) << bpm;
            // A reliable tracker no longer lifts it to its weakest section's.
            const auto mapped = A::assembleMeasurement(features, candidates, top(bpm, score, agreement),
                                                       tracking({section(0, 30, bpm, 0.2)}, true, stability), bpm,
                                                       bpm, std::nullopt);
            EXPECT_EQ(mapped.confidence, m.confidence) << bpm;
            if (m.ambiguous || bpm != 120.0) continue;
            if (m.confidence >= 0.68) {
                EXPECT_EQ(m.reason, "Multi-Feature-Konsens: " + formatFixed(agreement * 100, 0) +
                                        " % Merkmals-Uebereinstimmung, " + formatFixed(stability * 100, 0) +
                                        " % Pfadstabilitaet. Tempo wird nicht mehr aus einer einzigen Onset-Huelle abgeleitet.");
            } else {
                EXPECT_EQ(m.reason, "Tempo-Kandidat 120.00 BPM gefunden, aber der Multi-Feature-Konsens ist noch schwach "
                                    "(Agreement " + formatFixed(agreement * 100, 0) + " %). Ergebnis bitte pruefen.");
            }
        }
    }
}

// The calibrated confidence and the ambiguity margin say the same thing at their ends: a level
// left open is never reported sure, and a lead of up to three log units, where the written
// music's level errors still occur, stays below 0.8 however well the features agree. Past that
// a clear lead is reported sure, and the confidence rises with the lead. It never rises as the
// level's tempo lies further from the tempo most music is counted at: a fast piece is often
// counted at half its tempo and a slow one at twice it, and a lead says less there.
TEST(AnalysisDriver, ConfidenceIsSureOnlyWellBeyondTheAmbiguousLevelMargin) {
    auto confidence = [](double margin, double agreement, double stability, double score, double octaves = 0) {
        const double z = kConfidenceWeights[0] + kConfidenceWeights[1] * std::min(margin, kLargestCountedMargin) +
                         kConfidenceWeights[2] * agreement + kConfidenceWeights[3] * stability +
                         kConfidenceWeights[4] * score + kConfidenceWeights[5] * octaves +
                         kConfidenceWeights[6] * octaves * octaves;
        return 1 / (1 + std::exp(-z));
    };
    constexpr double kSure = 0.8;
    constexpr double kLevelErrorsReach = 3.0;
    EXPECT_GT(kAmbiguousLevelMargin, 0.5);
    EXPECT_LT(kAmbiguousLevelMargin, kLevelErrorsReach);
    for (const double agreement : {0.0, 0.5, 1.0}) {
        for (const double stability : {0.0, 0.5, 1.0}) {
            for (const double score : {0.0, 0.5, 1.0}) {
                const auto at = [&](double margin, double octaves = 0) {
                    return confidence(margin, agreement, stability, score, octaves);
                };
                EXPECT_LT(at(kAmbiguousLevelMargin), kSure) << agreement << " " << stability << " " << score;
                EXPECT_LT(at(kLevelErrorsReach), kSure) << agreement << " " << stability << " " << score;
                EXPECT_LT(at(1.0), at(2.0));
                EXPECT_LT(at(2.0), at(4.0));
                for (const double margin : {1.0, 4.0, kLargestCountedMargin}) {
                    EXPECT_LT(at(margin, 0.5), at(margin, 0));
                    EXPECT_LT(at(margin, 1), at(margin, 0.5));
                    EXPECT_LT(at(margin, 1.5), at(margin, 1));
                }
            }
        }
    }
    EXPECT_GE(confidence(kLargestCountedMargin, 1.0, 1.0, 1.0), kSure);
}

TEST(AnalysisDriver, AMapThatWobblesAroundASteadyTempoGivesWayToIt) {
    // A groove at 130 whose windows read 134, then 129, then 125: weighed against a steady grid
    // at the first section's 134, which drifts off the beats within a few bars, every section
    // sounds as heard; weighed against the song's own tempo, none does.
    const auto features = pulseFeatures(34, 60.0 / (kFrameSeconds * 130), 5);
    const std::vector<Candidate> candidates{candidate(134.1, 0.7, 0.8), candidate(67.05, 0.3)};
    const auto wobble = tracking({section(0, 18.5, 134.1, 0.9, 12), section(18.5, 29.8, 129.4, 0.9, 8),
                                  section(29.8, 34, 124.8, 0.9, 3)},
                                 true, 0.9);
    const auto m = A::assembleMeasurement(features, candidates, top(134.1, 0.7, 0.8), wobble, 134.1, 134.1,
                                          std::nullopt);
    ASSERT_EQ(m.sections.size(), 1u);
    const double level = m.bpm < 97.5 ? 0.5 : 1.0;
    EXPECT_NEAR(m.bpm, 130 * level, 0.05);
}

TEST(AnalysisDriver, AtMostEightCandidatesAreReported) {
    const auto features = pulseFeatures(30, 60.0 / (kFrameSeconds * 100));
    std::vector<Candidate> candidates;
    for (int i = 0; i < 10; ++i) candidates.push_back(candidate(100 + 7 * i, 0.9 - 0.05 * i));
    const auto m = A::assembleMeasurement(features, candidates, top(100, 0.9, 0.9), tracking({}, false), 100, 100,
                                          std::nullopt);
    ASSERT_EQ(m.candidates.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(m.candidates[i].bpm, 100 + 7.0 * double(i));
    EXPECT_NE(m.candidates[0].id, m.candidates[1].id);
}

TEST(AnalysisDriver, BeatGridStartsAtTheBestPhaseAndFollowsTheSections) {
    const double period = 60.0 / (kFrameSeconds * 120);  // about 43.07 frames
    for (const auto& [phase, count] : {std::pair{0.0, 61u}, std::pair{10.0, 60u}}) {
        auto features = pulseFeatures(30, period, phase);
        // The beat at 30 s falls just past the last frame; let the frame before it hold its peak.
        if (phase == 0) holdLastPeak(features);
        const auto beats = A::predictedBeatGrid(features, 120, {});
        ASSERT_EQ(beats.size(), count) << phase;
        // A beat one frame off still meets the peak, so the earliest of those phases wins.
        EXPECT_NEAR(beats[0], std::max(phase - 1, 0.0) * kFrameSeconds, 1e-12);
        EXPECT_NEAR(beats[1] - beats[0], 0.5, 1e-12);
        EXPECT_LE(beats.back(), 30.001);
    }
    // The spacing changes with the section the beat falls in.
    const std::vector<Section> sections{section(0, 10, 120), section(10, 30, 60)};
    auto features = pulseFeatures(30, period);
    holdLastPeak(features);
    const auto beats = A::predictedBeatGrid(features, 120, sections);
    ASSERT_EQ(beats.size(), 20u + 21u);
    EXPECT_NEAR(beats[19], 9.5, 1e-9);
    EXPECT_NEAR(beats[20], 10.0, 1e-9);
    EXPECT_NEAR(beats[21], 11.0, 1e-9);
    // No period of 2 frames, no tempo, no envelope: no grid.
    EXPECT_TRUE(A::predictedBeatGrid(pulseFeatures(30, period), 3000, {}).empty());
    EXPECT_TRUE(A::predictedBeatGrid(pulseFeatures(30, period), 0, {}).empty());
    EXPECT_TRUE(A::predictedBeatGrid(pulseFeatures(30, period), kNaN, {}).empty());
    EXPECT_TRUE(A::predictedBeatGrid(ORVAudioFeatureSet{}, 120, {}).empty());
}

TEST(AnalysisDriver, BarOneIsTheEarliestPlaceTheLowBandDoesNotClearlyAccentLess) {
    // Twelve bars of beats every half second from 0.25 s; the low band's onset strength on
    // each beat by its place in the bar, optionally the same halfway between the beats, and
    // bars in which the first place sounds as strongly as the strongest.
    struct Case {
        const char* what;
        std::array<double, 4> places;
        double between;
        int evenBars;
        std::size_t barOne;
    };
    for (const Case& c : {
             Case{"kick on one and three", {1, 0.3, 1, 0.3}, 0, 0, 0},
             Case{"a beat before the first kick", {0.3, 1, 0.3, 1}, 0, 0, 1},
             Case{"three beats before the only accent", {0.3, 0.3, 0.3, 1}, 0, 0, 3},
             Case{"two beats before the main accent, one accented over its neighbours", {0.5, 0.3, 1, 0.3}, 0, 0, 0},
             Case{"two beats before the main accent, one barely over its neighbours", {0.35, 0.3, 1, 0.3}, 0, 0, 2},
             Case{"every beat alike", {1, 1, 1, 1}, 0, 0, 0},
             Case{"a low band that does not follow the beats", {0.3, 1, 0.3, 1}, 1, 0, 0},
             Case{"accented more only in most bars", {0.3, 1, 0.3, 1}, 0, 3, 0},
         }) {
        ORVAudioFeatureSet features = pulseFeatures(30, 1e9);
        std::vector<float> low(features.consensusEnvelope.size(), 0.0f);
        std::vector<double> beats;
        for (std::size_t j = 0; j < 48; ++j) beats.push_back(0.25 + 0.5 * double(j));
        for (std::size_t j = 0; j < beats.size(); ++j) {
            const bool even = int(j / 4) < c.evenBars;
            const double accent = even ? 1.0 : c.places[j % 4];
            low[std::size_t(std::lround(beats[j] / kFrameSeconds))] = float(accent);
            low[std::size_t(std::lround((beats[j] + 0.25) / kFrameSeconds))] = float(c.between);
        }
        features.bandOnsetStrengths[0] = low;
        EXPECT_EQ(A::barOneBeat(features, beats), c.barOne) << c.what;
    }
    EXPECT_EQ(A::barOneBeat(pulseFeatures(30, 1e9), {}), 0u);
}

// An envelope with a peak on every beat of the parts, each part a tempo from its first beat on.
ORVAudioFeatureSet beatFeatures(double seconds, const std::vector<std::pair<double, double>>& parts) {
    auto set = pulseFeatures(seconds, 1e9);
    set.consensusEnvelope.assign(set.consensusEnvelope.size(), 0.0);
    for (std::size_t p = 0; p < parts.size(); ++p) {
        const double end = p + 1 < parts.size() ? parts[p + 1].first - 1e-6 : seconds;
        for (double t = parts[p].first; t < end; t += 60.0 / parts[p].second) {
            const auto frame = std::size_t(std::lround(t / kFrameSeconds));
            if (frame < set.consensusEnvelope.size()) set.consensusEnvelope[frame] = 1;
        }
    }
    set.featureEnvelopes.fill(set.consensusEnvelope);
    return set;
}

// The distance from t to the nearest peak of the envelope, in seconds.
double distanceToPeak(const ORVAudioFeatureSet& set, double t) {
    double best = 1e9;
    for (std::size_t k = 0; k < set.consensusEnvelope.size(); ++k) {
        if (set.consensusEnvelope[k] > 0) best = std::min(best, std::abs(double(k) * kFrameSeconds - t));
    }
    return best;
}

TEST(AnalysisDriver, AChangeIsPlacedSoThatTheBeatsAfterItStayOnTheMusic) {
    struct Case {
        const char* what;
        double oldBPM, newBPM, lastOldBeat, firstNewBeat, detectedChange;
    };
    for (const Case& c : {
             // The new tempo starts on a beat: the old beat length leads into it.
             Case{"faster, detected late", 100, 132, 29.7, 30.3, 30.8},
             Case{"slower, detected early", 132, 100, 29.98, 30.435, 29.6},
             // The last old beat is already followed by a new beat length.
             Case{"faster from the last old beat", 90, 120, 24.767, 25.267, 25.5},
             // Close tempi keep their beats near each other for several beats: the windows may
             // put the change that far off, where the two grids nearly meet.
             Case{"close step, detected nearly four beats early", 122, 128, 29.808, 30.3, 28.4},
             Case{"close step, detected nearly four beats late", 122, 128, 29.808, 30.3, 32.1},
         }) {
        const double oldPeriod = 60.0 / c.oldBPM;
        const double start = c.lastOldBeat - oldPeriod * std::floor(c.lastOldBeat / oldPeriod);
        const auto set = beatFeatures(60, {{start, c.oldBPM}, {c.firstNewBeat, c.newBPM}});
        const std::vector<Section> detected{section(start, c.detectedChange, c.oldBPM, 0.8, 15),
                                            section(c.detectedChange, 60, c.newBPM, 0.8, 15)};
        const auto aligned = A::phaseAlignedSections(set, detected);
        ASSERT_EQ(aligned.size(), 2u) << c.what;
        // Within a frame or two; the map turns a frame of phase into several of change time.
        EXPECT_GE(aligned[1].startSeconds, c.lastOldBeat - 0.06) << c.what;
        EXPECT_LE(aligned[1].startSeconds, c.firstNewBeat + 0.06) << c.what;
        EXPECT_EQ(aligned[0].endSeconds, aligned[1].startSeconds) << c.what;

        // Every beat of the map lands on the music, on both sides of the change.
        const auto beats = A::predictedBeatGrid(set, c.oldBPM, aligned);
        ASSERT_GT(beats.size(), 100u) << c.what;
        EXPECT_NEAR(beats.front(), start, kFrameSeconds) << c.what;
        for (const double beat : beats) ASSERT_LE(distanceToPeak(set, beat), 1.5 * kFrameSeconds) << c.what << beat;
        // The beats follow the new tempo once it has started.
        EXPECT_NEAR(beats.back() - beats[beats.size() - 2], 60.0 / c.newBPM, 1e-6) << c.what;
    }
}

TEST(AnalysisDriver, TooFewFramesOrNoPulseAreErrors) {
    auto silent = pulseFeatures(191 * kFrameSeconds, 1e9);
    for (auto& e : silent.featureEnvelopes) e.assign(191, 0.0);
    silent.consensusEnvelope.assign(191, 0.0);
    expectAnalysisError([&] { A::analyzeFeatures(silent); }, 2001, "The audio is too short for a musical tempo analysis.");
    for (auto& e : silent.featureEnvelopes) e.assign(400, 0.0);
    silent.consensusEnvelope.assign(400, 0.0);
    expectAnalysisError([&] { A::analyzeFeatures(silent); }, 2002,
                        "No sufficiently stable musical pulse was found.");
}

// --- whole analyses of decoded click tracks ---

class AnalysisOnAudio : public ::testing::Test {
protected:
    // Clicks over a quiet noise bed, so every band has something to whiten.
    std::filesystem::path song(const std::string& name, audio::testkit::Signal signal, bool roomNoise = true) {
        if (roomNoise) {
            const audio::testkit::Signal bed =
                audio::testkit::noise(signal.sampleRate, signal.channels, signal.frames(), 0.05);
            for (std::size_t i = 0; i < signal.interleaved.size(); ++i) signal.interleaved[i] += bed.interleaved[i];
        }
        const auto file = folder_ / (name + ".wav");
        audio::testkit::writeWav(file, signal);
        return file;
    }

    audio::testkit::TempFolder folder_{"analysis-driver"};
};

TEST_F(AnalysisOnAudio, SteadyClickTrackIsOneConfidentTempoWithItsBeats) {
    const auto file = song("steady", audio::testkit::clicks(44100, 2, 40, 124, 0.8, 0.3));
    const auto m = A::analyze(file);
    EXPECT_NEAR(m.bpm, 124, 0.1);
    EXPECT_EQ(std::round(m.bpm * 20), m.bpm * 20);
    EXPECT_FALSE(m.ambiguous);
    EXPECT_GT(m.confidence, 0.68);
    EXPECT_NEAR(m.durationSeconds, 40, 1e-9);
    EXPECT_EQ(m.sections.size(), 1u);
    EXPECT_FALSE(m.candidates.empty());
    ASSERT_GT(m.beatPositionsSeconds.size(), 70u);
    EXPECT_NEAR(std::remainder(m.beatPositionsSeconds[0] - 0.3, 60.0 / 124), 0, 0.03);
    EXPECT_LT(m.medianGridErrorSeconds, 0.03);
    EXPECT_FALSE(m.reason.empty());

    // Nothing is kept between analyses: a second run gives the same measurement.
    const auto again = A::analyze(file);
    EXPECT_EQ(again.bpm, m.bpm);
    EXPECT_EQ(again.confidence, m.confidence);
    EXPECT_EQ(again.beatPositionsSeconds, m.beatPositionsSeconds);
    EXPECT_EQ(again.reason, m.reason);
}

// The song's tempo read within 1 % and nearly all its beats (truth) met.
void expectTempoAndBeats(const std::string& name, const ORVMusicTempoMeasurement& m, double bpm,
                         const std::vector<double>& truth) {
    EXPECT_NEAR(m.bpm, bpm, bpm * 0.01) << name;
    EXPECT_GT(beatsMet(m.beatPositionsSeconds, truth), 0.95) << name;
}

TEST_F(AnalysisOnAudio, SteadyClicksReadTheirOwnTempoToAHundredthOfABeat) {
    // A lone section that the tracker heard an octave off, or a family blended with its
    // neighbours' readings, used to move these off by an octave or by most of a BPM.
    for (const double bpm : {90.0, 124.0, 128.0}) {
        const auto m = A::analyze(song("click" + std::to_string(int(bpm)), audio::testkit::clicks(44100, 1, 40, bpm, 0.8, 0.3)));
        EXPECT_NEAR(m.bpm, bpm, 0.05) << bpm;
        ASSERT_FALSE(m.candidates.empty());
        EXPECT_EQ(m.candidates.front().bpm, m.bpm) << bpm;
        EXPECT_GT(beatsMet(m.beatPositionsSeconds, audio::testkit::steadyBeats(bpm, 40, 0.3)), 0.95) << bpm;
    }
}

// A bass note on the kicks of a hip-hop groove (on the one, the "a" of two and the "and" of
// three), its root moving every bar through four chords: bars that come back with new notes.
audio::testkit::Signal movingBass(double bpm, double seconds) {
    audio::testkit::Signal out = audio::testkit::silence(44100, 1, std::int64_t(seconds * 44100));
    const double sixteenth = 60.0 / bpm / 4;
    const std::array<double, 4> roots{55.0, 73.4, 49.0, 65.4};
    for (int step = 0; step * sixteenth < seconds; ++step) {
        if (step % 16 != 0 && step % 16 != 7 && step % 16 != 10) continue;
        const double hz = roots[std::size_t(step / 16 % 4)];
        const auto first = std::int64_t(step * sixteenth * 44100);
        for (std::int64_t i = first; i < out.frames() && i < first + std::int64_t(3 * sixteenth * 44100); ++i) {
            const double t = double(i - first) / 44100;
            out.interleaved[std::size_t(i)] += float(0.4 * std::exp(-t / 0.2) * std::sin(2 * std::numbers::pi * hz * t));
        }
    }
    return out;
}

// The hip-hop groove that bass plays under: the kick with it, the snare on two and four, hats on
// every sixteenth.
const audio::testkit::DrumPattern kHipHopGroove{"x......x..x.....", "....x.......x...", "xxxxxxxxxxxxxxxx", ""};

// That groove and its moving bass, from 0 s.
audio::testkit::Signal hipHopLoop(double bpm, double seconds) {
    return playedTogether(
        audio::testkit::drums(44100, seconds, audio::testkit::steadyBeats(bpm, seconds), kHipHopGroove),
        movingBass(bpm, seconds));
}

// A loop of two, four or eight bars, as a producer exports it, is too short for the whole-song
// refinement, and the windows and a few bars' beat harmonics read it up to a few tenths of a BPM
// off (114.75 for 115, 143.30 for 143 over two bars), so that the loop would drift from its grid
// by its end. Its bars come back exactly, and where they do says its tempo, with its length where
// it is cut to its bars; a waltz's bars of three as well.
TEST_F(AnalysisOnAudio, AShortLoopIsReadAtItsExactTempo) {
    const audio::testkit::DrumPattern house{"x...", "....x.......x...", "..x.", ""};
    const audio::testkit::DrumPattern rock{"x.......x.......", "....x.......x...", "x.x.x.x.x.x.x.x.", ""};
    const audio::testkit::DrumPattern waltz{"x...........", "....x...x...", "x.x.x.x.x.x.", ""};
    for (const double bpm : {87.0, 115.0, 130.0, 134.0, 138.0, 143.0}) {
        for (const int bars : {2, 4, 8}) {
            for (const auto* pattern : {&house, &rock, &waltz, &kHipHopGroove}) {
                const double seconds = bars * (pattern == &waltz ? 3 : 4) * 60.0 / bpm;
                if (seconds < 3.2) continue;  // too short for an analysis
                const auto name = "loop" + std::to_string(int(bpm)) + "-" + std::to_string(bars) +
                                  (pattern == &house  ? "-house"
                                   : pattern == &rock ? "-rock"
                                   : pattern == &waltz ? "-waltz"
                                                       : "-hiphop");
                const auto signal =
                    pattern == &kHipHopGroove
                        ? hipHopLoop(bpm, seconds)
                        : audio::testkit::drums(44100, seconds, audio::testkit::steadyBeats(bpm, seconds), *pattern);
                const auto m = A::analyze(song(name, signal, false));
                // A level off (an octave, or a waltz's bar) is the level's choice, not the tempo's.
                double level = m.bpm;
                for (const double factor : {1.0, 3.0, 1.0 / 3}) {
                    const double at = m.bpm * factor * std::exp2(std::round(std::log2(bpm / (m.bpm * factor))));
                    if (std::abs(at - bpm) < std::abs(level - bpm)) level = at;
                }
                EXPECT_NEAR(level, bpm, 0.025) << name << " read " << m.bpm;
            }
        }
    }
}

// A two- or three-bar hip-hop loop whose kick and bass come back after seven sixteenths made that
// interval its pulse, from which no level reaches the beat: 87 read 65.25 or 132.45, 80 read
// 92.9, all said to be unsure. Its beat, half beat and their thirds stood only a little below.
TEST_F(AnalysisOnAudio, ALoopIsCountedOnTheBeatItsCandidatesBearOut) {
    for (const double bpm : {80.0, 87.0}) {
        for (const int bars : {2, 3}) {
            const auto m = A::analyze(song("loop" + std::to_string(int(bpm)) + "-" + std::to_string(bars),
                                           hipHopLoop(bpm, bars * 4 * 60.0 / bpm), false));
            // At the beat, or at an octave of it where the level is counted otherwise.
            const double octaves = std::log2(m.bpm / bpm);
            EXPECT_NEAR(octaves, std::round(octaves), 0.001) << bpm << " BPM, " << bars << " bars, read " << m.bpm;
        }
    }
}

TEST_F(AnalysisOnAudio, TheBeatsEndWithTheMusic) {
    // Twenty seconds of clicks over a noise bed, a last chord on the next beat that rings for
    // three seconds, then digital silence: the grid used to run on to the end of the file. Where the bed goes on to
    // the end, nothing tells where the music ends and the grid does too: its last beat is the last
    // one before the end of the file.
    constexpr double kRate = 44100, kMusic = 20, kLength = 32, kBpm = 124;
    const double lastBeat = audio::testkit::steadyBeats(kBpm, kMusic, 0.3).back() + 60 / kBpm;
    const auto withTail = [&](bool bedToTheEnd) {
        auto signal = audio::testkit::clicks(kRate, 2, kMusic, kBpm, 0.8, 0.3);
        const auto musicFrames = std::size_t(signal.frames());
        const auto chord = std::size_t(lastBeat * kRate);
        signal.interleaved.resize(std::size_t(kLength * kRate) * 2, 0.0f);
        for (std::size_t i = 0; i < std::size_t(3 * kRate); ++i) {
            const double t = double(i) / kRate;
            const auto v = float(0.3 * std::exp(-t) * std::sin(2 * std::numbers::pi * 220 * t));
            signal.interleaved[2 * (chord + i)] += v;
            signal.interleaved[2 * (chord + i) + 1] += v;
        }
        const auto bed = audio::testkit::noise(kRate, 2, signal.frames(), 0.05);
        const std::size_t bedEnd = bedToTheEnd ? signal.interleaved.size() : 2 * musicFrames;
        for (std::size_t i = 0; i < bedEnd; ++i) signal.interleaved[i] += bed.interleaved[i];
        const auto file = folder_ / (bedToTheEnd ? "bed.wav" : "ends.wav");
        audio::testkit::writeWav(file, signal);
        return A::analyze(file);
    };
    for (const bool bedToTheEnd : {false, true}) {
        const auto m = withTail(bedToTheEnd);
        EXPECT_NEAR(m.bpm, kBpm, 0.1) << bedToTheEnd;
        EXPECT_NEAR(m.durationSeconds, kLength, 1e-9);
        ASSERT_FALSE(m.beatPositionsSeconds.empty());
        if (bedToTheEnd) {
            // The grid's last beat before the end of the file, wherever its phase puts it.
            EXPECT_LE(m.beatPositionsSeconds.back(), kLength);
            EXPECT_GT(m.beatPositionsSeconds.back(), kLength - 60 / kBpm);
        } else {
            EXPECT_NEAR(m.beatPositionsSeconds.back(), lastBeat, 0.5 * 60 / kBpm);
        }
    }
}

TEST_F(AnalysisOnAudio, SilenceBeforeOrAfterTheMusicChangesNothingOfItsReading) {
    // 32 s of a half-time groove at 180 BPM (a kick every four beats, a snare two beats later, a
    // hat on every beat) with 2 s or 14 s of digital silence after it, and 6 s of silence before
    // it (a whole number of frames, so that its onsets fall alike on the frames). The envelopes'
    // normalisation, the periodicity, the tracking windows and the level evidence all took the
    // silence in: the 14 s tail read 0.75 sure where the 2 s tail read 0.84, and the tempo before
    // the level choice moved an octave.
    constexpr double kRate = 44100, kMusic = 32, kBpm = 180;
    const double lead = 517 * 512 / kRate;
    const auto read = [&](double before, double after) {
        std::vector<double> beats = audio::testkit::steadyBeats(kBpm, kMusic, 0.3);
        for (double& beat : beats) beat += before;
        const auto signal = audio::testkit::drums(kRate, before + kMusic + after, beats,
                                                  audio::testkit::DrumPattern{"x.......", "....x...", "x.x.x.x.", "", 2});
        const auto file = folder_ / ("silence-" + std::to_string(int(before)) + "-" + std::to_string(int(after)) + ".wav");
        audio::testkit::writeWav(file, signal);
        return A::analyze(file);
    };
    const auto shortTail = read(0, 2);
    ASSERT_FALSE(shortTail.beatPositionsSeconds.empty());
    for (const auto& [before, after] : {std::pair{0.0, 14.0}, std::pair{lead, 2.0}, std::pair{lead, 14.0}}) {
        const auto m = read(before, after);
        const std::string name = std::to_string(before) + " s before, " + std::to_string(after) + " s after";
        EXPECT_EQ(m.bpm, shortTail.bpm) << name;
        EXPECT_NEAR(m.confidence, shortTail.confidence, 0.005) << name;
        EXPECT_EQ(m.ambiguous, shortTail.ambiguous) << name;
        ASSERT_FALSE(m.candidates.empty());
        EXPECT_EQ(m.candidates.front().bpm, shortTail.candidates.front().bpm) << name;
        EXPECT_NEAR(m.candidates.front().score, shortTail.candidates.front().score, 0.005) << name;
        ASSERT_FALSE(m.beatPositionsSeconds.empty());
        EXPECT_NEAR(m.beatPositionsSeconds.front() - before, shortTail.beatPositionsSeconds.front(), 0.01) << name;
    }
}

TEST_F(AnalysisOnAudio, TheBeatsRunThroughAFadeOut) {
    // Clicks over a bed that fade by 60 dB over their last ten seconds: the beats go on for as
    // long as they sound, not only while they are loud.
    constexpr double kRate = 44100, kMusic = 30, kFade = 10, kLength = 36, kBpm = 124;
    auto signal = audio::testkit::clicks(kRate, 2, kMusic, kBpm, 0.8, 0.3);
    const auto bed = audio::testkit::noise(kRate, 2, signal.frames(), 0.05);
    for (std::size_t i = 0; i < signal.interleaved.size(); ++i) {
        const double t = double(i / 2) / kRate;
        const double gain = t < kMusic - kFade ? 1.0 : std::pow(10.0, -3.0 * (t - (kMusic - kFade)) / kFade);  // to -60 dB
        signal.interleaved[i] = float((signal.interleaved[i] + bed.interleaved[i]) * gain);
    }
    signal.interleaved.resize(std::size_t(kLength * kRate) * 2, 0.0f);
    const auto file = folder_ / "fade.wav";
    audio::testkit::writeWav(file, signal);
    const auto m = A::analyze(file);
    ASSERT_FALSE(m.beatPositionsSeconds.empty());
    EXPECT_GT(m.beatPositionsSeconds.back(), kMusic - 1.0);
}

TEST_F(AnalysisOnAudio, DrumGroovesReadTheTappedBeatOnTheBeat) {
    struct Groove {
        const char* name;
        double bpm;
        audio::testkit::DrumPattern pattern;
    };
    const Groove grooves[] = {
        // Kick on 1 and 3, snare on 2 and 4, eighth hats: not the eighths, not the half notes.
        {"rock", 120, {"x.......x.......", "....x.......x...", "x.x.x.x.x.x.x.x.", ""}},
        // Four on the floor with loud open hats on every off-beat: the beats are the kicks.
        {"house", 124, {"x...x...x...x...", "....x.......x...", "", "..x...x...x...x."}},
        // Punk: fast, and it stays fast.
        {"punk", 190, {"x...x...x...x...", "....x.......x...", "x...x...x...x...", ""}},
        // A slow ballad with eighth hats is not read at its eighths.
        {"ballad", 68, {"x.......x.......", "....x.......x...", "x.x.x.x.x.x.x.x.", ""}},
    };
    for (const Groove& groove : grooves) {
        const auto truth = audio::testkit::steadyBeats(groove.bpm, 40, 0.5);
        const auto m = A::analyze(song(groove.name, audio::testkit::drums(44100, 40, truth, groove.pattern)));
        EXPECT_NEAR(m.bpm, groove.bpm, groove.bpm * 0.01) << groove.name;
        EXPECT_GT(beatsMet(m.beatPositionsSeconds, truth), 0.9) << groove.name;
    }
}

TEST_F(AnalysisOnAudio, AnEighthNotePickupDoesNotMoveTheBeatsOntoIt) {
    // A snare and kick on the "and" before Bar 1, then a rock groove: the music opens on a
    // hit halfway between two beats, and the beats stay where the groove puts them.
    const audio::testkit::DrumPattern rock{"x.......x.......", "....x.......x...", "x.x.x.x.x.x.x.x.", ""};
    const audio::testkit::DrumPattern hit{"x", "x", "", "", 1};
    for (const double bpm : {100.0, 120.0, 140.0}) {
        const double beat = 60.0 / bpm;
        const auto truth = audio::testkit::steadyBeats(bpm, 30, beat / 2);
        auto signal = audio::testkit::drums(44100, 30, truth, rock);
        const auto pickup = audio::testkit::drums(44100, 30, {0.0, 30.0}, hit);
        for (std::size_t i = 0; i < signal.interleaved.size() && i < pickup.interleaved.size(); ++i) {
            signal.interleaved[i] += pickup.interleaved[i];
        }
        const auto name = "pickup" + std::to_string(int(bpm));
        const auto m = A::analyze(song(name, signal));
        EXPECT_NEAR(m.bpm, bpm, bpm * 0.01) << name;
        EXPECT_GT(beatsMet(m.beatPositionsSeconds, truth), 0.95) << name;
    }
}

TEST_F(AnalysisOnAudio, OffBeatStabsLouderThanTheBeatDoNotMoveTheBeatsOffTheBeat) {
    // A low thump on every beat from the first sample on, and on every off-beat the same
    // thump under a snare and hats (the stabs of a skank or the pah of an oom-pah, whose
    // rendering sounds as low as the bass): the bands above the low one outvote it for the
    // off-beats, but the music opens on a beat.
    const audio::testkit::DrumPattern oomPah{"x.x.", "..x.", "..x.", "..x."};
    for (const double bpm : {113.0, 122.0, 160.0}) {
        const auto truth = audio::testkit::steadyBeats(bpm, 30);
        const auto name = "oompah" + std::to_string(int(bpm));
        const auto m = A::analyze(song(name, audio::testkit::drums(44100, 30, truth, oomPah)));
        // Something sounds on every eighth: where the analysis reports the level open, it may
        // count the eighths, and its beats still fall on the thumps.
        const double level = m.ambiguous && m.bpm > 1.5 * bpm ? 2.0 : 1.0;
        EXPECT_NEAR(m.bpm, level * bpm, level * bpm * 0.01) << name;
        EXPECT_GT(beatsMet(m.beatPositionsSeconds, truth), 0.95) << name;
        if (level == 2.0) {
            EXPECT_LT(m.confidence, 0.5) << name;
        }
    }
}

TEST_F(AnalysisOnAudio, AnOpeningChordThatSwellsStillOpensTheMusicOnABeat) {
    // The oom-pah above without its first thump: the music opens on its first beat with a low
    // brass chord that swells to its level over 150 ms. Its first 35 ms sound no louder than
    // the oom-pah after it, and the opening was taken for no hit: with nothing to hold them on
    // the beat, the beats went to the stabs between.
    const audio::testkit::DrumPattern oomPah{"x.x.", "..x.", "..x.", "..x."};
    for (const double bpm : {113.0, 122.0, 160.0}) {
        const auto truth = audio::testkit::steadyBeats(bpm, 30);
        const auto name = "swell" + std::to_string(int(bpm));
        auto signal = audio::testkit::drums(44100, 30, truth, oomPah);
        const double period = 60.0 / bpm;
        const auto firstStab = static_cast<std::ptrdiff_t>(0.4 * period * signal.sampleRate);
        std::fill(signal.interleaved.begin(), signal.interleaved.begin() + firstStab, 0.0f);
        for (std::size_t i = 0; i < static_cast<std::size_t>(period * signal.sampleRate); ++i) {
            const double t = static_cast<double>(i) / signal.sampleRate;
            const double swell = (0.25 + 0.75 * std::min(t / 0.15, 1.0)) * std::exp(-t / period);
            double chord = 0;
            for (const double hz : {110.0, 138.6, 164.8, 220.0}) chord += std::sin(2 * std::numbers::pi * hz * t);
            signal.interleaved[i] += static_cast<float>(0.2 * swell * chord);
        }
        const auto m = A::analyze(song(name, signal));
        const double level = m.ambiguous && m.bpm > 1.5 * bpm ? 2.0 : 1.0;
        EXPECT_NEAR(m.bpm, level * bpm, level * bpm * 0.01) << name;
        EXPECT_GT(beatsMet(m.beatPositionsSeconds, truth), 0.95) << name;
    }
}

TEST_F(AnalysisOnAudio, OffBeatsLouderThanASoftKickLeaveTheBeatsOnTheKick) {
    // The kick on the beats, softer than what sounds on every off-beat: the whole mix's
    // strongest onsets, and the bands above the low one, fall between the beats, but the kick
    // keeps the beat. The noise bed opens the file, so the opening gives no hint.
    struct Groove {
        const char* name;
        audio::testkit::DrumPattern kick;    // played at kickGain
        audio::testkit::DrumPattern others;  // played at othersGain
        float kickGain;
        float othersGain;
    };
    const Groove grooves[] = {
        // Four on the floor at a quarter of its level, open hats on every off-beat at twice theirs.
        {"softfloor", {"x...", "....x.......x...", "", ""}, {"", "", "", "..x."}, 0.25f, 2.0f},
        // Half a kick under a snare on every off-beat (an oom-pah without the low pah).
        {"offsnare", {"x...", "", "", ""}, {"", "..x.", "", ""}, 0.5f, 1.0f},
    };
    for (const Groove& groove : grooves) {
        for (const double bpm : {118.0, 128.0}) {
            const auto truth = audio::testkit::steadyBeats(bpm, 30, 0.25);
            auto signal = audio::testkit::drums(44100, 30, truth, groove.kick);
            const auto others = audio::testkit::drums(44100, 30, truth, groove.others);
            for (std::size_t i = 0; i < signal.interleaved.size(); ++i) {
                signal.interleaved[i] = groove.kickGain * signal.interleaved[i] + groove.othersGain * others.interleaved[i];
            }
            const auto name = groove.name + std::to_string(int(bpm));
            expectTempoAndBeats(name, A::analyze(song(name, signal)), bpm, truth);
        }
    }
}

TEST_F(AnalysisOnAudio, ASwungShuffleLocksOnTheBeatNotOnItsSwungEighths) {
    // A shuffle whose swung eighths (two thirds into each beat) sound louder than its beats:
    // open hats and the bass's pickup note on them, a closed hat and the snare's backbeat on
    // the beats. The grid's best phase is on the eighths; the onsets between its beats then
    // fall early, a third of a beat on, where the beats are.
    const audio::testkit::DrumPattern shuffle{"..x", "...x..", "x..", "..x", 3};
    for (const double bpm : {112.0, 135.0, 160.0}) {
        const auto truth = audio::testkit::steadyBeats(bpm, 30);
        const auto name = "shuffle" + std::to_string(int(bpm));
        expectTempoAndBeats(name, A::analyze(song(name, audio::testkit::drums(44100, 30, truth, shuffle))), bpm, truth);
    }
}

TEST(SteadyBeatGrid, AQuickShuffleLocksOnTheBeatWhenItsSwungEighthsRiseOverFrames) {
    // A quick shuffle as its onsets show it: the beat (kick and hat) in one frame, and two thirds
    // into each beat a louder pair, the bass's swung eighth and a snare a twelfth of a beat
    // later, that the grid's best phase falls on. The pair's first frame lies within a tenth of
    // a beat of the next pair's peak: it is part of the beat the grid found, not an onset after
    // the early one; the beats go back onto the kick.
    for (const double bpm : {164.0, 173.0, 182.0}) {
        ORVAudioFeatureSet features;
        features.frameSeconds = 512.0 / 44100;
        features.fineFrameSeconds = features.frameSeconds / 8;
        const double seconds = 40;
        features.durationSeconds = seconds;
        features.consensusEnvelope.assign(static_cast<std::size_t>(seconds / features.frameSeconds), 0.0);
        features.fineEnergy.assign(features.consensusEnvelope.size() * 8, 0.01f);
        const double beatSeconds = 60 / bpm;
        const auto onset = [&](double t, double strength) {
            const auto frame = static_cast<std::size_t>(std::lround(t / features.frameSeconds));
            if (frame < features.consensusEnvelope.size()) features.consensusEnvelope[frame] = strength;
            const auto fine = static_cast<std::size_t>(std::lround(t / features.fineFrameSeconds));
            if (fine < features.fineEnergy.size()) features.fineEnergy[fine] = static_cast<float>(strength);
        };
        for (double beat = 0.1; beat + beatSeconds < seconds; beat += beatSeconds) {
            onset(beat, 0.7);
            onset(beat + beatSeconds * 2 / 3, 0.75);
            onset(beat + beatSeconds * 3 / 4, 0.8);
        }
        features.loudestFineEnergy = 0.8f;
        const auto grid = A::steadyBeatGrid(features, bpm, 0, seconds, std::nullopt);
        ASSERT_TRUE(grid.has_value()) << bpm;
        EXPECT_NEAR(std::abs(grid->offBeat(0.1)), 0.0, 0.05) << bpm;
    }
}

TEST_F(AnalysisOnAudio, AClickThatRingsKeepsItsBeatsOnTheClicksNotOnItsFlutter) {
    // A sampled wood block: its attack, then a ring that fades with flutter, swelling again 60
    // and 130 ms on to 22 and 25 dB below the attack. In the quiet between the clicks those
    // swells rise in the onset envelopes as sharply as notes do, and the later one falls where a
    // swung eighth would at these tempi; a swung eighth sounds about as loud as the beat, the
    // flutter a twentieth as loud: the beats stay on the clicks.
    struct Level {
        double seconds, decibels;
    };
    const Level ring[] = {{0, 0},       {0.004, 0},    {0.012, -14},  {0.04, -26}, {0.055, -28}, {0.06, -22},
                          {0.075, -26}, {0.12, -31},   {0.13, -25},   {0.15, -30}, {0.25, -45}};
    const auto gainAt = [&ring](double t) {
        std::size_t k = 1;
        while (k + 1 < std::size(ring) && ring[k].seconds < t) ++k;
        const double share = std::clamp((t - ring[k - 1].seconds) / (ring[k].seconds - ring[k - 1].seconds), 0.0, 1.0);
        return std::pow(10.0, (ring[k - 1].decibels + share * (ring[k].decibels - ring[k - 1].decibels)) / 20);
    };
    for (const double bpm : {84.0, 90.0}) {
        const auto truth = audio::testkit::steadyBeats(bpm, 30);
        auto signal = audio::testkit::silence(44100, 1, 30 * 44100);
        std::mt19937 random(3);
        std::uniform_real_distribution<double> uniform(-1.0, 1.0);
        for (const double beat : truth) {
            const auto start = static_cast<std::size_t>(std::lround(beat * signal.sampleRate));
            for (std::size_t k = 0; k < 11025 && start + k < signal.interleaved.size(); ++k) {
                signal.interleaved[start + k] += static_cast<float>(0.8 * gainAt(k / signal.sampleRate) * uniform(random));
            }
        }
        const auto file = folder_ / ("woodblock" + std::to_string(int(bpm)) + ".wav");
        audio::testkit::writeWav(file, signal);
        expectTempoAndBeats(file.filename().string(), A::analyze(file), bpm, truth);
    }
}

// Bar 1 is the first detected beat: where the editor starts counting bars.
TEST_F(AnalysisOnAudio, AGrooveWhoseFirstHitIsItsDownbeatGetsBarOneThere) {
    // Kick on 1 and 3 from the very first sample, snare on 2 and 4: the phase read from the
    // later beats put the first beat a frame before the file began, so Bar 1 went to the snare.
    const audio::testkit::DrumPattern rock{"x.......x.......", "....x.......x...", "x.x.x.x.x.x.x.x.", ""};
    for (const auto& [bpm, rate] : {std::pair{120.0, 44100.0}, std::pair{100.0, 48000.0}, std::pair{140.0, 22050.0},
                                    std::pair{96.0, 8000.0}}) {
        const auto truth = audio::testkit::steadyBeats(bpm, 20);
        const auto name = "downbeat" + std::to_string(int(bpm)) + "-" + std::to_string(int(rate));
        const auto m = A::analyze(song(name, audio::testkit::drums(rate, 20, truth, rock)));
        EXPECT_NEAR(m.bpm, bpm, bpm * 0.01) << name;
        ASSERT_FALSE(m.beatPositionsSeconds.empty()) << name;
        EXPECT_NEAR(m.beatPositionsSeconds.front(), 0.0, 0.02) << name;
        EXPECT_GT(beatsMet(m.beatPositionsSeconds, truth), 0.95) << name;
    }
}

TEST_F(AnalysisOnAudio, ALiveRecordingThatOpensOnApplauseCountsItsBarsFromTheBand) {
    // Applause (claps at random, about forty a second) for 8 s, the band, applause again; no
    // room noise (with it, the bars read over the applause happened to land right). The bars
    // were read from the first beats, over the applause, where the kick's one and three lean
    // alike: the band's first downbeat fell on the third beat of a bar.
    for (const double bpm : {84.0, 150.0}) {
        constexpr double kSeconds = 80, kFrom = 8, kTo = 70;
        std::vector<double> band;
        for (double t = kFrom; t < kTo; t += 60 / bpm) band.push_back(t);
        auto signal = audio::testkit::drums(44100, kSeconds, band, kRockGroove);
        std::mt19937 random(static_cast<unsigned>(bpm));
        const auto uniform = [&random] { return static_cast<double>(random()) / 4294967296.0; };
        for (double t = 0; t < kSeconds; t -= std::log(1 - uniform()) / 40) {
            if (t > kFrom + 2 && t < kTo - 2) continue;
            const double loudness = 0.1 * (0.3 + 0.7 * uniform());
            const auto start = static_cast<std::size_t>(t * 44100);
            for (std::size_t k = 0; k < 660 && start + k < signal.interleaved.size(); ++k) {
                signal.interleaved[start + k] +=
                    static_cast<float>(loudness * (2 * uniform() - 1) * std::exp(-static_cast<double>(k) / 200));
            }
        }
        const auto name = "applause" + std::to_string(int(bpm));
        const auto m = A::analyze(song(name, signal, false));
        EXPECT_NEAR(m.bpm, bpm, 0.5) << name;
        EXPECT_GT(beatsMet(m.beatPositionsSeconds, band), 0.95) << name;
        ASSERT_FALSE(m.beatPositionsSeconds.empty()) << name;
        const double barsToTheBand = (band.front() - m.beatPositionsSeconds.front()) * bpm / 60 / 4;
        EXPECT_NEAR(barsToTheBand, std::round(barsToTheBand), 0.05) << name;
    }
}

// A piano's four chords, 3 s of each at full loudness, decaying over `decaySeconds`: each a
// triad, alone or over its root an octave down.
class PianoChords {
public:
    PianoChords(double sampleRate, double decaySeconds) : rate_(sampleRate) {
        static constexpr double kTriads[4][3] = {
            {261.6, 329.6, 392.0}, {220.0, 261.6, 329.6}, {174.6, 220.0, 261.6}, {196.0, 246.9, 293.7}};
        for (std::size_t c = 0; c < 8; ++c) {
            auto& samples = chords_[c];
            samples.resize(static_cast<std::size_t>(3 * sampleRate));
            for (std::size_t i = 0; i < samples.size(); ++i) {
                const double s = static_cast<double>(i) / sampleRate;
                double v = 0;
                for (const double f : kTriads[c % 4]) {
                    v += std::sin(2 * std::numbers::pi * f * s) + 0.3 * std::sin(4 * std::numbers::pi * f * s);
                }
                if (c >= 4) v += 1.2 * std::sin(std::numbers::pi * kTriads[c % 4][0] * s / 2);
                samples[i] = std::exp(-s / decaySeconds) * std::fmin(1.0, s / 0.004) * v / 4;
            }
        }
    }
    // Chord `chord` (of the four, in turn), over its root when `bass`, struck at `at` seconds
    // and added into `mono`.
    void play(std::vector<float>& mono, double at, std::size_t chord, double loudness, bool bass) const {
        const auto& samples = chords_[chord % 4 + (bass ? 4 : 0)];
        const auto start = static_cast<std::size_t>(at * rate_);
        for (std::size_t i = 0; i < samples.size() && start + i < mono.size(); ++i) {
            mono[start + i] += static_cast<float>(loudness * samples[i]);
        }
    }

private:
    double rate_;
    std::array<std::vector<double>, 8> chords_;
};

// A pianist plays chords in free time for about 16 s (each beat's length drawn anew, a fermata
// every eighth chord), then 40 s in time: a chord on every beat, the bass on every other. The
// intro's first chord falls halfway between two of the beats in time. No room noise: a noise bed
// from the first sample gives the music no opening hit.
struct FreeIntroSong {
    audio::testkit::Signal signal;
    std::vector<double> beatsInTime;
};

FreeIntroSong freeIntroThenInTime(double bpm, unsigned seed) {
    constexpr double kRate = 44100;
    static const PianoChords intro(kRate, 1.2);
    static const PianoChords comping(kRate, 0.5);
    const double period = 60 / bpm;
    const double inTime = 0.3 + (std::floor(15.7 / period) + 0.5) * period;
    const double seconds = inTime + 40;
    std::vector<float> mono(static_cast<std::size_t>(seconds * kRate), 0.0f);
    std::mt19937 random(seed);
    const auto uniform = [&random] { return static_cast<double>(random()) / 4294967296.0; };
    std::size_t chord = 0;
    for (double t = 0.3; t < inTime - 0.5; ++chord) {
        intro.play(mono, t, chord / 4, 0.5 + 0.3 * uniform(), chord % 4 == 0);
        t += 60 / (62 + 20 * uniform()) * (chord % 8 == 7 ? 1.8 : 1.0);
    }
    std::vector<double> beats;
    for (double t = inTime; t < seconds - 0.5; t += period) {
        comping.play(mono, t, beats.size() / 4, 0.4, beats.size() % 2 == 0);
        beats.push_back(t);
    }
    return {audio::testkit::Signal{kRate, 1, std::move(mono)}, std::move(beats)};
}

TEST_F(AnalysisOnAudio, AFreeIntroBeforeThePianistComesInInTimeLeavesTheBeatsOnTheBeat) {
    // The intro's first chord was taken for the music opening on a beat: every beat of the song
    // lay on the "and"s.
    for (const auto& [bpm, seed] : {std::pair{108.0, 1u}, std::pair{132.0, 3u}, std::pair{144.0, 1u}}) {
        const auto name = "free-intro" + std::to_string(int(bpm)) + "-" + std::to_string(seed);
        const auto piece = freeIntroThenInTime(bpm, seed);
        const auto m = A::analyze(song(name, piece.signal, false));
        EXPECT_GT(beatsMet(m.beatPositionsSeconds, piece.beatsInTime), 0.95) << name;
    }
}

TEST_F(AnalysisOnAudio, AFreeIntroDoesNotPullTheTempoOfTheMusicAfterIt) {
    // The whole-song fit scores its tempi on an opening window that here is mostly the free
    // intro, and moved the tempo read well by up to 0.7 %: the beats drifted off the music. With
    // the room noise, the fit started from the whole span's consensus, which the intro had
    // pulled 0.3 to 0.4 % off, and kept within a hair of it.
    const struct {
        double bpm;
        unsigned seed;
        bool roomNoise;
    } cases[] = {{96, 1, false}, {120, 3, false}, {132, 4, false}, {96, 8, true}, {108, 5, true}};
    for (const auto& [bpm, seed, roomNoise] : cases) {
        const auto name = "free-intro-tempo" + std::to_string(int(bpm)) + "-" + std::to_string(seed) +
                          (roomNoise ? "-noise" : "");
        const auto piece = freeIntroThenInTime(bpm, seed);
        const auto m = A::analyze(song(name, piece.signal, roomNoise));
        EXPECT_NEAR(m.bpm, bpm, 0.1) << name;
        EXPECT_GT(beatsMet(m.beatPositionsSeconds, piece.beatsInTime), 0.95) << name;
    }
}

TEST_F(AnalysisOnAudio, AFreeIntroIsNoTempoOfItsOwn) {
    // The windows over a free intro find a tempo there (the chords' average pace, or its
    // double), and the map opened on it: the song was reported at that tempo.
    for (const auto& [bpm, seed] : {std::pair{108.0, 6u}, std::pair{144.0, 6u}, std::pair{156.0, 3u}}) {
        const auto name = "free-intro-map" + std::to_string(int(bpm)) + "-" + std::to_string(seed);
        const auto piece = freeIntroThenInTime(bpm, seed);
        const auto m = A::analyze(song(name, piece.signal));
        EXPECT_NEAR(m.bpm, bpm, 0.1) << name;
        EXPECT_FALSE(m.tempoMapReliable && m.sections.size() > 1) << name;
        EXPECT_GT(beatsMet(m.beatPositionsSeconds, piece.beatsInTime), 0.95) << name;
    }
}

double speedingUpFrom100(double t) { return 100.0 + 2.0 * t / 30.0; }
double speedingUpFrom120(double t) { return 120.0 + 2.5 * t / 30.0; }

TEST_F(AnalysisOnAudio, AGrooveThatDriftsHasItsFirstBeatOnItsOpeningHit) {
    // A groove that speeds up by about 2 % over 30 s is read as one steady tempo, whose grid,
    // fitted over the whole song, lies 40 to 50 ms behind the first hit: Bar 1 is that hit.
    const audio::testkit::DrumPattern rock{"x.......x.......", "....x.......x...", "x.x.x.x.x.x.x.x.", ""};
    for (const auto bpmAt : {&speedingUpFrom100, &speedingUpFrom120}) {
        const auto truth = audio::testkit::beatTimes(30, 0.0, bpmAt);
        const auto name = "drift" + std::to_string(int(bpmAt(0)));
        const auto m = A::analyze(song(name, audio::testkit::drums(44100, 30, truth, rock)));
        ASSERT_GT(m.beatPositionsSeconds.size(), 2u) << name;
        EXPECT_NEAR(m.beatPositionsSeconds.front(), 0.0, 0.01) << name;
        EXPECT_GT(beatsMet(m.beatPositionsSeconds, truth), 0.8) << name;
    }
}

TEST_F(AnalysisOnAudio, MusicOpeningFullOnABeatOpensBarOneThereWhereverTheKickAccents) {
    // Snare and hats on every beat, the kick on the first beat of the music and from then on
    // only on 2 and 4 (a bass that anticipates the bar): the low band accents the second beat
    // of every bar, but the music opens with a hit as full as its beats, which is no pickup.
    const audio::testkit::DrumPattern anticipated{"....x.......x...", "x...x...x...x...", "x.x.x.x.x.x.x.x.", ""};
    const audio::testkit::DrumPattern kick{"x", "", "", "", 1};
    for (const double bpm : {101.0, 119.0}) {
        const auto truth = audio::testkit::steadyBeats(bpm, 20);
        const auto name = "anticipated" + std::to_string(int(bpm));
        auto signal = audio::testkit::drums(44100, 20, truth, anticipated);
        const auto opening = audio::testkit::drums(44100, 20, {0.0}, kick);
        for (std::size_t i = 0; i < signal.interleaved.size(); ++i) signal.interleaved[i] += opening.interleaved[i];
        const auto m = A::analyze(song(name, signal));
        EXPECT_NEAR(m.bpm, bpm, bpm * 0.01) << name;
        ASSERT_FALSE(m.beatPositionsSeconds.empty()) << name;
        EXPECT_NEAR(m.beatPositionsSeconds.front(), 0.0, 0.03) << name;
    }
}

TEST_F(AnalysisOnAudio, APickupBeforeTheFirstDownbeatStaysBeforeBarOne) {
    // A lone snare on the last beat of a bar, then the groove from Bar 1 on: the kick's
    // accents put Bar 1 on the beat after the pickup, not on the pickup itself, whether the
    // pickup opens the file or comes a moment after it.
    const audio::testkit::DrumPattern rock{"x.......x.......", "....x.......x...", "x.x.x.x.x.x.x.x.", ""};
    const audio::testkit::DrumPattern snare{"", "x", "", "", 1};
    for (const auto& [bpm, pickupSeconds] : {std::pair{140.0, 0.0}, std::pair{96.0, 0.0}, std::pair{112.0, 0.3}}) {
        const double barOne = pickupSeconds + 60.0 / bpm;
        const auto truth = audio::testkit::steadyBeats(bpm, 20, barOne);
        auto signal = audio::testkit::drums(44100, 20, truth, rock);
        const auto pickup = audio::testkit::drums(44100, 20, {pickupSeconds}, snare);
        for (std::size_t i = 0; i < signal.interleaved.size(); ++i) signal.interleaved[i] += pickup.interleaved[i];
        const auto name = "pickup" + std::to_string(int(bpm));
        const auto m = A::analyze(song(name, signal));
        EXPECT_NEAR(m.bpm, bpm, bpm * 0.01) << name;
        ASSERT_FALSE(m.beatPositionsSeconds.empty()) << name;
        EXPECT_NEAR(m.beatPositionsSeconds.front(), barOne, 0.03) << name;
    }
}

TEST_F(AnalysisOnAudio, ARefinementIsToldFromTheTempoItStartedAt) {
    // 120 BPM clicks at 8 kHz, alone and with quiet ticks between them: with the ticks the
    // tracker follows the eighths (240 BPM) and the refinement starts from the consensus's 120;
    // the text named the eighths' tempo, which the refinement never read.
    for (const double tickLevel : {0.0, 0.2}) {
        auto signal = audio::testkit::clicks(8000, 1, 20, 120, 0.8);
        const auto ticks = audio::testkit::clicks(8000, 1, 20, 120, tickLevel, 0.25);
        for (std::size_t i = 0; i < signal.interleaved.size(); ++i) signal.interleaved[i] += ticks.interleaved[i];
        // Without a noise bed: in digital silence between the clicks the ticks stand out.
        const auto file = folder_ / ("ticks" + std::to_string(int(tickLevel * 10)) + ".wav");
        audio::testkit::writeWav(file, signal);
        const auto m = A::analyze(file);
        EXPECT_NEAR(m.bpm, 120, 0.1) << tickLevel;
        const std::string lead = "Whole-song precision fit refined the constant Beatloom estimate from ";
        ASSERT_EQ(m.reason.rfind(lead, 0), 0u) << m.reason;
        const double from = std::stod(m.reason.substr(lead.size()));
        // The refinement searches within 0.8 BPM of where it starts.
        EXPECT_NEAR(from, m.bpm, 0.8) << m.reason;
    }
}

TEST_F(AnalysisOnAudio, OneMetricalLevelHoldsForTheWholeMap) {
    const auto bpmAt = [](double t) { return t < 30 ? 90.0 : t < 60 ? 120.0 : 90.0; };
    const auto truth = audio::testkit::beatTimes(90, 0.5, +bpmAt);
    const auto m = A::analyze(
        song("map", audio::testkit::drums(44100, 90, truth, {"x.......x.x.....", "....x.......x...", "x.x.x.x.x.x.x.x.", ""})));
    ASSERT_TRUE(m.tempoMapReliable);
    ASSERT_EQ(m.sections.size(), 3u);
    EXPECT_NEAR(m.sections[0].bpm, 90, 0.5);
    EXPECT_NEAR(m.sections[1].bpm, 120, 0.5);
    EXPECT_NEAR(m.sections[2].bpm, 90, 0.5);
}

// 4/4 turning into 6/8 over the same eighths: the beat changes from two eighths to three,
// so the map steps from the quarter's tempo to the dotted quarter's, 2/3 of it.
TEST_F(AnalysisOnAudio, MeterChangeOverTheSameEighthsChangesTheBeat) {
    // One pattern letter per eighth; the kick marks the beats, the hats every eighth.
    const audio::testkit::DrumPattern fourFour{"x.x.x.x.", "..x...x.", "xxxxxxxx", "", 1};
    const audio::testkit::DrumPattern sixEight{"x..x..", "...x..", "xxxxxx", "", 1};
    const struct {
        const char* what;
        double eighthsBPM;
        std::vector<std::pair<const audio::testkit::DrumPattern*, int>> parts;  // pattern, bars
    } cases[] = {
        {"4/4 then 6/8 then 4/4", 240, {{&fourFour, 12}, {&sixEight, 12}, {&fourFour, 10}}},
        {"6/8 then 4/4", 198, {{&sixEight, 12}, {&fourFour, 12}}},
    };
    for (const auto& c : cases) {
        audio::testkit::Signal signal;
        std::vector<double> changes;
        double at = 0;
        for (const auto& [pattern, bars] : c.parts) {
            const double seconds = bars * double(pattern->kick.size()) * 60.0 / c.eighthsBPM;
            const auto part = audio::testkit::drums(44100, seconds, audio::testkit::steadyBeats(c.eighthsBPM, seconds), *pattern);
            signal = signal.interleaved.empty() ? part : audio::testkit::concatenated(signal, part);
            if (at > 0) changes.push_back(at);
            at += seconds;
        }
        const auto m = A::analyze(song("meter", signal));
        ASSERT_TRUE(m.tempoMapReliable) << c.what;
        ASSERT_EQ(m.sections.size(), c.parts.size()) << c.what;
        for (std::size_t i = 0; i < c.parts.size(); ++i) {
            const double beat = c.parts[i].first == &fourFour ? 2 : 3;
            EXPECT_NEAR(m.sections[i].bpm, c.eighthsBPM / beat, 0.5) << c.what << " " << i;
            if (i > 0) {
                EXPECT_NEAR(m.sections[i].startSeconds, changes[i - 1], 0.5) << c.what << " " << i;
            }
        }
    }
}

TEST_F(AnalysisOnAudio, TempoChangeIsAReliableMapOfSections) {
    const auto file = song("change", audio::testkit::concatenated(audio::testkit::clicks(44100, 1, 30, 100, 0.8, 0.3),
                                                           audio::testkit::clicks(44100, 1, 30, 132, 0.8, 0.3)));
    const auto m = A::analyze(file);
    ASSERT_GE(m.sections.size(), 2u);
    EXPECT_TRUE(m.tempoMapReliable);
    EXPECT_NEAR(m.sections.front().bpm, 100, 1.0);
    EXPECT_NEAR(m.sections.back().bpm, 132, 3.0);
    EXPECT_EQ(m.reason.rfind("Canonical tempo-family tracker: ", 0), 0u) << m.reason;
    // The beats follow the sections: half-second spacing gives way to the faster one.
    ASSERT_GT(m.beatPositionsSeconds.size(), 100u);
    EXPECT_NEAR(m.beatPositionsSeconds[11] - m.beatPositionsSeconds[10], 0.6, 0.01);
    const auto n = m.beatPositionsSeconds.size();
    EXPECT_NEAR(m.beatPositionsSeconds[n - 1] - m.beatPositionsSeconds[n - 2], 60.0 / 132, 0.02);
}

TEST_F(AnalysisOnAudio, OffBeatStabsLouderThanTheBeatKeepTheBeatsOnTheBeatAfterAStep) {
    // The oom-pah above, stepping to another tempo on a beat: the grid read after the step has
    // no opening hit to hold it on the beat, and the stabs outvote the thump for the off-beats
    // there; the beats counted on from before the step are on the beat.
    const audio::testkit::DrumPattern oomPah{"x.x.", "..x.", "..x.", "..x."};
    const struct {
        double from, to, at;
    } steps[] = {{113, 126, 22}, {122, 136, 25}, {113, 99.5, 25}};
    for (const auto& step : steps) {
        SCOPED_TRACE(std::to_string(step.from) + " to " + std::to_string(step.to));
        const auto beats =
            audio::testkit::beatTimes(50, 0, [&](double t) { return t < step.at ? step.from : step.to; });
        const auto m = A::analyze(song("oompah-step", audio::testkit::drums(44100, 50, beats, oomPah)));
        ASSERT_GE(m.sections.size(), 2u);
        // A thump sounds on every eighth, and a stab on every other one: the analysis may count
        // the eighths, both sections alike.
        const double level = m.sections.front().bpm > 1.5 * step.from ? 2.0 : 1.0;
        EXPECT_NEAR(m.sections.front().bpm, level * step.from, level);
        EXPECT_NEAR(m.sections.back().bpm, level * step.to, level);
        EXPECT_GT(beatsMet(m.beatPositionsSeconds, beats), 0.95);
    }
}

TEST_F(AnalysisOnAudio, ABandThatPushesItsChorusAFewPercentKeepsItsBeats) {
    // Verses held, choruses three percent quicker: both tempi count as one pulse, but a steady
    // grid through a chorus drifts more than a beat off it and stays off the verse after it.
    // Weighed as one pulse, the map gave way to one tempo that met half the beats or fewer; and
    // with two choruses played clean (no room noise under them), the first one's end was moved
    // 8 s early, where a grid of the verse tempo phased after the change had drifted onto the
    // hats between the beats.
    struct Push {
        double verse, chorus, seconds;
        std::vector<std::pair<double, double>> choruses;
        bool clean = false;
    };
    const Push pushes[] = {{120, 124, 100, {{40, 60}}},
                           {90, 93, 100, {{40, 64}}},
                           {120, 124, 160, {{40, 60}, {100, 120}}, true}};
    for (const auto& p : pushes) {
        const auto truth = audio::testkit::beatTimes(p.seconds, 0.2, [&p](double t) {
            const bool inChorus = std::any_of(p.choruses.begin(), p.choruses.end(),
                                              [t](const auto& c) { return t >= c.first && t < c.second; });
            return inChorus ? p.chorus : p.verse;
        });
        const auto name = "chorus" + std::to_string(int(p.verse)) + "-" + std::to_string(int(p.chorus)) + "x" +
                          std::to_string(p.choruses.size());
        const auto m = A::analyze(song(name, audio::testkit::drums(44100, p.seconds, truth, kRockGroove), !p.clean));
        EXPECT_NEAR(m.bpm, p.verse, 0.5) << name;
        EXPECT_GE(m.sections.size(), 2 * p.choruses.size() + 1) << name;
        EXPECT_GT(beatsMet(m.beatPositionsSeconds, truth), 0.95) << name;
    }
}

TEST_F(AnalysisOnAudio, ABandThatWandersAboutItsTempoKeepsItsBeats) {
    // A band without a click: its tempo wanders a percent or two either way and back over half
    // a minute or so, never holding a new tempo long enough for a section of its own, and every
    // hit lands a few milliseconds off. One tempo, or the few steps and ramps the windows saw,
    // met 58 to 92 % of the beats; a steady band playing as loosely keeps one tempo.
    struct Band {
        const char* name;
        const audio::testkit::DrumPattern* groove;
        double bpm, wander;
        unsigned seed;
    };
    const audio::testkit::DrumPattern sparse{"x...............", "........x.......", "x...x...x...x...", ""};
    const Band bands[] = {{"rock120", &kRockGroove, 120, 1.0, 3},
                          {"rock156", &kRockGroove, 156, 1.0, 2},
                          {"sparse84", &sparse, 84, 2.0, 3},
                          {"steady120", &kRockGroove, 120, 0.0, 3}};
    constexpr double kSeconds = 150;
    for (const auto& band : bands) {
        // The tempo's share off its mean, a second at a time: a damped random walk.
        std::mt19937 random(band.seed);
        const auto uniform = [&random] { return static_cast<double>(random()) / 4294967296.0 - 0.5; };
        std::vector<double> share;
        for (double w = 0; share.size() <= kSeconds;) share.push_back(w = 0.97 * (w + 0.01 * band.wander * uniform()));
        const auto truth = audio::testkit::beatTimes(kSeconds, 0.2, [&](double t) {
            return band.bpm * (1 + share[static_cast<std::size_t>(t)]);
        });
        std::vector<double> played = truth;
        for (double& t : played) t += 0.02 * uniform();
        const auto m = A::analyze(song(band.name, audio::testkit::drums(44100, kSeconds, played, *band.groove)));
        EXPECT_NEAR(m.bpm, band.bpm, 0.04 * band.bpm) << band.name;
        EXPECT_GT(beatsMet(m.beatPositionsSeconds, truth), 0.95) << band.name;
        EXPECT_EQ(m.tempoMapReliable && m.sections.size() > 1, band.wander > 0) << band.name;
    }
}

TEST_F(AnalysisOnAudio, RampGivesRisingSections) {
    const auto beats = audio::testkit::beatTimes(60, 0.3, [](double t) { return 96 + 48 * t / 60; });
    const auto m = A::analyze(song("ramp", audio::testkit::clicksAt(44100, 1, 60, beats)));
    ASSERT_GE(m.sections.size(), 2u);
    for (std::size_t i = 1; i < m.sections.size(); ++i) EXPECT_GT(m.sections[i].bpm, m.sections[i - 1].bpm) << i;
    EXPECT_TRUE(m.sections.front().linearToNext);
    EXPECT_GE(m.bpm, 90);
    EXPECT_LE(m.bpm, 150);
}

TEST_F(AnalysisOnAudio, BeatsStayOnTheMusicThroughARamp) {
    // Steady, a ramp over 25 s, steady again: the map's beats follow the clicks all the way.
    struct Case {
        const char* what;
        double from, to;
    };
    for (const Case& c : {Case{"accelerando", 96, 132}, Case{"ritardando", 132, 96}}) {
        const auto beats = audio::testkit::beatTimes(70, 0.3, [&](double t) {
            return t < 20 ? c.from : t < 45 ? c.from + (c.to - c.from) * (t - 20) / 25 : c.to;
        });
        const auto m = A::analyze(song(c.what, audio::testkit::clicksAt(44100, 1, 70, beats)));
        EXPECT_GT(beatsMet(m.beatPositionsSeconds, beats), 0.95) << c.what;
    }
}

TEST_F(AnalysisOnAudio, ASongThatSlowsToItsEndIsOneRampOnItsBeats) {
    // 80 BPM for 40 s, then slowing in a straight line to 56 over 12 s, held to the end.
    const auto beats = audio::testkit::beatTimes(
        60, 0.3, [](double t) { return t < 40 ? 80 : t < 52 ? 80 - 24 * (t - 40) / 12 : 56; });
    const auto m = A::analyze(song("slowing", audio::testkit::clicksAt(44100, 1, 60, beats)));
    EXPECT_GT(beatsMet(m.beatPositionsSeconds, beats), 0.95);
    const auto ramp = std::find_if(m.sections.begin(), m.sections.end(), [](const auto& s) { return s.linearToNext; });
    ASSERT_TRUE(ramp != m.sections.end()) << "the slowing is no ramp";
    EXPECT_EQ(std::count_if(m.sections.begin(), m.sections.end(), [](const auto& s) { return s.linearToNext; }), 1);
    EXPECT_NEAR(ramp->startSeconds, 40, 2);
    EXPECT_NEAR(ramp->bpm, 80, 2);
    EXPECT_NEAR(m.sections.back().bpm, 56, 2);
}

TEST_F(AnalysisOnAudio, ABandThatHoldsAChordAndComesInSlowerKeepsTheBeatsItComesInOn) {
    // A rock groove stops on a held chord (no hits for a few seconds) and comes in 7 % slower.
    // The beats a listener taps along run on through the hold, and a slowing fitted to them
    // carried the count into the slower tempo half a beat or so off the beats it came in on:
    // none of the beats after the hold were met.
    struct Hold {
        double bpm, seconds;
        bool clean;  // without the room noise under it (with it, the old count happened to land right)
    };
    for (const Hold& hold : {Hold{120, 2.5, true}, Hold{144, 4.0, false}}) {
        const double stop = 40, length = 90, slower = 0.93 * hold.bpm;
        std::vector<double> before, after;
        for (double t = 0.2; t < stop; t += 60 / hold.bpm) before.push_back(t);
        for (double t = before.back() + hold.seconds; t < length; t += 60 / slower) after.push_back(t);
        std::vector<double> beats = before;
        beats.insert(beats.end(), after.begin(), after.end());
        auto signal = audio::testkit::drums(44100, length, beats, kRockGroove);
        // The chord rings from the last hit before the hold until the band comes in again.
        const auto from = static_cast<std::size_t>(before.back() * 44100);
        for (std::size_t i = from; i < static_cast<std::size_t>(after.front() * 44100); ++i) {
            const double x = static_cast<double>(i - from) / 44100;
            signal.interleaved[i] += static_cast<float>(0.3 * std::exp(-x / 2) *
                                                        (std::sin(2 * std::numbers::pi * 110 * x) + 0.5 * std::sin(2 * std::numbers::pi * 165 * x)));
        }
        const auto name = "hold" + std::to_string(int(hold.bpm));
        const auto m = A::analyze(song(name, signal, !hold.clean));
        EXPECT_NEAR(m.bpm, hold.bpm, 1) << name;
        EXPECT_NEAR(m.sections.back().bpm, slower, 1) << name;
        EXPECT_GT(beatsMet(m.beatPositionsSeconds, before), 0.95) << name;
        EXPECT_GT(beatsMet(m.beatPositionsSeconds, after), 0.95) << name;
    }
}

TEST_F(AnalysisOnAudio, AStepDownIntoAPartPlayedBetweenTheBeatsStaysAStep) {
    // A rock groove at 92, then from 31 s a part at 81 whose kick and hats fall on the "and"s:
    // the beats of a slowing from 92 catch more of its onsets than its own beats do, but the
    // tracker's windows over it hold 81 throughout. It was read slowing from 92 to 80 over 19 s.
    const audio::testkit::DrumPattern rock{"x.......x.x.....", "....x.......x...", "x.x.x.x.x.x.x.x.", ""};
    const audio::testkit::DrumPattern between{"..x...x...x...x.", "...x.......x....", "..x...x...x...x.", ""};
    const auto beats = audio::testkit::beatTimes(56, 0.2, [](double t) { return t < 31 ? 92.0 : 81.0; });
    const auto split = std::find_if(beats.begin(), beats.end(), [](double t) { return t >= 31; });
    std::vector<double> after;
    for (auto b = split; b != beats.end(); ++b) after.push_back(*b - *split);
    const auto m = A::analyze(
        song("step-down", audio::testkit::concatenated(audio::testkit::drums(44100, *split, {beats.begin(), split}, rock),
                                                       audio::testkit::drums(44100, 56 - *split, after, between))));
    EXPECT_GT(beatsMet(m.beatPositionsSeconds, beats), 0.95);
    EXPECT_TRUE(std::none_of(m.sections.begin(), m.sections.end(), [](const auto& s) { return s.linearToNext; }));
    ASSERT_EQ(m.sections.size(), 2u);
    EXPECT_NEAR(m.sections[1].startSeconds, *split, 0.5);
    EXPECT_NEAR(m.sections[1].bpm, 81, 0.5);
}

TEST_F(AnalysisOnAudio, ASongThatSlowsOverItsLastBarsEndsOnARamp) {
    // A drum groove at 120 for 40 s, then slowing to 84 over its last four bars: too short for
    // the tracking windows to hear, read as one tempo before. The same groove held to its end
    // stays one tempo.
    for (const bool slows : {true, false}) {
        std::vector<double> beats;
        double t = 0.3;
        for (; t < 40; t += 0.5) beats.push_back(t);
        const double rampStart = t;
        for (int k = 0; k < 16; ++k, t += 60.0 / (slows ? 120 - 36 * k / 15.0 : 120)) beats.push_back(t);
        beats.push_back(t);
        const auto m = A::analyze(song(slows ? "slows" : "holds", audio::testkit::groove(44100, 1, t + 1.5, beats)));
        EXPECT_GT(beatsMet(m.beatPositionsSeconds, beats), 0.95) << slows;
        if (!slows) {
            EXPECT_EQ(m.sections.size(), 1u);
            continue;
        }
        const auto ramp = std::find_if(m.sections.begin(), m.sections.end(), [](const auto& s) { return s.linearToNext; });
        ASSERT_TRUE(ramp != m.sections.end()) << "the slowing is no ramp";
        EXPECT_NEAR(ramp->startSeconds, rampStart, 1.5);
        EXPECT_NEAR(ramp->bpm, 120, 2);
        EXPECT_NEAR(m.sections.back().bpm, 84, 6);
        EXPECT_TRUE(m.tempoMapReliable);
    }
}

TEST_F(AnalysisOnAudio, AnAccelerandoAfterAFewBarsHoldsItsTempoUntilItSpeedsUp) {
    // A drum groove at 100 for 8 s, speeding up to 126 by 26 s, then holding that: the tempo
    // windows began the ramp at the music's start from about 91, and its beats drifted off the
    // music until it ended (a fifth of them missed). A ramp from the start keeps none (above).
    const auto beats = audio::testkit::beatTimes(
        40, 0.3, [](double t) { return t < 8 ? 100 : t < 26 ? 100 + 26 * (t - 8) / 18 : 126; });
    const auto m = A::analyze(song("lead-in", audio::testkit::groove(44100, 1, 41, beats)));
    EXPECT_GT(beatsMet(m.beatPositionsSeconds, beats), 0.95);
    ASSERT_GE(m.sections.size(), 3u);
    EXPECT_FALSE(m.sections[0].linearToNext);
    EXPECT_NEAR(m.sections[0].bpm, 100, 2);
    EXPECT_TRUE(m.sections[1].linearToNext);
    EXPECT_NEAR(m.sections[1].startSeconds, 8, 1.5);
    EXPECT_NEAR(m.sections[2].startSeconds, 26, 1.5);
    EXPECT_NEAR(m.sections[2].bpm, 126, 2);
}

TEST_F(AnalysisOnAudio, ARampAfterASteadyStretchStartsFromItsTempo) {
    // A drum groove steady for 12 s that then speeds up or slows to another tempo, which it
    // holds: the windows show the steady stretch as a section of its own. The ramp after it was
    // fitted with a start tempo of its own, and the beats hardly tell one that starts earlier and
    // slower from one that starts where the music leaves the steady tempo: the map dipped 2 to 3 %
    // below the steady tempo where the ramp began, a change the music never makes.
    const struct {
        double from, to, rampEnd, length;
    } cases[] = {{100, 126, 30, 45}, {90, 120, 30, 45}, {120, 100, 26, 40}};
    for (const auto& c : cases) {
        const auto beats = audio::testkit::beatTimes(c.length - 1, 0.3, [&c](double t) {
            return t < 12 ? c.from : t < c.rampEnd ? c.from + (c.to - c.from) * (t - 12) / (c.rampEnd - 12) : c.to;
        });
        const auto m = A::analyze(song("ramp", audio::testkit::groove(44100, 1, c.length, beats)));
        EXPECT_GT(beatsMet(m.beatPositionsSeconds, beats), 0.95) << c.from;
        ASSERT_EQ(m.sections.size(), 3u) << c.from;
        EXPECT_NEAR(m.sections[0].bpm, c.from, 1) << c.from;
        EXPECT_TRUE(m.sections[1].linearToNext) << c.from;
        EXPECT_NEAR(m.sections[1].bpm, m.sections[0].bpm, 0.2) << c.from;
        EXPECT_NEAR(m.sections[1].startSeconds, 12, 1) << c.from;
        EXPECT_NEAR(m.sections[2].startSeconds, c.rampEnd, 1) << c.from;
        EXPECT_NEAR(m.sections[2].bpm, c.to, 1) << c.from;
    }
}

// A song that stops and comes in again after a silence: on the beats it left, it keeps one
// tempo; a third of a beat off them (two takes in one file), the map bridges the silence so
// that the beats land on the music again, where one grid through both parts missed every one
// of them after the silence and fitted a slowing at the end to catch up. The same in a room,
// whose noise fills the silence within 20 dB of the music.
TEST_F(AnalysisOnAudio, MusicComingInOffItsBeatsAfterASilenceIsBridged) {
    using audio::testkit::concatenated;
    using audio::testkit::steadyBeats;
    constexpr double kBpm = 110, kPart = 24;
    const double beat = 60.0 / kBpm;
    const audio::testkit::Signal part = audio::testkit::groove(44100, 2, kPart, steadyBeats(kBpm, kPart));
    const struct {
        const char* what;
        double silence;
        std::size_t sections;
    } cases[] = {
        {"back on the beat", 18 * beat, 1},
        {"a third of a beat off", 18.33 * beat, 3},
    };
    for (const auto& c : cases) {
        for (const bool roomNoise : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.what << (roomNoise ? " in a room" : " in silence"));
            const auto gap = audio::testkit::silence(44100, 2, std::int64_t(c.silence * 44100));
            const auto m = A::analyze(song(std::string(c.what) + (roomNoise ? "-room" : ""),
                                           concatenated(concatenated(part, gap), part), roomNoise));
            EXPECT_NEAR(m.bpm, kBpm, 0.2);
            EXPECT_EQ(m.sections.size(), c.sections);
            // The second part's beats, as the analysis places them, on its own.
            const double restart = kPart + c.silence;
            int met = 0, beats = 0;
            for (const double t : m.beatPositionsSeconds) {
                if (t < restart + 0.5 || t > restart + kPart - 0.5) continue;
                ++beats;
                met += std::abs(std::remainder(t - restart, beat)) < 0.03;
            }
            EXPECT_GT(beats, 35);
            EXPECT_EQ(met, beats);
        }
    }
}

// A song that stops and comes in again at another tempo: the map steps over the silence onto the
// new tempo's own beats, and both parts keep theirs. The step to 128 after three seconds was
// placed where the map's next beat fell 31 ms after the music's (a miss a step tolerates, though
// two beats on the old beats led into the new ones exactly), and a map that bent the first part
// to make up for it pulled that part's beats up to 25 ms off and started it a beat late. In a
// room, the gap holds the room's noise: the step to 104 was placed 2.6 s before the music
// stopped, where the tempo windows straddling the gap first heard the new tempo, and a bridging
// tempo crept in before 128.
TEST_F(AnalysisOnAudio, AStopAndANewTempoKeepBothPartsOnTheirBeats) {
    using audio::testkit::concatenated;
    using audio::testkit::steadyBeats;
    constexpr double kPart = 30, kGap = 3;
    for (const auto& [second, roomNoise] : {std::pair{104.0, false}, {128.0, false}, {136.0, false}, {104.0, true},
                                            {128.0, true}, {136.0, true}}) {
        SCOPED_TRACE(testing::Message() << second << (roomNoise ? " in a room" : " in silence"));
        const auto first = audio::testkit::groove(44100, 2, kPart, steadyBeats(120, kPart));
        const auto then = audio::testkit::groove(44100, 2, kPart, steadyBeats(second, kPart));
        const auto gap = audio::testkit::silence(44100, 2, std::int64_t(kGap * 44100));
        const auto m = A::analyze(song("stop-" + std::to_string(int(second)), concatenated(concatenated(first, gap), then),
                                       roomNoise));
        ASSERT_EQ(m.sections.size(), 2u);
        EXPECT_NEAR(m.sections.front().bpm, 120, 0.02);
        EXPECT_NEAR(m.sections.back().bpm, second, 0.02);
        ASSERT_FALSE(m.beatPositionsSeconds.empty());
        EXPECT_LT(m.beatPositionsSeconds.front(), 0.01);
        // Every beat placed where the music sounds lies on a beat of its part.
        for (const double t : m.beatPositionsSeconds) {
            if (t > kPart - 0.1 && t < kPart + kGap - 0.1) continue;
            const double beat = t < kPart ? 0.5 : 60.0 / second;
            const double from = t < kPart ? 0.0 : kPart + kGap;
            EXPECT_LT(std::abs(std::remainder(t - from, beat)), 0.012) << t;
        }
    }
}

// A line of held notes, a bass and its fifth and octave, bowed legato: each note swells in as
// the one before fades out, over `glide` seconds around each of `changes` (seconds), so that the
// level hardly moves and only the pitches change.
audio::testkit::Signal legatoLine(double seconds, std::vector<double> changes, double glide) {
    constexpr double kRate = 44100;
    constexpr double kRoots[] = {55.0, 73.42, 61.74, 82.41, 65.41, 49.0, 58.27, 69.3};
    audio::testkit::Signal s = audio::testkit::silence(kRate, 1, std::int64_t(seconds * kRate));
    changes.insert(changes.begin(), -glide);
    changes.push_back(seconds + glide);
    // How far a note has swelled in at `t`, for a glide centred on `at`.
    const auto swell = [glide](double t, double at) {
        const double x = std::clamp((t - at) / glide + 0.5, 0.0, 1.0);
        return std::sin(0.5 * std::numbers::pi * x);
    };
    for (std::size_t n = 0; n + 1 < changes.size(); ++n) {
        const double f = kRoots[(n * 5) % std::size(kRoots)];
        const auto first = std::max<std::int64_t>(0, std::int64_t((changes[n] - glide) * kRate));
        const auto last = std::min(s.frames(), std::int64_t((changes[n + 1] + glide) * kRate));
        for (std::int64_t i = first; i < last; ++i) {
            const double t = double(i) / kRate;
            const double level = swell(t, changes[n]) * std::sqrt(std::max(0.0, 1 - std::pow(swell(t, changes[n + 1]), 2)));
            const double w = 2 * std::numbers::pi * f * t;
            s.interleaved[std::size_t(i)] +=
                static_cast<float>(level * (0.3 * std::sin(w) + 0.15 * std::sin(1.5 * w) + 0.1 * std::sin(2 * w)));
        }
    }
    return s;
}

// Sound without a pulse is refused as silence is, however steady its level; a pulse played
// freely, or one whose tempo moves, is measured, and so is one that only the notes' pitches keep.
TEST_F(AnalysisOnAudio, SoundWithoutAPulseIsRefused) {
    // Onsets at irregular gaps of 50 to 650 ms, and free playing that breathes +-15 % around
    // 66 BPM over phrases of 20 s.
    std::vector<double> patter;
    std::uint32_t state = 12345;
    for (double t = 0.2; t < 29.9;) {
        patter.push_back(t);
        state = state * 1664525u + 1013904223u;
        t += 0.05 + 0.6 * double(state >> 8) / 16777216.0;
    }
    const auto breathing = audio::testkit::beatTimes(
        30, 0.3, [](double t) { return 66 * (1 + 0.15 * std::sin(2 * std::numbers::pi * t / 20)); });
    // Strings bowed legato at 108 BPM, each note swelling in over half a second as the one before
    // fades, over a hiss: the level hardly moves, the onsets show no pulse, only the pitches do.
    const auto legatoOverHiss = playedTogether(legatoLine(30, audio::testkit::steadyBeats(108, 30, 0.4), 0.5),
                                               audio::testkit::noise(44100, 1, 44100 * 30, 0.3, 7));
    const struct {
        const char* what;
        audio::testkit::Signal signal;
        bool pulse;
    } cases[] = {
        {"white-noise", audio::testkit::noise(44100, 2, 44100 * 30, 0.5, 3), false},
        {"random-patter", audio::testkit::clicksAt(44100, 1, 30, patter), false},
        {"free-playing", audio::testkit::clicksAt(44100, 1, 30, breathing, 0.3), true},
        {"legato-strings-at-108", legatoOverHiss, true},
    };
    for (const auto& c : cases) {
        const auto file = song(c.what, c.signal);
        if (c.pulse) {
            EXPECT_GT(A::analyze(file).bpm, 0) << c.what;
        } else {
            expectAnalysisError([&] { A::analyze(file); }, 2002,
                                "No sufficiently stable musical pulse was found.");
        }
    }
}

TEST_F(AnalysisOnAudio, SilenceAndTooShortAudioAreRefused) {
    const auto silent = folder_ / "silent.wav";
    audio::testkit::writeWav(silent, audio::testkit::silence(44100, 2, 44100 * 20));
    expectAnalysisError([&] { A::analyze(silent); }, 2002,
                        "No sufficiently stable musical pulse was found.");
    // 2 s gives 173 frames; 3 s (259 frames) passes the length check.
    expectAnalysisError([&] { A::analyze(song("two", audio::testkit::clicks(44100, 1, 2, 120))); }, 2001,
                        "The audio is too short for a musical tempo analysis.");
    try {
        A::analyze(song("three", audio::testkit::clicks(44100, 1, 3, 120)));
    } catch (const ErrorException& e) {
        EXPECT_NE(e.error().code, 2001);
    }
    // The decoder's own errors pass through.
    expectAnalysisError([&] { A::analyze(silent, ORVAnalysisRange{5, 5}); }, 2006,
                        "The selected analysis range is too short.");
}

TEST_F(AnalysisOnAudio, SelectedRangeIsMeasuredFromItsOwnStart) {
    const auto file = song("range", audio::testkit::concatenated(audio::testkit::clicks(44100, 1, 30, 100, 0.8, 0.3),
                                                          audio::testkit::clicks(44100, 1, 30, 132, 0.8, 0.3)));
    const auto m = A::analyze(file, ORVAnalysisRange{34, 58});
    EXPECT_NEAR(m.durationSeconds, 24, 1e-6);
    EXPECT_NEAR(m.bpm, 132, 1.0);
    ASSERT_FALSE(m.beatPositionsSeconds.empty());
    EXPECT_LT(m.beatPositionsSeconds.front(), 60.0 / 132 + 0.02);
    EXPECT_LE(m.beatPositionsSeconds.back(), 24.001);
}

// Every field of a measurement but the candidates' fresh ids, doubles to the last bit.
std::string fingerprint(const ORVMusicTempoMeasurement& m) {
    std::string text;
    const auto put = [&text](double value) {
        char buffer[40];
        std::snprintf(buffer, sizeof buffer, " %a", value);
        text += buffer;
    };
    put(m.bpm);
    put(m.confidence);
    put(m.durationSeconds);
    put(m.firstMeaningfulAudioSeconds.value_or(-1.0));
    put(m.onsetDensity);
    put(m.autocorrelation);
    put(m.gridFit);
    put(m.featureAgreement);
    put(m.trackingStability);
    put(m.medianGridErrorSeconds);
    put(m.percentile95GridErrorSeconds);
    put(m.endDriftSeconds);
    text += std::to_string(m.ambiguous) + std::to_string(m.tempoMapReliable) +
            std::to_string(m.firstMeaningfulAudioSeconds.has_value()) + m.reason;
    for (const auto& c : m.candidates) {
        text += "\ncandidate";
        for (const double v : {c.bpm, c.score, c.autocorrelation, c.gridFit, c.agreement}) put(v);
    }
    for (const auto& s : m.sections) {
        text += "\nsection " + std::to_string(s.observationCount);
        for (const double v : {s.startSeconds, s.endSeconds, s.bpm, s.confidence}) put(v);
    }
    for (const auto& o : m.localObservations) {
        text += "\nobservation " + std::to_string(o.metricalAmbiguous);
        for (const double v : {o.centerSeconds, o.bpm, o.confidence, o.observedBPM, o.metricalFactor}) put(v);
    }
    text += "\nbeats";
    for (const double beat : m.beatPositionsSeconds) put(beat);
    return text;
}

TEST_F(AnalysisOnAudio, ThreadCountNeverChangesTheResultAndProgressRisesToTheEnd) {
    // A drum-and-bass groove that steps from 100 to 124 BPM, so there are windows, sections
    // and observations to compare.
    std::vector<double> beats = audio::testkit::steadyBeats(100, 20, 0.25);
    for (double t = beats.back() + 0.6; t < 45; t += 60.0 / 124) beats.push_back(t);
    const auto file = folder_ / "groove.wav";
    audio::testkit::writeWav(file, audio::testkit::groove(44100, 2, 45, beats));

    const auto serial = A::analyze(file, std::nullopt, ORVAnalysisControl{1, {}});
    ASSERT_GE(serial.localObservations.size(), 20u);
    std::vector<double> fractions;
    const auto parallel = A::analyze(file, std::nullopt,
                                     ORVAnalysisControl{5, [&fractions](double f) { fractions.push_back(f); }});
    EXPECT_EQ(fingerprint(parallel), fingerprint(serial));

    // Told step by step from the decoding on, always rising, ending at 1.
    ASSERT_GE(fractions.size(), 10u);
    EXPECT_LT(fractions.front(), 0.1);
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end(), std::less_equal<>()));
    EXPECT_EQ(fractions.back(), 1.0);
}

}  // namespace
}  // namespace corvel::analysis
