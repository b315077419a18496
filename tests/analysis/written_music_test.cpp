// The corpus of written music: its truth as read from MIDI files, and the guard that holds the
// analysis to floor figures on a dozen of its pieces, so that a change that breaks music fails;
// beside it, a production idiom played through the same soundfonts.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "analysis/music_analyzer.hpp"
#include "audio/test_signals.hpp"
#include "support/gm_synth.hpp"
#include "support/midi_file.hpp"
#include "support/piece_truth.hpp"
#include "support/written_music.hpp"

namespace corvel::bench {
namespace {

// A Standard MIDI File built byte by byte.
struct MidiBytes {
    std::string bytes;

    static std::string be(std::uint32_t value, int n) {
        std::string out;
        for (int i = n - 1; i >= 0; --i) out += char((value >> (8 * i)) & 0xff);
        return out;
    }
    static std::string variable(std::uint32_t value) {
        std::string out(1, char(value & 0x7f));
        while (value >>= 7) out.insert(out.begin(), char(0x80 | (value & 0x7f)));
        return out;
    }
    MidiBytes(int tracks, int ticksPerQuarter) {
        bytes = "MThd" + be(6, 4) + be(1, 2) + be(std::uint32_t(tracks), 2) + be(std::uint32_t(ticksPerQuarter), 2);
    }
    // A track from (delta, event bytes) pairs, closed by its end-of-track event.
    void track(const std::vector<std::pair<std::uint32_t, std::string>>& events) {
        std::string body;
        for (const auto& [delta, event] : events) body += variable(delta) + event;
        body += variable(0) + std::string("\xff\x2f\x00", 3);
        bytes += "MTrk" + be(std::uint32_t(body.size()), 4) + body;
    }
    static std::string tempo(double bpm) { return std::string("\xff\x51\x03", 3) + be(std::uint32_t(std::lround(60e6 / bpm)), 3); }
    static std::string meter(int numerator, int power) {
        return std::string("\xff\x58\x04", 3) + char(numerator) + char(power) + char(24) + char(8);
    }
};

TEST(MidiSummaryTest, MergesTracksAndReadsRunningStatus) {
    MidiBytes midi(2, 96);
    midi.track({{0, MidiBytes::meter(3, 2)}, {0, MidiBytes::tempo(100)}, {288, MidiBytes::tempo(150)},
                {0, MidiBytes::tempo(120)}});
    // Running status: the second and third notes carry no status byte; a velocity of 0 is a release.
    midi.track({{10, std::string("\x99\x24\x64", 3)}, {86, std::string("\x26\x64", 2)}, {10, std::string("\x26\x00", 2)},
                {86, std::string("\xc0\x05", 2)}, {0, std::string("\x90\x3c\x40", 3)}});
    audio::testkit::TempFolder folder("midi-summary");
    const auto file = folder / "two-tracks.mid";
    std::ofstream(file, std::ios::binary) << midi.bytes;

    const MidiSummary summary = readMidiSummary(file);
    EXPECT_EQ(summary.ticksPerQuarter, 96);
    ASSERT_EQ(summary.tempos.size(), 2u);  // the later of two events at one tick wins
    EXPECT_NEAR(summary.quarterBpmAt(0), 100, 1e-3);
    EXPECT_NEAR(summary.quarterBpmAt(300), 120, 1e-3);
    ASSERT_EQ(summary.meters.size(), 1u);
    EXPECT_EQ(summary.meters[0].numerator, 3);
    EXPECT_EQ(summary.meters[0].denominator, 4);
    EXPECT_EQ(summary.noteOnTicks, (std::vector<std::int64_t>{10, 96, 192}));
    EXPECT_NEAR(summary.secondsAt(288), 1.8, 1e-9);
    EXPECT_NEAR(summary.secondsAt(384), 2.3, 1e-9);
}

TEST(MidiSummaryTest, RefusesWhatIsNotAMidiFileOfBeats) {
    audio::testkit::TempFolder folder("midi-summary-bad");
    std::ofstream(folder / "text.mid") << "RIFF, not a MIDI file at all";
    EXPECT_THROW(readMidiSummary(folder / "text.mid"), std::runtime_error);
    MidiBytes smpte(1, 0xE728);
    smpte.track({});
    std::ofstream(folder / "smpte.mid", std::ios::binary) << smpte.bytes;
    EXPECT_THROW(readMidiSummary(folder / "smpte.mid"), std::runtime_error);
}

// A summary with notes on every eighth of `quarters` quarter notes, `late` ticks after the grid.
MidiSummary notesOnEighths(double bpm, int numerator, int denominator, int quarters, int late = 0) {
    MidiSummary midi;
    midi.ticksPerQuarter = 480;
    midi.tempos = {{0, 60e6 / bpm}};
    midi.meters = {{0, numerator, denominator}};
    for (int e = 0; e < quarters * 2; ++e) midi.noteOnTicks.push_back(e * 240 + late);
    midi.endTick = quarters * 480;
    return midi;
}

TEST(MidiTruthTest, CountsTheBeatTheMeterAndTheNotesAskFor) {
    struct Case {
        const char* what;
        MidiSummary midi;
        double beatQuarters;
        double countedBpm;
        double firstBeat;
        double beatSeconds;
        std::size_t downbeats;
    };
    const std::vector<Case> cases = {
        {"4/4 counts quarters", notesOnEighths(120, 4, 4, 16), 0, 120, 0, 0.5, 4},
        {"6/8 counts dotted quarters", notesOnEighths(120, 6, 8, 18), 0, 80, 0, 0.75, 6},
        {"12/8 counts dotted quarters", notesOnEighths(90, 12, 8, 24), 0, 60, 0, 1.0, 4},
        {"a march written at twice its step counts half notes", notesOnEighths(240, 4, 4, 16), 2, 120, 0, 0.5, 0},
        {"every note 48 ticks late moves the beats with them", notesOnEighths(120, 4, 4, 16, 48), 0, 120, 0.05, 0.5, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        double counted = 0;
        const PieceTruth truth = midiTruth(c.midi, c.beatQuarters, 0, counted);
        EXPECT_TRUE(truth.steady);
        EXPECT_NEAR(counted, c.countedBpm, 1e-6);
        ASSERT_GE(truth.beats.size(), 4u);
        EXPECT_NEAR(truth.beats.front(), c.firstBeat, 1e-9);
        EXPECT_NEAR(truth.beats[1] - truth.beats[0], c.beatSeconds, 1e-9);
        EXPECT_EQ(truth.downbeats.size(), c.downbeats);
        EXPECT_NEAR(truth.musicEnd - truth.beats.back(), c.beatSeconds, 1e-9);
    }
}

TEST(MidiTruthTest, AFileWhoseNotesKeepToNoGridOfItsQuartersIsToldApart) {
    // Written on its grid, or every note 48 ticks late: all of them keep to it.
    EXPECT_EQ(shareOnGrid(notesOnEighths(120, 4, 4, 16)), 1.0);
    EXPECT_EQ(shareOnGrid(notesOnEighths(120, 4, 4, 16, 48)), 1.0);
    // A file converted from another format at a tempo of its own: its notes fall anywhere
    // between the ticks of its quarters, and about a quarter of them near the grid by chance.
    MidiSummary loose = notesOnEighths(95, 4, 4, 64);
    loose.ticksPerQuarter = 89;
    std::uint32_t seed = 12345;
    for (auto& tick : loose.noteOnTicks) {
        seed = seed * 1664525u + 1013904223u;
        tick = std::int64_t(seed >> 8) % (64 * 89);
    }
    std::sort(loose.noteOnTicks.begin(), loose.noteOnTicks.end());
    EXPECT_LT(shareOnGrid(loose), 0.4);
    EXPECT_EQ(shareOnGrid(MidiSummary{}), 0.0);
}

// A WAD archive of named lumps, built byte by byte.
std::string wadArchive(const std::vector<std::pair<std::string, std::string>>& lumps) {
    const auto le = [](std::uint32_t v) {
        std::string out;
        for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xff);
        return out;
    };
    std::string body, directory;
    for (const auto& [name, bytes] : lumps) {
        directory += le(std::uint32_t(12 + body.size())) + le(std::uint32_t(bytes.size())) + name +
                     std::string(8 - name.size(), '\0');
        body += bytes;
    }
    return "IWAD" + le(std::uint32_t(lumps.size())) + le(std::uint32_t(12 + body.size())) + body + directory;
}

TEST(WadMusicTest, ExtractsTheMidiMusicLumpsAndRefusesADamagedArchive) {
    audio::testkit::TempFolder folder("wad-music");
    MidiBytes midi(1, 96);
    midi.track({{0, MidiBytes::tempo(140)}, {0, std::string("\x99\x24\x64", 3)}});
    const std::string other = MidiBytes(1, 48).bytes;
    std::ofstream(folder / "game.wad", std::ios::binary) << wadArchive(
        {{"D_RUNNIN", midi.bytes}, {"D_E1M1", "MUS\x1a not MIDI"}, {"DEMO1", other}, {"D_", other}, {"MAP01", ""}});
    const auto files = extractWadMidi(folder / "game.wad", folder / "music");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0], folder / "music" / "runnin.mid");
    std::ifstream in(files[0], std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), midi.bytes);
    EXPECT_NEAR(readMidiSummary(files[0]).quarterBpmAt(0), 140, 1e-3);

    // A lump or the directory running past the end, or no archive at all: refused, not read past.
    std::string cut = wadArchive({{"D_RUNNIN", midi.bytes}});
    cut.resize(cut.size() - 4);
    std::ofstream(folder / "cut.wad", std::ios::binary) << cut;
    EXPECT_THROW(extractWadMidi(folder / "cut.wad", folder / "music"), std::runtime_error);
    std::string past = wadArchive({{"D_RUNNIN", midi.bytes}});
    past[past.size() - 9] = char(0x7f);  // the top byte of the lump's size
    std::ofstream(folder / "past.wad", std::ios::binary) << past;
    EXPECT_THROW(extractWadMidi(folder / "past.wad", folder / "music"), std::runtime_error);
    std::ofstream(folder / "text.wad") << "PK, not a WAD archive";
    EXPECT_THROW(extractWadMidi(folder / "text.wad", folder / "music"), std::runtime_error);
}

TEST(ProductionTruthTest, CountsTheProjectsTempoFromItsFirstSoundToItsLast) {
    struct Case {
        const char* what;
        ProjectHead head;
        double firstSound;
        double lastSound;
        double firstBeat;
        std::size_t beats;
        std::size_t downbeats;
    };
    const std::vector<Case> cases = {
        {"4/4 from the start", {120, 4, 4}, 0.0, 7.9, 0.0, 16, 4},
        {"a sound just before a beat starts on that beat", {120, 4, 4}, 0.45, 7.9, 0.5, 15, 3},
        {"music starting on the third beat of its bar", {120, 4, 4}, 1.0, 7.9, 1.0, 14, 3},
        {"3/4 bars every three beats", {90, 3, 4}, 0.0, 11.9, 0.0, 18, 6},
        {"a meter nobody counts in has no known bars", {140, 8, 4}, 0.0, 6.8, 0.0, 16, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        double counted = 0;
        const PieceTruth truth = productionTruth(c.head, c.firstSound, c.lastSound, counted);
        EXPECT_EQ(counted, c.head.bpm);
        EXPECT_TRUE(truth.steady);
        ASSERT_EQ(truth.beats.size(), c.beats);
        EXPECT_NEAR(truth.beats.front(), c.firstBeat, 1e-9);
        EXPECT_NEAR(truth.beats[1] - truth.beats[0], 60 / c.head.bpm, 1e-9);
        EXPECT_EQ(truth.downbeats.size(), c.downbeats);
        EXPECT_NEAR(truth.musicEnd, truth.beats.back() + 60 / c.head.bpm, 1e-9);
        EXPECT_NEAR(truth.localBpm(truth.musicStart + 1), c.head.bpm, 1e-9);
    }
    double counted = 0;
    EXPECT_THROW(productionTruth({120, 4, 4}, 3.0, 3.1, counted), std::runtime_error);
}

TEST(ProductionTruthTest, ReadsTheTempoAndMeterAProjectIsSetTo) {
    audio::testkit::TempFolder folder("production-head");
    const auto write = [&](const char* name, const char* xml) {
        const auto file = folder.path() / name;
        std::ofstream(file) << xml;
        return file;
    };
    const ProjectHead head = readProjectHead(write(
        "set.mmp", "<?xml version=\"1.0\"?>\n<lmms-project version=\"1.0\"><head timesig_numerator=\"3\" "
                   "mastervol=\"100\" bpm=\"87.5\" timesig_denominator=\"4\"/><song/></lmms-project>"));
    EXPECT_EQ(head.bpm, 87.5);
    EXPECT_EQ(head.numerator, 3);
    EXPECT_EQ(head.denominator, 4);
    EXPECT_THROW(readProjectHead(write("notempo.mmp", "<lmms-project><head masterpitch=\"0\"/></lmms-project>")),
                 std::runtime_error);
    EXPECT_THROW(readProjectHead(write("nohead.mmp", "<lmms-project><song/></lmms-project>")), std::runtime_error);
}

TEST(ProductionRenderTest, AProjectLmmsCannotRenderIsReportedWithWhatLmmsSaid) {
    // The render's folder, and its log with it, go once the bench is done: the error keeps
    // LMMS's last word.
    if (!std::filesystem::exists(kLmmsProgram)) GTEST_SKIP() << "lmms is not installed";
    audio::testkit::TempFolder folder("production-render");
    WrittenPiece piece;
    piece.name = "lmms-empty";
    piece.source = WrittenSource::lmms;
    piece.project = folder.path() / "empty.mmpz";
    std::ofstream{piece.project};
    try {
        renderWrittenPiece(piece, folder.path());
        FAIL() << "an empty project rendered";
    } catch (const std::runtime_error& e) {
        const std::string message = e.what();
        const std::string expected = "lmms could not render " + piece.project.string() + ": ";
        EXPECT_EQ(message.rfind(expected, 0), 0u) << message;
        EXPECT_GT(message.size(), expected.size()) << message;
    }
}

TEST(MidiTruthTest, ATempoChangeMakesAMapAndAnExcerptEndsBeforeItsCut) {
    MidiSummary midi = notesOnEighths(100, 4, 4, 32);
    midi.tempos.push_back({16 * 480, 60e6 / 140});
    double counted = -1;
    const PieceTruth truth = midiTruth(midi, 0, 0, counted);
    EXPECT_FALSE(truth.steady);
    EXPECT_EQ(counted, 0);
    EXPECT_NEAR(truth.localBpm(1), 100, 1e-6);
    EXPECT_NEAR(truth.localBpm(9.7), 140, 1e-6);
    ASSERT_EQ(truth.map.size(), 2u);
    EXPECT_NEAR(truth.map[1].timeSeconds, 9.6, 1e-9);

    // The first 8 s of it: the music is counted until a second before the cut.
    const PieceTruth excerpt = midiTruth(midi, 0, 8, counted);
    EXPECT_TRUE(excerpt.steady);
    EXPECT_NEAR(counted, 100, 1e-6);
    EXPECT_LE(excerpt.beats.back(), 7.0 + 1e-9);
    EXPECT_GE(excerpt.beats.back(), 6.0);
}

// ---------------------------------------------------------------------------------------------
// The guard: pieces from every source (the written ones on the three soundfonts), and the figures
// they must reach.

// From the tuning half only, so that the hold-out half stays unseen. Today the analysis reads 15
// of the 17 steady pieces (two of them excerpts, below) at their counted tempo (the ballads at 72
// and 70 at their eighths, both reported ambiguous: they sit on the edge, and a refit of the level
// weights moves either one way or the other), follows the two tempo maps all along and finds the
// beats with a mean F-measure of 0.95 (0.97 with the ballads at their tempo; 0.90 while the grid
// ran on through the silence after the music): the floors lie a little below, no third piece may
// slip a level.
const char* const kGuardPieces[] = {
    "mma-50srock-50sRock1-129-musescore",
    "mma-rockballad-RockBallad1-78-timgm6mb",
    "mma-ballad-Ballad-72-fluidr3",                // eighths under a slow backbeat: on the edge of 144
    "mma-popballad-PopBallad2-70-musescore",       // the same: was read at 140
    "mma-swing-Swing-140-fluidr3",
    "mma-68swing-68Swing1-240-fluidr3",            // 6/8 written six quarters to the bar
    "mma-blues68-Blues68-207-timgm6mb",            // the same, slower
    "mma-jazzwaltz-JazzWaltz-150-fluidr3",         // was read at its bar
    "mma-fastwaltz-FastWaltz-194-timgm6mb",        // a waltz in 1: counted the bar
    "mma-samba-Samba-184-musescore",               // written in 4 at twice its tempo
    "mma-bluegrass-BlueGrass-166-musescore",       // was read at half
    "openmsx-boogi_marabi_redfarn-timgm6mb",       // swung 3/4
    "openmsx-tttheme2-musescore",                  // played in, two seconds of silence first
    "blupi-music004-musescore",                    // every note 20 ticks after the grid
    "lmms-saberfinalstep",                         // a production: drum machine, synth bass and leads
    "mma-8beat-8Beat1-120-fluidr3-step-up",        // a tempo map: a step from 120 to 134
    "mma-mambo-Mambo3-129-musescore-ritardando",   // a tempo map: slowing over the last four bars
};
// Pieces of which only the first seconds are played, as a musician drops a short loop or clip:
// each was read at half its tempo while audio this short was measured with no recurrence at all.
const char* const kGuardExcerpts[] = {
    "mma-fastblues-FastBlues-173-timgm6mb",
    "mma-swing-Swing2-151-timgm6mb",
};
constexpr double kGuardExcerptSeconds = 10;
constexpr double kAcc1Floor = 0.85;
constexpr double kAcc2Floor = 0.9;
constexpr double kBeatFFloor = 0.93;
constexpr double kMapLocalFloor = 0.9;

TEST(WrittenMusicGuardTest, TheAnalysisReadsADozenWrittenPiecesAsWellAsItDid) {
    if (!gmSynthBuilt()) GTEST_SKIP() << "built without fluidsynth (libfluidsynth-dev): no soundfont synthesiser";
    const WrittenCorpus corpus = writtenCorpus();
    if (const std::string missing = missingPackagesText(corpus); !missing.empty()) GTEST_SKIP() << missing;
    const auto piece = [&](const char* name) -> const WrittenPiece* {
        const auto found = std::find_if(corpus.pieces.begin(), corpus.pieces.end(),
                                        [&](const WrittenPiece& p) { return p.name == name; });
        return found == corpus.pieces.end() ? nullptr : &*found;
    };
    std::vector<const WrittenPiece*> chosen;
    for (const char* name : kGuardPieces) {
        chosen.push_back(piece(name));
        ASSERT_NE(chosen.back(), nullptr) << "the corpus has no piece " << name;
    }
    std::vector<WrittenPiece> excerpts;
    for (const char* name : kGuardExcerpts) {
        const WrittenPiece* whole = piece(name);
        ASSERT_NE(whole, nullptr) << "the corpus has no piece " << name;
        excerpts.push_back(*whole);
        excerpts.back().excerptSeconds = kGuardExcerptSeconds;
        excerpts.back().name += " (first 10 s)";
    }
    for (const WrittenPiece& excerpt : excerpts) chosen.push_back(&excerpt);
    // Two pieces at a time: each is rendered, written and analysed on its own thread.
    struct Reading {
        WrittenFile written;
        BeatloomResult result;
        std::string error;
    };
    std::vector<Reading> readings(chosen.size());
    audio::testkit::TempFolder folder("written-music-guard");
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t k = next++; k < chosen.size(); k = next++) {
            try {
                readings[k].written = writeWrittenPiece(*chosen[k], folder.path());
                readings[k].result = analysis::ORVAudioMusicAnalyzer::analyzedFile(readings[k].written.file);
                std::filesystem::remove(readings[k].written.file);
            } catch (const std::exception& e) {
                readings[k].error = e.what();
            }
        }
    };
    std::thread helper(work);
    work();
    helper.join();

    std::size_t steady = 0, acc1 = 0, acc2 = 0, maps = 0;
    double beatF = 0, mapLocal = 0;
    for (std::size_t k = 0; k < chosen.size(); ++k) {
        const Reading& r = readings[k];
        ASSERT_TRUE(r.error.empty()) << chosen[k]->name << ": " << r.error;
        const double f = beatFMeasure(r.written.truth.beats, r.result.beatPositionsSeconds);
        beatF += f;
        if (r.written.truth.steady) {
            ++steady;
            acc1 += withinTempo(r.result.bpm, r.written.countedBpm) ? 1 : 0;
            acc2 += withinAnyLevel(r.result.bpm, r.written.countedBpm) ? 1 : 0;
        } else {
            ++maps;
            mapLocal += localTempoAccuracy(r.written.truth, r.result);
        }
        std::printf("  %-52s counted %7.2f read %7.2f beat F %.2f\n", chosen[k]->name.c_str(), r.written.countedBpm,
                    r.result.bpm, f);
    }
    const std::size_t pieces = chosen.size();
    ASSERT_GT(steady, 0u);
    EXPECT_GE(double(acc1) / double(steady), kAcc1Floor);
    EXPECT_GE(double(acc2) / double(steady), kAcc2Floor);
    EXPECT_GE(beatF / double(pieces), kBeatFFloor);
    ASSERT_GT(maps, 0u);
    EXPECT_GE(mapLocal / double(maps), kMapLocalFloor);
}

// A production idiom played through the General MIDI soundfont: the level weights must carry
// what they learned from the synthesised corpus's idioms over to a producer's instruments.
// Reggaeton's dembow puts the kick on every beat and the snare on the sixteenths around it (three
// and six sixteenths into each half bar); over eighth hats its eighths sound nearly as busy as its
// beats, but a listener counts the kick. Read at its eighths, it must at least say it is unsure.
TEST(ProductionIdiomTest, AReggaetonGrooveIsCountedAtItsKickOrSaidToBeUnsure) {
    if (!gmSynthBuilt()) GTEST_SKIP() << "built without fluidsynth (libfluidsynth-dev): no soundfont synthesiser";
    if (!std::filesystem::exists(kDefaultGmSoundfont)) GTEST_SKIP() << "no soundfont at " << kDefaultGmSoundfont;
    constexpr double kRate = 44100;
    constexpr int kBars = 14;
    constexpr std::array kTempi{88.0, 90.0, 92.0, 94.0, 96.0, 98.0, 100.0, 102.0};
    audio::testkit::TempFolder folder("dembow");
    int counted = 0;
    for (const double bpm : kTempi) {
        const double sixteenth = 60.0 / bpm / 4;
        std::vector<GmNote> notes;
        const auto lane = [&](const char* pattern, int channel, int program, int key, int velocity, double length) {
            for (int bar = 0; bar < kBars; ++bar) {
                for (int step = 0; step < 16; ++step) {
                    if (pattern[step] != 'x') continue;
                    notes.push_back({(bar * 16 + step) * sixteenth, length, channel, 0, program, key, velocity});
                }
            }
        };
        lane("x...x...x...x...", 9, 0, 36, 115, 0.1);             // kick
        lane("...x..x....x..x.", 9, 0, 38, 100, 0.1);             // snare
        lane("x.x.x.x.x.x.x.x.", 9, 0, 42, 70, 0.05);             // closed hat
        lane("x..x..x.x..x..x.", 1, 38, 33, 100, 2 * sixteenth);  // synth bass on three-three-two
        for (int bar = 0; bar < kBars; ++bar) {                   // a pad holding each bar's chord
            for (const int key : {57, 60, 64}) {
                notes.push_back({bar * 16 * sixteenth, 16 * sixteenth, 2, 0, 89, key, 60});
            }
        }
        const auto frames = static_cast<std::size_t>((kBars * 16 * sixteenth + 1.0) * kRate);
        std::vector<float> left(frames), right(frames);
        playGmNotes(notes, kDefaultGmSoundfont, kRate, left, right);
        const auto file = folder / "dembow.wav";
        audio::testkit::writeWav(file, stereoSignal(left, right, kRate));
        const auto result = analysis::ORVAudioMusicAnalyzer::analyzedFile(file);
        if (withinTempo(result.bpm, bpm)) {
            ++counted;
        } else {
            EXPECT_TRUE(result.ambiguous) << "dembow at " << bpm << " read at " << result.bpm;
            EXPECT_LT(result.confidence, 0.8) << "dembow at " << bpm << " read at " << result.bpm;
        }
    }
    EXPECT_GE(2 * counted, int(kTempi.size())) << counted << " of " << kTempi.size() << " read at the kick";
}

}  // namespace
}  // namespace corvel::bench
