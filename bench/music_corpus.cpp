/*
 * Builds a benchmark corpus of synthetic pieces whose beats, downbeats, meters and tempo map are
 * known exactly, and renders them to audio. Named grooves describe one bar per instrument as step
 * patterns; buildTimeline lays a piece's sections out as timed steps, and renderTimeline walks
 * those steps and calls one player interface, which Band implements by synthesising straight into
 * a stereo Mix and GmPlayers implements by collecting General MIDI notes for a soundfont.
 * pieceTruth reads the same timeline to report the ground truth, so truth and audio agree because
 * both rebuild it deterministically from the same PieceSpec. renderPiece then adds reverb,
 * optional drive, normalisation, hiss and mono folding, and musicCorpus lists the specs and
 * derives seeded variants with shifted key and tempo.
 */
#include "music_corpus.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <map>
#include <random>
#include <stdexcept>

namespace corvel::bench {
namespace {

constexpr double kPi = 3.14159265358979323846;

// ---------------------------------------------------------------------------------------------
// Grooves: one bar of patterns per instrument, a character per step: 'X' accent, 'x' normal,
// 'o' ghost, 'O' (bass) an octave up, '.' rest. A pattern shorter than the bar repeats.

struct Groove {
    // The time signature is only reported, through pieceTruth's meter list; the step layout and
    // timing come from beatSteps and beatUnits alone.
    int numerator = 4;
    int denominator = 4;
    // Steps per beat: the vector's size is the number of beats in the bar and its sum is
    // stepsPerBar(). beatUnits is indexed in parallel with it, so the two must have the same
    // length.
    std::vector<int> beatSteps{4, 4, 4, 4};
    // Each step lasts beatUnits[b] / beatSteps[b] counted beats; for 7/8 with steps {4, 4, 6} and
    // units {1, 1, 1.5}, every step is 0.25 of a counted beat, and the bar is 3.5 counted beats
    // long.
    std::vector<double> beatUnits{1, 1, 1, 1};  // counted beats per beat (1.5 for the long beat of 7/8)
    // 0.5 plays straight; swungTime moves only the odd steps of beats with an even number of
    // steps, so swing has no effect on triplet grids.
    double swing = 0.5;                         // share of a step pair taken by its first step
    // Each lane is indexed by step-in-bar modulo its length, and an empty lane never sounds,
    // because laneVelocity returns 0 for it.
    std::string kick, snare, hat, open, ride, clap, rim, shaker, bass, stab, arp, click, bursts;
    // A plucked synth arpeggio whose figure turns every `cycle` steps, whatever the beat, the
    // first note of each turn the loudest; played at `level` against the kick, with an echo a
    // dotted eighth later where `echo`.
    struct Pluck {
        // An empty lane turns the pluck off.
        std::string lane;
        // The number of steps in one turn of the figure, counted over the whole timeline rather
        // than the bar; with a triad, 3 walks root, third and fifth, and 5 adds the root and third
        // an octave up.
        int cycle = 3;
        // Scales the pluck's velocity before the section level is applied; values above 1 make it
        // louder than a full-velocity lane note.
        double level = 0.6;
        bool echo = false;
    } pluck;
    // A sustained chord from the first step of each bar to the bar's end.
    bool pad = false;
    // Replaces the bass lane's pitches with a root, third, fifth and chromatic approach line, and
    // switches the chords to the jazz progression and seventh voicings.
    bool walkingBass = false;
    // A 220 Hz tone under the whole file, started only when the piece's first step belongs to this
    // groove.
    bool sineBed = false;
    // Allows tom fills on phrase ends and crashes on every eighth bar; both also need hasDrums().
    bool fills = true;
    // The chance of a melody note on each beat's first step, half of it on a beat's middle step.
    double melody = 0;  // density of the melody line, 0 for none

    // Used only to scale the crescendo of the pickup snare.
    int stepsPerBar() const {
        int n = 0;
        for (int s : beatSteps) n += s;
        return n;
    }
    // Only kick, snare and ride count, so a groove with claps or hats but none of these gets no
    // fills or crashes, a piano pickup instead of a snare lead-in, and no final kick and crash.
    bool hasDrums() const { return !kick.empty() || !snare.empty() || !ride.empty(); }
};

// Four beats of one counted unit each, divided into stepsPerBeat steps; 4 gives sixteenths, 3 an
// eighth-note triplet grid.
Groove fourFour(int stepsPerBeat) {
    Groove g;
    g.beatSteps.assign(4, stepsPerBeat);
    return g;
}

// Callers must pass beatSteps and beatUnits of equal length; nothing here checks it.
Groove meter(int numerator, int denominator, std::vector<int> beatSteps, std::vector<double> beatUnits) {
    Groove g;
    g.numerator = numerator;
    g.denominator = denominator;
    g.beatSteps = std::move(beatSteps);
    g.beatUnits = std::move(beatUnits);
    return g;
}

// Builds every groove once, keyed by the name that SectionSpec uses. Later grooves copy earlier
// ones through operator[], which would silently insert a default groove for a name not yet built,
// so the order of the blocks matters.
std::map<std::string, Groove> makeGrooves() {
    std::map<std::string, Groove> all;
    {
        // Sixteen sixteenth steps per bar: each lane here is written out for the full bar.
        Groove g = fourFour(4);
        g.kick = "X.......X.x.....";
        g.snare = "....X.......X...";
        g.hat = "x.x.x.x.x.x.x.x.";
        g.bass = "x.x.x.x.x.x.x.x.";
        g.stab = "x.......x.......";
        g.melody = 0.3;
        all["rock"] = g;
        // A copy, so the chorus keeps the verse's snare, bass and swing and overrides only what it
        // assigns.
        Groove chorus = g;
        chorus.kick = "X.x.....X.x...x.";
        chorus.hat.clear();
        chorus.ride = "x.x.x.x.x.x.x.x.";
        chorus.stab = "x...x...x...x...";
        chorus.pad = true;
        chorus.melody = 0.5;
        all["rockchorus"] = chorus;
        // Three beats of four steps: twelve-character lanes.
        Groove three = meter(3, 4, {4, 4, 4}, {1, 1, 1});
        three.kick = "X.......X...";
        three.snare = "....X.......";
        three.hat = "x.x.x.x.x.x.";
        three.bass = "x.x.x.x.x.x.";
        three.stab = "x...........";
        three.melody = 0.3;
        all["rock34"] = three;
        // Fourteen steps grouped 4 + 4 + 6; the last beat is 1.5 counted beats long, so its six
        // steps keep the same length as the others.
        Groove seven = meter(7, 8, {4, 4, 6}, {1, 1, 1.5});
        seven.kick = "X.......X.....";
        seven.snare = "....X.......X.";
        seven.hat = "x.x.x.x.x.x.x.";
        seven.bass = "x.x.x.x.x.x.x.";
        seven.stab = "x.......x.....";
        seven.melody = 0.3;
        all["rock78"] = seven;
    }
    {
        Groove g = fourFour(4);
        g.kick = "X......xX.......";
        g.snare = "....X.......X...";
        g.clap = "....x.......x...";
        g.hat = "xoxoxoxoxoxoxoxo";
        g.bass = "x.....x.x.....x.";
        g.stab = "x...x...x...x...";
        g.pad = true;
        g.melody = 0.5;
        all["pop"] = g;
        Groove verse = g;
        verse.kick = "X.......X.......";
        verse.clap.clear();
        verse.snare = "....x.......x...";
        verse.hat = "x.x.x.x.x.x.x.x.";
        verse.stab = "x.......x.......";
        verse.pad = false;
        verse.melody = 0.6;
        all["popverse"] = verse;
    }
    {
        Groove g = fourFour(4);
        g.kick = "X...X...X...X...";
        g.clap = "....X.......X...";
        g.shaker = "oooooooooooooooo";
        g.open = "..X...X...X...X.";
        g.bass = "..x...x...x...x.";
        g.stab = "..x.......x.....";
        g.pad = true;
        g.fills = false;
        all["house"] = g;
    }
    {
        Groove g = fourFour(4);
        g.kick = "X...X...X...X...";
        g.snare = "....X.......X...";
        g.open = "..x...x...x...x.";
        g.hat = "x.x.x.x.x.x.x.x.";
        g.bass = "x.O.x.O.x.O.x.O.";
        g.stab = "..x...x...x...x.";
        g.pad = true;
        g.melody = 0.3;
        all["disco"] = g;
    }
    {
        Groove g = fourFour(4);
        g.kick = "X..x..x...X..x..";
        g.snare = "....X..o.o..X..o";
        g.hat = "XoxoXoxoXoxoXoxo";
        g.bass = "X..x..x.x.O..x.x";
        g.stab = "..x..x....x..x..";
        g.swing = 0.54;
        all["funk"] = g;
    }
    {
        Groove g = fourFour(4);
        g.kick = "X......x..X.....";
        g.snare = "....X.......X...";
        g.hat = "x.x.x.x.x.x.x.xo";
        g.bass = "x......x..x.....";
        g.stab = "x.......x.....x.";
        g.swing = 0.62;
        all["boombap"] = g;
    }
    {
        // Counted at the snare's pulse: the hats run at four times that.
        Groove g = fourFour(8);
        // Eight steps per counted beat, 32 per bar; the counted tempo is the snare's half-time
        // pulse.
        g.kick = "X.....x.........x.x.......x.....";
        g.snare = "........X...............X.......";
        g.hat = "x.x.x.x.x.x.x.x.x.x.x.x.xxxxx.x.";
        g.bass = "X.....x.........x.x.......x.....";
        g.pad = true;
        g.melody = 0.2;
        g.fills = false;
        all["trap"] = g;
    }
    {
        Groove g = fourFour(4);
        g.kick = "X.....x...x.....";
        g.snare = "....X.......X...";
        g.hat = "xxxxxxxxxxxxxxxx";
        g.bass = "xxxxxxxxxxxxxxxx";
        g.pad = true;
        g.melody = 0.25;
        all["halfrock"] = g;
    }
    {
        // Triplet grid, 12 steps per bar; step 6 is beat 3, where the kick and rim fall.
        Groove g = fourFour(3);
        g.kick = "......X.....";
        g.rim = "......X.....";
        g.hat = "x.xx.xx.xx.x";
        g.stab = "...x.....x..";
        g.bass = "x....xX..x..";
        g.melody = 0.3;
        g.fills = false;
        all["onedrop"] = g;
    }
    {
        // Three beats of two eighth steps each.
        Groove g = meter(3, 4, {2, 2, 2}, {1, 1, 1});
        g.kick = "X.....";
        g.hat = "..x.x.";
        g.bass = "X.....";
        g.stab = "..x.x.";
        g.pad = true;
        g.melody = 0.6;
        g.fills = false;
        all["waltz"] = g;
        Groove piano = g;
        piano.kick.clear();
        piano.hat.clear();
        piano.pad = false;
        piano.melody = 0.5;
        all["pianowaltz"] = piano;
    }
    {
        // Two beats of three eighth steps, each beat one counted unit, so the counted beat is the
        // dotted quarter and a step is an eighth.
        Groove g = meter(6, 8, {3, 3}, {1, 1});
        g.kick = "X.....";
        g.snare = "...X..";
        g.hat = "xxxxxx";
        g.bass = "X..x..";
        g.arp = "xxxxxx";
        g.melody = 0.4;
        all["sixeight"] = g;
        Groove ballad = g;
        ballad.kick.clear();
        ballad.snare.clear();
        ballad.hat.clear();
        ballad.bass = "X.....";
        all["sixeightpiano"] = ballad;
    }
    {
        // On a triplet grid the offbeat eighth is the third triplet, which gives the swing; the
        // swing field stays 0.5 because odd-length beats are never swung anyway.
        Groove g = fourFour(3);
        g.ride = "X..x.xX..x.x";
        g.hat = "...x.....x..";
        g.kick = "o.....o.....";
        g.snare = ".....o....o.";
        g.bass = "x..x..x..x..";
        g.walkingBass = true;
        g.stab = "x....x......";  // the Charleston: on 1 and on the swung 8th after 2
        g.melody = 0.5;
        all["jazz"] = g;
    }
    {
        Groove g = fourFour(4);
        g.kick = "X.........X.....";
        g.snare = "....X......oX...";
        g.hat = "x.x.x.x.x.x.x.x.";
        g.bass = "x.........x.....";
        g.pad = true;
        g.fills = false;
        all["dnb"] = g;
    }
    {
        Groove g = fourFour(4);
        g.kick = "X...x.x.X...x...";
        g.snare = "....X.......X...";
        g.hat = "x.x.x.x.x.x.x.x.";
        g.bass = "x.x.x.x.x.x.x.x.";
        g.stab = "x.......x.......";
        all["punk"] = g;
    }
    {
        // Drums alone, as a drummer's practice loop or a beat before the band comes in.
        Groove g = fourFour(4);
        g.snare = "....X.......X...";
        g.hat = "x.x.x.x.x.x.x.x.";
        g.kick = "X...X...X...X...";
        all["drumspunk"] = g;
        g.kick = "X.......X.x.....";
        all["drumsrock"] = g;
        g.kick = "X..x..x...X.....";
        g.snare = "....X..x.x..X...";
        all["drumsfunk"] = g;
        g.kick = "X.........X.....";
        g.snare = "....X.......X...";
        g.hat = "xxxxxxxxxxxxxxxx";
        all["drumsslow"] = g;
    }
    {
        // Two eighth steps per beat, eight steps per bar.
        Groove g = fourFour(2);
        g.bass = "X...x...";
        g.arp = "xxxxxxxx";
        g.melody = 0.5;
        g.fills = false;
        all["ballad"] = g;
    }
    {
        Groove g = fourFour(3);
        g.kick = "X.....x.....";
        g.snare = "...X.....X..";
        g.hat = "X.xx.xX.xx.x";
        g.bass = "x.xx.xx.xx.x";
        g.stab = "...x.....x..";
        g.melody = 0.3;
        all["shuffle"] = g;
        Groove soul = fourFour(3);
        soul.kick = "X.....x..x..";
        soul.snare = "...X.....X..";
        soul.hat = "xxxxxxxxxxxx";
        soul.arp = "xxxxxxxxxxxx";
        soul.bass = "X.....x..x..";
        soul.melody = 0.4;
        all["soul"] = soul;
    }
    {
        // One step per beat; 'X' on the downbeat maps to velocity 1.0, which renderTimeline plays
        // as the accented click.
        Groove g = fourFour(1);
        g.click = "Xxxx";
        g.fills = false;
        all["click"] = g;
        Groove three = meter(3, 4, {1, 1, 1}, {1, 1, 1});
        three.click = "Xxx";
        three.fills = false;
        all["click34"] = three;
        // Bursts on every beat over a steady sine, with no drum lanes, so no fills, crashes or
        // pickup snare.
        Groove bed = fourFour(1);
        bed.bursts = "xxxx";
        bed.sineBed = true;
        bed.fills = false;
        all["clickbed"] = bed;
    }
    {
        // Programmed productions: busy hats over a slow groove, loops, synth arpeggios, and the
        // sparse parts around them (a pad or a lone instrument before the beat comes in, a
        // breakdown where the drums drop out).
        Groove g = fourFour(4);
        g.kick = "X......x..X..x..";
        g.snare = "....X.......X...";
        g.hat = "XxoxXxoxXxoxXxxx";
        g.bass = "x......x..x..x..";
        g.stab = "x.......x.....x.";
        g.pad = true;
        g.fills = false;
        all["busyhats"] = g;
        Groove drop = g;  // the beat drops out: bass, chords and pad go on
        drop.kick.clear();
        drop.snare.clear();
        drop.hat.clear();
        all["busyhatsdrop"] = drop;
        // Sixteenth triplets: the hats run in triplet eighths with rolls of triplet sixteenths.
        Groove triplets = fourFour(6);
        // Six triplet-sixteenth steps per beat, 24 per bar.
        triplets.kick = "X.........x.X.....x.....";
        triplets.snare = "......X...........X.....";
        triplets.hat = "x.x.x.x.x.x.xxx.x.x.xxxx";
        triplets.bass = "X.........x.X...........";
        triplets.pad = true;
        triplets.melody = 0.2;
        triplets.fills = false;
        all["triplethats"] = triplets;
        // A short loop and its variations: the kick pattern moves, the hats come and go.
        Groove loop = fourFour(4);
        loop.kick = "X..x..x...X..x..";
        loop.clap = "....X.......X...";
        loop.hat = "xxxxxxxxxxxxxxxx";
        loop.bass = "x..x..x...x..x..";
        loop.arp = "x.xxx.xxx.xxx.xx";
        loop.fills = false;
        all["loop"] = loop;
        Groove loopB = loop;
        loopB.kick = "X...X...X...X...";
        loopB.hat = "..x...x...x...x.";
        all["loopvar"] = loopB;
        Groove loopC = loop;
        loopC.kick.clear();
        loopC.clap = "............X.X.";
        all["loopfill"] = loopC;
        Groove loopDrop = loop;
        loopDrop.kick.clear();
        loopDrop.clap.clear();
        loopDrop.hat.clear();
        loopDrop.pad = true;
        all["loopdrop"] = loopDrop;
        // Synth-pop: sixteenth arpeggios over a plain beat.
        Groove synth = fourFour(4);
        synth.kick = "X.......X.......";
        synth.snare = "....X.......X...";
        synth.hat = "..x...x...x...x.";
        synth.bass = "x.x.x.x.x.x.x.x.";
        synth.arp = "xxxxxxxxxxxxxxxx";
        synth.melody = 0.3;
        synth.fills = false;
        all["synthpop"] = synth;
        Groove arpAlone = fourFour(4);
        arpAlone.arp = "xxxxxxxxxxxxxxxx";
        arpAlone.fills = false;
        all["arpalone"] = arpAlone;
        // Intros: a pad alone, or keys alone on a syncopated figure.
        Groove padAlone = fourFour(4);
        padAlone.pad = true;
        padAlone.fills = false;
        all["padalone"] = padAlone;
        Groove keysAlone = fourFour(4);
        keysAlone.stab = "x.....x.....x...";
        keysAlone.fills = false;
        all["keysalone"] = keysAlone;
        Groove dotted = fourFour(4);  // keys alone on a dotted-eighth figure, three against the beat
        dotted.stab = "x.....x.....x...";
        dotted.bass = "x.....x.....x...";
        dotted.fills = false;
        all["dottedkeys"] = dotted;
        Groove hatsInThrees = loop;  // the kick and clap drop out, the hats run on in threes
        hatsInThrees.kick.clear();
        hatsInThrees.clap.clear();
        hatsInThrees.hat = "x..x..x..x..x..x";
        hatsInThrees.arp.clear();
        hatsInThrees.pad = true;
        all["loophatsinthrees"] = hatsInThrees;
        // Dance tracks under a plucked arpeggio that turns every three or five sixteenths, and
        // their breakdowns, where the arpeggio plays on over the pad alone.
        Groove houseArp = all["house"];
        // A copy of house, which was built earlier in this function, with the chord stabs swapped
        // for the pluck.
        houseArp.stab.clear();
        // Lane, cycle, level, echo, in declaration order.
        houseArp.pluck = {"xxxxxxxxxxxxxxxx", 3, 0.6, true};
        all["housearp"] = houseArp;
        Groove tranceArp = fourFour(4);
        tranceArp.kick = "X...X...X...X...";
        tranceArp.clap = "....X.......X...";
        tranceArp.hat = "x.x.x.x.x.x.x.x.";
        tranceArp.open = "..X...X...X...X.";
        tranceArp.bass = ".xxx.xxx.xxx.xxx";
        tranceArp.pluck = {"xxxxxxxxxxxxxxxx", 3, 1.1, true};
        tranceArp.fills = false;
        all["trancearp"] = tranceArp;
        Groove technoArp = tranceArp;
        technoArp.clap.clear();
        technoArp.hat = "..x...x...x...x.";
        technoArp.open.clear();
        technoArp.rim = "......x.......x.";
        technoArp.bass = "x.x.x.x.x.x.x.x.";
        technoArp.pluck = {"xxxxxxxxxxxxxxxx", 5, 0.7, true};
        all["technoarp"] = technoArp;
        Groove dnbArp = all["dnb"];
        dnbArp.pluck = {"xxxxxxxxxxxxxxxx", 3, 0.7, false};
        all["dnbarp"] = dnbArp;
        // Each breakdown keeps only its source's pluck over a pad, under the source's name with
        // "break" appended, e.g. "housearpbreak".
        for (const char* name : {"housearp", "trancearp", "technoarp", "dnbarp"}) {
            Groove breakdown = fourFour(4);
            breakdown.pluck = all[name].pluck;
            breakdown.pad = true;
            breakdown.fills = false;
            all[std::string(name) + "break"] = breakdown;
        }
    }
    {
        // Production idioms around the world's charts, each with a pattern that tempts a reading at
        // another level or a third of it: the dembow's snare on the sixteenths around the beat,
        // afrobeats' and pop's three-three-two figures, two-step garage's swung sixteenths and
        // gaps in the kick, dubstep's one snare a bar, lo-fi's lazy swing, R&B's triplet hats.
        Groove afro = fourFour(4);
        afro.kick = "X.......X..x....";
        afro.rim = "x..x..x...x..x..";
        afro.shaker = "oxoxoxoxoxoxoxox";
        afro.clap = "....X.......X...";
        afro.bass = "x..x..x...x.x...";
        afro.stab = "...x..x....x..x.";
        afro.pad = true;
        afro.fills = false;
        afro.melody = 0.3;
        all["afrobeats"] = afro;
        Groove dembow = fourFour(4);
        dembow.kick = "X...X...X...X...";
        dembow.snare = "...x..x....x..x.";
        dembow.hat = "x.x.x.x.x.x.x.x.";
        dembow.bass = "x..x..x.x..x..x.";
        dembow.pad = true;
        dembow.fills = false;
        dembow.melody = 0.4;
        all["dembow"] = dembow;
        Groove garage = fourFour(4);
        garage.kick = "X.........x.....";
        garage.snare = "....X.......X...";
        garage.hat = "x.xxx.xxx.xxx.xx";
        garage.bass = "x..x......x..x..";
        garage.stab = "..x...x..x....x.";
        garage.swing = 0.6;
        garage.pad = true;
        garage.fills = false;
        all["garage"] = garage;
        // Counted at the snare's pulse, as trap is: a bar of the producer's tempo is two beats.
        Groove dubstep = fourFour(8);
        dubstep.kick = "X.........x.....X.........x.....";
        dubstep.snare = "........X...............X.......";
        dubstep.hat = "x.x.x.x.x.x.xxxxx.x.x.x.x.x.xxxx";
        dubstep.bass = "x.......x..x.x..x.......x..x.x..";
        dubstep.pad = true;
        dubstep.fills = false;
        all["dubstep"] = dubstep;
        // A copy of synthpop, with fills switched back on.
        Groove synthwave = all["synthpop"];  // with eighth hats, an octave bass in sixteenths and a pad
        synthwave.hat = "x.x.x.x.x.x.x.x.";
        synthwave.bass = "xOxOxOxOxOxOxOxO";
        synthwave.pad = true;
        synthwave.melody = 0.4;
        synthwave.fills = true;
        all["synthwave"] = synthwave;
        Groove lofi = fourFour(4);
        lofi.kick = "X.....x...x.....";
        lofi.snare = "....X.......X..o";
        lofi.hat = "xoxoxoxoxoxoxoxo";
        lofi.bass = "x.....x...x.....";
        lofi.stab = "x......x........";
        lofi.swing = 0.62;
        lofi.fills = false;
        lofi.melody = 0.3;
        all["lofi"] = lofi;
        Groove tresillo = fourFour(4);
        tresillo.kick = "X...X...X...X...";
        tresillo.clap = "....X.......X...";
        tresillo.hat = "..x...x...x...x.";
        tresillo.stab = "x..x..x.x..x..x.";
        tresillo.bass = "x..x..x.x..x..x.";
        tresillo.fills = false;
        tresillo.melody = 0.3;
        all["tresillo"] = tresillo;
        Groove tresilloChords = tresillo;  // the chords and bass alone, over a pad
        tresilloChords.kick.clear();
        tresilloChords.clap.clear();
        tresilloChords.hat.clear();
        tresilloChords.pad = true;
        all["tresillochords"] = tresilloChords;
        Groove electro = fourFour(4);
        electro.kick = "X..x..X...X..x..";
        electro.snare = "....X.......X...";
        electro.hat = "xxxxxxxxxxxxxxxx";
        electro.bass = "x..x..x...x..x..";
        electro.pluck = {"xxxxxxxxxxxxxxxx", 3, 0.9, true};
        electro.fills = false;
        all["electro"] = electro;
        // Deep house: a kick on every beat and an off-beat bass under a plucked arpeggio that turns
        // every three sixteenths and sounds over the drums.
        Groove deepHouse = fourFour(4);
        deepHouse.kick = "X...X...X...X...";
        deepHouse.clap = "....X.......X...";
        deepHouse.open = "..x...x...x...x.";
        deepHouse.bass = "..x...x...x...x.";
        deepHouse.pluck = {"xxxxxxxxxxxxxxxx", 3, 1.8, false};
        deepHouse.pad = true;
        deepHouse.fills = false;
        all["deephouse"] = deepHouse;
        Groove rnb = fourFour(6);
        rnb.kick = "X.....x..x....X.....x...";
        rnb.snare = "......X...........X.....";
        rnb.hat = "x.xx.xx.xx.xx.xx.xx.xx.x";
        rnb.bass = "X........x..X...........";
        rnb.pad = true;
        rnb.melody = 0.3;
        rnb.fills = false;
        all["rnb"] = rnb;
    }
    return all;
}

// Built on first use and kept for the program's life; the function-local static makes that first
// build happen once even with several threads.
const std::map<std::string, Groove>& grooves() {
    static const std::map<std::string, Groove> all = makeGrooves();
    return all;
}

const Groove& grooveNamed(const std::string& name) {
    const auto found = grooves().find(name);
    // Every section's groove passes through here in buildTimeline, so a misspelt name fails before
    // anything is rendered.
    if (found == grooves().end()) throw std::invalid_argument("no groove named " + name);
    return found->second;
}

// Maps a lane's character at a step to a velocity. The step wraps modulo the lane's length, so a
// short pattern repeats: lane "Xxxx" at step 5 reads index 1, 'x', giving 0.75.
double laneVelocity(const std::string& lane, int step) {
    if (lane.empty()) return 0;
    // Any character other than these four, such as '.', is a rest.
    switch (lane[std::size_t(step) % lane.size()]) {
    case 'X':
    case 'O': return 1.0;
    case 'x': return 0.75;
    case 'o': return 0.4;
    default: return 0;
    }
}

// ---------------------------------------------------------------------------------------------
// The timeline: every step of every bar, with its time and place.

struct Step {
    // Seconds from the start of the file, so the intro silence is included.
    double time = 0;      // straight (unswung) start
    // Seconds, from the bpm at the step's midpoint.
    double duration = 0;  // straight length
    // Includes any ramp and rubato, so it can differ from the section's nominal tempo.
    double bpm = 0;       // counted tempo over the step
    int section = 0;
    // Bars count from 0 in each section; the chord progression and phrase ends are reckoned from
    // this.
    int bar = 0;          // bar within its section; -1 for the pickup bar
    // Index into the groove's beatSteps.
    int beat = 0;
    int stepInBeat = 0;
    // Counts across the whole bar, including in the pickup, so lanes line up with the groove as
    // written.
    int stepInBar = 0;
    // Filled in after all steps exist; it keeps the final bar free of a tom fill.
    bool lastBarOfPiece = false;
};

// Steps are stored in time order with no gaps: each starts where the previous one ends.
struct Timeline {
    std::vector<Step> steps;
    // Also where renderTimeline plays the closing chord and where the truth adds its final beat
    // and downbeat.
    double endTime = 0;  // where the final downbeat falls
    // The bpm of the last step, used to place the end of the music one beat after endTime.
    double finalBpm = 0;
};

// A tempo multiplier from two sines with periods of 7.7 and 2.9 counted beats and weights 0.65 and
// 0.35, so it stays within 1 ± depth: depth 0.15 keeps a 66 bpm piece between about 56 and 76. A
// depth of zero or less returns exactly 1, leaving steady pieces steady.
double rubatoFactor(double units, double depth, double phase) {
    if (depth <= 0) return 1;
    return 1 + depth * (0.65 * std::sin(2 * kPi * units / 7.7 + phase) + 0.35 * std::sin(2 * kPi * units / 2.9 + 2 * phase));
}

// Lays every step of every bar end to end, starting after the intro silence, each step's length
// taken from the tempo at its middle. The pickup bar, if any, comes first.
Timeline buildTimeline(const PieceSpec& spec) {
    Timeline timeline;
    double t = spec.introSeconds;
    // Counted beats since the first step, pickup included; it drives the rubato curve continuously
    // across section boundaries.
    double globalUnits = 0;
    // Shifts the rubato curve by the seed, so pieces with the same depth breathe differently.
    const double rubatoPhase = double(spec.seed % 97) * 0.37;
    // Appends one step at the current time t and advances t by its duration, so steps must be
    // added in playing order.
    auto addStep = [&](int section, int bar, int beat, int stepInBeat, int stepInBar, double units, double bpmStart,
                       double bpmEnd, double sectionUnits, double position) {
        // Midpoint rule over the step: exact for steady tempo, within microseconds on ramps.
        const double middle = position + units / 2;
        // The share of the section passed at the step's middle; the pickup passes 0 units and
        // stays at bpmStart. In a 12-bar 4/4 ramp from 80 to 124, sectionUnits is 48, and a step
        // whose middle is at 24 gets ramp 0.5 and 102 bpm.
        const double ramp = sectionUnits > 0 ? std::clamp(middle / sectionUnits, 0.0, 1.0) : 0.0;
        double bpm = bpmStart + (bpmEnd - bpmStart) * ramp;
        bpm *= rubatoFactor(globalUnits + units / 2, spec.rubato, rubatoPhase);
        Step s;
        s.time = t;
        // At 120 bpm with four steps per beat, units is 0.25 and the step lasts 0.125 s.
        s.duration = units * 60.0 / bpm;
        s.bpm = bpm;
        s.section = section;
        s.bar = bar;
        s.beat = beat;
        s.stepInBeat = stepInBeat;
        s.stepInBar = stepInBar;
        timeline.steps.push_back(s);
        t += s.duration;
        globalUnits += units;
    };

    // The pickup uses the first section's groove and start tempo, so it needs at least one
    // section. Only its last pickupBeats beats are added, but stepInBar still counts from the
    // bar's start: with four beats and one pickup beat, steps 12 to 15 are added, numbered 12 to
    // 15. A pickup longer than the bar adds the whole bar.
    if (spec.pickupBeats > 0) {
        const SectionSpec& first = spec.sections.front();
        const Groove& g = grooveNamed(first.groove);
        const int beats = int(g.beatSteps.size());
        int stepInBar = 0;
        for (int b = 0; b < beats; ++b) {
            for (int k = 0; k < g.beatSteps[std::size_t(b)]; ++k, ++stepInBar) {
                if (b < beats - spec.pickupBeats) continue;
                const double units = g.beatUnits[std::size_t(b)] / g.beatSteps[std::size_t(b)];
                // Bar -1 marks the pickup; section units of 0 hold it at the first section's start
                // tempo.
                addStep(0, -1, b, k, stepInBar, units, first.bpmStart, first.bpmStart, 0, 0);
            }
        }
    }
    // Sections follow one another with no gap; each ramp runs over its own section only, since
    // position restarts at zero.
    for (std::size_t si = 0; si < spec.sections.size(); ++si) {
        const SectionSpec& section = spec.sections[si];
        const Groove& g = grooveNamed(section.groove);
        double barUnits = 0;
        for (double u : g.beatUnits) barUnits += u;
        // The section's length in counted beats; the ramp is reckoned against this.
        const double sectionUnits = barUnits * section.bars;
        double position = 0;
        for (int bar = 0; bar < section.bars; ++bar) {
            int stepInBar = 0;
            for (std::size_t b = 0; b < g.beatSteps.size(); ++b) {
                const double units = g.beatUnits[b] / g.beatSteps[b];
                for (int k = 0; k < g.beatSteps[b]; ++k, ++stepInBar) {
                    addStep(int(si), bar, int(b), k, stepInBar, units, section.bpmStart, section.bpmEnd, sectionUnits,
                            position);
                    position += units;
                }
            }
        }
    }
    for (auto& s : timeline.steps) {
        // True for every step of the last section's last bar, not only its first step.
        s.lastBarOfPiece = s.section == int(spec.sections.size()) - 1 && s.bar == spec.sections.back().bars - 1;
    }
    timeline.endTime = t;
    // With no steps at all, for instance when every section has zero bars, the last section's end
    // tempo stands in.
    timeline.finalBpm = timeline.steps.empty() ? spec.sections.back().bpmEnd : timeline.steps.back().bpm;
    return timeline;
}

// The time a step is played at, with the groove's swing (the second step of a pair comes late).
double swungTime(const Step& step, const Groove& g) {
    // Requires step.beat to be a valid index into this groove's beatSteps, which holds because the
    // step was built from the same groove.
    const int stepsInBeat = g.beatSteps[std::size_t(step.beat)];
    // Straight grooves, odd-length beats and the first step of each pair stay on the grid.
    if (g.swing == 0.5 || stepsInBeat % 2 != 0 || step.stepInBeat % 2 == 0) return step.time;
    // Moves the second step from its straight start by 2 × duration × (swing − 0.5). For boombap
    // at 88 bpm a step lasts about 0.170 s, so with swing 0.62 the second step comes about 0.041 s
    // late and the first step takes 62 % of the pair.
    return step.time - step.duration + 2 * step.duration * g.swing;
}

// ---------------------------------------------------------------------------------------------
// Synthesis.

class Noise {
public:
    // A xorshift generator; the seed is first scrambled by a multiply and add, so a seed of 0
    // still starts from a nonzero state.
    explicit Noise(std::uint32_t seed) : state_(seed * 2654435761u + 12345u) {}
    // Uniform in -1..1.
    double next() {
        // The 13, 17, 5 shift triple of the 32-bit xorshift.
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        // The 32-bit state divided by 2^31 lies in [0, 2), shifted to [-1, 1).
        return double(state_) / 2147483648.0 - 1.0;
    }

private:
    std::uint32_t state_;
};

class Mix {
public:
    // Both channels hold ceil(seconds × rate) frames of silence; a negative length gives empty
    // buffers. Nothing here grows them, so sounds running past the end are cut off.
    Mix(double seconds, double rate)
        : rate_(rate), left_(std::size_t(std::max(0.0, std::ceil(seconds * rate))), 0.0f), right_(left_.size(), 0.0f) {}

    double rate() const { return rate_; }

    std::int64_t frames() const { return std::int64_t(left_.size()); }
    // Adds a sound rendered by voice(sampleIndexFromStart, secondsFromStart) -> value, panned -1..1.
    template <class Voice>
    void add(double start, double length, double gain, double pan, Voice&& voice) {
        // Also catches NaN; humanised timing can push a note slightly before the file's start.
        if (!(start >= 0)) start = 0;
        const auto first = std::int64_t(std::llround(start * rate_));
        const auto count = std::int64_t(std::llround(length * rate_));
        // Constant-power panning: gl² + gr² = gain², so pan 0 gives each side about 0.707 of the
        // gain and pan -1 sends everything left.
        const double gl = gain * std::sqrt(0.5 * (1 - pan));
        const double gr = gain * std::sqrt(0.5 * (1 + pan));
        // The voice is called once per frame, in order, and only for frames inside the buffer; the
        // synthesis voices carry state between calls, so each one is run through a single add.
        for (std::int64_t i = 0; i < count && first + i < frames(); ++i) {
            // The voice is given only the seconds since the sound's own start.
            const double v = voice(double(i) / rate_);
            left_[std::size_t(first + i)] += float(v * gl);
            right_[std::size_t(first + i)] += float(v * gr);
        }
    }

    std::vector<float>& left() { return left_; }
    const std::vector<float>& left() const { return left_; }
    const std::vector<float>& right() const { return right_; }
    std::vector<float>& right() { return right_; }

private:
    double rate_;
    std::vector<float> left_, right_;
};

// MIDI note 69 is 440 Hz and each semitone multiplies by 2^(1/12), so note 57 gives 220 Hz.
double midiHz(double note) { return 440.0 * std::pow(2.0, (note - 69.0) / 12.0); }

// A one-pole filter with coefficient a = 1 − exp(−2π·hz/rate). low() smooths exponentially, and
// high() is the input minus that smoothed value; both update the same y, so each instance should
// serve only one of them.
struct OnePole {
    double a = 0, y = 0;
    static OnePole lowPass(double hz, double rate) { return OnePole{1 - std::exp(-2 * kPi * hz / rate), 0}; }
    double low(double x) { return y += a * (x - y); }
    double high(double x) { return x - low(x); }
};

// A sine wave by rotation, sample after sample: no sine function per sample.
class Rotor {
public:
    // Each sample rotates the point (re, im) by 2π·hz/rate and returns the sine part, so the first
    // value is 0 and the wave starts at zero phase.
    Rotor(double hz, double rate) : c_(std::cos(2 * kPi * hz / rate)), s_(std::sin(2 * kPi * hz / rate)) {}
    double next() {
        const double v = im_;
        const double re = re_ * c_ - im_ * s_;
        im_ = re_ * s_ + im_ * c_;
        re_ = re;
        return v;
    }

private:
    double c_, s_, re_ = 1, im_ = 0;
};

// exp(-t / seconds), sample after sample.
class Decay {
public:
    // After n samples the value is exp(−n / (seconds × rate)); the first call returns 1.
    Decay(double seconds, double rate) : factor_(std::exp(-1 / (seconds * rate))) {}
    double next() {
        const double v = value_;
        value_ *= factor_;
        return v;
    }

private:
    double factor_, value_ = 1;
};

// A saw wave's phase, 0 to 1, from a given start.
class Ramp {
public:
    // The start phase is reduced to its fractional part; the wrap subtracts 1 only once per
    // sample, so hz must stay below the sample rate.
    Ramp(double hz, double rate, double start = 0) : step_(hz / rate), phase_(start - std::floor(start)) {}
    double next() {
        const double v = phase_;
        phase_ += step_;
        if (phase_ >= 1) phase_ -= 1;
        return v;
    }

private:
    double step_, phase_;
};

// Rises linearly over attack seconds, holds, then falls linearly over release seconds after
// the note's length.
double gate(double s, double attack, double length, double release) {
    // A zero attack means full level from the first sample.
    const double rise = attack > 0 ? std::min(1.0, s / attack) : 1.0;
    // With attack 0.01, length 0.5 and release 0.05, at 0.52 s the gate is 1 × (1 − 0.02 / 0.05) =
    // 0.6; from 0.55 s on it is 0.
    return rise * (s > length ? std::max(0.0, 1 - (s - length) / release) : 1.0);
}

class Band {
public:
    // Synthesises each call straight into the shared Mix. One Noise generator serves every sound,
    // so the noise in any one hit depends on how many samples earlier calls drew: the same calls
    // in the same order give the same audio.
    Band(Mix& mix, std::uint32_t seed) : mix_(mix), rate_(mix.rate()), noise_(seed) {}

    // The groove played from here on: the synthesised band sounds the same in every style.
    void style(const std::string&) {}

    // The voices capture local Decay, Rotor and OnePole objects by reference; that works because
    // Mix::add runs the voice over every frame before it returns.
    void kick(double t, double vel, double tune = 1.0) {
        Decay body(0.2, rate_);
        // Lasts 0.45 s, centred; tune scales the whole pitch sweep.
        mix_.add(t, 0.45, 0.9 * vel, 0, [&, tune](double s) {
            // The pitch falls from 166 to 46 Hz: the phase is its integral.
            const double phase = 2 * kPi * tune * (46 * s + 120 * 0.03 * (1 - std::exp(-s / 0.03)));
            // A 4 ms burst of noise that fades linearly, for the beater's attack.
            const double click = s < 0.004 ? noise_.next() * (1 - s / 0.004) * 0.35 : 0;
            return std::sin(phase) * body.next() + click;
        });
    }
    void snare(double t, double vel) {
        // Built with lowPass but used through high(), so the noise is high-passed at 1500 Hz.
        OnePole hp = lowPass(1500);
        Rotor low(185, rate_), high(330, rate_);
        Decay tone(0.05, rate_), rattle(0.1, rate_);
        // Two short tones for the shell and a longer high-passed noise for the wires, placed
        // slightly right.
        mix_.add(t, 0.3, 0.85 * vel, 0.1, [&](double) {
            return 0.5 * (low.next() + 0.5 * high.next()) * tone.next() + hp.high(noise_.next()) * rattle.next();
        });
    }
    void hat(double t, double vel, double decay) {
        // Two cascaded high passes make a steeper slope than one.
        OnePole hp1 = lowPass(6000), hp2 = lowPass(6000);
        Decay fade(decay, rate_);
        // The sound lasts five decay times: 0.15 s for the closed hat's 0.03 and 0.75 s for the
        // open hat's 0.15.
        mix_.add(t, decay * 5, 0.3 * vel, -0.35, [&](double) { return hp2.high(hp1.high(noise_.next())) * fade.next(); });
    }
    void ride(double t, double vel) {
        OnePole hp = lowPass(4000);
        Rotor a(3120, rate_), b(4730, rate_), c(5960, rate_);
        Decay wash(0.25, rate_), ring(0.8, rate_);
        // Gated noise wash plus three inharmonic sines for the bell, 1.4 s long and panned right.
        mix_.add(t, 1.4, 0.22 * vel, 0.4, [&](double s) {
            const double metal = a.next() + 0.7 * b.next() + 0.5 * c.next();
            // The gate's length of 9 s lies beyond the 1.4 s sound, so it supplies only the 2 ms
            // attack.
            return (0.7 * hp.high(noise_.next()) * wash.next() + 0.25 * metal * ring.next()) * gate(s, 0.002, 9, 1);
        });
    }
    // Filtered noise fading over about 0.9 s, 2.5 s long, panned left.
    void crash(double t, double vel) {
        OnePole hp = lowPass(3000);
        Decay fade(0.9, rate_);
        mix_.add(t, 2.5, 0.35 * vel, -0.5, [&](double) { return hp.high(noise_.next()) * fade.next(); });
    }
    void clap(double t, double vel) {
        OnePole hp = lowPass(900);
        mix_.add(t, 0.25, 0.45 * vel, 0.15, [&](double s) {
            // For the first 30 ms the envelope restarts every 10 ms, giving three quick bursts,
            // then a single tail decays with an 80 ms time constant.
            const double bursts = s < 0.03 ? std::exp(-std::fmod(s, 0.01) / 0.003) : std::exp(-(s - 0.03) / 0.08);
            return hp.high(noise_.next()) * bursts;
        });
    }
    // Two sine partials an octave apart plus a little noise, dying within a few tens of
    // milliseconds.
    void rim(double t, double vel) {
        Rotor a(820, rate_), b(1640, rate_);
        Decay fade(0.012, rate_);
        mix_.add(t, 0.06, 0.4 * vel, 0.2,
                 [&](double) { return (a.next() + 0.6 * b.next() + 0.3 * noise_.next()) * fade.next(); });
    }
    void shaker(double t, double vel) {
        OnePole hp = lowPass(5000);
        mix_.add(t, 0.08, 0.2 * vel, 0.45, [&](double s) {
            // A linear 8 ms rise, then a 20 ms decay.
            return hp.high(noise_.next()) * (s < 0.008 ? s / 0.008 : std::exp(-(s - 0.008) / 0.02));
        });
    }
    void tom(double t, double vel, double hz) {
        Decay body(0.22, rate_);
        // Toms above 150 Hz sit left and lower ones right.
        mix_.add(t, 0.5, 0.6 * vel, hz > 150 ? -0.3 : 0.3, [&, hz](double s) {
            // The pitch starts at 1.6 × hz and settles to hz with a 20 ms time constant; the phase
            // is the integral of that frequency.
            const double phase = 2 * kPi * hz * (s + 0.6 * 0.02 * (1 - std::exp(-s / 0.02)));
            return std::sin(phase) * body.next() + (s < 0.003 ? 0.2 * noise_.next() : 0.0);
        });
    }
    // Velocity is ignored: every click has the same gain and only its pitch, 1500 or 1000 Hz,
    // marks the accent.
    void click(double t, bool accent) {
        Rotor tone(accent ? 1500 : 1000, rate_);
        Decay fade(0.008, rate_);
        mix_.add(t, 0.04, 0.7, 0, [&](double) { return tone.next() * fade.next(); });
    }
    void burst(double t) {
        // A 12 ms noise tick decaying with a 2.4 ms time constant.
        Decay fade(0.012 / 5, rate_);
        mix_.add(t, 0.012, 0.8, 0, [&](double) { return noise_.next() * fade.next(); });
    }
    void bass(double t, double length, double note, double vel) {
        OnePole lp = lowPass(700);
        Ramp phase(midiHz(note), rate_);
        Rotor fundamental(midiHz(note), rate_);
        Decay pluck(0.25, rate_);
        // The sound runs 40 ms past the note's length for the release.
        mix_.add(t, length + 0.04, 0.5 * vel, 0, [&, length](double s) {
            const double saw = 2 * phase.next() - 1;
            // The envelope starts at 1 and settles towards 0.5 over about a quarter second, giving
            // the note a plucked attack.
            const double env = (0.5 + 0.5 * pluck.next()) * gate(s, 0.004, length, 0.04);
            // A low-passed saw for the edge plus a pure fundamental for weight.
            return (0.6 * lp.low(saw) + 0.5 * fundamental.next()) * env;
        });
    }
    // A struck string: slightly stretched harmonics that die away faster the higher they are.
    void piano(double t, double length, double note, double vel, double pan = 0) {
        // The decay is 1.2 s at middle C, shorter higher up: note 90 gets 1.2 × e^−1, about 0.44
        // s.
        const double hz = midiHz(note);
        const double decay = 1.2 * std::exp(-(note - 60) / 30.0);
        std::vector<Rotor> partials;
        std::vector<Decay> fades;
        // Up to seven harmonics, each quieter by 1/h in the sum and decaying faster.
        for (int h = 1; h <= 7; ++h) {
            // Harmonics are stretched sharp: the seventh by a factor of √1.0196, about 1 %.
            const double f = h * hz * std::sqrt(1 + 0.0004 * h * h);
            // The harmonics rise in frequency, so stopping at the first one above 16 kHz drops all
            // the higher ones too.
            if (f > 16000) break;
            partials.emplace_back(f, rate_);
            // The second harmonic decays in 1/1.7 of the fundamental's time, the seventh in 1/5.2.
            fades.emplace_back(decay / (1 + 0.7 * (h - 1)), rate_);
        }
        mix_.add(t, length + 0.12, 0.22 * vel, pan, [&, length](double s) {
            double v = 0;
            for (std::size_t h = 0; h < partials.size(); ++h) v += partials[h].next() * fades[h].next() / double(h + 1);
            return v * gate(s, 0.002, length, 0.12);
        });
    }
    // Each note gets three detuned saws; the chord fades in over 0.35 s and out over 0.6 s after
    // the given length.
    void pad(double t, double length, const std::vector<double>& notes) {
        for (double note : notes) {
            // Detunes of seven cents either side of the note.
            for (double detune : {-0.07, 0.0, 0.07}) {
                // The noise gives each saw a random start phase, so the three detuned copies do
                // not begin in step.
                Ramp phase(midiHz(note + detune), rate_, (noise_.next() + 1) / 2);
                OnePole lp = lowPass(1400);
                // The pan is eight times the detune, so the flat and sharp copies sit at −0.56 and
                // 0.56 and the centre copy in the middle.
                mix_.add(t, length + 0.6, 0.035, detune * 8,
                         [&, length](double s) { return lp.low(2 * phase.next() - 1) * gate(s, 0.35, length, 0.6); });
            }
        }
    }
    void lead(double t, double length, double note, double vel) {
        const double hz = midiHz(note);
        // Placed slightly left, 50 ms longer than the note for its release.
        mix_.add(t, length + 0.05, 0.16 * vel, -0.1, [&, hz, length](double s) {
            // A slight vibrato from 0.2 s on: 0.4 % of the pitch at 5.2 Hz, integrated into the phase.
            const double wobble =
                s > 0.2 ? 0.004 * (std::cos(2 * kPi * 5.2 * 0.2) - std::cos(2 * kPi * 5.2 * s)) / (2 * kPi * 5.2) : 0.0;
            // The added offset is zero at 0.2 s, so the vibrato starts without a jump in phase;
            // its derivative makes the frequency hz × (1 + 0.004 sin(2π·5.2·s)).
            const double x = std::sin(2 * kPi * hz * (s + wobble));
            // sin 3p and sin 5p from sin p.
            const double x3 = 3 * x - 4 * x * x * x;
            // From the identity sin 5p = 5 sin p − 20 sin³ p + 16 sin⁵ p.
            const double x5 = x * (5 - 20 * x * x + 16 * x * x * x * x);
            return (x + 0.25 * x3 + 0.1 * x5) * gate(s, 0.012, length, 0.05);
        });
    }
    // A plucked synth: a saw through a low-pass, dying away over a fifth of a second.
    void pluck(double t, double length, double note, double vel) {
        // Each call has its own saw, filter and fade, so overlapping plucks and their echoes ring
        // independently.
        const double hz = midiHz(note);
        Ramp phase(hz, rate_);
        // The cutoff follows the pitch at six times the fundamental, capped at 3 kHz.
        OnePole lp = lowPass(std::min(3000.0, 6 * hz));
        Decay fade(0.2, rate_);
        mix_.add(t, length + 0.05, 0.5 * vel, 0.2, [&, length](double s) {
            return lp.low(2 * phase.next() - 1) * fade.next() * gate(s, 0.003, length, 0.05);
        });
    }
    // A fixed 220 Hz tone at gain 0.25 over the given span.
    void sineBed(double start, double length) {
        Rotor tone(220, rate_);
        mix_.add(start, length, 0.25, 0, [&](double) { return tone.next(); });
    }

private:
    // A filter at this band's sample rate; the snare, hats, ride, crash, clap and shaker use it
    // only through high().
    OnePole lowPass(double hz) const { return OnePole::lowPass(hz, rate_); }

    Mix& mix_;
    double rate_;
    // Shared by every sound, which is why the order of calls matters.
    Noise noise_;
};

// Harmony: one chord per bar from a four-bar progression.
struct Chord {
    // Added to the piece's key, so 7 is the chord on the fifth degree whichever key the piece is
    // in.
    int root = 0;  // semitones above the key
    bool minor = false;
};

// One chord per bar, repeating every four bars from each section's first bar.
std::vector<Chord> progression(const PieceSpec& spec, bool jazz) {
    // Roots 2, 7, 0 and 9 with minor on 2 and 9: ii, V, I, vi.
    if (jazz) return {{2, true}, {7, false}, {0, false}, {9, true}};
    if (spec.minor) {
        static const std::vector<std::vector<Chord>> minors{{{0, true}, {8, false}, {3, false}, {10, false}},
                                                            {{0, true}, {5, true}, {8, false}, {7, false}}};
        // The seed picks the progression, so a piece keeps it in every section.
        return minors[spec.seed % minors.size()];
    }
    static const std::vector<std::vector<Chord>> majors{{{0, false}, {7, false}, {9, true}, {5, false}},
                                                        {{0, false}, {5, false}, {7, false}, {5, false}},
                                                        {{0, false}, {9, true}, {5, false}, {7, false}}};
    return majors[spec.seed % majors.size()];
}

// Voices a chord's triad, plus its seventh when asked, folded into the octave [around − 6, around
// + 6) and sorted upwards.
std::vector<double> chordNotes(const PieceSpec& spec, const Chord& chord, double around, bool seventh) {
    const double root = spec.key + chord.root;
    std::vector<double> intervals{0, chord.minor ? 3.0 : 4.0, 7};
    // Minor chords and the major chord on root 7 take the minor seventh (10); other major chords
    // take the major seventh (11).
    if (seventh) intervals.push_back(chord.minor ? 10 : (chord.root == 7 ? 10 : 11));
    std::vector<double> notes;
    for (double i : intervals) {
        double n = root + i;
        while (n < around - 6) n += 12;
        while (n >= around + 6) n -= 12;
        notes.push_back(n);
    }
    // Sorted, so index 0 is the lowest tone; the arpeggio and pluck walk the chord upwards because
    // of this.
    std::sort(notes.begin(), notes.end());
    return notes;
}

double bassRoot(const PieceSpec& spec, const Chord& chord) {
    // Starts at 36 + key + root; anything above 45 drops an octave, so the bass root always lies
    // between 34 and 45.
    double n = 36 + spec.key + chord.root;
    while (n > 45) n -= 12;
    return n;
}

// The same band played by a General MIDI soundfont's instruments: the calls become notes, each
// style with the programs its players would pick, the drums on the tenth channel.
class GmPlayers {
public:
    // The piece's seed picks one of its style's line-ups.
    explicit GmPlayers(std::uint32_t seed) : pick_(std::size_t((seed * 2654435761u) >> 16)) {}

    // Called on every step with the step's groove; a groove missing from the table, such as the
    // click grooves or the production idioms, falls back to a default Lineup.
    void style(const std::string& groove) {
        // Two line-ups per style (GM programs counted from 0; kits: 0 standard, 8 room, 16 power,
        // 24 electronic, 25 drum machine, 32 jazz, 40 brushes).
        static const Lineup rock[] = {{0, 34, 29, 48, 30},   // picked bass, overdriven guitar, strings, distortion guitar
                                      {8, 33, 27, 49, 29}};  // finger bass, clean guitar, slow strings, overdriven lead
        // Each entry reads kit, bass, keys, pad, lead, matching Lineup's field order.
        static const Lineup punk[] = {{16, 34, 30, 48, 30}, {0, 34, 29, 48, 30}};
        static const Lineup pop[] = {{0, 33, 0, 89, 80},    // piano, warm pad, square lead
                                     {0, 38, 4, 88, 81}};   // synth bass, electric piano, saw lead
        static const Lineup house[] = {{24, 38, 4, 90, 81}, {25, 39, 0, 89, 80}};
        static const Lineup disco[] = {{0, 33, 27, 48, 61},    // clean guitar, strings, brass
                                       {24, 38, 4, 50, 62}};   // synth strings and brass
        static const Lineup funk[] = {{0, 36, 7, 48, 61},    // slap bass, clavinet, brass
                                      {8, 33, 4, 48, 65}};   // electric piano, alto sax
        static const Lineup boombap[] = {{8, 32, 4, 89, 80},    // upright bass, electric piano
                                         {0, 33, 0, 48, 11}};   // piano, vibraphone
        static const Lineup trap[] = {{25, 38, 4, 90, 80}, {24, 39, 5, 91, 81}};
        static const Lineup onedrop[] = {{0, 33, 27, 16, 16},    // guitar skank, organ
                                         {8, 33, 16, 48, 56}};   // organ skank, trumpet
        static const Lineup waltz[] = {{0, 58, 21, 48, 40},    // tuba, accordion, violin
                                       {0, 32, 0, 48, 73}};    // upright bass, piano, flute
        static const Lineup piano[] = {{0, 0, 0, 48, 0}, {0, 1, 1, 48, 1}};  // grand, bright piano
        static const Lineup sixeight[] = {{0, 32, 24, 48, 73},    // nylon guitar, flute
                                          {40, 33, 0, 48, 65}};   // brushes, piano, alto sax
        static const Lineup jazz[] = {{32, 32, 0, 48, 65},    // upright bass, piano, alto sax
                                      {40, 32, 11, 48, 56}};  // brushes, vibraphone, trumpet
        static const Lineup dnb[] = {{24, 38, 4, 89, 81}, {25, 39, 0, 90, 80}};
        static const Lineup shuffle[] = {{0, 33, 0, 16, 66},    // piano, organ, tenor sax
                                         {8, 32, 16, 48, 26}};  // organ, jazz guitar
        static const Lineup soul[] = {{0, 33, 4, 48, 65}, {8, 32, 0, 16, 66}};
        // The grooves that have a table entry, each pointing at its two-entry line-up array.
        static const std::map<std::string, const Lineup*> byGroove{
            {"rock", rock},      {"rockchorus", rock},   {"rock34", rock},         {"rock78", rock},
            {"halfrock", rock},  {"punk", punk},         {"pop", pop},             {"popverse", pop},
            {"house", house},    {"disco", disco},       {"funk", funk},           {"boombap", boombap},
            {"trap", trap},      {"onedrop", onedrop},   {"waltz", waltz},         {"pianowaltz", piano},
            {"sixeight", sixeight}, {"sixeightpiano", piano}, {"jazz", jazz},      {"dnb", dnb},
            {"ballad", piano},   {"shuffle", shuffle},   {"soul", soul},
            {"busyhats", boombap}, {"busyhatsdrop", boombap}, {"triplethats", trap}, {"loop", house},
            {"loopvar", house},  {"loopfill", house},    {"loopdrop", house},      {"synthpop", pop},
            {"arpalone", pop},   {"padalone", pop},      {"keysalone", pop},       {"dottedkeys", pop},
            {"loophatsinthrees", house}, {"housearp", house}, {"trancearp", house}, {"technoarp", house},
            {"dnbarp", dnb},     {"housearpbreak", house}, {"trancearpbreak", house}, {"technoarpbreak", house},
            {"dnbarpbreak", dnb},
        };
        const auto found = byGroove.find(groove);
        // Every array has exactly two entries, so pick_ % 2 always indexes inside it.
        lineup_ = found == byGroove.end() ? Lineup{} : found->second[pick_ % 2];
    }

    // The tune is dropped: the soundfont kick has one pitch.
    void kick(double t, double vel, double = 1.0) { drum(t, 0.5, 36, vel); }
    void snare(double t, double vel) { drum(t, 0.4, 38, vel); }
    // The Band's hat length is five decay times; here a note lasts four. Decays below 0.1 s select
    // the closed hat and longer ones the open hat; renderTimeline passes 0.03 and 0.15.
    void hat(double t, double vel, double decay) { drum(t, decay * 4, decay < 0.1 ? 42 : 46, vel); }
    void ride(double t, double vel) { drum(t, 1.5, 51, vel); }
    void crash(double t, double vel) { drum(t, 2.5, 49, vel); }
    void clap(double t, double vel) { drum(t, 0.4, 39, vel); }
    void rim(double t, double vel) { drum(t, 0.2, 37, vel); }
    void shaker(double t, double vel) { drum(t, 0.2, 70, vel); }
    void tom(double t, double vel, double hz) {
        // High tom down to low floor tom.
        const int key = hz > 200 ? 50 : hz > 160 ? 48 : hz > 125 ? 47 : hz > 100 ? 45 : hz > 85 ? 43 : 41;
        drum(t, 0.6, key, vel);
    }
    // Wood blocks, the high one on the accent.
    void click(double t, bool accent) { drum(t, 0.1, accent ? 76 : 77, 0.95); }
    // A short broadband tick: drumsticks struck together.
    void burst(double t) { drum(t, 0.1, 31, 1.2); }
    // The sine bed: the soundfont's sine wave (bank 8), at 220 Hz under the ticks.
    void sineBed(double start, double length) { play(start, length, kSine, 8, 80, 57, 0.45); }
    // All pitched parts take their program from the line-up chosen by the last style() call.
    void bass(double t, double length, double note, double vel) { play(t, length, kBass, 0, lineup_.bass, note, vel); }
    void piano(double t, double length, double note, double vel, double = 0) {
        play(t, length, kKeys, 0, lineup_.keys, note, vel);
    }
    void pad(double t, double length, const std::vector<double>& notes) {
        // Every pad note at a fixed velocity of 0.5, which midiVelocity turns into 53.
        for (double note : notes) play(t, length, kPad, 0, lineup_.pad, note, 0.5);
    }
    void lead(double t, double length, double note, double vel) { play(t, length, kLead, 0, lineup_.lead, note, vel); }
    // The plucked arpeggio on a saw lead of its own.
    void pluck(double t, double length, double note, double vel) { play(t, length, kPluck, 0, 81, note, vel); }

    // Notes in the order they were played, which follows the timeline, not necessarily start time,
    // since humanised and echo times can move earlier or later.
    const std::vector<GmNote>& notes() const { return notes_; }

private:
    // Defaults used for grooves with no line-up: kit 0, fingered bass 33, piano 0, strings 48,
    // square lead 80.
    struct Lineup {
        int kit = 0, bass = 33, keys = 0, pad = 48, lead = 80;
    };
    // Separate channels per part, so programs set for one part never affect another; drums use
    // channel 9, the tenth, as General MIDI requires.
    static constexpr int kBass = 0, kKeys = 1, kPad = 2, kLead = 3, kSine = 4, kPluck = 5, kDrums = 9;

    // A velocity of 1.0 becomes 105, leaving room for accents above it; the burst's 1.2 becomes
    // 126, and anything at or below zero is raised to 1.
    static int midiVelocity(double v) { return std::clamp(int(std::lround(v * 105)), 1, 127); }
    void drum(double t, double length, int key, double vel) {
        // The kit number is sent as the drum channel's program.
        notes_.push_back({t, length, kDrums, 0, lineup_.kit, key, midiVelocity(vel)});
    }
    void play(double t, double length, int channel, int bank, int program, double note, double vel) {
        // The pitch is rounded to the nearest semitone, so fractional notes sound as whole ones.
        notes_.push_back({t, length, channel, bank, program, int(std::lround(note)), midiVelocity(vel)});
    }

    // Derived from the seed through a multiplicative hash and a shift, so that neighbouring seeds
    // need not pick the same line-up.
    std::size_t pick_;
    Lineup lineup_;
    std::vector<GmNote> notes_;
};

// Plays the timeline on a band: the synthesised one or the soundfont's players, which take the
// same calls in the same order (the timing and velocity spread come from here, not from them).
template <class Players>
void renderTimeline(const PieceSpec& spec, const Timeline& timeline, Players& band) {
    // One engine drives timing jitter, velocity spread, the walking bass's approach notes and the
    // melody, so every draw shifts all later ones: adding or removing a call changes the rest of
    // the piece.
    std::mt19937 random(spec.seed);
    std::normal_distribution<double> jitter(0.0, 1.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // A Gaussian offset with a standard deviation of jitterSeconds, clipped at three deviations;
    // it draws from the engine even when jitterSeconds is zero.
    auto human = [&](double t) { return t + spec.jitterSeconds * std::clamp(jitter(random), -3.0, 3.0); };
    // Set from each step's section before any note of that step is played.
    double level = 1;  // the section's
    auto velocity = [&](double v) {
        // A ±8 % spread per note, clipped to 0.7 to 1.2, only when there is timing jitter; every
        // result is scaled by the section's level.
        return level * (spec.jitterSeconds > 0 ? v * std::clamp(1 + 0.08 * jitter(random), 0.7, 1.2) : v);
    };

    const auto& steps = timeline.steps;
    // The melody starts an octave above middle C in the piece's key and then follows its last
    // note.
    int melodyNote = 72 + spec.key;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        const SectionSpec& section = spec.sections[std::size_t(step.section)];
        const Groove& g = grooveNamed(section.groove);
        // Called on every step, so the GM line-up switches as soon as a section with another
        // groove begins.
        band.style(section.groove);
        level = section.level;
        // The walking-bass flag also selects the jazz progression and seventh chords.
        const bool jazz = g.walkingBass;
        const auto chords = progression(spec, jazz);
        // The pickup bar uses the first chord.
        const int barIndex = std::max(step.bar, 0);
        // The progression restarts at every section's first bar; a one-bar section therefore
        // always plays the first chord.
        const Chord chord = chords[std::size_t(barIndex) % chords.size()];
        const Chord nextChord = chords[std::size_t(barIndex + 1) % chords.size()];
        // Swing is applied here once; every lane at this step shares the swung time.
        const double at = swungTime(step, g);
        const int k = step.stepInBar;

        // The pickup bar: a drum lead-in or melody notes on its beats.
        if (step.bar < 0) {
            // A snare lead-in on the even steps, rising from 0.4 by position in the bar: in a
            // 16-step rock bar with one pickup beat, steps 12 and 14 get 0.7 and 0.775. These
            // velocities skip velocity(), so the section level does not touch them.
            if (g.hasDrums() && step.stepInBeat % 2 == 0) {
                band.snare(human(at), 0.4 + 0.4 * double(k) / double(g.stepsPerBar()));
            } else if (!g.hasDrums() && step.stepInBeat == 0) {
                // Without drums, one piano note per pickup beat, a whole step higher each beat and
                // one beat long.
                band.piano(human(at), step.duration * g.beatSteps[std::size_t(step.beat)], 67 + spec.key + 2 * step.beat, 0.7, 0.1);
            }
            continue;
        }

        // Only sections of four bars or more mark phrase ends: every eighth bar and the section's
        // last bar, except the piece's final bar.
        const bool phraseEnd = section.bars >= 4 && (step.bar % 8 == 7 || step.bar == section.bars - 1) && !step.lastBarOfPiece;
        // The fill takes the bar's last beat.
        const bool fillBeat = g.fills && g.hasDrums() && phraseEnd && step.beat == int(g.beatSteps.size()) - 1;
        if (fillBeat) {
            // Toms fall on every quarter of the beat's steps: each step with four steps per beat,
            // every second step with eight, and every step when a beat has fewer than four.
            if (step.stepInBeat % std::max(1, g.beatSteps[std::size_t(step.beat)] / 4) == 0) {
                // Descending tom pitches; a stepInBeat beyond 5 stays on the lowest.
                const double toms[] = {220, 180, 140, 110, 90, 80};
                // With eight steps per beat the toms land on steps 0, 2, 4 and 6 and play 220,
                // 140, 90 and 80 Hz.
                band.tom(human(at), velocity(0.8), toms[std::min<std::size_t>(std::size_t(step.stepInBeat), 5)]);
            }
        } else {
            // During a fill none of these lanes sound; otherwise each lane plays independently at
            // its own humanised time.
            if (double v = laneVelocity(g.kick, k); v > 0) band.kick(human(at), velocity(v));
            if (double v = laneVelocity(g.snare, k); v > 0) band.snare(human(at), velocity(v));
            // 0.03 s is the closed hat; the open lane below uses 0.15 s.
            if (double v = laneVelocity(g.hat, k); v > 0) band.hat(human(at), velocity(v), 0.03);
            if (double v = laneVelocity(g.open, k); v > 0) band.hat(human(at), velocity(v), 0.15);
            if (double v = laneVelocity(g.ride, k); v > 0) band.ride(human(at), velocity(v));
            if (double v = laneVelocity(g.clap, k); v > 0) band.clap(human(at), velocity(v));
            if (double v = laneVelocity(g.rim, k); v > 0) band.rim(human(at), velocity(v));
            if (double v = laneVelocity(g.shaker, k); v > 0) band.shaker(human(at), velocity(v));
        }
        // A crash on the first step of bars 0, 8, 16 … of each section with drums and fills.
        if (g.hasDrums() && step.bar % 8 == 0 && k == 0 && g.fills) band.crash(human(at), velocity(0.8));
        // Clicks and bursts get neither humanising nor velocity spread, so their times are exactly
        // the grid's; only an 'X' counts as the accent.
        if (double v = laneVelocity(g.click, k); v > 0) band.click(at, v > 0.9);
        if (laneVelocity(g.bursts, k) > 0) band.burst(at);
        // Starts at 0 and lasts the whole file, so it sounds under the intro and tail too; it
        // plays only if the timeline's first step belongs to a sineBed groove.
        if (g.sineBed && i == 0) band.sineBed(0, timeline.endTime + spec.tailSeconds);

        // Notes last until the next note of their lane, at most to the bar's end.
        auto lengthToNext = [&](const std::string& lane, double cap) {
            // Sums the durations of the following steps in the same bar until the lane sounds
            // again, caps the total and keeps 92 % for a short gap. For bass "x.....x.x.....x." at
            // 100 bpm, step 0 runs six steps, 0.9 s, under the 1.5 s cap, so the note lasts 0.828
            // s.
            double length = step.duration;
            for (std::size_t j = i + 1; j < steps.size() && steps[j].bar == step.bar && steps[j].section == step.section; ++j) {
                if (laneVelocity(lane, steps[j].stepInBar) > 0) break;
                length += steps[j].duration;
            }
            return std::min(length, cap) * 0.92;
        };
        // Bass notes sound on the chord's root unless the groove walks or marks an octave.
        if (double v = laneVelocity(g.bass, k); v > 0) {
            double note = bassRoot(spec, chord);
            if (g.walkingBass) {
                const double walk[] = {0, chord.minor ? 3.0 : 4.0, 7, 0};
                // Beats 1 to 3 walk root, third and fifth.
                note += walk[std::min(step.beat, 3)];
                // Beat 4 approaches the next bar's root from a semitone above or below, chosen at
                // random.
                if (step.beat == 3) note = bassRoot(spec, nextChord) + (unit(random) < 0.5 ? 1 : -1);
            } else if (g.bass[std::size_t(k) % g.bass.size()] == 'O') {
                // An 'O' in the bass lane lifts that note an octave.
                note += 12;
            }
            // A bass note lasts until the next bass hit, at most 1.5 s.
            band.bass(human(at), lengthToNext(g.bass, 1.5), note, velocity(v));
        }
        if (double v = laneVelocity(g.stab, k); v > 0) {
            const double length = lengthToNext(g.stab, 0.6);
            // Every chord tone starts at its own humanised time, so the stab is slightly spread;
            // the sevenths appear only in walking-bass grooves.
            for (double n : chordNotes(spec, chord, 64, jazz)) band.piano(human(at), length, n, velocity(0.6 * v), 0.25);
        }
        if (double v = laneVelocity(g.arp, k); v > 0) {
            const auto notes = chordNotes(spec, chord, 62, false);
            // The step picks the chord tone, and every full pass through the chord toggles an
            // octave: with a triad, steps 0 to 2 play low, 3 to 5 an octave up, 6 to 8 low again.
            const double n = notes[std::size_t(k) % notes.size()] + (k / int(notes.size())) % 2 * 12;
            // Notes ring for 2.5 steps, overlapping the next ones; the first step of each beat is
            // louder, 1.2 against 0.9.
            band.piano(human(at), step.duration * 2.5, n, velocity(0.45 * v * (step.stepInBeat == 0 ? 1.2 : 0.9)), 0.1);
        }
        if (double v = laneVelocity(g.pluck.lane, k); v > 0) {
            // The figure runs on across the bar lines, up the chord and an octave above it.
            const auto notes = chordNotes(spec, chord, 62, false);
            // The turn is counted on the global step index, pickup steps included, so a three-step
            // figure runs across bar lines against the four-step beat.
            const int turn = int(i % std::size_t(g.pluck.cycle));
            // With a triad and cycle 5 the turn plays root, third, fifth, then root and third an
            // octave up.
            const double n = notes[std::size_t(turn) % notes.size()] + 12 * (turn / int(notes.size()));
            // The first note of each turn is played at 1.3 and the others at 0.8 of the pluck
            // level.
            const double played = velocity(g.pluck.level * v * (turn == 0 ? 1.3 : 0.8));
            band.pluck(human(at), step.duration * 0.9, n, played);
            // The echo comes three steps later, a dotted eighth when steps are sixteenths, at 40 %
            // of the note, at the unhumanised time.
            if (g.pluck.echo) band.pluck(at + 3 * step.duration, step.duration * 0.9, n, 0.4 * played);
        }
        // The pad starts on the bar's first step and is not humanised.
        if (g.pad && k == 0) {
            double barLength = 0;
            // Sums the remaining steps of this bar, giving the bar's actual length including ramps
            // and rubato.
            for (std::size_t j = i; j < steps.size() && steps[j].bar == step.bar && steps[j].section == step.section; ++j) {
                barLength += steps[j].duration;
            }
            band.pad(at, barLength, chordNotes(spec, chord, 60, false));
        }
        if (g.melody > 0) {
            // The beat's step count decides where its middle step lies.
            const int stepsInBeat = g.beatSteps[std::size_t(step.beat)];
            const bool onBeat = step.stepInBeat == 0;
            // Beats with an odd step count have no middle step, so they get only on-beat melody
            // notes.
            const bool onHalf = stepsInBeat % 2 == 0 && step.stepInBeat == stepsInBeat / 2;
            const double p = onBeat ? g.melody : (onHalf ? g.melody * 0.5 : 0);
            // The probability check draws from the engine only where p is positive.
            if (p > 0 && unit(random) < p) {
                // Tones are voiced around the previous melody note, so the line moves by small
                // intervals.
                const auto tones = chordNotes(spec, chord, double(melodyNote), false);
                const double target = tones[std::size_t(random() % tones.size())];
                // Three times in ten the note is raised a whole step off the chord; the result
                // stays between 64 and 84 above the key.
                melodyNote = int(std::clamp(target + (unit(random) < 0.3 ? 2.0 : 0.0), 64.0 + spec.key, 84.0 + spec.key));
                // On-beat notes last 0.9 of a beat and half-beat notes 0.45.
                const double length = step.duration * stepsInBeat * (onBeat ? 0.9 : 0.45);
                band.lead(human(at), length, melodyNote, velocity(0.8));
            }
        }
    }
    // The final chord on the downbeat after the last bar.
    const Groove& last = grooveNamed(spec.sections.back().groove);
    // The closing events fall exactly on the final downbeat, with fixed velocities that ignore the
    // section level.
    const double end = timeline.endTime;
    // The closing chord is the progression's first chord.
    const auto chords = progression(spec, last.walkingBass);
    // Grooves with drums close with a kick and crash.
    if (last.hasDrums()) {
        band.kick(end, 1.0);
        band.crash(end, 1.0);
    }
    if (!last.click.empty()) band.click(end, true);
    if (!last.bursts.empty()) band.burst(end);
    // Metronome pieces end on a single tick with no chord.
    if (!last.click.empty() || !last.bursts.empty()) return;
    // A held root and the chord voiced around 62.
    band.bass(end, 1.2, bassRoot(spec, chords[0]), 0.9);
    for (double n : chordNotes(spec, chords[0], 62, false)) band.piano(end, 1.4, n, 0.7);
}

}  // namespace

// Rebuilds the same timeline renderPiece plays. Every step's first sub-step is a beat, the
// pickup's included; only bars from 0 onwards give downbeats. A meter entry is added when the time
// signature changes, and a tempo-map entry at each section's first downbeat.
PieceTruth pieceTruth(const PieceSpec& spec) {
    const Timeline timeline = buildTimeline(spec);
    PieceTruth truth;
    // Any positive rubato depth marks the piece as not steady.
    truth.rubato = spec.rubato > 0;
    int lastSection = -1;
    for (const Step& s : timeline.steps) {
        truth.stepTimes.push_back(s.time);
        truth.stepBpm.push_back(s.bpm);
        // Beats and step times are the straight grid times; swing and humanising are not applied.
        if (s.stepInBeat == 0) truth.beats.push_back(s.time);
        if (s.bar >= 0 && s.stepInBar == 0) {
            truth.downbeats.push_back(s.time);
            const SectionSpec& section = spec.sections[std::size_t(s.section)];
            const Groove& g = grooveNamed(section.groove);
            // A meter entry only on a change, so repeated sections with the same signature add
            // nothing.
            if (truth.meters.empty() || truth.meters.back().numerator != g.numerator ||
                truth.meters.back().denominator != g.denominator) {
                truth.meters.push_back({s.time, g.numerator, g.denominator});
            }
            if (s.section != lastSection) {
                // The map holds each section's nominal start tempo and whether it ramps; rubato is
                // not in the map.
                truth.map.push_back({s.time, section.bpmStart, section.bpmStart != section.bpmEnd});
                lastSection = s.section;
            }
        }
    }
    // The final downbeat is played and counted too.
    truth.beats.push_back(timeline.endTime);
    // The list of beats is never empty, because the final downbeat is always added, so front()
    // below is valid.
    truth.downbeats.push_back(timeline.endTime);
    // With a pickup, the music starts on its first beat, before the first downbeat.
    truth.musicStart = truth.beats.front();
    // One beat past the final downbeat: at 120 bpm, 0.5 s after endTime.
    truth.musicEnd = timeline.endTime + 60.0 / timeline.finalBpm;
    // endTime already includes the intro silence.
    truth.durationSeconds = timeline.endTime + spec.tailSeconds;
    truth.stepTimes.push_back(timeline.endTime);
    truth.stepBpm.push_back(timeline.finalBpm);
    // Two neighbouring sections that jump in tempo without a ramp make the piece unsteady; an
    // entry that ramps into the next is skipped here, because the loop below already catches
    // ramps.
    for (std::size_t i = 1; i < truth.map.size(); ++i) {
        if (truth.map[i - 1].rampsToNext) continue;
        // Equal tempi within 1e-9 still count as one steady tempo.
        if (std::abs(truth.map[i].bpm - truth.map[i - 1].bpm) > 1e-9) truth.steady = false;
    }
    for (const auto& section : spec.sections) {
        if (section.bpmStart != section.bpmEnd) truth.steady = false;
    }
    if (truth.rubato) truth.steady = false;
    return truth;
}

namespace {

class DelayLine {
public:
    // A circular buffer of at least one sample: reading current() gives what was written there
    // length samples earlier.
    explicit DelayLine(std::size_t length) : buffer_(std::max<std::size_t>(length, 1), 0.0) {}
    double& current() { return buffer_[at_]; }
    // Wraps to 0 at the end of the buffer.
    void advance() { at_ = at_ + 1 == buffer_.size() ? 0 : at_ + 1; }

private:
    std::vector<double> buffer_;
    std::size_t at_ = 0;
};

// A room: four parallel feedback combs into two allpasses (the classic Schroeder design), a
// little longer on the right than on the left, about 1.6 s to die away; mixed in at `wet`.
void addReverb(std::vector<float>& samples, double rate, double wet, double stretch) {
    // Seconds for the combs to fall by 60 dB.
    const double rt60 = 1.6;
    std::vector<DelayLine> combs;
    std::vector<double> gains;
    // Four comb delays in milliseconds, all scaled by stretch; the right channel uses a stretch of
    // 1.07 so the two sides decorrelate.
    for (double ms : {29.7, 37.1, 41.1, 43.7}) {
        const double seconds = ms * stretch / 1000;
        combs.emplace_back(std::size_t(std::lround(seconds * rate)));
        // Each comb's feedback loses 60 dB over rt60: the 29.7 ms comb gets 10^(−3 × 0.0297 /
        // 1.6), about 0.88.
        gains.push_back(std::pow(10.0, -3 * seconds / rt60));
    }
    // Two allpass diffusers of 5 ms and 1.7 ms, also scaled by stretch.
    DelayLine allpass1(std::size_t(std::lround(0.005 * stretch * rate)));
    DelayLine allpass2(std::size_t(std::lround(0.0017 * stretch * rate)));
    auto allpass = [](DelayLine& line, double x) {
        const double delayed = line.current();
        // The allpass output is −0.7 × input plus the delayed value, and the stored value is input
        // plus 0.7 × output.
        const double y = -0.7 * x + delayed;
        line.current() = x + 0.7 * y;
        line.advance();
        return y;
    };
    // Processes the buffer in place, in order, with filter state carried from each sample to the
    // next, so the tail can only ring out within the buffer's length.
    for (float& sample : samples) {
        const double x = sample;
        double sum = 0;
        for (std::size_t c = 0; c < combs.size(); ++c) {
            const double y = combs[c].current();
            // The comb reads the sample written one delay earlier, then writes the input plus that
            // value times the gain.
            combs[c].current() = x + gains[c] * y;
            combs[c].advance();
            sum += y;
        }
        // The dry signal stays at full level; the wet part is scaled by wet × 0.3.
        sample = float(x + wet * 0.3 * allpass(allpass2, allpass(allpass1, sum)));
    }
}

float peakOf(const Mix& mix) {
    // Starts at 1e-9, so a silent mix still gives a nonzero divisor.
    float peak = 1e-9f;
    for (float v : mix.left()) peak = std::max(peak, std::abs(v));
    for (float v : mix.right()) peak = std::max(peak, std::abs(v));
    return peak;
}

}  // namespace

RenderedPiece renderPiece(const PieceSpec& spec, const RenderOptions& options) {
    RenderedPiece piece;
    // The truth and the audio each build their own timeline from the same spec; both builds are
    // deterministic, so they match step for step.
    piece.truth = pieceTruth(spec);
    const Timeline timeline = buildTimeline(spec);
    // Enough frames for the final downbeat plus the tail; events past the end are cut.
    Mix mix(timeline.endTime + spec.tailSeconds, spec.sampleRate);
    if (options.renderer == Renderer::gm) {
        GmPlayers players(spec.seed);
        // The soundfont path collects notes first and then renders them into the mix's two
        // channels.
        renderTimeline(spec, timeline, players);
        // An empty soundfont option falls back to the default soundfont.
        playGmNotes(players.notes(), options.soundfont.empty() ? kDefaultGmSoundfont : options.soundfont,
                    spec.sampleRate, mix.left(), mix.right());
    } else {
        Band band(mix, spec.seed);
        // The synthesised band writes into the mix directly as each call is made.
        renderTimeline(spec, timeline, band);
    }
    // Reverb is added before drive, so its tail is clipped along with the music.
    if (spec.reverb > 0) {
        addReverb(mix.left(), spec.sampleRate, spec.reverb, 1.0);
        addReverb(mix.right(), spec.sampleRate, spec.reverb, 1.07);
    }
    if (spec.drive > 0) {
        // A loud master: full scale into a soft clipper.
        const double gain = 1 + 4 * spec.drive;
        // Normalises the mix to a peak of 1 before the clipper, so the drive amount means the same
        // for any mix level.
        const double norm = 1 / peakOf(mix);
        for (auto* channel : {&mix.left(), &mix.right()}) {
            // tanh(gain × x) / tanh(gain) maps the peak to ±1 and raises quieter samples: with
            // drive 0.8 the gain is 4.2, and a sample at half the peak comes out near 0.97.
            for (float& v : *channel) v = float(std::tanh(gain * norm * v) / std::tanh(gain));
        }
    }
    // Puts the loudest sample at 0.89 before hiss is added.
    const float scale = 0.89f / peakOf(mix);
    // Its own generator, seeded from the piece's seed mixed with a fixed constant, so the hiss
    // does not use the band's noise stream.
    Noise noise(spec.seed ^ 0x5bd1e995u);
    OnePole tilt = OnePole::lowPass(2000, spec.sampleRate);
    auto& signal = piece.signal;
    signal.sampleRate = spec.sampleRate;
    signal.channels = 2;
    signal.interleaved.resize(mix.left().size() * 2);
    for (std::size_t i = 0; i < mix.left().size(); ++i) {
        double hiss = 0;
        if (spec.noiseLevel > 0) {
            const double white = noise.next();
            // White noise plus a 2 kHz low-passed copy weighted 1.5, tilting the hiss towards low
            // frequencies; both channels receive the same hiss.
            hiss = spec.noiseLevel * (0.5 * white + 1.5 * tilt.low(white));
        }
        // Hiss can push samples past full scale, so each is clamped to ±1.
        signal.interleaved[2 * i] = float(std::clamp(double(mix.left()[i] * scale) + hiss, -1.0, 1.0));
        signal.interleaved[2 * i + 1] = float(std::clamp(double(mix.right()[i] * scale) + hiss, -1.0, 1.0));
    }
    if (spec.mono) {
        for (std::size_t i = 0; i < mix.left().size(); ++i) {
            // Writing frame i reads frames 2i and 2i + 1, which lie at or beyond i, so nothing is
            // read after being overwritten.
            signal.interleaved[i] = 0.5f * (signal.interleaved[2 * i] + signal.interleaved[2 * i + 1]);
        }
        // Only the first half, now the averaged mono signal, is kept.
        signal.interleaved.resize(mix.left().size());
        signal.channels = 1;
    }
    return piece;
}

// ---------------------------------------------------------------------------------------------

std::vector<PieceSpec> musicCorpus(unsigned variant) {
    // Built on first use and kept for the program's life; every later call copies it.
    static const std::vector<PieceSpec> corpus = [] {
        std::vector<PieceSpec> c;
        // Seeds and keys follow the piece's position in the corpus: the key moves five semitones
        // per piece. The returned reference points into the vector, so it is valid only until the
        // next piece is added; callers set their fields immediately.
        auto steady = [&](std::string name, std::string groove, double bpm, int bars, std::string note) -> PieceSpec& {
            PieceSpec p;
            p.name = std::move(name);
            p.sections = {{std::move(groove), bars, bpm, bpm}};
            p.countedBpm = bpm;
            p.annotation = std::move(note);
            // The seed depends only on position, so reordering pieces changes the seeds, chords
            // and noise of everything after.
            p.seed = std::uint32_t(c.size() * 7919 + 17);
            p.key = int(c.size() * 5 % 12);
            c.push_back(p);
            return c.back();
        };
        // Unlike steady, this leaves countedBpm unset; pieces with one counted tempo set it on the
        // returned reference.
        auto moving = [&](std::string name, std::vector<SectionSpec> sections, std::string note) -> PieceSpec& {
            PieceSpec p;
            p.name = std::move(name);
            p.sections = std::move(sections);
            p.annotation = std::move(note);
            p.seed = std::uint32_t(c.size() * 7919 + 17);
            p.key = int(c.size() * 5 % 12);
            c.push_back(p);
            return c.back();
        };
        // No timing jitter, which also turns off the velocity spread.
        auto machine = [](PieceSpec& p) { p.jitterSeconds = 0; };

        // Plain clicks: the exact readings.
        machine(steady("click-90", "click", 90, 16, "metronome, accented downbeats; counted 90"));
        // The click pieces keep their tempo in every variant; musicCorpus only changes their seed
        // and key.
        machine(steady("click-124", "click", 124, 20, "metronome; counted 124"));
        machine(steady("click-128", "click", 128, 20, "metronome; counted 128"));
        // The bed and the bursts are in the same groove, so the sine starts with the piece's first
        // step.
        machine(steady("click-124-sine-bed", "clickbed", 124, 20, "noise-burst clicks over a steady 220 Hz sine"));
        machine(steady("click-60-three-four", "click34", 60, 12, "slow 3/4 metronome; counted 60"));

        // Steady songs.
        moving("rock-120", {{"rock", 8, 120, 120, 0.7}, {"rockchorus", 8, 120, 120}, {"rock", 8, 120, 120, 0.7},
                            {"rockchorus", 8, 120, 120}},
               "straight 8th rock, snare on 2 and 4, quieter verses and ride choruses; counted 120")
            .countedBpm = 120;
        // The assignment goes through the returned reference before the next piece is added.
        steady("rock-96-noisy", "rock", 96, 22, "rock under loud hiss; counted 96").noiseLevel = 0.12;
        // A named reference is used only until the next call to steady adds a piece and may move
        // the vector.
        PieceSpec& rockPickup = steady("rock-140-pickup", "rock", 140, 32, "one-beat snare pickup into bar 1; counted 140");
        rockPickup.pickupBeats = 1;
        rockPickup.minor = true;
        moving("pop-100", {{"popverse", 8, 100, 100, 0.6}, {"pop", 8, 100, 100}, {"popverse", 4, 100, 100, 0.6},
                           {"pop", 8, 100, 100}},
               "pop, sparse verses, choruses with 16th hats and claps on 2 and 4; counted 100")
            .countedBpm = 100;
        // Intro and tail silence are added around the music; the truth shifts with the intro since
        // step times include it.
        PieceSpec& popSilent = steady("pop-112-silent-intro", "pop", 112, 22, "8 s of digital silence before the band; counted 112");
        popSilent.introSeconds = 8;
        popSilent.tailSeconds = 6;
        PieceSpec& pop128 = steady("pop-128", "pop", 128, 30, "bright pop, loud master; counted 128");
        pop128.minor = true;
        pop128.drive = 0.8;
        machine(steady("house-124", "house", 124, 30, "four-on-the-floor, open hats off the beat; counted 124 (the kick)"));
        PieceSpec& houseNoisy = steady("house-126-noisy", "house", 126, 26, "house under hiss; counted 126");
        machine(houseNoisy);
        houseNoisy.noiseLevel = 0.08;
        steady("disco-116", "disco", 116, 24, "disco, octave bass, open hats off the beat; counted 116");
        steady("funk-104", "funk", 104, 22, "syncopated 16th funk, slight swing; counted 104");
        steady("funk-92", "funk", 92, 22, "slower syncopated funk; counted 92").minor = true;
        steady("boombap-88", "boombap", 88, 22, "swung boom bap, snare on 2 and 4; counted 88");
        steady("boombap-94", "boombap", 94, 24, "swung boom bap; counted 94").minor = true;
        // Named references like this stay valid only until the next call to steady or moving.
        PieceSpec& trap = steady("trap-70", "trap", 70, 16,
                                 "half-time trap: one snare per bar of the 140 the producer set; a listener nods "
                                 "at 70 with the snare on 2 and 4 of that count (140 is the other honest reading)");
        machine(trap);
        trap.drive = 0.6;
        // Another tempo the truth accepts for this piece.
        trap.alsoCounted = {140};
        steady("halftime-rock-76", "halfrock", 76, 20,
               "half-time rock feel: hats and bass pump 8ths of 152, snare on 2 and 4 of 76; counted 76 (152 is "
               "what the band might count)")
            .alsoCounted = {152};
        steady("reggae-one-drop-74", "onedrop", 74, 18,
               "one drop: kick and rim on 3 only, skank on 2 and 4, triplet hats; counted 74 (some count 148)")
            .alsoCounted = {148};
        // 46 is the bar's rate, a third of 138.
        steady("waltz-138", "waltz", 138, 30, "3/4 waltz, oom-pah-pah; counted the quarter, 138 (the bar, 46, "
                                              "is also tapped)")
            .alsoCounted = {46};
        steady("piano-waltz-96", "pianowaltz", 96, 24, "solo piano waltz in a hall, no drums; counted 96").reverb = 0.35;
        steady("six-eight-66", "sixeight", 66, 28, "6/8 ballad with drums: counted the dotted quarter, 66 (eighths at 198)");
        PieceSpec& sixEightPiano = steady("six-eight-piano-56", "sixeightpiano", 56, 24,
                                          "6/8 piano arpeggios in a hall, no drums: counted the dotted quarter, 56");
        sixEightPiano.minor = true;
        sixEightPiano.reverb = 0.3;
        // The last beat is 1.5 counted beats long, so the bar lasts 3.5 quarters at 140.
        steady("seven-eight-140", "rock78", 140, 32,
               "7/8 grouped 2+2+3: counted quarters, 140 (eighths at 280); the third beat is 1.5 quarters long");
        steady("jazz-swing-160", "jazz", 160, 36, "ride swing, walking bass, hat on 2 and 4, in a room; counted 160").reverb = 0.2;
        steady("jazz-swing-208", "jazz", 208, 36, "up-tempo swing; counted 208 (the half-note 104 is what some tap)")
            .alsoCounted = {104};
        // Half the counted tempo is offered as another reading.
        PieceSpec& dnb = steady("dnb-174", "dnb", 174, 36, "drum and bass two-step; counted 174 (many nod at 87)");
        machine(dnb);
        dnb.alsoCounted = {87};
        dnb.drive = 0.7;
        // Every section of a moving piece shares the counted tempo set through the returned
        // reference.
        moving("punk-188", {{"punk", 16, 188, 188, 0.8}, {"rockchorus", 8, 188, 188}, {"punk", 16, 188, 188}},
               "fast punk 8ths with a ride chorus; counted 188")
            .countedBpm = 188;
        steady("drums-punk-196", "drumspunk", 196, 32, "drums alone: kick on every beat, snare on 2 and 4; counted 196");
        steady("drums-rock-126", "drumsrock", 126, 24, "drums alone: rock beat with eighth hats; counted 126");
        steady("drums-funk-100", "drumsfunk", 100, 20, "drums alone: syncopated kick and ghost snares; counted 100");
        steady("drums-slow-72", "drumsslow", 72, 16, "drums alone: slow backbeat under sixteenth hats; counted 72");
        steady("ballad-piano-68", "ballad", 68, 15, "solo piano ballad in a hall, 8th arpeggios, no drums; counted 68").reverb = 0.4;
        PieceSpec& balladPickup = steady("ballad-piano-76-pickup-silent-tail", "ballad", 76, 18,
                                         "solo piano, two-beat pickup, 7 s silent tail; counted 76");
        balladPickup.pickupBeats = 2;
        balladPickup.tailSeconds = 7;
        steady("shuffle-blues-112", "shuffle", 112, 26, "triplet shuffle; counted 112");
        PieceSpec& soul = steady("soul-12-8-62", "soul", 62, 13, "slow 12/8 soul with reverb: counted the dotted quarter, 62 (triplets at 186)");
        soul.minor = true;
        soul.reverb = 0.25;
        steady("rock-78", "rock", 78, 18, "slow rock; counted 78");
        steady("pop-84-pickup", "pop", 84, 20, "slow pop; counted 84").pickupBeats = 1;
        PieceSpec& disco = steady("disco-132-hiss", "disco", 132, 32, "disco under hiss, loud master; counted 132");
        disco.noiseLevel = 0.05;
        disco.drive = 0.5;
        // Sample rate per piece; the mix, filters and reverb all take it from the spec.
        steady("rock-108-48k", "rock", 108, 26, "rock at a sample rate of 48 kHz; counted 108").sampleRate = 48000;
        // Rendered in stereo and folded to mono at the end of renderPiece.
        steady("pop-118-mono", "pop", 118, 28, "pop in a mono file; counted 118").mono = true;

        // One counted tempo through a change of texture.
        moving("pop-piano-intro-then-band-102", {{"ballad", 8, 102, 102}, {"pop", 20, 102, 102}},
               "eight bars of solo piano, then the band comes in; counted 102 throughout")
            .countedBpm = 102;
        // The middle section is a drumless groove, so its phrase ends get no fills.
        PieceSpec& breakdown = moving("house-breakdown-125",
                                      {{"house", 12, 125, 125}, {"ballad", 8, 125, 125}, {"house", 12, 125, 125}},
                                      "house with an 8-bar breakdown of piano alone; counted 125 throughout");
        breakdown.countedBpm = 125;
        machine(breakdown);

        // Meter changes at one counted tempo.
        moving("meter-4-3-4-at-110",
               {{"rock", 8, 110, 110}, {"rock34", 8, 110, 110}, {"rock", 8, 110, 110}},
               "4/4, then 3/4, then 4/4 at one quarter of 110")
            .countedBpm = 110;
        // Sections of 4/4 and 7/8 alternate; the truth's meter list records each change.
        moving("meter-7-8-and-4-4-at-150",
               {{"rock", 8, 150, 150}, {"rock78", 8, 150, 150}, {"rock", 6, 150, 150}, {"rock78", 6, 150, 150}},
               "4/4 and 7/8 alternating at one quarter of 150")
            .countedBpm = 150;

        // Tempo maps.
        moving("step-100-120", {{"pop", 12, 100, 100}, {"pop", 14, 120, 120}}, "pop jumping from 100 to 120 at bar 13");
        // Non-ramping sections at different tempi make the truth unsteady.
        moving("step-90-120-90", {{"rock", 8, 90, 90}, {"rock", 12, 120, 120}, {"rock", 8, 90, 90}},
               "rock: 90, a chorus at 120, back to 90");
        // Machine timing, so the jump falls exactly on the section boundary.
        machine(moving("step-house-122-128", {{"house", 16, 122, 122}, {"house", 16, 128, 128}},
                       "a DJ-style jump from 122 to 128"));
        moving("step-funk-96-108", {{"funk", 10, 96, 96}, {"funk", 10, 108, 108}}, "funk stepping up");
        // The middle section ramps from 80 to 124, with each step's tempo taken at its midpoint.
        moving("ramp-accelerando-80-124", {{"rock", 6, 80, 80}, {"rock", 12, 80, 124}, {"rock", 8, 124, 124}},
               "rock held at 80, accelerating to 124 over 12 bars, held");
        moving("ramp-ritardando-132-96", {{"pop", 10, 132, 132}, {"pop", 10, 132, 96}, {"pop", 4, 96, 96}},
               "pop slowing from 132 to 96 over 10 bars");
        moving("ramp-jazz-140-200", {{"jazz", 8, 140, 140}, {"jazz", 16, 140, 200}, {"jazz", 10, 200, 200}},
               "swing pushing from 140 to 200");
        // The closing section ramps, so the final bpm and the end of the music come from the
        // slowed tempo.
        moving("ballad-final-ritardando", {{"ballad", 14, 72, 72}, {"ballad", 4, 72, 50}},
               "piano ballad with a ritardando over the last four bars");
        // The 6/8 groove counts dotted quarters; at 80 its eighths run at 240, the same as the 4/4
        // eighths at 120.
        moving("meter-and-tempo-4-4-120-to-6-8-80",
               {{"rock", 12, 120, 120}, {"sixeight", 12, 80, 80}, {"rock", 8, 120, 120}},
               "4/4 at 120, then 6/8 with the eighth unchanged (dotted quarter 80), then back");

        // Rubato.
        PieceSpec& rubato = moving("rubato-piano", {{"ballad", 20, 66, 66}},
                                   "free solo piano around 66, breathing +-15 % with held phrase ends; the chords "
                                   "fall on the beats, so the beats are exact");
        // Gives a tempo within ±15 % of 66, shaped by the seed's rubato phase.
        rubato.rubato = 0.15;
        rubato.reverb = 0.3;
        // Timing jitter of 8 ms on top of the rubato; clicks are not affected, and this piece has
        // none.
        rubato.jitterSeconds = 0.008;

        // Productions that hold one tempo through busy hats, loops and sparse parts.
        const auto held = [&](std::string name, std::vector<SectionSpec> sections, double bpm,
                              std::string note) -> PieceSpec& {
            // Sets the counted tempo, which moving leaves untouched.
            PieceSpec& p = moving(std::move(name), std::move(sections), std::move(note));
            p.countedBpm = bpm;
            return p;
        };
        steady("busy-hats-92", "busyhats", 92, 24, "programmed hip-hop, accented sixteenth hats; counted 92");
        // The drumless middle keeps bass, chords and pad at the same tempo.
        machine(held("busy-hats-87-drum-breakdown",
                     {{"busyhats", 8, 87, 87}, {"busyhatsdrop", 4, 87, 87}, {"busyhats", 10, 87, 87}}, 87,
                     "sixteenth hats, then four bars without drums, then the beat again; counted 87"));
        held("busy-hats-102-pad-intro", {{"padalone", 5, 102, 102}, {"busyhats", 20, 102, 102}}, 102,
             "a pad alone for five bars (12 s), then the beat; counted 102 throughout");
        steady("triplet-hats-94", "triplethats", 94, 22, "hats in triplet eighths with triplet rolls; counted 94");
        held("triplet-hats-90-keys-intro", {{"keysalone", 4, 90, 90}, {"triplethats", 18, 90, 90}}, 90,
             "four bars of syncopated keys alone (11 s), then triplet hats; counted 90");
        {
            std::vector<SectionSpec> loops;
            // Eight two-bar sections per round, two rounds: 32 bars.
            const char* order[] = {"loop", "loopvar", "loop", "loopfill", "loop", "loopvar", "loop", "loop"};
            for (int round = 0; round < 2; ++round) {
                for (const char* name : order) loops.push_back({name, 2, 134, 134});
            }
            machine(held("loop-134-variations", std::move(loops), 134,
                         "a two-bar loop, its kick and hats varied every other time round; counted 134"));
        }
        {
            std::vector<SectionSpec> loops;
            // Twenty-eight one-bar sections; as each is its own section, every bar plays the
            // progression's first chord.
            for (int bar = 0; bar < 28; ++bar) loops.push_back({bar % 4 == 3 ? "loopvar" : "loop", 1, 140, 140});
            held("loop-140-one-bar", std::move(loops), 140, "a one-bar loop, every fourth bar varied; counted 140");
        }
        // Sections of four and eight bars, so phrase ends fall at the ends of sections; loop
        // grooves have fills off, so none are played.
        machine(held("loop-138-drum-breakdown",
                     {{"loop", 8, 138, 138}, {"loopdrop", 4, 138, 138}, {"loop", 4, 138, 138}, {"loopvar", 4, 138, 138},
                      {"loop", 8, 138, 138}},
                     138, "a loop whose drums drop out for four bars; counted 138"));
        held("loop-131-pad-intro-breakdown",
             {{"padalone", 6, 131, 131}, {"loop", 12, 131, 131}, {"loopdrop", 4, 131, 131}, {"loop", 12, 131, 131}},
             131, "a pad alone for six bars (11 s), the loop, a breakdown without drums, the loop; counted 131");
        steady("synth-arp-124", "synthpop", 124, 28, "synth-pop, sixteenth arpeggios over a plain beat; counted 124");
        held("synth-arp-112-arp-intro", {{"arpalone", 6, 112, 112}, {"synthpop", 20, 112, 112}}, 112,
             "the arpeggio alone for six bars (13 s), then the band; counted 112");
        held("busy-hats-96-dotted-keys-intro", {{"dottedkeys", 5, 96, 96}, {"busyhats", 20, 96, 96}}, 96,
             "keys and bass alone on a dotted-eighth figure for five bars (12.5 s), then the beat; counted 96");
        // The hats fall every three sixteenths, against the counted beat.
        machine(held("loop-136-breakdown-hats-in-threes",
                     {{"loop", 8, 136, 136}, {"loophatsinthrees", 4, 136, 136}, {"loop", 12, 136, 136}}, 136,
                     "a loop whose breakdown keeps only hats in threes over a pad; counted 136"));

        // Dance tracks under a plucked arpeggio that turns against the beat: in a long reverb, or
        // loud in the mix, with breakdowns where the arpeggio plays on alone over a pad.
        PieceSpec& houseArp = held("house-arp-in-threes-125",
                                   {{"housearpbreak", 4, 125, 125}, {"housearp", 12, 125, 125},
                                    {"housearpbreak", 8, 125, 125}, {"housearp", 8, 125, 125}},
                                   125, "house in a long reverb under an arpeggio that turns every three sixteenths "
                                        "(a pulse of 166.7); counted 125, the kick");
        // Machine timing keeps the kick exactly on the grid under the reverb.
        machine(houseArp);
        // A wet reverb level of 1.0, the largest in the corpus.
        houseArp.reverb = 1.0;
        PieceSpec& tranceArp = held("trance-arp-in-threes-138",
                                    {{"trancearp", 16, 138, 138}, {"trancearpbreak", 8, 138, 138}, {"trancearp", 16, 138, 138}},
                                    138, "trance with a loud arpeggio that turns every three sixteenths (a pulse of "
                                         "184); counted 138, the kick");
        // Trance's pluck level of 1.1 makes the arpeggio louder than the kick lane's accents.
        machine(tranceArp);
        tranceArp.reverb = 0.6;
        PieceSpec& technoArp = held("techno-arp-in-fives-131",
                                    {{"technoarpbreak", 4, 131, 131}, {"technoarp", 16, 131, 131},
                                     {"technoarpbreak", 4, 131, 131}, {"technoarp", 8, 131, 131}},
                                    131, "techno in a reverb under an arpeggio that turns every five sixteenths (a "
                                         "pulse of 104.8); counted 131, the kick");
        machine(technoArp);
        // The cycle of five steps turns against both beat and bar.
        technoArp.reverb = 0.8;
        PieceSpec& dnbArp = held("dnb-arp-in-threes-172",
                                 {{"dnbarp", 24, 172, 172}, {"dnbarpbreak", 8, 172, 172}, {"dnbarp", 16, 172, 172}},
                                 172, "drum and bass under an arpeggio that turns every three sixteenths (a pulse of "
                                      "229); counted 172 (many nod at 86)");
        machine(dnbArp);
        // Half the counted tempo as another reading.
        dnbArp.alsoCounted = {86};
        dnbArp.drive = 0.6;

        // Production idioms, each at three tempi across its range.
        // Returns where the pieces lie in the corpus (which grows, so no references).
        const auto idiom = [&](const std::string& name, const std::string& groove, std::initializer_list<double> tempi,
                               int bars, const std::string& note) {
            // Indices, not references, because each steady call can move the vector's elements.
            std::vector<std::size_t> made;
            for (double bpm : tempi) {
                // The name gets the tempo in whole bpm, so 72.5 is named "dubstep-72".
                steady(name + "-" + std::to_string(int(bpm)), groove, bpm, bars, note);
                // The index of the piece just added.
                made.push_back(c.size() - 1);
            }
            return made;
        };
        // Three pieces, one at each tempo, with separate seeds and keys from their positions.
        idiom("afrobeats", "afrobeats", {98, 104, 112}, 24,
              "afrobeats: kick on 1 and 3, clap on 2 and 4, a rim and chords on three-three-two; counted the quarter");
        idiom("dembow", "dembow", {90, 96, 100}, 24,
              "reggaeton: kick on every beat, snare on the sixteenths around it, eighth hats; counted the kick");
        idiom("garage", "garage", {130, 134, 138}, 32,
              "two-step garage: swung sixteenth hats, kick on 1 and the and of 3, snare on 2 and 4; counted 2 and 4");
        for (std::size_t i : idiom("dubstep", "dubstep", {70, 72.5, 75}, 16,
                                  "dubstep: one snare in each bar of the producer's 140-150; a listener nods at "
                                  "half that with the snare on 2 and 4 (the producer's tempo is the other honest "
                                  "reading)")) {
            machine(c[i]);
            // The producer's tempo, twice the counted one: 72.5 gives 145.
            c[i].alsoCounted = {2 * c[i].countedBpm};
        }
        for (std::size_t i : idiom("synthwave", "synthwave", {100, 108, 118}, 24,
                                  "synthwave in a long reverb: octave bass and arpeggio in sixteenths; counted the "
                                  "snare on 2 and 4")) {
            // The returned indices stay valid since only pieces are added.
            c[i].reverb = 0.4;
        }
        idiom("lofi", "lofi", {72, 80, 88}, 20, "lo-fi hip-hop, lazily swung sixteenths; counted the snare on 2 and 4");
        idiom("tresillo-pop", "tresillo", {110, 118, 124}, 24,
              "pop with chords and bass on three-three-two over a kick on every beat; counted the kick");
        idiom("tresillo-chords", "tresillochords", {96, 103, 110}, 16,
              "chords and bass alone on three-three-two over a pad: the figure fills two beats; counted those");
        for (std::size_t i : idiom("electro", "electro", {120, 126, 132}, 24,
                                  "electro under an arpeggio that turns every three sixteenths; counted 2 and 4")) {
            // Machine timing for all three electro pieces.
            machine(c[i]);
        }
        idiom("deep-house", "deephouse", {100, 106, 112}, 24,
              "deep house under a louder arpeggio that turns every three sixteenths; counted the kick");
        idiom("rnb-triplets", "rnb", {62, 70, 78}, 16,
              "slow R&B, hats in triplets with rolls, snare on 2 and 4; counted the snare's beats");

        // Compressed copies.
        auto copy = [&](const std::string& of, Container container, const std::string& suffix) {
            // Finds the source by exact name; a missing name throws, so a renamed piece fails as
            // soon as the corpus is built.
            const auto found = std::find_if(c.begin(), c.end(), [&](const PieceSpec& p) { return p.name == of; });
            if (found == c.end()) throw std::logic_error("no piece named " + of);
            // The copy keeps the source's seed and key, so it renders the same audio before
            // encoding.
            PieceSpec p = *found;
            p.name += suffix;
            // Only the container and name differ from the source.
            p.container = container;
            c.push_back(p);
        };
        copy("rock-120", Container::mp3, ".mp3");
        copy("pop-100", Container::m4a, ".m4a");
        copy("house-124", Container::mp3, ".mp3");
        copy("jazz-swing-160", Container::m4a, ".m4a");
        copy("six-eight-66", Container::mp3, ".mp3");
        copy("step-100-120", Container::m4a, ".m4a");
        return c;
    }();
    // Variant 0 is the corpus unchanged.
    if (variant == 0) return corpus;
    std::vector<PieceSpec> varied = corpus;
    for (PieceSpec& p : varied) {
        // A compressed copy varies as its source does.
        const std::string source = p.name.substr(0, p.name.find('.'));
        // The seed sequence is built from the source name's characters, so a piece's variants do
        // not depend on where it sits in the corpus.
        std::seed_seq seeds(source.begin(), source.end());
        std::mt19937 random(seeds);
        // Skips variant draws so each variant number reads a different point of the stream.
        random.discard(variant);
        // Mixes the variant number in again, so two variants of one piece differ even if their
        // draws coincide.
        const std::uint32_t draw = random() ^ variant * 2654435761u;
        p.seed ^= draw;
        // Moves the key by 1 to 11 semitones, so a variant never keeps its base key: key 5 with
        // draw % 11 = 3 becomes (5 + 4) % 12 = 9.
        p.key = int((unsigned(p.key) + draw % 11 + 1) % 12);
        // Click pieces keep their exact tempi; only seed and key change.
        if (p.name.rfind("click", 0) == 0) continue;
        // A tempo factor between 0.94 and 1.06 in steps of 0.000012.
        const double factor = 0.94 + 0.12 * double(random() % 10001) / 10000.0;
        for (auto& section : p.sections) {
            // Every section, and below the counted and other accepted tempi, scale by the same
            // factor, so their ratios hold: with factor 1.03, 120 becomes 123.6.
            section.bpmStart *= factor;
            section.bpmEnd *= factor;
        }
        p.countedBpm *= factor;
        // Alternative readings scale too, so a half-time reading stays exactly half.
        for (double& bpm : p.alsoCounted) bpm *= factor;
    }
    return varied;
}

}  // namespace corvel::bench
