/*
 * Builds and renders a corpus of written music whose beat truth comes from its notes or its
 * project file. writtenCorpus gathers pieces from three kinds of source: songs it writes for each
 * playable groove of the MMA style library, MIDI soundtracks found in installed folders and WAD
 * archives, and LMMS demo projects; it splits their families between a tuning and a holdout half
 * and records what it skipped or lacks. renderWrittenPiece then runs MMA or LMMS as needed, plays
 * MIDI through a soundfont and derives a PieceTruth with midiTruth or productionTruth;
 * writeWrittenPiece stores the result as a WAV.
 */
#include "support/written_music.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <unistd.h>

#include "audio/reading/audio_file_reader.hpp"
#include "common/atomic_file.hpp"
#include "support/gm_synth.hpp"

namespace corvel::bench {

namespace {

// Fixed install locations; writtenCorpus turns each absent tool or folder into a missing package
// rather than an error.
constexpr const char* kMmaProgram = "/usr/bin/mma";
constexpr const char* kMmaStyles = "/usr/share/mma/lib/stdlib";
constexpr const char* kOpenMsx = "/usr/share/games/openttd/baseset/openmsx";
constexpr const char* kBlupi = "/usr/share/planetblupi/music";
// The two campaigns' archives of the free first-person game, whose music is MIDI.
constexpr const char* kFreedoomWads[] = {"/usr/share/games/doom/freedoom1.wad", "/usr/share/games/doom/freedoom2.wad"};
constexpr const char* kLmmsDemos[] = {"/usr/share/lmms/projects/demos", "/usr/share/lmms/projects/shorties"};
// The productions are cut here: a whole song (up to five minutes) adds little to its first two.
constexpr double kProductionExcerptSeconds = 120;
// A production's music runs from its first sound to its last, a sound being louder than this
// share of its loudest sample.
constexpr double kAudibleShareOfPeak = 0.01;
// Renders tried before an LMMS failure or a silent result is final.
constexpr int kProductionRenderAttempts = 3;
// Sample rate of every rendered piece, given both to LMMS and to the MIDI player.
constexpr double kRate = 44100;
constexpr double kTailSeconds = 2;
// A soundtrack's file counts only where at least this share of its notes keeps to its grid.
constexpr double kLeastShareOnGrid = 0.45;
// An MMA song lasts about this long.
constexpr double kSongSeconds = 32;
// The Blupi and Freedoom soundtracks' pieces (up to nine minutes) are cut here.
constexpr double kLongSoundtrackExcerptSeconds = 150;

// A style file of the MMA library, as this corpus plays it: its kind of music, the family it
// belongs to (itself, or the style it was made from), the tempo of its songs in the file's
// quarter notes, and the felt beat where the file is written at another level of it.
struct Style {
    // The style file's name without .mma, and the part of each piece's name after "mma-".
    const char* stem;
    // Key into progressions, so every genre used here must have an entry there.
    const char* genre;
    // Pieces of one family always land in the same half, so styles made from one another are never
    // split.
    const char* family;
    // Song tempo in the file's quarter notes per minute; the variants play it at 1, 0.92 or 1.08
    // times this.
    double tempo;
    // Quarters per counted beat, 0 when the meter decides: midiTruth steps its beat grid by this
    // many quarters, so 2 counts a song written at 226 as 113 BPM.
    double beatQuarters = 0;
    double alsoFactor = 0;  // another honest reading, as a multiple of the counted tempo
    const char* note = "";
};

// Tempi are typical of the style (the file's own notes where it gives them); the beats marked
// follow what each file says of how it is written.
const std::vector<Style>& styles() {
    // A function-local static, built once on first use and shared by every call.
    static const std::vector<Style> table = {
        {"50srock", "rock", "50srock", 140},
        {"8beat", "rock", "50srock", 120, 0, 0, "shares 50srock's patterns"},
        {"60srock", "rock", "60srock", 126},
        {"basicrock", "rock", "basicrock", 120},
        {"strut", "rock", "basicrock", 100, 0, 0, "made from basicrock"},
        {"bubblerock", "rock", "bubblerock", 120},
        {"folkrock", "rock", "folkrock", 108},
        {"softrock", "rock", "softrock", 130},
        {"twist", "rock", "twist", 156},
        {"jive", "rock", "jive", 172},
        {"rock-128", "rock", "rock-128", 66, 0, 0, "12/8 doo-wop written in 4/4: the quarter is the felt dotted quarter"},
        {"trance", "rock", "trance", 136},
        {"boneym", "rock", "boneym", 124},
        {"dsoul", "rock", "dsoul", 108},
        {"bvfunk", "rock", "bvfunk", 120},
        {"jazzrock", "rock", "jazzrock", 132},
        {"rb", "rock", "rb", 120},
        {"rb-ballad", "rock", "rb", 72, 0, 0, "made from rb"},
        {"ska", "rock", "ska", 226, 2, 2, "written in 4 at twice its tempo: counted the half note"},
        {"ballad", "ballad", "ballad", 72},
        {"ballad128", "ballad", "ballad128", 60, 0, 0, "12/8 written in 4/4: the quarter is the felt dotted quarter"},
        {"ballad68", "ballad", "ballad128", 140, 2, 2, "6/8 written four quarters to the bar: two quarters a dotted quarter"},
        {"rockballad", "ballad", "rockballad", 72},
        {"popballad", "ballad", "popballad", 76},
        {"pianoballad", "ballad", "pianoballad", 80},
        {"guitarballad", "ballad", "pianoballad", 96, 0, 0, "made from pianoballad"},
        {"stringballad", "ballad", "stringballad", 60},
        {"popspiritual", "ballad", "popspiritual", 72},
        {"slowspiritual", "ballad", "popspiritual", 64, 0, 0, "made from popspiritual"},
        {"jazzguitar", "ballad", "jazzguitar", 90},
        {"blues", "blues", "blues", 100},
        {"slowblues", "blues", "blues", 70, 0, 0, "made from blues"},
        {"fastblues", "blues", "fastblues", 160},
        {"blues128", "blues", "blues128", 66, 0, 0, "12/8 blues written in 4/4: the quarter is the felt dotted quarter"},
        {"blues68", "blues", "blues68", 192, 3, 0, "6/8 written six quarters to the bar: counted three of them"},
        {"boggiewoggie", "blues", "boggiewoggie", 150},
        {"shuffleboggie", "blues", "shuffleboggie", 130},
        {"countryblues", "country", "countryblues", 110},
        {"countryswing", "country", "countryswing", 150},
        {"westernswing", "country", "countryswing", 150, 0, 0, "made from countryswing"},
        {"hillcountry", "country", "hillcountry", 170},
        {"bluegrass", "country", "bluegrass", 180},
        {"slowcountry", "country", "slowcountry", 72},
        {"zydeco", "country", "zydeco", 140},
        {"countrywaltz", "country", "countrywaltz", 150, 0, 1.0 / 3, "3/4: the bar is also tapped"},
        {"folk", "folk", "folk", 110},
        {"folkballad", "folk", "folkballad", 80},
        {"bluefolk", "folk", "bluefolk", 76},
        {"lullaby", "folk", "lullaby", 80},
        {"arpeggio44", "folk", "arpeggio", 90},
        {"arpeggio68", "folk", "arpeggio", 180, 3, 0, "6/8 written six quarters to the bar: counted three of them"},
        {"arpeggiowaltz", "folk", "arpeggio", 100},
        {"hymn", "folk", "hymn", 84},
        {"spiritual", "folk", "spiritual", 150},
        {"swing", "jazz", "swing", 140},
        {"easyswing", "jazz", "easyswing", 120},
        {"fastswing", "jazz", "fastswing", 220, 2, 2, "a 2/4 swing written in 4 at twice its tempo: counted the half note"},
        {"68swing", "jazz", "68swing", 240, 3, 0, "6/8 written six quarters to the bar: counted three of them"},
        {"bigband", "jazz", "bigband", 150},
        {"bebop", "jazz", "bebop", 140},
        {"jazzcombo", "jazz", "jazzcombo", 180},
        {"slowjazz", "jazz", "slowjazz", 80},
        {"modernjazz", "jazz", "modernjazz", 130},
        {"modernjazzwaltz", "jazz", "modernjazz", 130, 0, 0, "made from modernjazz, in 3/4"},
        {"evansish", "jazz", "pushjazz", 110},
        {"mellowjazz", "jazz", "pushjazz", 100, 0, 0, "shares evansish's swing push"},
        {"nitejazz", "jazz", "pushjazz", 90, 0, 0, "shares evansish's swing push"},
        {"descendingjazz", "jazz", "descendingjazz", 120},
        {"folkyjazz", "jazz", "folkyjazz", 100},
        {"gypsyjazz", "jazz", "gypsyjazz", 190},
        {"jazzwaltz", "jazz", "jazzwaltz", 150, 0, 1.0 / 3, "3/4: the bar is also tapped"},
        {"fastjazzwaltz", "jazz", "jazzwaltz", 220, 0, 1.0 / 3, "fast 3/4: the bar is also tapped"},
        {"jazz-54", "jazz", "jazz-54", 170},
        {"dixie", "jazz", "dixie", 200, 0, 0.5, "two-beat feel: the half note is also tapped"},
        {"dixiemarch", "jazz", "dixie", 200, 0, 0.5, "two-beat march: the half note is also tapped"},
        {"charleston", "jazz", "charleston", 230, 0, 0.5, "fast: the half note is also tapped"},
        {"softshoe", "jazz", "softshoe", 110},
        {"ragtime", "jazz", "ragtime", 200, 2, 2, "a 2/4 rag written in 4 at twice its tempo: counted the half note"},
        {"foxtrot", "show", "foxtrot", 120},
        {"quickstep", "show", "quickstep", 200, 0, 0.5, "fast: the half note is also tapped"},
        {"broadway", "show", "broadway", 260, 2, 2, "a 2/4 pattern written in 4 at twice its tempo: counted the half note"},
        {"slowbroadway", "show", "broadway", 100, 0, 0, "made from broadway"},
        {"broadwaywaltz", "show", "broadway", 160, 0, 1.0 / 3, "made from broadway, in 3/4: the bar is also tapped"},
        {"bwmarch", "show", "broadway", 240, 2, 2, "a 2/4 march written in 4 at twice its tempo: counted the half note"},
        {"showtune", "show", "showtune", 100},
        {"march", "show", "march", 232, 2, 2, "a 2/4 march written in 4 at twice its tempo: counted the half note"},
        {"68march", "show", "68march", 116, 1, 0, "6/8 march written two quarters to the bar: the quarter is the dotted quarter"},
        {"polka", "show", "polka", 240, 2, 2, "a 2/4 polka written in 4 at twice its tempo: counted the half note"},
        {"waltz", "waltz", "waltz", 120},
        {"rockwaltz", "waltz", "waltz", 120, 0, 0, "made from waltz"},
        {"latinwaltz", "waltz", "waltz", 150, 0, 1.0 / 3, "made from waltz; the bar is also tapped"},
        {"frenchwaltz", "waltz", "frenchwaltz", 160, 0, 1.0 / 3, "the bar is also tapped"},
        {"vienesewaltz", "waltz", "vienesewaltz", 174, 0, 1.0 / 3, "the bar is also tapped"},
        {"fastwaltz", "waltz", "fastwaltz", 180, 3, 3, "a waltz in 1: counted the bar (the quarter is also tapped)"},
        {"bossanova", "latin", "bossanova", 130},
        {"samba", "latin", "samba", 200, 2, 2, "2/2 written with four quarters a bar at twice its tempo: counted the half note"},
        {"merengue", "latin", "merengue", 240, 2, 2, "written in 4 at twice its tempo: counted the half note"},
        {"rhumba", "latin", "rhumba", 110},
        {"beguine", "latin", "rhumba", 120, 0, 0, "made from rhumba"},
        {"jazzrhumba", "latin", "rhumba", 120, 0, 0, "made from rhumba"},
        {"bolero", "latin", "bolero", 100},
        {"slowbolero", "latin", "slowbolero", 80},
        {"chacha", "latin", "chacha", 120},
        {"mambo", "latin", "mambo", 140},
        {"salsa", "latin", "salsa", 180, 0, 0.5, "the half note is also tapped"},
        {"son", "latin", "son", 110},
        {"calypso", "latin", "calypso", 120},
        {"tango", "latin", "tango", 120},
        {"lighttango", "latin", "tango", 120, 0, 0, "made from tango"},
        {"afro-cuban", "latin", "afro-cuban", 150, 0, 0, "6/8 written in 3/4: counted the dotted quarter"},
        {"lfusion", "latin", "lfusion", 110},
        {"desert", "latin", "desert", 160},
        {"cubanguitar", "latin", "cubanguitar", 90},
    };
    return table;
}

const std::map<std::string, std::string>& skippedStyles() {
    // Styles known by name but never played; writtenCorpus lists each with its reason instead of
    // as unknown.
    static const std::map<std::string, std::string> skipped = {
        {"metronome", "count-in clicks, not music"},
        {"metronome3", "count-in clicks, not music"},
        {"metronome6", "count-in clicks, not music"},
        {"metronome68", "count-in clicks, not music"},
        {"none", "silence"},
    };
    return skipped;
}

// Real progressions, one chord a bar, for each kind of music.
const std::vector<std::string>& progressions(const std::string& genre) {
    static const std::map<std::string, std::vector<std::string>> table = {
        {"rock", {"C G Am F", "C F G F", "Am F C G", "E A B A", "C Am F G"}},
        {"ballad", {"C Am F G", "C Em F G", "F G Em Am", "C Am Dm7 G7"}},
        {"blues",
         {"C7 F7 C7 C7 F7 F7 C7 C7 G7 F7 C7 G7", "Cm7 Cm7 Cm7 Cm7 Fm7 Fm7 Cm7 Cm7 Ab7 G7 Cm7 G7",
          "C7 C7 C7 C7 F7 F7 C7 C7 G7 G7 C7 C7"}},
        {"country", {"C C F C C C G7 G7 C C F F C G7 C C", "G C D G", "C F G7 C"}},
        {"folk", {"C F C G C F G C", "Am C G Am", "D G A D"}},
        {"jazz", {"Cmaj7 Am7 Dm7 G7", "Em7 A7 Dm7 G7 Cmaj7 C6 Dm7 G7", "Am7 D7 Gmaj7 Cmaj7 F#m7b5 B7 Em Em"}},
        {"show", {"C A7 Dm G7", "C C G7 G7 G7 G7 C C", "F D7 G7 C7"}},
        {"waltz", {"C C G7 G7 G7 G7 C C", "C F C G7", "Am Dm E7 Am"}},
        {"latin", {"Am Dm E7 Am", "Cmaj7 D7 Dm7 G7", "Am7 D7 Gmaj7 Cmaj7 F#m7b5 B7 Em Em", "Dm A7 A7 Dm"}},
    };
    // at() throws std::out_of_range for a genre missing from the table.
    return table.at(genre);
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    // Whitespace-separated words: "C G Am F" gives four chords, one per bar.
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

std::string lower(std::string text) {
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The grooves a style file defines, in file order, and its quarter notes a bar.
struct StyleFile {
    // Names following defgroove, matched case-insensitively, in file order; duplicates are kept.
    std::vector<std::string> grooves;
    // Quarters a bar from the file's first Time line; 4 when it has none.
    int quarters = 4;
};

StyleFile readStyleFile(const std::filesystem::path& file) {
    std::ifstream in(file);
    StyleFile style;
    bool timeSeen = false;
    const std::regex defGroove(R"(^\s*defgroove\s+(\S+))", std::regex::icase);
    const std::regex time(R"(^\s*time\s+(\d+))", std::regex::icase);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, defGroove)) {
            style.grooves.push_back(m[1]);
        } else if (!timeSeen && std::regex_search(line, m, time)) {
            style.quarters = std::stoi(m[1]);
            timeSeen = true;
        }
    }
    return style;
}

// Grooves that are not a groove to play a song on, or that only add a voice over one listed.
std::string grooveLeftOut(const std::string& groove) {
    const std::string name = lower(groove);
    // Substrings match anywhere in the lowered name, and this list is tried first: "RockIntro" and
    // "Swing-44" fall under it, "SwingSus" under the second.
    for (const char* part : {"intro", "end", "fill", "break", "metronome", "-44", "hit", "duh"}) {
        if (name.find(part) != std::string::npos) return "intro, ending, fill or break";
    }
    for (const char* part : {"sus", "plus", "walk", "triple", "arp"}) {
        if (name.find(part) != std::string::npos) return "adds a voice over a groove listed";
    }
    // An empty reason means the groove is played; the caller tests empty().
    return {};
}

std::string slug(const std::string& path) {
    // The lowered stem of the file name, used as a soundtrack's family and as the key into
    // soundtrackNotes.
    std::string stem = std::filesystem::path(path).stem().string();
    return lower(stem);
}

bool isFile(const char* path) {
    std::error_code error;
    // The error_code overload returns false instead of throwing when the path cannot be examined.
    return std::filesystem::is_regular_file(path, error);
}

// The LMMS projects of the demo folders, their subfolders included, in name order.
std::vector<std::filesystem::path> lmmsProjects() {
    std::vector<std::filesystem::path> files;
    for (const char* folder : kLmmsDemos) {
        std::error_code error;
        for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
             !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
            const auto extension = it->path().extension();
            if (it->is_regular_file(error) && (extension == ".mmp" || extension == ".mmpz")) {
                files.push_back(it->path());
            }
        }
    }
    // Sorted by file name alone, so the order does not depend on which folder or subfolder holds a
    // project.
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.filename() < b.filename(); });
    return files;
}

// Letters and digits of a name, lower case.
std::string alphanumeric(const std::string& text) {
    std::string out;
    for (char c : text) {
        // "My_Song-2" gives "mysong2".
        if (std::isalnum(static_cast<unsigned char>(c))) out += char(std::tolower(static_cast<unsigned char>(c)));
    }
    return out;
}

// A shell word: the text in single quotes.
std::string quoted(const std::string& text) {
    std::string out = "'";
    // Each single quote closes the quoting, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The output of a command; throws when it fails.
std::string commandOutput(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::string out;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    // pclose gives the command's wait status; any nonzero status throws, after all the output was
    // read.
    if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
    return out;
}

// LMMS, told it may run as root when it is (it refuses otherwise), drawing on no screen.
std::string lmmsCommand() {
    // geteuid() of 0 means the process runs as root.
    return std::string("QT_QPA_PLATFORM=offscreen ") + kLmmsProgram + (::geteuid() == 0 ? " --allowroot" : "");
}

// Renders a production with LMMS into the folder and reads it back, cut at the excerpt.
audio::testkit::Signal renderProduction(const WrittenPiece& piece, const std::filesystem::path& folder) {
    const std::string stem = pieceFileStem(piece.name);
    const std::filesystem::path wav = folder / (stem + "-lmms.wav");
    const std::filesystem::path log = folder / (stem + "-lmms.log");
    const std::string command = lmmsCommand() + " --render " + quoted(piece.project.string()) + " --output " +
                                quoted(wav.string()) + " --format wav --samplerate " + std::to_string(int(kRate)) +
                                " > " + quoted(log.string()) + " 2>&1";
    // std::system returns the shell's status; a zero status without the WAV still counts as a
    // failure.
    const int status = std::system(command.c_str());
    std::error_code error;
    if (status != 0 || !std::filesystem::is_regular_file(wav, error)) {
        // The folder and its log go when the caller is done: the message keeps the log's last line.
        std::ifstream in(log);
        std::string line, last;
        while (std::getline(in, line)) {
            // Keeps the last line that holds more than blanks, tabs and carriage returns.
            if (line.find_first_not_of(" \t\r") != std::string::npos) last = line;
        }
        throw std::runtime_error("lmms could not render " + piece.project.string() +
                                 (last.empty() ? std::string() : ": " + last));
    }
    const auto reader = audio::AudioFileReader::open(wav);
    // The excerpt in frames at the file's own rate: 120 s at 44100 Hz is 5,292,000 frames; an
    // excerptSeconds of 0 or less keeps the whole file.
    const std::int64_t excerpt = std::int64_t(piece.excerptSeconds * reader->sampleRate());
    const std::int64_t frames = excerpt > 0 ? std::min(reader->length(), excerpt) : reader->length();
    audio::testkit::Signal signal;
    signal.sampleRate = reader->sampleRate();
    // Always stereo: a mono file's one channel fills both sides, and channels past the second are
    // dropped.
    signal.channels = 2;
    signal.interleaved.reserve(std::size_t(frames) * 2);
    auto buffer = reader->makeBuffer(65536);
    // makeBuffer returning no buffer ends the render with an error.
    if (!buffer) throw std::runtime_error("cannot read " + wav.string());
    const std::uint32_t channels = reader->channelCount();
    // done advances by what the last read delivered, so a short read is followed by another; a
    // read of 0 frames ends the loop early.
    for (std::int64_t done = 0; done < frames; done += buffer->frameLength()) {
        reader->read(*buffer, std::uint32_t(std::min<std::int64_t>(65536, frames - done)));
        if (buffer->frameLength() == 0) break;
        for (std::uint32_t i = 0; i < buffer->frameLength(); ++i) {
            signal.interleaved.push_back(buffer->channel(0)[i]);
            signal.interleaved.push_back(buffer->channel(channels > 1 ? 1 : 0)[i]);
        }
    }
    // The WAV and log go only on success; after a throw they stay until the caller clears the
    // folder.
    std::filesystem::remove(wav, error);
    std::filesystem::remove(log, error);
    return signal;
}

// The MIDI music of the installed archives, each piece once: a name or a file met before (one
// piece plays on two maps) is left out, so that no piece stands in both halves. Empty when none
// is installed.
std::vector<std::filesystem::path> freedoomMidiFiles() {
    // One shared temp folder, one subfolder per archive stem; the files are written again on every
    // call.
    const auto folder = std::filesystem::temp_directory_path() / "corvel-written-freedoom";
    std::map<std::string, std::filesystem::path> byName;
    std::set<std::string> contents;
    for (const char* wad : kFreedoomWads) {
        if (!isFile(wad)) continue;
        // extractWadMidi may throw; writtenCorpus catches that and records a skip.
        for (const auto& f : extractWadMidi(wad, folder / std::filesystem::path(wad).stem())) {
            std::ifstream in(f, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // A file is kept only when both its name and its bytes are new, so the first archive's
            // copy wins; the name test short-circuits, so a file whose name was seen does not
            // record its bytes.
            if (!byName.count(f.filename().string()) && contents.insert(std::move(bytes)).second) {
                byName.emplace(f.filename().string(), f);
            }
        }
    }
    std::vector<std::filesystem::path> files;
    // byName is a std::map, so the list comes out sorted by file name.
    for (const auto& [name, path] : byName) files.push_back(path);
    return files;
}

std::vector<std::filesystem::path> midiFilesIn(const char* folder) {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    // A missing folder gives an empty list: on an error the error_code constructor yields the end
    // iterator.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        // Only the lowercase ".mid" extension counts.
        if (entry.path().extension() == ".mid") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The soundtracks' pieces whose notation is plainly at another level of the felt pulse.
struct SoundtrackNote {
    // As in Style: quarters per counted beat, 0 when the file's meter decides.
    double beatQuarters = 0;
    // Another tempo level also scored as right, as a multiple of the counted tempo; 0 for none.
    double alsoFactor = 0;
    const char* note = "";
};

const std::map<std::string, SoundtrackNote>& soundtrackNotes() {
    static const std::map<std::string, SoundtrackNote> notes = {
        {"flying_scotsman", {2, 2, "written at 200 with one snare a bar on its third quarter: a half-time "
                                   "backbeat, counted the half note (100)"}},
        {"coconut_run2", {0, 0.5, "fast backbeat on 2 and 4: the half note is also tapped"}},
        {"run_for_your_life", {0, 0.5, "fast backbeat on 2 and 4: the half note is also tapped"}},
        {"chuggachugga", {0, 0.5, "fast train rhythm: the half note is also tapped"}},
        {"careless_perc_redfarn", {0, 2, "slow, swung eighths: the eighth is also tapped"}},
        {"boogi_marabi_redfarn", {0, 1.0 / 3, "swung 3/4: the bar is also tapped"}},
    };
    return notes;
}

}  // namespace

std::vector<std::filesystem::path> extractWadMidi(const std::filesystem::path& wad, const std::filesystem::path& folder) {
    std::ifstream in(wad, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The whole archive is read into memory; a stream failure other than reaching the end throws.
    if (!in.good() && !in.eof()) throw std::runtime_error(wad.string() + ": cannot be read");
    // Reads an unsigned little-endian 32-bit value at a byte offset, throwing rather than reading
    // past the data: bytes 01 02 00 00 give 513.
    const auto int32At = [&](std::size_t at) {
        if (at + 4 > data.size()) throw std::runtime_error(wad.string() + ": its directory runs past its end");
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(data[at + std::size_t(i)]);
        return v;
    };
    // A WAD begins with a four-letter type tag, then two 32-bit words: the lump count at offset 4
    // and the directory's offset at 8.
    if (data.size() < 12 || (data.compare(0, 4, "IWAD") != 0 && data.compare(0, 4, "PWAD") != 0)) {
        throw std::runtime_error(wad.string() + ": no WAD archive");
    }
    const std::uint32_t lumps = int32At(4);
    const std::uint32_t directory = int32At(8);
    constexpr std::size_t kEntryBytes = 16;
    // Bounds the whole directory up front; dividing the remaining bytes by 16, instead of
    // multiplying the count, keeps the check from overflowing.
    if (directory > data.size() || lumps > (data.size() - directory) / kEntryBytes) {
        throw std::runtime_error(wad.string() + ": its directory runs past its end");
    }
    std::filesystem::create_directories(folder);
    std::map<std::string, std::filesystem::path> written;
    for (std::uint32_t k = 0; k < lumps; ++k) {
        // Each 16-byte entry holds the lump's offset, its size and an eight-byte name padded with
        // NUL bytes.
        const std::size_t entry = directory + k * kEntryBytes;
        const std::uint32_t at = int32At(entry);
        const std::uint32_t size = int32At(entry + 4);
        std::string name = data.substr(entry + 8, 8);
        name = name.substr(0, name.find('\0'));
        // Only lumps named D_ plus at least one more letter are music; the lowered rest of the
        // name becomes the file's stem.
        if (name.size() <= 2 || name.compare(0, 2, "D_") != 0) continue;
        if (at > data.size() || size > data.size() - at) {
            throw std::runtime_error(wad.string() + ": lump " + name + " runs past its end");
        }
        const std::string stem = lower(name.substr(2));
        // Lumps that do not start with the standard MIDI header tag MThd are skipped, and so is a
        // later lump whose stem was already written.
        if (size < 4 || data.compare(at, 4, "MThd") != 0 || written.count(stem)) continue;
        // Atomically, so that a test process reading the folder beside this one never meets half a file.
        const auto file = folder / (stem + ".mid");
        writeFileAtomically(file, std::string_view(data).substr(at, size));
        written.emplace(stem, file);
    }
    std::vector<std::filesystem::path> files;
    // Returned in stem order, since written is a std::map.
    for (const auto& [name, path] : written) files.push_back(path);
    return files;
}

const char* sourceName(WrittenSource source) {
    switch (source) {
    case WrittenSource::openmsx: return "openmsx";
    case WrittenSource::blupi: return "blupi";
    case WrittenSource::freedoom: return "freedoom";
    case WrittenSource::lmms: return "lmms";
    case WrittenSource::mma: break;
    }
    // WrittenSource::mma, and any value the switch does not name, give "mma".
    return "mma";
}

// Any half other than holdout is named tuning.
const char* halfName(Half half) { return half == Half::holdout ? "holdout" : "tuning"; }

const std::vector<WrittenSoundfont>& writtenSoundfonts() {
    // Three fonts; pieces rotate through them by their turn, so the order of this list decides
    // which piece plays on which.
    static const std::vector<WrittenSoundfont> fonts = {
        {"fluidr3", "/usr/share/sounds/sf2/FluidR3_GM.sf2", "fluid-soundfont-gm"},
        {"musescore", "/usr/share/sounds/sf3/MuseScore_General_Full.sf3", "musescore-general-soundfont"},
        {"timgm6mb", "/usr/share/sounds/sf2/TimGM6mb.sf2", "timgm6mb-soundfont"},
    };
    return fonts;
}

// One groove in this many is also played as a song whose tempo moves.
constexpr std::size_t kMapEvery = 7;

// The piece as a song half as long again whose tempo moves, in one of four ways by `turn`: a
// step up or down at its middle, an accelerando of eight bars from its fourth, or a ritardando
// over its last four bars. MMA counts a gradual change in quarter notes.
WrittenPiece withTempoMap(const WrittenPiece& steady, std::size_t turn, double quartersPerBar) {
    // A copy of the steady piece, so its groove, key, seed and soundfont stay as they were.
    WrittenPiece p = steady;
    const std::size_t bars = p.chords.size();
    // The song grows by half, replaying from its start: 16 bars become 24, bars 16 to 23 repeating
    // bars 0 to 7.
    for (std::size_t b = bars; b < bars + bars / 2; ++b) p.chords.push_back(steady.chords[b % bars]);
    const std::size_t total = p.chords.size();
    // The target tempo rounded to a whole BPM: a songTempo of 120 gives 134 for the step up and
    // 106 for the step down.
    const auto to = [&](double factor) { return std::to_string(int(std::lround(p.songTempo * factor))); };
    // Bars turned into MMA's quarter notes: 8 bars of 4 quarters give " 32".
    const auto over = [&](int count) { return " " + std::to_string(int(std::lround(count * quartersPerBar))); };
    static constexpr const char* kKinds[] = {"step-up", "step-down", "accelerando", "ritardando"};
    switch (turn % 4) {
    // Emitted before the zero-based bar total / 2: in a 24-bar song, before bar 13 as mmaSong
    // numbers it.
    case 0: p.tempoChanges = {{total / 2, "Tempo " + to(1.12)}}; break;
    case 1: p.tempoChanges = {{total / 2, "Tempo " + to(0.88)}}; break;
    // From the fourth bar (index 3), reaching 1.2 times the tempo over eight bars.
    case 2: p.tempoChanges = {{3, "Tempo " + to(1.2) + over(8)}}; break;
    // Starts four bars before the end, so the song needs at least four bars; writtenCorpus's songs
    // have at least 12 after the growth.
    default: p.tempoChanges = {{total - 4, "Tempo " + to(0.7) + over(4)}}; break;
    }
    // The name gains the kind, such as "-accelerando", keeping it apart from the steady piece it
    // was copied from.
    p.name += std::string("-") + kKinds[turn % 4];
    p.annotation += std::string("; the tempo moves: ") + kKinds[turn % 4];
    return p;
}

WrittenCorpus writtenCorpus(unsigned variant) {
    WrittenCorpus corpus;
    for (const auto& font : writtenSoundfonts()) {
        // Each absent soundfont is reported by its package's name.
        if (!isFile(font.path.c_str())) corpus.missingPackages.push_back(font.package);
    }
    // MMA needs both its program and its style library.
    const bool haveMma = isFile(kMmaProgram) && std::filesystem::is_directory(kMmaStyles);
    if (!haveMma) corpus.missingPackages.push_back("mma");
    const auto openMsx = midiFilesIn(kOpenMsx);
    if (openMsx.empty()) corpus.missingPackages.push_back("openttd-openmsx");
    const auto blupi = midiFilesIn(kBlupi);
    if (blupi.empty()) corpus.missingPackages.push_back("planetblupi-music-midi");
    std::vector<std::filesystem::path> freedoom;
    // An error reading the archives becomes a skip and leaves the list empty, which then also
    // reports the package as missing.
    try {
        freedoom = freedoomMidiFiles();
    } catch (const std::exception& e) {
        corpus.skipped.push_back({"freedoom music", e.what()});
    }
    if (freedoom.empty()) corpus.missingPackages.push_back("freedoom");
    const auto productions = lmmsProjects();
    // LMMS counts as missing when either its program or every demo project is absent.
    if (!isFile(kLmmsProgram) || productions.empty()) corpus.missingPackages.push_back("lmms");
    // Without all three soundfonts the pieces would play on other instruments than their truth
    // was judged on: no piece at all.
    if (corpus.missingPackages.size() > 0 &&
        std::any_of(corpus.missingPackages.begin(), corpus.missingPackages.end(),
                    [](const std::string& p) { return p.find("soundfont") != std::string::npos; })) {
        // The corpus keeps its missing packages and any skips so far, with no pieces.
        return corpus;
    }
    const auto& fonts = writtenSoundfonts();

    // The halves: within each kind of music, the families in name order take turns.
    std::map<std::string, Half> halfOf;
    // Pairs are sorted by genre, then family, and duplicates dropped; within each genre the
    // families alternate tuning, holdout, tuning: mma-50srock, mma-60srock and mma-basicrock go
    // tuning, holdout, tuning. halfOf gathers across calls, and each call restarts the alternation
    // with tuning.
    auto assign = [&](std::vector<std::pair<std::string, std::string>> genreFamilies) {
        std::sort(genreFamilies.begin(), genreFamilies.end());
        genreFamilies.erase(std::unique(genreFamilies.begin(), genreFamilies.end()), genreFamilies.end());
        std::map<std::string, int> taken;
        for (const auto& [genre, family] : genreFamilies) {
            halfOf[family] = taken[genre]++ % 2 == 0 ? Half::tuning : Half::holdout;
        }
    };

    if (haveMma) {
        std::vector<std::pair<std::string, std::string>> families;
        // Each style adds its family under its genre, so styles made from another share that
        // style's half.
        for (const Style& s : styles()) families.emplace_back(s.genre, std::string("mma-") + s.family);
        assign(families);
        std::set<std::string> known;
        for (const Style& s : styles()) known.insert(s.stem);
        std::error_code error;
        std::vector<std::filesystem::path> files;
        // This scan only reports: files neither in the table nor played are listed as skipped with
        // their reason.
        for (const auto& entry : std::filesystem::directory_iterator(kMmaStyles, error)) {
            if (entry.path().extension() == ".mma") files.push_back(entry.path());
        }
        // Sorted so the skip list comes out in file-name order.
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            const std::string stem = file.stem().string();
            if (const auto skip = skippedStyles().find(stem); skip != skippedStyles().end()) {
                corpus.skipped.push_back({"mma style " + stem, skip->second});
            } else if (!known.count(stem)) {
                corpus.skipped.push_back({"mma style " + stem, "not in the corpus's table of styles"});
            }
        }
        // Counts every groove played across all styles; it drives the rotation of tempo, chords,
        // key, soundfont and seed.
        std::size_t index = 0;
        std::map<std::string, int> leftOut;
        for (const Style& s : styles()) {
            const std::filesystem::path file = std::filesystem::path(kMmaStyles) / (std::string(s.stem) + ".mma");
            // A table style whose file is absent is recorded as not installed and passed over.
            if (!std::filesystem::is_regular_file(file, error)) {
                corpus.skipped.push_back({std::string("mma style ") + s.stem, "not installed"});
                continue;
            }
            const StyleFile style = readStyleFile(file);
            // Bar length at the style's tempo: 4 quarters at 120 give 2 s.
            const double barSeconds = style.quarters * 60.0 / s.tempo;
            for (const std::string& groove : style.grooves) {
                if (const std::string why = grooveLeftOut(groove); !why.empty()) {
                    ++leftOut[why];
                    continue;
                }
                WrittenPiece p;
                p.source = WrittenSource::mma;
                p.genre = s.genre;
                p.family = std::string("mma-") + s.family;
                p.half = halfOf[p.family];
                p.groove = groove;
                // A variant turns every choice below one step on: the same grooves at another of
                // the three tempi, on other chords, in another key and on another soundfont.
                const std::size_t turn = index + variant;
                static constexpr double kTempoSteps[] = {1.0, 0.92, 1.08};
                // A tempo of 140 at turn 1 gives round(128.8) = 129.
                p.songTempo = std::round(s.tempo * kTempoSteps[turn % 3]);
                const auto& progs = progressions(s.genre);
                const auto chords = words(progs[turn % progs.size()]);
                // At the style's own tempo (turn % 3 == 0), 4 quarters at 120: 32 / 2 / 4 = 4, so
                // 16 bars; counts are whole multiples of four, then clamped to 8 through 48.
                int bars = int(std::ceil(kSongSeconds * s.tempo / p.songTempo / barSeconds / 4)) * 4;
                bars = std::clamp(bars, 8, 48);
                // Songs change chords on the bar, every other bar or twice a bar: variant 0 plays
                // one chord a bar; the variants after it hold each chord two bars or, in four,
                // play two a bar, so that a fit does not learn one harmonic rhythm for all music.
                for (std::size_t b = 0; b < std::size_t(bars); ++b) {
                    const auto chord = [&](std::size_t k) { return chords[k % chords.size()]; };
                    if (variant % 3 == 1) {
                        p.chords.push_back(chord(b / 2));
                    } else if (variant % 3 == 2 && style.quarters == 4) {
                        // Two chords a bar in MMA's chord notation, only for four-quarter styles;
                        // any other meter falls through to one chord a bar.
                        p.chords.push_back(chord(2 * b) + " / " + chord(2 * b + 1) + " /");
                    } else {
                        p.chords.push_back(chord(b));
                    }
                }
                // Transposition from -5 to +6 semitones, five steps round the twelve each turn:
                // turn 0 gives -5, turn 1 gives 0, turn 3 gives -2.
                p.transpose = int(turn * 5 % 12) - 5;
                // Seeds stay within 1 to 100000 and change with both the groove's index and the
                // variant.
                p.seed = int((index * 7919 + variant * 104729) % 100000) + 1;
                // The soundfont rotates with the turn, so neighbouring grooves play on different
                // fonts.
                p.soundfont = fonts[turn % fonts.size()];
                p.beatQuarters = s.beatQuarters;
                // alsoCountedFactors holds at most the one factor from the table.
                if (s.alsoFactor > 0) p.alsoCountedFactors = {s.alsoFactor};
                p.annotation = std::string(s.genre) + ", style " + s.stem + (*s.note ? std::string("; ") + s.note : "");
                char tempo[16];
                // %g prints the rounded tempo without a decimal part, so 129 reads "129" in the
                // name.
                std::snprintf(tempo, sizeof tempo, "%g", p.songTempo);
                p.name = "mma-" + std::string(s.stem) + "-" + groove + "-" + tempo + "-" + p.soundfont.name;
                // With kMapEvery of 7, grooves 3, 10, 17 and so on also give a moving-tempo copy,
                // pushed just before the steady piece; successive copies cycle through the four
                // kinds, offset by the variant.
                if (index % kMapEvery == kMapEvery / 2) {
                    corpus.pieces.push_back(withTempoMap(p, index / kMapEvery + variant, style.quarters));
                }
                corpus.pieces.push_back(std::move(p));
                ++index;
            }
        }
        // Left-out grooves become one skip per reason, with their count.
        for (const auto& [why, count] : leftOut) {
            corpus.skipped.push_back({std::to_string(count) + " mma grooves", why});
        }
    }

    auto addSoundtrack = [&](WrittenSource source, std::vector<std::filesystem::path> files, double excerpt) {
        // A file whose notes keep to no grid of its quarter notes has no beats to count them by.
        std::erase_if(files, [&](const std::filesystem::path& f) {
            const std::string what = std::string(sourceName(source)) + " " + f.filename().string();
            try {
                const double share = shareOnGrid(readMidiSummary(f));
                if (share >= kLeastShareOnGrid) return false;
                corpus.skipped.push_back({what, "its notes keep to no grid of its quarter notes (" +
                                                    std::to_string(int(std::lround(share * 100))) +
                                                    " % of them): its tempo does not count its music"});
            } catch (const std::exception& e) {
                corpus.skipped.push_back({what, e.what()});
            }
            return true;
        });
        std::vector<std::pair<std::string, std::string>> families;
        // Each file is its own family, so within a source the files alternate between the halves
        // in slug order.
        for (const auto& f : files) families.emplace_back(sourceName(source), std::string(sourceName(source)) + "-" + slug(f));
        assign(families);
        std::size_t index = 0;
        for (const auto& f : files) {
            WrittenPiece p;
            p.source = source;
            p.genre = "game";
            p.family = std::string(sourceName(source)) + "-" + slug(f);
            p.half = halfOf[p.family];
            p.midiFile = f;
            // The soundfont rotates per file, shifted by the variant.
            p.soundfont = fonts[(index++ + variant) % fonts.size()];
            // 0 plays the whole file; otherwise the audio and its truth are cut at this many
            // seconds.
            p.excerptSeconds = excerpt;
            p.annotation = std::string(sourceName(source)) + " soundtrack";
            // Such as ", its first 150 s".
            if (excerpt > 0) p.annotation += ", its first " + std::to_string(int(excerpt)) + " s";
            // Looked up by the lowered stem, as the keys of soundtrackNotes are written.
            if (const auto note = soundtrackNotes().find(slug(f)); note != soundtrackNotes().end()) {
                p.beatQuarters = note->second.beatQuarters;
                if (note->second.alsoFactor > 0) p.alsoCountedFactors = {note->second.alsoFactor};
                p.annotation += std::string("; ") + note->second.note;
            }
            p.name = p.family + "-" + p.soundfont.name;
            corpus.pieces.push_back(std::move(p));
        }
    };
    addSoundtrack(WrittenSource::openmsx, openMsx, 0);
    addSoundtrack(WrittenSource::blupi, blupi, kLongSoundtrackExcerptSeconds);
    addSoundtrack(WrittenSource::freedoom, freedoom, kLongSoundtrackExcerptSeconds);

    // The productions, split by their makers: the name before a project's first hyphen.
    if (variant == 0 && isFile(kLmmsProgram)) {
        const auto maker = [](const std::filesystem::path& f) {
            const std::string stem = f.stem().string();
            // "Some-Song" gives "lmms-some"; a stem with no hyphen uses all of it, as substr then
            // takes the rest.
            return "lmms-" + alphanumeric(stem.substr(0, stem.find('-')));
        };
        std::vector<std::pair<std::string, std::string>> families;
        for (const auto& f : productions) families.emplace_back("production", maker(f));
        assign(families);
        for (const auto& f : productions) {
            WrittenPiece p;
            p.source = WrittenSource::lmms;
            p.genre = "production";
            p.family = maker(f);
            p.half = halfOf[p.family];
            p.project = f;
            p.excerptSeconds = kProductionExcerptSeconds;
            p.name = "lmms-" + alphanumeric(f.stem().string());
            p.annotation = "LMMS demo song " + f.filename().string() + ", its first " +
                           std::to_string(int(kProductionExcerptSeconds)) + " s; counted at the project's tempo";
            corpus.pieces.push_back(std::move(p));
        }
    }
    return corpus;
}

std::string missingPackagesText(const WrittenCorpus& corpus) {
    // Empty text when nothing is missing; otherwise the package names follow in the order
    // writtenCorpus found them.
    if (corpus.missingPackages.empty()) return {};
    std::string text = "the written music needs packages that are not installed (tools/deps.sh installs them):";
    for (const auto& p : corpus.missingPackages) text += " " + p;
    return text;
}

std::string pieceFileStem(const std::string& name) {
    std::string stem;
    // Letters, digits and hyphens stay, everything else becomes '_': "a b/c" gives "a_b_c".
    for (char c : name) stem += (std::isalnum(static_cast<unsigned char>(c)) || c == '-') ? c : '_';
    return stem;
}

std::string mmaSong(const WrittenPiece& piece) {
    std::ostringstream song;
    // The first line is an MMA comment naming the piece.
    song << "// " << piece.name << "\n";
    // MMA varies timing and velocity at random: from a fixed seed, the same song every time.
    song << "RndSeed " << piece.seed << "\n";
    song << "Tempo " << piece.songTempo << "\n";
    song << "Groove " << piece.groove << "\n";
    song << "Transpose " << piece.transpose << "\n";
    for (std::size_t b = 0; b < piece.chords.size(); ++b) {
        // Each change whose bar matches is written just before that bar's chord line; a change at
        // a bar past the last is never written.
        for (const auto& [bar, command] : piece.tempoChanges) {
            if (bar == b) song << command << "\n";
        }
        // Bars are numbered from 1 in the song.
        song << (b + 1) << " " << piece.chords[b] << "\n";
    }
    return song.str();
}

namespace {

// The signed distance to the nearest multiple of step: tick 487 with step 120 gives 7, tick 473
// gives -7.
double offGrid(double tick, double step) { return tick - std::round(tick / step) * step; }

// The players' offset from the written grid, for a file whose every note sits a few ticks off
// it: when most notes lie off the grid of sixteenths and eighth-note triplets, the distance from
// the nearest sixteenth that most notes share (within two ticks); else 0.
double gridShift(const MidiSummary& midi) {
    const auto& notes = midi.noteOnTicks;
    const double tpq = midi.ticksPerQuarter;
    const double sixteenth = tpq / 4, triplet = tpq / 3;
    std::size_t onGrid = 0;
    std::map<long long, std::size_t> offsets;
    for (std::int64_t t : notes) {
        const double tick = double(t);
        // Within one tick of either grid; with 480 ticks a quarter, sixteenths fall every 120
        // ticks and triplet eighths every 160.
        if (std::min(std::abs(offGrid(tick, sixteenth)), std::abs(offGrid(tick, triplet))) <= 1) ++onGrid;
        // A histogram of each note's rounded offset from its nearest sixteenth.
        offsets[std::llround(offGrid(tick, sixteenth))]++;
    }
    double shift = 0;
    // Searched only when fewer than half the notes sit within a tick of the grid.
    if (onGrid * 2 < notes.size()) {
        std::size_t best = 0;
        for (const auto& [offset, count] : offsets) {
            std::size_t near = 0;
            double sum = 0;
            // For each offset, counts the notes within two ticks of it and their mean offset; the
            // densest window wins, the first on ties: 30 notes at +5 and 10 at +6 give 40 notes
            // and a shift of 5.25.
            for (auto it = offsets.lower_bound(offset - 2); it != offsets.end() && it->first <= offset + 2; ++it) {
                near += it->second;
                sum += double(it->first) * double(it->second);
            }
            if (near > best) {
                best = near;
                shift = sum / double(near);
            }
        }
        // The cluster must hold at least 40 % of the notes, else no shift applies.
        if (best * 5 < notes.size() * 2) shift = 0;
    }
    return shift;
}

// Notes within this share of a quarter note of the grid keep to it.
constexpr double kOnGridQuarters = 1.0 / 48;

}  // namespace

double shareOnGrid(const MidiSummary& midi) {
    const auto& notes = midi.noteOnTicks;
    if (notes.empty()) return 0;
    const double tpq = midi.ticksPerQuarter;
    const double shift = gridShift(midi);
    // The tolerance in ticks, never under one: 480 ticks a quarter give 10, 24 give 1.
    const double within = std::max(1.0, kOnGridQuarters * tpq);
    std::size_t on = 0;
    for (std::int64_t t : notes) {
        const double tick = double(t) - shift;
        // With 480 ticks a quarter and no shift, tick 487 lies 7 from 480 and counts; tick 500
        // lies 20 from both grids and does not.
        on += std::min(std::abs(offGrid(tick, tpq / 4)), std::abs(offGrid(tick, tpq / 3))) <= within;
    }
    return double(on) / double(notes.size());
}

PieceTruth midiTruth(const MidiSummary& midi, double beatQuarters, double endSeconds, double& counted) {
    PieceTruth truth;
    // Stays 0 unless the piece turns out steady.
    counted = 0;
    const auto& notes = midi.noteOnTicks;
    if (notes.empty()) throw std::runtime_error("the MIDI file plays no note");
    const double tpq = midi.ticksPerQuarter;
    // Beats take the same offset the players keep from the grid, so they fall where the notes
    // sound.
    const double shift = gridShift(midi);

    double lastNote = double(notes.back());
    if (endSeconds > 0) {
        // The excerpt's music ends a second before the cut.
        const auto inside = std::find_if(notes.rbegin(), notes.rend(),
                                         [&](std::int64_t t) { return midi.secondsAt(double(t)) < endSeconds - 1; });
        if (inside == notes.rend()) throw std::runtime_error("the excerpt plays no note");
        lastNote = double(*inside);
    }
    const double firstNote = double(notes.front());

    std::vector<double> beatTicks;
    for (std::size_t m = 0; m < midi.meters.size(); ++m) {
        const auto& meter = midi.meters[m];
        const double from = double(meter.tick);
        // Each meter runs to the next meter's tick; the last runs four quarters past the last
        // note, which the note filter below trims.
        const double to = m + 1 < midi.meters.size() ? double(midi.meters[m + 1].tick) : lastNote + 4 * tpq;
        // 6/8, 9/8 and 12/8 count dotted quarters (1.5 quarters); 3/8 counts quarters.
        const bool compound = meter.denominator == 8 && meter.numerator % 3 == 0 && meter.numerator > 3;
        const double quarters = beatQuarters > 0 ? beatQuarters : (compound ? 1.5 : 1.0);
        const double step = quarters * tpq;
        // The bar in ticks: 6/8 with 480 ticks a quarter is 6 * 4 / 8 = 3 quarters, 1440 ticks,
        // two beats of 720.
        const double bar = meter.numerator * 4.0 / meter.denominator * tpq;
        // A meter's time is taken at the shifted tick, like the beats.
        truth.meters.push_back({midi.secondsAt(from + shift), meter.numerator, meter.denominator});
        for (double t = from; t < to - 1e-9; t += step) {
            const double tick = t + shift;
            // Beats more than a quarter beat before the first note or after the last are dropped,
            // so the grid starts and ends with the music.
            if (tick < firstNote - step / 4 || tick > lastNote + step / 4) continue;
            beatTicks.push_back(tick);
            // Bar lines are known where the beat is counted as the meter is written.
            const double inBar = std::fmod(t - from, bar);
            // Downbeats are kept only when the meter sets the beat; with beatQuarters set they
            // stay empty. The 1e-6 on either side absorbs rounding in fmod.
            if (beatQuarters <= 0 && (inBar < 1e-6 || bar - inBar < 1e-6)) truth.downbeats.push_back(midi.secondsAt(tick));
        }
    }
    // Two beats at least, so every beat has an interval to take its tempo from.
    if (beatTicks.size() < 2) throw std::runtime_error("the MIDI file has fewer than two beats of music");
    for (double tick : beatTicks) truth.beats.push_back(midi.secondsAt(tick));
    // The counted tempo between each beat and the next.
    for (std::size_t i = 0; i < truth.beats.size(); ++i) {
        // Each beat's tempo comes from its interval to the next, the last beat reusing the one
        // before: beats 0.5 s apart give 120 BPM.
        const std::size_t a = i + 1 < truth.beats.size() ? i : i - 1;
        truth.stepTimes.push_back(truth.beats[i]);
        truth.stepBpm.push_back(60 / (truth.beats[a + 1] - truth.beats[a]));
    }
    truth.musicStart = truth.beats.front();
    // The music ends one last interval after the last beat.
    truth.musicEnd = truth.beats.back() + 60 / truth.stepBpm.back();
    // The tempo as written, in counted beats: every change inside the music.
    for (const auto& t : midi.tempos) {
        // An event before the first beat, such as the tempo at tick 0, counts from the first beat.
        const double tick = std::max(double(t.tick), beatTicks.front());
        // The break relies on the tempo events coming in tick order; every later event is ignored.
        if (tick > beatTicks.back()) break;
        // The counted tempo from the first beat on or after the change (beats played a few ticks
        // off the grid fall just after it).
        const auto beat = std::lower_bound(truth.beats.begin(), truth.beats.end(), midi.secondsAt(tick) - 1e-9);
        const double local = truth.localBpm(beat != truth.beats.end() ? *beat : truth.beats.back());
        // A point is added only when the counted tempo changes; two events at one time leave a
        // single point holding the later one's tempo.
        if (truth.map.empty() || std::abs(truth.map.back().bpm - local) > 1e-6) {
            if (!truth.map.empty() && std::abs(truth.map.back().timeSeconds - midi.secondsAt(tick)) < 1e-9) {
                truth.map.back().bpm = local;
            } else {
                truth.map.push_back({midi.secondsAt(tick), local, false});
            }
        }
    }
    // Steady: every beat within 1 % of the median tempo (a ritardando or a change makes a map).
    std::vector<double> sorted = truth.stepBpm;
    // nth_element puts the median, the upper one for an even count, in the middle without a full
    // sort.
    std::nth_element(sorted.begin(), sorted.begin() + std::ptrdiff_t(sorted.size() / 2), sorted.end());
    const double median = sorted[sorted.size() / 2];
    truth.steady = std::all_of(truth.stepBpm.begin(), truth.stepBpm.end(),
                               [&](double bpm) { return std::abs(bpm - median) <= 0.01 * median; });
    // counted is the map's first tempo, or the median when there is no map.
    if (truth.steady) counted = truth.map.empty() ? median : truth.map.front().bpm;
    return truth;
}

ProjectHead readProjectHead(const std::filesystem::path& project) {
    std::string xml;
    if (project.extension() == ".mmpz") {
        // A .mmpz project becomes XML through LMMS's --dump; other projects are read as text.
        xml = commandOutput(lmmsCommand() + " --dump " + quoted(project.string()) + " 2> /dev/null");
    } else {
        std::ifstream in(project);
        std::stringstream text;
        text << in.rdbuf();
        xml = text.str();
    }
    std::smatch head;
    // Only the first head tag is searched, and its attributes are matched within that tag's text
    // alone.
    if (!std::regex_search(xml, head, std::regex("<head\\b[^>]*>"))) {
        throw std::runtime_error("no <head> in " + project.string());
    }
    const std::string attributes = head.str();
    const auto attribute = [&](const char* name) -> std::optional<double> {
        std::smatch m;
        // Digits and dots only: bpm="140" gives 140, while a value with a sign or exponent counts
        // as absent.
        const std::regex pattern(std::string("\\b") + name + "=\"([0-9.]+)\"");
        if (!std::regex_search(attributes, m, pattern)) return std::nullopt;
        return std::stod(m[1].str());
    };
    ProjectHead h;
    h.bpm = attribute("bpm").value_or(0);
    // Missing meter attributes default to 4/4.
    h.numerator = int(attribute("timesig_numerator").value_or(4));
    h.denominator = int(attribute("timesig_denominator").value_or(4));
    // !(bpm > 0) rejects a missing, zero or NaN tempo alike.
    if (!(h.bpm > 0)) throw std::runtime_error("no tempo in " + project.string());
    return h;
}

PieceTruth productionTruth(const ProjectHead& head, double firstSound, double lastSound, double& counted) {
    PieceTruth truth;
    // One beat in seconds: 120 BPM gives 0.5 s.
    const double step = 60 / head.bpm;
    // Bars are placed only for quarter-note meters of 2, 3, 4 or 6 beats; any other meter keeps
    // beats without downbeats.
    const bool barsKnown = head.denominator == 4 && (head.numerator == 2 || head.numerator == 3 ||
                                                     head.numerator == 4 || head.numerator == 6);
    truth.meters.push_back({0, head.numerator, head.denominator});
    // Beats lie on multiples of the step from time zero, the first no earlier than a quarter step
    // before the first sound: a first sound at 1.1 s with 0.5 s steps gives k = ceil(1.95) = 2, a
    // beat at 1.0 s, and beats run to the last multiple at or before the last sound.
    for (long k = std::max(0L, long(std::ceil((firstSound - step / 4) / step))); k * step <= lastSound; ++k) {
        truth.beats.push_back(double(k) * step);
        // Every numerator-th beat from time zero, so bars count from the project's start.
        if (barsKnown && k % head.numerator == 0) truth.downbeats.push_back(double(k) * step);
    }
    if (truth.beats.size() < 2) throw std::runtime_error("the production has fewer than two beats of music");
    for (double beat : truth.beats) {
        truth.stepTimes.push_back(beat);
        truth.stepBpm.push_back(head.bpm);
    }
    // One map point: a steady tempo throughout.
    truth.map.push_back({truth.beats.front(), head.bpm, false});
    truth.musicStart = truth.beats.front();
    truth.musicEnd = truth.beats.back() + step;
    counted = head.bpm;
    return truth;
}

RenderedWritten renderWrittenPiece(const WrittenPiece& piece, const std::filesystem::path& folder) {
    if (piece.source == WrittenSource::lmms) {
        RenderedWritten rendered;
        // LMMS runs some synthesisers in a process of their own, which on a busy machine may not
        // answer in time: the song then renders silent, or LMMS gives up, and is rendered again.
        float peak = 0;
        // Tries until a render has a nonzero peak or the attempts run out; a throw on the last
        // attempt propagates.
        for (int attempt = 0; attempt < kProductionRenderAttempts && !(peak > 0); ++attempt) {
            try {
                rendered.signal = renderProduction(piece, folder);
            } catch (const std::runtime_error&) {
                if (attempt + 1 == kProductionRenderAttempts) throw;
                continue;
            }
            // The largest absolute sample over both channels.
            for (float v : rendered.signal.interleaved) peak = std::max(peak, std::abs(v));
        }
        if (!(peak > 0)) throw std::runtime_error(piece.project.string() + " renders silent");
        const auto& samples = rendered.signal.interleaved;
        // Audible means louder than 1 % of the peak: a peak of 0.8 sets the threshold at 0.008.
        const auto audible = [&](float v) { return std::abs(v) > float(kAudibleShareOfPeak) * peak; };
        const auto first = std::find_if(samples.begin(), samples.end(), audible);
        const auto last = std::find_if(samples.rbegin(), samples.rend(), audible);
        const double rate = rendered.signal.sampleRate;
        // Halving the sample index gives the stereo frame: index 88201 is frame 44100, 1.0 s at
        // 44100 Hz.
        const double firstSound = double((first - samples.begin()) / 2) / rate;
        // rend() - last - 1 turns the reverse iterator into the forward index of the last audible
        // sample.
        const double lastSound = double((samples.rend() - last - 1) / 2) / rate;
        // readProjectHead runs only after the render and can still throw on a project without a
        // tempo.
        rendered.truth = productionTruth(readProjectHead(piece.project), firstSound, lastSound, rendered.countedBpm);
        rendered.truth.durationSeconds = double(rendered.signal.frames()) / rate;
        return rendered;
    }
    std::filesystem::path midi = piece.midiFile;
    if (piece.source == WrittenSource::mma) {
        const std::string stem = pieceFileStem(piece.name);
        const std::filesystem::path song = folder / (stem + ".mma");
        midi = folder / (stem + ".mid");
        const std::filesystem::path log = folder / (stem + ".log");
        {
            std::ofstream out(song);
            out << mmaSong(piece);
            if (!out) throw std::runtime_error("cannot write " + song.string());
        }
        // PYTHONHASHSEED=0 fixes the Python hash seed, so together with RndSeed each run of a
        // piece writes the same MIDI.
        const std::string command = std::string("PYTHONHASHSEED=0 ") + kMmaProgram + " -f " + quoted(midi.string()) + " " +
                                    quoted(song.string()) + " > " + quoted(log.string()) + " 2>&1";
        const int status = std::system(command.c_str());
        std::error_code error;
        if (status != 0 || !std::filesystem::is_regular_file(midi, error)) {
            std::ifstream in(log);
            std::stringstream text;
            text << in.rdbuf();
            // The error carries the whole log; the song, any MIDI and the log stay in the folder.
            throw std::runtime_error("mma failed on " + song.string() + ": " + text.str());
        }
        // The song and log go only on success; the MIDI stays until it has been played.
        std::filesystem::remove(song, error);
        std::filesystem::remove(log, error);
    }
    RenderedWritten rendered;
    const MidiSummary summary = readMidiSummary(midi);
    // Truth is taken before playback, so a file with no notes or fewer than two beats throws
    // before any audio is made.
    rendered.truth = midiTruth(summary, piece.beatQuarters, piece.excerptSeconds, rendered.countedBpm);
    std::vector<float> left, right;
    // The excerpt is passed along so that the audio and its truth share the cut.
    playMidiFile(midi, piece.soundfont.path, kRate, kTailSeconds, piece.excerptSeconds, left, right);
    if (piece.source == WrittenSource::mma) {
        std::error_code error;
        // Only the MIDI made here is deleted; a soundtrack's file stays where it was found.
        std::filesystem::remove(midi, error);
    }
    rendered.signal = stereoSignal(left, right, kRate);
    // The length comes from the left channel.
    rendered.truth.durationSeconds = double(left.size()) / kRate;
    return rendered;
}

audio::testkit::Signal stereoSignal(const std::vector<float>& left, const std::vector<float>& right, double rate) {
    audio::testkit::Signal signal;
    signal.sampleRate = rate;
    signal.channels = 2;
    // The signal takes left's length; right must be at least as long.
    signal.interleaved.resize(left.size() * 2);
    for (std::size_t i = 0; i < left.size(); ++i) {
        signal.interleaved[2 * i] = left[i];
        signal.interleaved[2 * i + 1] = right[i];
    }
    return signal;
}

WrittenFile writeWrittenPiece(const WrittenPiece& piece, const std::filesystem::path& folder,
                              void (*master)(audio::testkit::Signal&)) {
    RenderedWritten rendered = renderWrittenPiece(piece, folder);
    // master, when given, changes the signal in place before it is written; the truth is kept as
    // rendered.
    if (master) master(rendered.signal);
    WrittenFile written;
    written.file = folder / (pieceFileStem(piece.name) + ".wav");
    // Written as 16-bit PCM, writeWav's default encoding.
    audio::testkit::writeWav(written.file, rendered.signal);
    written.truth = std::move(rendered.truth);
    written.countedBpm = rendered.countedBpm;
    written.alsoCountedFactors = piece.alsoCountedFactors;
    // Measured after master ran, so any change it made to the length shows here.
    written.audioSeconds = double(rendered.signal.frames()) / rendered.signal.sampleRate;
    return written;
}

}  // namespace corvel::bench
