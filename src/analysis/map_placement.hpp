#pragma once

#include <span>
#include <vector>

#include "analysis/section_detection.hpp"

namespace corvel::analysis {

struct ORVAudioFeatureSet;

// Where a map's first beat and its slowing endings fall (the rest of map placement is
// ORVAnalyzerDriver::phaseAlignedSections). Pure functions, safe on any thread.
struct ORVAnalyzerMapPlacement {
    // The first beat of the first section: its best phase, at or just before its start, and not
    // in the silence before the audio first sounds (where no sustained passage marks the start of
    // the music, as in a track of sparse clicks).
    static double firstBeatSeconds(const ORVAudioFeatureSet& features, const ORVDetectedTempoSection& first);
    // Whether the music's first beat falls at the start of the span although its beat phase
    // puts it up to an onset's reach before: the span sounds from its first frame on, where no
    // onset rise can show (nothing precedes it), and a phase read from the later beats may lead
    // them by a frame or two.
    static bool firstBeatSoundsAtStart(const ORVAudioFeatureSet& features, double beatBefore);
    // A song that slows to its end over steps the tracker heard one after another: the steps
    // become one ramp from the last long steady section, fitted to the beats, when that meets the
    // music clearly better and the tracker's windows over it (`windows`) fall with it.
    static void slowToTheEnd(const ORVAudioFeatureSet& features, std::vector<ORVDetectedTempoSection>& aligned,
                             double firstBeat, std::span<const ORVLocalTempoObservation> windows);
    // A song read at one tempo that slows over its last bars: the slowing fitted to the beats up to
    // where the music ends, against the steady tempo on the same beats. The one section becomes
    // the steady tempo, the ramp and the tempo it reaches, when that meets the music clearly better;
    // false when it stays.
    static bool slowToTheMusicsEnd(const ORVAudioFeatureSet& features,
                                   std::vector<ORVDetectedTempoSection>& sections);
    // A song read at one tempo (`whole`) that stops and comes in again off the beats it left
    // (two takes in one file, a medley): the map holds the tempo to the last beat before each such
    // silence, bridges the silence at the tempo that lands a beat on the music's new first beat,
    // and holds the tempo again from there. Empty when every part comes in on the beats.
    static std::vector<ORVDetectedTempoSection> silencesBridged(const ORVAudioFeatureSet& features,
                                                                const ORVDetectedTempoSection& whole);
    // Held sections whose tempi only rise or only fall (by 2 to 15 % in all, over 20 s or more)
    // as one ramp over the song, from the music's start to its end, its start and end tempo
    // (within 3 % of the first and last held tempo) where its beats sound most strongly: a band
    // that drifts, heard by the windows as steps. Or sections from a held tempo to another (by
    // 2 to 40 %, never back) as the first tempo held, one ramp and the last tempo held, where its
    // beats sound most strongly: an accelerando or a ritardando, heard by the windows as steps, as
    // a ramp a few seconds off, or as a ramp from the music's start where the first tempo is held
    // for less than a window. Empty for any other sections, and unless the ramp's beats sound
    // at least 1.1 times as strongly as the sections' own (`mapBeats`).
    static std::vector<ORVDetectedTempoSection> driftRamp(const ORVAudioFeatureSet& features,
                                                          std::span<const ORVDetectedTempoSection> sections,
                                                          std::span<const double> mapBeats);
};

}  // namespace corvel::analysis
