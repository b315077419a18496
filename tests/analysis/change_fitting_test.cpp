#include "analysis/change_fitting.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "support/click_envelopes.hpp"

namespace corvel::analysis {
namespace {

using Fitting = ORVAnalyzerChangeFitting;
using Sections = std::vector<ORVDetectedTempoSection>;
using testing::clickEnvelope;
using testing::movingClickEnvelope;
// A frame of exactly 1/64 s keeps the hand-computed times exact.
constexpr double kFs = 1.0 / 64.0;

// A ramp map's tempo at a time.
double rampTempo(const ORVRampPlacement& f, double t) {
    if (t < f.startSeconds) return f.beforeBPM;
    if (t >= f.endSeconds) return f.endBPM;
    return f.startBPM + (f.endBPM - f.startBPM) * (t - f.startSeconds) / (f.endSeconds - f.startSeconds);
}

// The frames of an envelope that hold an onset.
std::vector<std::size_t> onsetFrames(const std::vector<double>& envelope) {
    std::vector<std::size_t> frames;
    for (std::size_t k = 0; k < envelope.size(); ++k) {
        if (envelope[k] > 0) frames.push_back(k);
    }
    return frames;
}

// A slowing at a song's end: `steady` BPM until `start`, falling evenly to `slowed` at `end`.
struct EndSlowing {
    double steady, start, end, slowed;
};

// A song that holds its steady tempo to its end or slows there (beats from 0.5 s), played by
// hand: on every beat the notes of `pattern` (share of the beat, strength), each up to 15 ms off
// as this draw of the playing has it, the music stopping 0.6 s after the slowing's end. Read at
// one tempo and offered a slowing over its last 20 s: the slowing fitted, if any.
std::optional<ORVRampPlacement> slowingOfferedToHandPlaying(const EndSlowing& slowing, bool slows, double seconds,
                                                             std::span<const std::pair<double, double>> pattern,
                                                             std::uint32_t seed) {
    const auto bpmAt = [&](double t) {
        if (!slows || t < slowing.start) return slowing.steady;
        if (t >= slowing.end) return slowing.slowed;
        return slowing.steady + (slowing.slowed - slowing.steady) * (t - slowing.start) / (slowing.end - slowing.start);
    };
    const double steady = slowing.steady;
    const double musicEnd = slowing.end + 0.6;
    const auto clicks = movingClickEnvelope(seconds, kFs, 0.5, bpmAt);
    std::vector<double> beats;
    for (const std::size_t k : onsetFrames(clicks)) beats.push_back(double(k) * kFs);
    std::vector<double> envelope(clicks.size(), 0.0);
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> late(-0.015, 0.015);
    for (std::size_t i = 0; i + 1 < beats.size(); ++i) {
        for (const auto& [share, strength] : pattern) {
            const double t = beats[i] + (beats[i + 1] - beats[i]) * share;
            const auto k = static_cast<std::size_t>(std::lround((t + late(random)) / kFs));
            if (k < envelope.size() && double(k) * kFs < musicEnd) envelope[k] = std::max(envelope[k], strength);
        }
    }
    const double earliest = musicEnd - 20;
    const double split = earliest + 1e-3;
    const Sections held{{0, split, steady, 0.9, 20}, {split, seconds, steady * (1 - 1e-6), 0.9, 1}};
    return Fitting::fitSlowingEnd(envelope, kFs, held, 0.5, earliest, musicEnd - 2, musicEnd);
}

// How far the map's beats after `from` and before `until` land from the nearest of the onsets
// (frames), at worst, in seconds.
double worstLanding(const ORVRampPlacement& f, const std::vector<std::size_t>& onsets, double from, double until) {
    double beats = 0;
    double worst = 0;
    for (double t = f.anchorBeat; t < until; t += 1e-4) {
        const double next = beats + rampTempo(f, t + 5e-5) / 60 * 1e-4;
        if (std::floor(next) > std::floor(beats) && t > from) {
            double nearest = 1e9;
            for (const std::size_t k : onsets) nearest = std::min(nearest, std::abs(double(k) * kFs - t));
            worst = std::max(worst, nearest);
        }
        beats = next;
    }
    return worst;
}

TEST(ChangeFitting, ARampIsFittedToTheBeatsItsOnsetsShow) {
    struct Case {
        const char* what;
        std::function<double(double)> bpmAt;
        ORVRampPlacement detected;
        double start, end, startBPM;
    };
    // Steady until 10 s, a ramp to 20 s, steady after; the map counts from the beat at 0.5 s.
    const auto line = [](double from, double to) {
        return [from, to](double t) { return t < 10 ? from : t < 20 ? from + (to - from) * (t - 10) / 10 : to; };
    };
    // A ramp even in beats rather than in time, as players speed up.
    const auto evenInBeats = [](double t) {
        return t < 10 ? 80.0 : t < 20 ? 80.0 * std::pow(1.55, (t - 10) / 10) : 124.0;
    };
    for (const Case& c : {
             // Detection saw the ramp late and short, and misjudged where it starts from.
             Case{"accelerando", line(90, 120), {0.5, 90, 12, 17, 96, 120}, 10, 20, 90},
             Case{"ritardando", line(132, 96), {0.5, 132, 8.5, 18, 128, 96}, 10, 20, 132},
             Case{"curved", evenInBeats, {0.5, 80, 11, 19, 84, 124}, 10, 20, 80},
             // The steady tempo before was measured a little fast: its beats drift off by the ramp.
             Case{"drifting before", line(80, 124), {0.5, 80.6, 12, 18, 82, 124}, 10, 20, 80},
         }) {
        const auto envelope = movingClickEnvelope(40, kFs, 0.5, c.bpmAt);
        const auto fitted = Fitting::fitRampToOnsets(envelope, kFs, c.detected, 1.0, 20.0, 39.0);
        ASSERT_TRUE(fitted.has_value()) << c.what;
        EXPECT_NEAR(fitted->startSeconds, c.start, 0.6) << c.what;
        EXPECT_NEAR(fitted->endSeconds, c.end, 0.6) << c.what;
        EXPECT_NEAR(fitted->startBPM, c.startBPM, 0.03 * c.startBPM) << c.what;
        // A straight ramp from the tempo held before it, drawn through a curved one, leans on that
        // tempo by about a tenth of a BPM.
        EXPECT_NEAR(fitted->beforeBPM, c.bpmAt(0), 0.15) << c.what;
        EXPECT_EQ(fitted->endBPM, c.detected.endBPM) << c.what;
        // Every beat of the fitted map lands on an onset, up to the end.
        EXPECT_LT(worstLanding(*fitted, onsetFrames(envelope), -1, 39), 0.05) << c.what;
    }
    // A long, steep accelerando as a band plays it: softer eighths between the beats, a beat in
    // four or so played softly, stray onsets at random. The beats a listener taps are followed one
    // after another and may slip where the tempo runs away from the map's; a ramp fitted to
    // slipped beats left the map's beats a quarter of a beat off the music for the rest of the song.
    // Over a dozen draws of the strays, a fitted ramp brings its own beats onto the music's after
    // it; four did not before. One still lands half a beat off: its start tempo, fitted 2 % fast
    // on the slipped beats, leaves no start and end that put its beats on the music's.
    std::size_t landedOff = 0;
    const auto accelerando = [](double t) { return t < 17 ? 84.6 : t < 44.1 ? 84.6 + 46.6 * (t - 17) / 27.1 : 131.2; };
    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
        std::mt19937 random(seed);
        const auto uniform = [&random] { return double(random()) / 4294967296.0; };
        auto envelope = movingClickEnvelope(60, kFs, 0.5, accelerando);
        const std::vector<std::size_t> beatFrames = onsetFrames(envelope);
        for (std::size_t i = 0; i + 1 < beatFrames.size(); ++i) envelope[(beatFrames[i] + beatFrames[i + 1]) / 2] = 0.7;
        for (const std::size_t k : beatFrames) {
            if (uniform() < 0.25) envelope[k] = 0.3;
        }
        for (int stray = 0; stray < 120; ++stray) {
            const auto k = static_cast<std::size_t>(uniform() * double(envelope.size() - 1));
            envelope[k] = 0.3 + 0.5 * uniform();
        }
        const auto fitted =
            Fitting::fitRampToOnsets(envelope, kFs, {0.5, 85.25, 17.6, 38.2, 86.1, 131.2}, 1.0, 38.2, 59.0);
        if (fitted) landedOff += worstLanding(*fitted, beatFrames, 46, 58) > 0.05;
    }
    EXPECT_LE(landedOff, 1u);
    // A map that already meets every beat stays as it is.
    const auto envelope = movingClickEnvelope(40, kFs, 0.5, line(90, 120));
    EXPECT_FALSE(Fitting::fitRampToOnsets(envelope, kFs, {0.5, 90, 10, 20, 90, 120}, 1.0, 20.0, 39.0).has_value());
}

// A few bars at one tempo, then a ramp: the tempo windows, several seconds long each, began the
// ramp at the music's start, from a tempo below (above) the one held, and its beats drift off
// the music until the ramp's end.
TEST(ChangeFitting, ARampThatOpensTheMapIsFittedAfterASteadyLeadIn) {
    struct Case {
        const char* what;
        std::function<double(double)> bpmAt;
        ORVRampPlacement detected;  // anchor, before, start, end, start and end tempo
        double start;
        double end;
    };
    const auto leadIn = [](double from, double to, double start, double end) {
        return [=](double t) { return t < start ? from : t < end ? from + (to - from) * (t - start) / (end - start) : to; };
    };
    for (const Case& c : {
             Case{"accelerando", leadIn(110, 132, 7, 22), {0.5, 104.8, 0, 18.7, 104.8, 132}, 7, 22},
             Case{"ritardando", leadIn(132, 96, 8, 20), {0.5, 138, 0, 17, 138, 96}, 8, 20},
             // The first beat was read on a grid at the ramp's start tempo, which the lead-in is
             // not played at: it lies off the music's first beat, by a fifth of a beat here.
             Case{"anchored late", leadIn(120, 144, 6.5, 20.2), {0.6, 112.95, 0, 20.57, 112.95, 144}, 6.5, 20.2},
             Case{"anchored early", leadIn(110, 132, 7, 22), {0.39, 104.8, 0, 18.7, 104.8, 132}, 7, 22},
         }) {
        const auto envelope = movingClickEnvelope(40, kFs, 0.5, c.bpmAt);
        const auto fitted = Fitting::fitRampAfterLeadIn(envelope, kFs, c.detected, 30.0, 39.0);
        ASSERT_TRUE(fitted.has_value()) << c.what;
        EXPECT_NEAR(fitted->startSeconds, c.start, 0.6) << c.what;
        EXPECT_NEAR(fitted->endSeconds, c.end, 0.6) << c.what;
        EXPECT_NEAR(fitted->beforeBPM, c.bpmAt(0), 0.01 * c.bpmAt(0)) << c.what;
        EXPECT_EQ(fitted->startBPM, fitted->beforeBPM) << c.what;
        EXPECT_EQ(fitted->endBPM, c.detected.endBPM) << c.what;
    }
    // A ramp from the first beat on has no lead-in to find.
    const auto fromTheStart = movingClickEnvelope(40, kFs, 0.5, [](double t) { return t < 24 ? 96 + 2 * t : 144.0; });
    EXPECT_FALSE(Fitting::fitRampAfterLeadIn(fromTheStart, kFs, {0.5, 96, 0, 24, 96, 144}, 30.0, 39.0).has_value());
    // Nothing to fit.
    EXPECT_FALSE(Fitting::fitRampAfterLeadIn({}, kFs, {0.5, 96, 0, 24, 96, 144}, 30.0, 39.0).has_value());
    EXPECT_FALSE(Fitting::fitRampAfterLeadIn(fromTheStart, kFs, {0.5, 96, 0, 24, 0, 144}, 30.0, 39.0).has_value());
}

// Steps along a slowing at the end of a song: the window tempi hold for a while and jump, and
// a line through them misses the beats; the beats themselves show one ramp.
TEST(ChangeFitting, ASongThatSlowsToItsEndIsOneRampFittedToItsBeats) {
    struct Case {
        const char* what;
        std::function<double(double)> bpmAt;
        double musicEnd;
        Sections steps;
        bool ramps;
        double start, end, endBPM;
    };
    // Steady 72 BPM, slowing in a straight line from 30 s to 50 BPM at 45 s.
    const auto slowing = [](double t) { return t < 30 ? 72.0 : t < 45 ? 72.0 - 22.0 * (t - 30) / 15 : 50.0; };
    // Steady 134 BPM, slowing from 18 s to 98 BPM at 38 s, held after.
    const auto intoHeld = [](double t) { return t < 18 ? 134.0 : t < 38 ? 134.0 - 1.8 * (t - 18) : 98.0; };
    const auto step = [](double t) { return t < 24 ? 120.0 : 90.0; };
    for (const Case& c : {
             Case{"final ritardando", slowing, 46.2, {{0, 31, 72, 0.9, 20}, {31, 38, 65, 0.9, 4}, {38, 48, 57, 0.9, 4}},
                  true, 30, 45, 50},
             // Steps that lag far behind the slowing.
             Case{"final ritardando, steps far behind", slowing, 46.2,
                  {{0, 31, 72, 0.9, 20}, {31, 40, 68, 0.9, 6}, {40, 48, 64, 0.9, 5}}, true, 30, 45, 50},
             Case{"ritardando into a held tempo", intoHeld, 48, {{0, 20, 134, 0.9, 13}, {20, 26, 125.5, 0.9, 4},
                  {26, 34.5, 111.5, 0.9, 5}, {34.5, 48, 98, 0.9, 9}}, true, 18, 38, 98},
             // A step down held to the end stays a step, its map already on the beats.
             Case{"step", step, 48, {{0, 24, 120, 0.9, 16}, {24, 48, 90, 0.9, 16}}, false, 0, 0, 0},
         }) {
        // Every beat sounds, and a softer note halfway between the beats.
        auto envelope = movingClickEnvelope(48, kFs, 0.5, c.bpmAt);
        std::vector<std::size_t> onBeat;
        for (std::size_t k = 0; k < envelope.size(); ++k) {
            if (envelope[k] > 0 && double(k) * kFs < c.musicEnd) onBeat.push_back(k);
            if (double(k) * kFs >= c.musicEnd) envelope[k] = 0;
        }
        for (std::size_t i = 0; i + 1 < onBeat.size(); ++i) envelope[(onBeat[i] + onBeat[i + 1]) / 2] = 0.6;
        const auto fitted = Fitting::fitSlowingEnd(envelope, kFs, c.steps, 0.5, c.steps[0].endSeconds - 6,
                                             c.steps[1].endSeconds, 48);
        ASSERT_EQ(fitted.has_value(), c.ramps) << c.what;
        if (!c.ramps) continue;
        EXPECT_NEAR(fitted->startSeconds, c.start, 0.6) << c.what;
        EXPECT_NEAR(fitted->endSeconds, c.end, 0.6) << c.what;
        EXPECT_EQ(fitted->startBPM, c.steps[0].bpm) << c.what;
        EXPECT_EQ(fitted->beforeBPM, c.steps[0].bpm) << c.what;
        EXPECT_NEAR(fitted->endBPM, c.endBPM, 0.02 * c.endBPM) << c.what;
    }
}

TEST(ChangeFitting, ASongReadAtOneTempoThatSlowsAtItsEndIsPlacedOnItsOwnBeats) {
    // A quick shuffle played by hand (every note up to 15 ms off): the beats, louder swung
    // eighths two thirds into each beat and a softer note at three quarters. In a short steep
    // ritardando at its end, beats followed one after another, each looked for near the last,
    // slip onto the notes between them, and a slowing fitted to those beats fits them little
    // better than the one tempo it is offered against; its own beats, moved to where they meet
    // the music, meet it clearly better. The same song held to its end is offered no slowing.
    // Over a dozen draws of the playing:
    constexpr double kSteady = 162, kStart = 38.5, kEnd = 44.5, kSlowed = 116;
    for (const bool slows : {true, false}) {
        std::size_t placed = 0, offered = 0;
        for (std::uint32_t seed = 1; seed <= 12; ++seed) {
            constexpr std::pair<double, double> kShuffle[] = {{0.0, 0.7}, {2.0 / 3, 0.8}, {0.75, 0.6}};
            const auto fitted = slowingOfferedToHandPlaying({kSteady, kStart, kEnd, kSlowed}, slows, 52, kShuffle, seed);
            offered += fitted.has_value();
            placed += fitted && std::abs(fitted->startSeconds - kStart) <= 0.6 &&
                      std::abs(fitted->endSeconds - kEnd) <= 0.6 &&
                      std::abs(fitted->endBPM - kSlowed) <= 0.03 * kSlowed;
        }
        if (slows) {
            // Most draws (8 of 12 as it stands) place the slowing; 1 did when the followed beats
            // had to fit it clearly better too.
            EXPECT_GE(placed, 6u);
        } else {
            EXPECT_EQ(offered, 0u);
        }
    }
}

TEST(ChangeFitting, ADenseGrooveThatSlowsOverItsLastBarsIsOfferedItsSlowing) {
    // A ska groove played by hand (every note up to 15 ms off): the beats, a louder skank halfway
    // between them and softer notes on the sixteenths around it; it slows by a third over its
    // last 6 s. The followed beats fit the slowing with a seventh of the held tempo's misses, but
    // the held beats drifting off the beats meet the notes between them: in a few draws they met
    // the music as well as the slowing's own beats, which were not clearly better, and no slowing
    // was offered. The same song held to its end is offered none. Over a dozen draws:
    constexpr double kSteady = 113, kStart = 46, kEnd = 52, kSlowed = 0.68 * kSteady;
    for (const bool slows : {true, false}) {
        std::size_t placed = 0, offered = 0;
        for (std::uint32_t seed = 1; seed <= 12; ++seed) {
            constexpr std::pair<double, double> kSka[] = {{0.0, 0.7}, {0.5, 0.9}, {0.25, 0.5}, {0.75, 0.5}};
            const auto fitted = slowingOfferedToHandPlaying({kSteady, kStart, kEnd, kSlowed}, slows, 56, kSka, seed);
            offered += fitted.has_value();
            placed += fitted && std::abs(fitted->startSeconds - kStart) <= 0.6 &&
                      std::abs(fitted->endSeconds - kEnd) <= 0.7 && std::abs(fitted->endBPM - kSlowed) <= 0.08 * kSlowed;
        }
        if (slows) {
            EXPECT_EQ(placed, 12u);
        } else {
            EXPECT_EQ(offered, 0u);
        }
    }
}

TEST(ChangeFitting, ASongReadAtATempoItIsNotPlayedAtIsOfferedNoSlowing) {
    // A steady song in eighths played by hand (every note up to 12 ms off), read at one tempo
    // it is not played at. The held beats drift over the notes; the beats of a slowing into
    // the tempo the song is played at (or an octave of it) land on them, and met the music
    // clearly better than the held tempo they were offered against.
    struct Case {
        double played, read;
    };
    for (const Case& c : {Case{60, 184.7}, Case{72, 98.6}, Case{84, 115.1}, Case{96, 249.6}}) {
        for (std::uint32_t seed = 1; seed <= 4; ++seed) {
            std::mt19937 random(seed);
            std::uniform_real_distribution<double> late(-0.012, 0.012);
            constexpr double kMusicEnd = 48;
            std::vector<double> envelope(static_cast<std::size_t>(50 / kFs), 0.0);
            const double eighth = 30 / c.played;
            for (int i = 0; 0.5 + i * eighth < kMusicEnd; ++i) {
                const auto k = static_cast<std::size_t>(std::lround((0.5 + i * eighth + late(random)) / kFs));
                envelope[k] = std::max(envelope[k], i % 2 == 0 ? 0.8 : 0.6);
            }
            const double earliest = kMusicEnd - 20;
            const double split = earliest + 1e-3;
            const Sections held{{0, split, c.read, 0.9, 20}, {split, 50, c.read * (1 - 1e-6), 0.9, 1}};
            const auto fitted = Fitting::fitSlowingEnd(envelope, kFs, held, 0.5, earliest, kMusicEnd - 2, kMusicEnd);
            EXPECT_FALSE(fitted.has_value()) << c.played << " BPM read at " << c.read << ", draw " << seed << ": "
                                             << fitted->startSeconds << " s to " << fitted->endSeconds << " s, "
                                             << fitted->endBPM << " BPM";
        }
    }
}

TEST(ChangeFitting, AStepStartsOnTheOnsetWhereTheBeatLengthChanges) {
    struct Case {
        const char* what;
        double oldBPM, newBPM, firstNewBeat, detected;
    };
    for (const Case& c : {
             // Close tempi: the two grids nearly meet a beat either side of the step.
             Case{"small step, detected a beat early", 122, 128, 31.5, 31.0},
             Case{"small step, detected late", 122, 128, 31.5, 32.3},
             Case{"large step down, detected early", 120, 90, 20.25, 19.6},
         }) {
        const double oldPeriod = 60.0 / c.oldBPM;
        const double first = c.firstNewBeat - oldPeriod * std::floor(c.firstNewBeat / oldPeriod - 0.5);
        const auto envelope =
            clickEnvelope(60, kFs, {{first, c.firstNewBeat - 1e-6, c.oldBPM}, {c.firstNewBeat, 60, c.newBPM}});
        const auto found = Fitting::firstBeatOfStep(envelope, kFs, c.oldBPM, c.newBPM, c.detected, 0, 60);
        ASSERT_TRUE(found.has_value()) << c.what;
        EXPECT_NEAR(*found, c.firstNewBeat, kFs) << c.what;
        // Sections too short to hold the beats it is judged on show nothing.
        EXPECT_FALSE(Fitting::firstBeatOfStep(envelope, kFs, c.oldBPM, c.newBPM, c.detected, c.firstNewBeat - 2, 60))
            << c.what;
    }
    // No step at all: every onset is met as well by the one tempo continued.
    const auto steady = clickEnvelope(60, kFs, {{0.5, 60, 122}});
    EXPECT_FALSE(Fitting::firstBeatOfStep(steady, kFs, 122, 128, 31.0, 0, 60).has_value());
}

}  // namespace
}  // namespace corvel::analysis
