#pragma once

#include <cmath>
#include <optional>
#include <span>

#include "analysis/section_detection.hpp"

namespace corvel::analysis {

// A ramp of a tempo map: a steady tempo before it, a straight line in time from startBPM at
// startSeconds to endBPM at endSeconds, and endBPM from there on. The map counts its beats
// from anchorBeat on.
struct ORVRampPlacement {
    double anchorBeat = 0;
    double beforeBPM = 0;
    double startSeconds = 0;
    double endSeconds = 0;
    double startBPM = 0;
    double endBPM = 0;

    // The tempo at time t (seconds): before the ramp, on it, or reached.
    double tempoAt(double t) const {
        if (t < startSeconds) return beforeBPM;
        if (t >= endSeconds) return endBPM;
        const double share = (t - startSeconds) / std::fmax(endSeconds - startSeconds, 1e-9);
        return startBPM + (endBPM - startBPM) * share;
    }
};

// Fitting a map's changes to the beats a listener taps along: ramps (after a steady lead-in or
// not), a song slowing to its end, and the first beat of a step. The beats are followed onset by
// onset through the change, each expected one beat length after the last, and the change's
// start, end and tempi chosen so that its beats meet them. Used by map placement. Frame k of an
// envelope stands at k x frameSeconds. Pure functions, safe on any thread.
struct ORVAnalyzerChangeFitting {
    // The ramp whose beats meet the onsets of the envelope best: the beats are followed from
    // the anchor through the ramp and some way past it, the way a listener taps along, and the
    // ramp's start (earliestStart...latestStart), end (up to latestEnd) and start tempo are
    // fitted to them, and the tempo before it by up to 1 % when the anchor lies before the
    // earliest start tried; its other values stay. None when the given placement meets the
    // followed beats already, or no other meets them clearly better.
    static std::optional<ORVRampPlacement> fitRampToOnsets(std::span<const double> envelope, double frameSeconds,
                                                           const ORVRampPlacement& ramp, double earliestStart,
                                                           double latestStart, double latestEnd);

    // A map that opens on a ramp, fitted as a steady lead-in that the ramp then changes from: the
    // beats are followed from the anchor through the ramp and some way past it, and the ramp's
    // start (at least four beats after the anchor, up to latestStart), its end (from 4 s before
    // the detected end up to latestEnd) and the tempo held before it, which the ramp starts
    // from, are fitted to them; the end tempo stays. None unless it meets the followed beats
    // clearly better than a ramp from the given start, fitted to the same beats alike.
    static std::optional<ORVRampPlacement> fitRampAfterLeadIn(std::span<const double> envelope, double frameSeconds,
                                                              const ORVRampPlacement& ramp, double latestStart,
                                                              double latestEnd);

    // A song that slows over its end, fitted as a ramp to its beats: map holds the sections from
    // a steady tempo on, its beats counted from anchorBeat (a beat of that map). The beats are
    // followed from the anchor to 4 s past the latest end, the way a listener taps along, and
    // the ramp's start (earliestStart...latestStart), its end (at least 6 s later, up to
    // latestEnd and at most 30 s after the latest start) and the tempo it slows to and holds
    // after are fitted to them. It starts from the steady tempo, the map's at the earliest
    // start (also its beforeBPM), and slows by at least 4 %. None unless it meets the followed
    // beats clearly better than the map does and its own beats meet the onsets better than the
    // map's own beats do.
    static std::optional<ORVRampPlacement> fitSlowingEnd(std::span<const double> envelope, double frameSeconds,
                                                         std::span<const ORVDetectedTempoSection> map,
                                                         double anchorBeat, double earliestStart, double latestStart,
                                                         double latestEnd);

    // The first beat of the new tempo at a step from oldBPM to newBPM detected near `change`:
    // the onset within 2 beats of it (4 between tempi within 1.25 of each other) that the old
    // tempo's beats lead into and the new tempo's beats follow from best, each clearly better
    // than the other tempo there, judged on the beats within previousStart...nextEnd. None when
    // no onset there shows the step so.
    static std::optional<double> firstBeatOfStep(std::span<const double> envelope, double frameSeconds, double oldBPM,
                                                 double newBPM, double change, double previousStart, double nextEnd);

};

}  // namespace corvel::analysis
