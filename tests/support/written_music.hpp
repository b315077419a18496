#pragma once

// A corpus of music that other people wrote, rendered at run time from Debian packages: the
// grooves of the MMA accompaniment generator's standard library (package mma), played as short
// songs on real chord progressions at tempi around each style's own, and two game soundtracks
// written as MIDI files (openttd-openmsx, planetblupi-music-midi). Every piece is played by
// fluidsynth on one of three General MIDI soundfonts. Its truth comes from the MIDI file's tempo
// and time-signature events, with the felt beat marked by hand where the notation is plainly at
// another level of it (a march written in 4 at twice its step, a 6/8 written in quarter notes).
// Beside them, productions: the demo songs that come with the LMMS music studio (package lmms),
// electronic, hip-hop, reggae and rock tracks made on its own synthesisers and samples, rendered
// by it; their truth is the tempo and meter the project is set to.
//
// The corpus is split by style family and by soundtrack file into a tuning half and a hold-out
// half: no groove, and no style derived from another, lies in both. Tune on the tuning half only.

#include <filesystem>
#include <string>
#include <vector>

#include "audio/test_signals.hpp"
#include "support/midi_file.hpp"
#include "support/piece_truth.hpp"

namespace corvel::bench {

enum class WrittenSource { mma, openmsx, blupi, freedoom, lmms };
enum class Half { tuning, holdout };

const char* sourceName(WrittenSource source);
const char* halfName(Half half);

struct WrittenSoundfont {
    std::string name;  // short, in piece names
    std::string path;
    std::string package;
};
// The three soundfonts, in the order the pieces take them in turn.
const std::vector<WrittenSoundfont>& writtenSoundfonts();

struct WrittenPiece {
    std::string name;
    WrittenSource source = WrittenSource::mma;
    std::string genre;   // the style's kind of music; "game" for the soundtracks, "production" for LMMS's
    std::string family;  // the unit of the split: a style and the styles made from it, or a file
    Half half = Half::tuning;
    // MMA: the groove, the song's tempo in quarter notes per minute, its bars and their chords.
    std::string groove;
    double songTempo = 0;
    std::vector<std::string> chords;  // a bar's chords, as MMA reads them ("C" or "C / Am /")
    // Tempo commands before some bars (0-based), as MMA reads them: "Tempo 132" steps,
    // "Tempo 90 16" moves there over sixteen quarter notes. Empty for a song at one tempo.
    std::vector<std::pair<std::size_t, std::string>> tempoChanges;
    int transpose = 0;
    int seed = 1;  // of MMA's random timing and velocity
    // The soundtracks: the MIDI file. The productions: the project file.
    std::filesystem::path midiFile;
    std::filesystem::path project;
    WrittenSoundfont soundfont;
    // The felt beat in the file's quarter notes; 0 counts as the time signature reads (the
    // dotted quarter in 6/8, 9/8 and 12/8, else the quarter).
    double beatQuarters = 0;
    // Other honest readings, as multiples of the counted tempo (a march's written quarter, the
    // bar of a fast waltz).
    std::vector<double> alsoCountedFactors;
    double excerptSeconds = 0;  // play only this much of a long file (0: all of it)
    std::string annotation;
};

// The music of a WAD game archive (its lumps named D_..., those in MIDI format) written into
// `folder` as MIDI files named after the lumps (lower case, without the D_), in name order. Throws
// std::runtime_error for a file that is no WAD archive or whose directory or lumps run past its end.
std::vector<std::filesystem::path> extractWadMidi(const std::filesystem::path& wad, const std::filesystem::path& folder);

// What is left out, and why.
struct WrittenSkip {
    std::string what;
    std::string reason;
};

struct WrittenCorpus {
    std::vector<WrittenPiece> pieces;  // in a fixed order
    std::vector<WrittenSkip> skipped;
    std::vector<std::string> missingPackages;  // the pieces of these are absent
};

// The corpus from the packages installed here; the same packages give the same corpus.
// Variant 0 is the corpus; another variant renders the same grooves and files differently (see
// writtenCorpus), for fitting on more renderings of the tuning half than one. A production
// sounds one way only: the productions are in variant 0 alone.
WrittenCorpus writtenCorpus(unsigned variant = 0);

// What the corpus lacks, for a reader who wants it whole: the packages not installed and where
// to get them; empty when nothing is missing.
std::string missingPackagesText(const WrittenCorpus& corpus);

// A piece's name as a file name: letters, digits and hyphens kept, anything else an underscore.
std::string pieceFileStem(const std::string& name);

// The MMA song of a piece: what mma reads to write its MIDI file.
std::string mmaSong(const WrittenPiece& piece);

// The share of a MIDI file's notes that keep to its grid of sixteenths and eighth-note triplets
// (within a 48th of a quarter note, after the players' offset from it that midiTruth reads): about
// a quarter for a file whose tempo events do not count its music (one converted from another
// format or played freely), near 1 for one written on its grid.
double shareOnGrid(const MidiSummary& midi);

// The truth of a MIDI file as the piece counts it, up to `endSeconds` of it (0: all).
// `counted` gets the steady tempo, 0 when the tempo moves.
PieceTruth midiTruth(const MidiSummary& midi, double beatQuarters, double endSeconds, double& counted);

// The tempo and meter an LMMS project is set to: the attributes of its <head> element. Throws
// std::runtime_error when the project can't be read or sets no tempo.
struct ProjectHead {
    double bpm = 0;
    int numerator = 4;
    int denominator = 4;
};
ProjectHead readProjectHead(const std::filesystem::path& project);
// A production's truth: the project's tempo from its start, the beats from the first sound to the
// last. Bars are known where the meter is one a listener counts (2, 3, 4 or 6 quarters a bar).
PieceTruth productionTruth(const ProjectHead& head, double firstSound, double lastSound, double& counted);

struct RenderedWritten {
    audio::testkit::Signal signal;
    PieceTruth truth;
    double countedBpm = 0;  // 0 when the tempo moves
};

// The stereo signal of a soundfont synthesiser's two channels, frame by frame.
audio::testkit::Signal stereoSignal(const std::vector<float>& left, const std::vector<float>& right, double rate);

// The program that renders the productions (package lmms).
inline constexpr const char* kLmmsProgram = "/usr/bin/lmms";

// Writes the piece's MIDI file into the folder when it has to (MMA), reads its truth and plays
// it. Throws std::runtime_error when a program, a file or the synthesiser fails (with LMMS's last
// word, when a production does not render).
RenderedWritten renderWrittenPiece(const WrittenPiece& piece, const std::filesystem::path& folder);

struct WrittenFile {
    std::filesystem::path file;
    PieceTruth truth;
    double countedBpm = 0;  // 0 when the tempo moves
    // The other honest readings, as multiples of the counted tempo (also where it moves).
    std::vector<double> alsoCountedFactors;
    double audioSeconds = 0;
};

// Renders the piece and writes it into the folder as the WAV file the analyser reads (named by
// pieceFileStem), through `master` first when given. Throws as renderWrittenPiece does.
WrittenFile writeWrittenPiece(const WrittenPiece& piece, const std::filesystem::path& folder,
                              void (*master)(audio::testkit::Signal&) = nullptr);

}  // namespace corvel::bench
