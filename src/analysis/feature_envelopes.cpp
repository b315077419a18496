// Decoding and onset feature envelopes: the first stage of the tempo analysis.

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>

#include "audio/reading/audio_file_reader.hpp"
#include "analysis/local_mean.hpp"
#include "analysis/music_analyzer.hpp"
#include "analysis/tempo_refiner.hpp"
#include "analysis/vector_units.hpp"
#include "common/error.hpp"
#include "common/numeric.hpp"

#ifdef CORVEL_AUDIO_AVX2_PATHS
#include <immintrin.h>
#endif

namespace corvel::analysis {
namespace {

constexpr std::uint32_t kReadBlockFrames = 32768;
constexpr std::size_t kBandCount = 7;
// The duration of 512 samples at 44.1 kHz.
constexpr double kHopSeconds = 0.011609977324263039;
constexpr double kPi = 3.14159265358979323846;
// A hop is never shorter than this many samples, whatever the sample rate; the fine energy is
// read on hops this many times shorter.
constexpr int kFewestHopSamples = 128;
constexpr int kFineHopsPerHop = 8;
// Fewer frames than this are too little audio to analyse.
constexpr int kFewestFrames = 64;
// The band splitter's corner frequencies in Hz; the top corner lies at most at this share of the
// sample rate, below the top of the spectrum.
constexpr double kLowCornerHz = 180.0;
constexpr double kLowMidCornerHz = 600.0;
constexpr double kHighMidCornerHz = 2500.0;
constexpr double kTopCornerHz = 7000.0;
constexpr double kTopCornerRateShare = 0.42;
// A band's energy is compressed before its rise is taken, so that quiet onsets count beside loud
// ones: measured against the RMS of the whole band over the span that sounds, with this gain.
// Measured so, the envelopes don't depend on how loud the file was mastered or played back:
// against the RMS itself, a master 16 dB louder was compressed far harder and its accents read
// differently, and the level counted could change with the volume.
constexpr double kCompressionGain = 2.0;
// An envelope loses this share of its local mean over this many seconds either side (never
// fewer than this many frames), which leaves the onsets standing above their surroundings.
constexpr double kLocalMeanShare = 0.78;
constexpr double kLocalMeanRadiusSeconds = 0.3;
constexpr int kFewestLocalMeanFrames = 2;
// The combined band envelope is the mean of the strongest few split bands at each frame, the
// consensus the mean of the strongest few of all feature envelopes.
constexpr int kStrongestBands = 3;
constexpr int kStrongestFeatures = 5;
// Levels in dB of full scale; digital silence, an RMS below this, sits at the bottom of the scale.
constexpr double kSilentRms = 1e-6;
constexpr double kSilenceDb = -120.0;
// Nothing this quiet is meaningful audio, however quiet the rest of the file.
constexpr double kAudibleFloorDb = -100.0;
// The loud passages are the file's levels at this percentile.
constexpr double kLoudPercentile = 0.95;
// A background this far below the loud passages is noise or silence, not the music itself.
constexpr double kBackgroundDepthDb = 20.0;
// Sound stands out of such a background by this much...
constexpr double kAboveBackgroundDb = 10.0;
// ...and need never be louder than this below the loud passages.
constexpr double kBelowLoudDb = 50.0;
// Without a background, anything a little under the quietest stretch of music counts.
constexpr double kBelowSteadyLevelDb = 6.0;
// The music may open quietly, a synth alone before the drums, its notes dying away far under the
// loud passages: before the first frames that stand out, sound reaches back over those that come
// within this much of standing out, until none does for a floor window (the background, or
// silence, before the music). It counts where it lasts a floor window at least.
constexpr double kQuietOpeningDb = 6.0;
// The floor shows in the gaps between notes, which a fifth of a second spans: over longer
// windows the rings of a soft pickup raise it to the pickup's own level. Sound counts from the
// first run of this many frames above the floor, which is also the shortest window.
constexpr double kFloorWindowSeconds = 0.2;
constexpr int kSustainedFrames = 4;
// The music opens with a hit when it sounds at least this share as loud as its loudest fine
// frame and this many times as loud as the median fine frame of this many seconds after it.
// Its loudest frame within kOpeningHitReachSeconds of its first sound counts: a chord of brass,
// strings or an organ swells to its level over a tenth of a second or more.
constexpr double kOpeningHitReachSeconds = 0.15;
constexpr float kOpeningHitShare = 0.1f;
constexpr float kOpeningOverUsual = 1.25f;
constexpr double kOpeningHeardSeconds = 2.0;

// The harmony change reads the mix decimated to about this rate (44.1 kHz over 16), in windows of
// this many decimated samples (93 ms there), bins from the lowest to the highest frequency here
// (the bass and the chords' lower notes), low-passed at this share of the decimated rate first.
// Windows quieter than the floor (the sum of their bins' power squared) hold no shape.
constexpr double kHarmonyRateHz = 2756.25;
constexpr std::size_t kHarmonyWindow = 256;
constexpr double kHarmonyLowestHz = 40.0;
constexpr double kHarmonyHighestHz = 1000.0;
constexpr double kHarmonyCornerShare = 0.4;
constexpr double kHarmonyFloor = 1e-9;
// The window after a frame starts this long after it, past the attack of a note struck there,
// whose noise would read as a change of its own.
constexpr double kHarmonyAttackSeconds = 0.025;

struct FilterState {
    double lp180 = 0;
    double lp600 = 0;
    double lp2500 = 0;
    double lp7000 = 0;
    double previous = 0;
};

struct Span {
    std::int64_t startFrame = 0;
    std::int64_t endFrame = 0;
};

Span spanOf(double sampleRate, std::int64_t length, const std::optional<ORVAnalysisRange>& range) {
    const double fileSeconds = static_cast<double>(length) / sampleRate;
    double s = 0;
    double e = fileSeconds;
    if (range) {
        s = range->startSeconds >= 0 ? range->startSeconds : 0;
        s = std::min(s, fileSeconds);
        e = range->endSeconds >= s ? range->endSeconds : s;
        e = std::min(e, fileSeconds);
    }
    return Span{saturatingInt64(std::floor(sampleRate * s)), saturatingInt64(std::ceil(sampleRate * e))};
}

// Compress (against `musicRms`, the RMS of the music as a whole), rectify the rise, whiten and
// normalise one band's energy curve (against its onsets within the music's `sound`), in place;
// the whitened curve before normalising goes to `strengths` when given.
void makeBandOnsetEnvelope(std::vector<double>& curve, double musicRms, std::optional<ORVFrameSpan> sound,
                           double frameSeconds, std::vector<float>* strengths) {
    const double gain = kCompressionGain / musicRms;
    double previous = 0;
    for (std::size_t k = 0; k < curve.size(); ++k) {
        const double y = std::log(1.0 + gain * curve[k]);
        curve[k] = k == 0 ? 0.0 : std::max(y - previous, 0.0);
        previous = y;
    }
    ORVAudioMusicAnalyzer::suppressLocalMean(curve, frameSeconds);
    if (strengths) strengths->assign(curve.begin(), curve.end());
    ORVAudioMusicAnalyzer::normalizeByPercentile95(curve, sound);
}

// Mean of the `keep` largest of `count` values, summed from the largest down.
template <std::size_t N>
double meanOfLargest(std::array<double, N>& values, std::size_t keep) {
    std::sort(values.begin(), values.end(), [](double a, double b) { return a > b; });
    double sum = 0;
    for (std::size_t i = 0; i < keep; ++i) sum += values[i];
    return sum / static_cast<double>(keep);
}

// A damaged float file may hold NaN or infinity; such a sample counts as silence.
inline double finiteSample(float sample) { return std::isfinite(sample) ? static_cast<double>(sample) : 0.0; }

double levelDb(double rms) { return rms > kSilentRms ? 20.0 * std::log10(rms) : kSilenceDb; }

// The frames of a floor window, never more than there are.
std::size_t floorWindowFrames(std::size_t n, double frameSeconds) {
    return static_cast<std::size_t>(std::clamp<std::int64_t>(roundedInt64(kFloorWindowSeconds / frameSeconds),
                                                             kSustainedFrames, static_cast<std::int64_t>(n)));
}

// The quietest stretch of the file: the lowest median level over windows of a fifth of a second.
double quietestLevelDb(const std::vector<double>& levels, double frameSeconds) {
    const std::size_t n = levels.size();
    const std::size_t window = floorWindowFrames(n, frameSeconds);
    const std::size_t hop = std::max<std::size_t>(window / 2, 1);
    std::vector<double> scratch(window);
    double quietest = std::numeric_limits<double>::infinity();
    for (std::size_t start = 0;; start += hop) {
        const std::size_t from = std::min(start, n - window);
        std::copy(levels.begin() + std::ptrdiff_t(from), levels.begin() + std::ptrdiff_t(from + window),
                  scratch.begin());
        const auto middle = scratch.begin() + std::ptrdiff_t(window / 2);
        std::nth_element(scratch.begin(), middle, scratch.end());
        quietest = std::min(quietest, *middle);
        if (from + window >= n) break;
    }
    return quietest;
}

// The time the music opens with a hit: its first sound, when a fine frame soon after it sounds
// at least a share as loud as the loudest one, and clearly louder than the music usually sounds
// just after it (a fade-in, or a bed under later hits, opens with none).
std::optional<double> openingHit(const ORVAudioFeatureSet& features) {
    const auto& fine = features.fineEnergy;
    const double f = features.fineFrameSeconds;
    const auto opening = features.firstMeaningfulAudioSeconds;
    if (!opening || fine.empty() || !(f > 0)) return std::nullopt;
    const auto frame = [&](double seconds) {
        return static_cast<std::ptrdiff_t>(std::clamp(std::floor(seconds / f), 0.0, static_cast<double>(fine.size())));
    };
    const float hit = features.fineHitAt(*opening, kOpeningHitReachSeconds);
    const std::ptrdiff_t reach = frame(*opening + kOpeningHitReachSeconds) + 1;
    std::vector<float> after(fine.begin() + std::min(reach, frame(*opening + kOpeningHeardSeconds)),
                             fine.begin() + frame(*opening + kOpeningHeardSeconds));
    if (after.empty() || hit < kOpeningHitShare * features.loudestFineEnergy) return std::nullopt;
    const auto middle = after.begin() + static_cast<std::ptrdiff_t>(after.size() / 2);
    std::nth_element(after.begin(), middle, after.end());
    if (hit < kOpeningOverUsual * *middle) return std::nullopt;
    return opening;
}

// The level (dB) at which a frame stands out of the file's background (its quietest stretch,
// `floor`), from its frames' levels.
double standingOutDb(const std::vector<double>& levels, double floor) {
    const double loud = SetwrightMusicTempoRefiner::percentile(levels, kLoudPercentile);
    return std::max({loud - floor >= kBackgroundDepthDb ? floor + kAboveBackgroundDb : floor - kBelowSteadyLevelDb,
                     loud - kBelowLoudDb, kAudibleFloorDb});
}

double rmsOf(double db) { return std::pow(10.0, db / 20.0); }

struct Sound {
    std::optional<ORVFrameSpan> frames;
    double standingOutRms = 0;
    double backgroundRms = 0;
};

// The frames that stand out of the noise floor, from the first of the first sustained run (or
// of the quiet opening that leads into it) to the last of them, and the level they stand out at.
// The floor is the quietest fifth of a second; when it lies well below the loud passages
// (silence, hiss, room noise before or after the band) sound must rise clearly above it, and
// when it doesn't (music at a steady level throughout) the music itself is the floor and counts
// from its first frame to its last.
Sound soundOf(std::span<const double> energy, double frameSeconds) {
    if (energy.empty() || !(frameSeconds > 0)) return {};
    std::vector<double> levels(energy.size());
    std::transform(energy.begin(), energy.end(), levels.begin(), levelDb);
    const double floor = quietestLevelDb(levels, frameSeconds);
    const double threshold = standingOutDb(levels, floor);
    Sound sound{std::nullopt, rmsOf(threshold), rmsOf(floor)};
    int run = 0;
    std::size_t first = 0;
    while (first < levels.size() && run < kSustainedFrames) run = levels[first++] >= threshold ? run + 1 : 0;
    if (run < kSustainedFrames) return sound;
    const std::size_t runStart = first - kSustainedFrames;
    const std::size_t window = floorWindowFrames(levels.size(), frameSeconds);
    std::size_t opening = runStart;
    std::size_t quietFrames = 0;
    for (std::size_t k = runStart; k-- > 0 && quietFrames < window;) {
        if (levels[k] >= threshold - kQuietOpeningDb) {
            opening = k;
            quietFrames = 0;
        } else {
            ++quietFrames;
        }
    }
    // An attack that rises over a frame or two before its run is no quiet opening.
    const std::size_t start = runStart - opening >= window ? opening : runStart;
    // The music may end on a short hit: its last frame above the floor counts, sustained or not.
    std::size_t end = levels.size();
    while (levels[end - 1] < threshold) --end;
    sound.frames = ORVFrameSpan{static_cast<std::int64_t>(start), static_cast<std::int64_t>(end)};
    return sound;
}

}  // namespace

std::optional<ORVFrameSpan> ORVAudioMusicAnalyzer::meaningfulSoundFrames(std::span<const double> energy,
                                                                        double frameSeconds) {
    return soundOf(energy, frameSeconds).frames;
}

std::int64_t ORVAudioMusicAnalyzer::hopSamples(double sampleRate) {
    return std::max<std::int64_t>(roundedInt64(sampleRate * kHopSeconds), kFewestHopSamples);
}

ORVAudioFeatureSet ORVAudioMusicAnalyzer::decodeFeatureEnvelopes(const std::filesystem::path& file,
                                                                 std::optional<ORVAnalysisRange> range,
                                                                 ORVProgressSpan progress, const ORVWorkerPool& pool) {
    auto reader = audio::AudioFileReader::open(file);
    return decodeFeatureEnvelopes(*reader, range, progress, pool);
}

namespace {

using BandEnergies = std::array<std::vector<double>, kBandCount>;

// The RMS of all channels over each run of `hop` frames, the last run possibly shorter.
class FineEnergy {
public:
    FineEnergy(std::uint32_t channels, std::int64_t hop) : channels_(channels), hop_(hop) {}

    void add(const std::vector<const float*>& channelData, std::uint32_t frames) {
        std::uint32_t i = 0;
        // The hop left open by the last block, then four whole hops at a time side by side (each
        // sums its frames in order, but none waits for another's sum), then the rest.
        for (; i < frames && counted_ > 0; ++i) addFrame(channelData, i);
        for (; static_cast<std::int64_t>(frames - i) >= 4 * hop_; i += static_cast<std::uint32_t>(4 * hop_)) {
            const auto hop = static_cast<std::size_t>(hop_);
            double sums[4] = {};
            for (std::size_t k = 0; k < hop; ++k) {
                for (std::uint32_t ch = 0; ch < channels_; ++ch) {
                    const float* data = channelData[ch] + i + k;
                    sums[0] += squared(data[0]);
                    sums[1] += squared(data[hop]);
                    sums[2] += squared(data[2 * hop]);
                    sums[3] += squared(data[3 * hop]);
                }
            }
            for (const double sum : sums) {
                sum_ = sum;
                counted_ = hop_;
                close();
            }
        }
        for (; i < frames; ++i) addFrame(channelData, i);
    }

    std::vector<float> finish() {
        if (counted_ > 0) close();
        return std::move(curve_);
    }

private:
    static double squared(float sample) {
        const double x = finiteSample(sample);
        return x * x;
    }

    void addFrame(const std::vector<const float*>& channelData, std::uint32_t i) {
        for (std::uint32_t ch = 0; ch < channels_; ++ch) sum_ += squared(channelData[ch][i]);
        if (++counted_ == hop_) close();
    }

    void close() {
        curve_.push_back(static_cast<float>(std::sqrt(sum_ / (static_cast<double>(counted_) * channels_))));
        sum_ = 0;
        counted_ = 0;
    }

    std::uint32_t channels_;
    std::int64_t hop_;
    double sum_ = 0;
    std::int64_t counted_ = 0;
    std::vector<float> curve_;
};

// How much the pitched sound of the bass and the low middle changes at each frame: the mix,
// low-passed and decimated, its power spectrum over a window after the frame's start against the
// window before it (one minus the cosine of the two). A chord change, or a walking bass at an
// even loudness, changes it where the band envelopes see no rise; a chord struck again changes it
// little (read as power, the notes' partials outweigh the spread of the attack's step). The
// spectra are taken at the end of every hop, over the last kHarmonyWindow decimated samples.
class HarmonyChange {
public:
    HarmonyChange(double sampleRate, std::uint32_t channels, std::int64_t hop)
        : channels_(channels),
          mixGain_(1.0 / static_cast<double>(channels)),
          hop_(hop),
          decimation_(std::max<std::int64_t>(roundedInt64(sampleRate / kHarmonyRateHz), 1)),
          window_(kHarmonyWindow, 0.0),
          taper_(kHarmonyWindow) {
        const double rate = sampleRate / static_cast<double>(decimation_);
        // A fourth-order Butterworth low-pass (two biquads) below the decimated Nyquist frequency.
        const double corner = kHarmonyCornerShare * rate;
        constexpr std::array<double, 2> kQ{0.54119610, 1.30656296};
        for (std::size_t s = 0; s < sections_.size(); ++s) {
            const double w = 2 * kPi * corner / sampleRate;
            const double alpha = std::sin(w) / (2 * kQ[s]);
            const double a0 = 1 + alpha;
            Biquad& b = sections_[s];
            b.b0 = (1 - std::cos(w)) / 2 / a0;
            b.b1 = (1 - std::cos(w)) / a0;
            b.b2 = b.b0;
            b.a1 = -2 * std::cos(w) / a0;
            b.a2 = (1 - alpha) / a0;
        }
        for (std::size_t i = 0; i < kHarmonyWindow; ++i) {
            taper_[i] = 0.5 - 0.5 * std::cos(2 * kPi * (static_cast<double>(i) + 0.5) / kHarmonyWindow);
        }
        const double binHz = rate / kHarmonyWindow;
        firstBin_ = static_cast<std::size_t>(std::ceil(kHarmonyLowestHz / binHz));
        lastBin_ = std::min(static_cast<std::size_t>(std::floor(std::min(kHarmonyHighestHz, corner) / binHz)),
                            kHarmonyWindow / 2);
        if (lastBin_ < firstBin_) lastBin_ = firstBin_;
        spanHops_ = static_cast<std::size_t>(std::max<std::int64_t>(
            roundedInt64(static_cast<double>(kHarmonyWindow * decimation_) / static_cast<double>(hop)), 1));
        attackHops_ = static_cast<std::size_t>(std::max<std::int64_t>(
            roundedInt64(kHarmonyAttackSeconds * sampleRate / static_cast<double>(hop)), 0));
        spectra_.assign(spanHops_ + attackHops_ + 1, std::vector<double>(lastBin_ - firstBin_ + 1, 0.0));
        for (std::size_t k = 0; k < kHarmonyWindow; ++k) {
            cosines_.push_back(std::cos(2 * kPi * static_cast<double>(k) / kHarmonyWindow));
            sines_.push_back(-std::sin(2 * kPi * static_cast<double>(k) / kHarmonyWindow));
        }
        for (std::size_t n = 0; n < kHarmonyWindow / 2; ++n) {
            std::size_t r = 0;
            for (std::size_t bit = 1; bit < kHarmonyWindow / 2; bit <<= 1) r = (r << 1) | ((n & bit) ? 1 : 0);
            reversed_.push_back(r);
        }
    }

    void add(const std::vector<const float*>& channelData, std::uint32_t frames) {
        // Up to the end of the block or of the hop at a time, the filters' state held locally.
        for (std::uint32_t i = 0; i < frames;) {
            const auto take = static_cast<std::uint32_t>(std::min<std::int64_t>(frames - i, hop_ - counted_));
            std::array<Biquad, 2> filters = sections_;
            for (std::uint32_t end = i + take; i < end; ++i) {
                double x = 0;
                for (std::uint32_t ch = 0; ch < channels_; ++ch) x += finiteSample(channelData[ch][i]);
                x = filters[1].filter(filters[0].filter(x * mixGain_));
                if (++sinceKept_ == decimation_) {
                    sinceKept_ = 0;
                    window_[written_ % kHarmonyWindow] = x;
                    ++written_;
                }
            }
            sections_ = filters;
            counted_ += take;
            if (counted_ == hop_) closeHop();
        }
    }

    std::vector<float> finish() {
        if (counted_ > 0) closeHop();
        change_.resize(hops_, 0.0f);
        return std::move(change_);
    }

private:
    struct Biquad {
        double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
        double z1 = 0, z2 = 0;
        double filter(double x) {
            const double y = b0 * x + z1;
            z1 = b1 * x - a1 * y + z2;
            z2 = b2 * x - a2 * y;
            return y;
        }
    };

    // The spectrum of the last kHarmonyWindow decimated samples becomes hop `hops_`'s; the frame
    // whose after-window it completes gets its change.
    void closeHop() {
        counted_ = 0;
        std::vector<double>& spectrum = spectra_[hops_ % spectra_.size()];
        shape(spectrum);
        if (hops_ >= spanHops_ + attackHops_) {
            const std::vector<double>& before = spectra_[(hops_ - spanHops_ - attackHops_) % spectra_.size()];
            double dot = 0, a = 0, b = 0;
            for (std::size_t k = 0; k < spectrum.size(); ++k) {
                dot += spectrum[k] * before[k];
                a += spectrum[k] * spectrum[k];
                b += before[k] * before[k];
            }
            const double change = a > kHarmonyFloor && b > kHarmonyFloor ? 1 - dot / std::sqrt(a * b) : 0.0;
            change_.resize(hops_ - spanHops_ - attackHops_ + 2, 0.0f);
            change_.back() = static_cast<float>(std::max(change, 0.0));
        }
        ++hops_;
    }

    // The power of the spectrum's bins in the range read. The real window is
    // transformed as a complex one of half its length (even samples real, odd imaginary), whose
    // bins are then parted into the real window's.
    void shape(std::vector<double>& out) {
        constexpr std::size_t kHalf = kHarmonyWindow / 2;
        std::array<double, kHalf> re;
        std::array<double, kHalf> im;
        for (std::size_t n = 0; n < kHalf; ++n) {
            // Oldest first; the window is empty (zeros) before enough samples came.
            const std::size_t i = 2 * n;
            const std::size_t r = reversed_[n];
            re[r] = window_[(written_ + i) % kHarmonyWindow] * taper_[i];
            im[r] = window_[(written_ + i + 1) % kHarmonyWindow] * taper_[i + 1];
        }
        for (std::size_t length = 2; length <= kHalf; length *= 2) {
            const std::size_t step = kHarmonyWindow / length;
            for (std::size_t start = 0; start < kHalf; start += length) {
                for (std::size_t k = 0; k < length / 2; ++k) {
                    const std::size_t a = start + k;
                    const std::size_t b = a + length / 2;
                    const double wr = cosines_[k * step];
                    const double wi = sines_[k * step];
                    const double tr = wr * re[b] - wi * im[b];
                    const double ti = wr * im[b] + wi * re[b];
                    re[b] = re[a] - tr;
                    im[b] = im[a] - ti;
                    re[a] += tr;
                    im[a] += ti;
                }
            }
        }
        for (std::size_t k = firstBin_; k <= lastBin_; ++k) {
            const std::size_t j = (kHalf - k % kHalf) % kHalf;
            const std::size_t m = k % kHalf;
            // Even part (Z[k] + conj Z[-k]) / 2 and odd part (Z[k] - conj Z[-k]) / 2i.
            const double er = (re[m] + re[j]) / 2;
            const double ei = (im[m] - im[j]) / 2;
            const double orr = (im[m] + im[j]) / 2;
            const double oi = -(re[m] - re[j]) / 2;
            const double wr = cosines_[k];
            const double wi = sines_[k];
            const double xr = er + wr * orr - wi * oi;
            const double xi = ei + wr * oi + wi * orr;
            out[k - firstBin_] = xr * xr + xi * xi;
        }
    }

    std::uint32_t channels_;
    double mixGain_;
    std::int64_t hop_;
    std::int64_t decimation_;
    std::array<Biquad, 2> sections_;
    std::vector<double> window_;
    std::vector<double> taper_;
    // e^(-2 pi i k / kHarmonyWindow), and the bit-reversed order of the half-length transform.
    std::vector<double> cosines_;
    std::vector<double> sines_;
    std::vector<std::size_t> reversed_;
    std::size_t firstBin_ = 0, lastBin_ = 0, spanHops_ = 1, attackHops_ = 0;
    std::vector<std::vector<double>> spectra_;
    std::int64_t sinceKept_ = 0;
    std::int64_t counted_ = 0;
    std::size_t written_ = 0;
    std::size_t hops_ = 0;
    std::vector<float> change_;
};

// Splits a sample into the bands: full range, below 180 Hz, 180-600, 600-2500, 2500 to the top
// corner (7 kHz at most), above it, and the sample-to-sample difference; adds each one's square.
struct BandSplitter {
    double a180, a600, a2500, aTop;
    double b180, b600, b2500, bTop;

    explicit BandSplitter(double sr) {
        const double topCorner = std::min(kTopCornerRateShare * sr, kTopCornerHz);
        a180 = std::exp(-2.0 * kPi * kLowCornerHz / sr);
        a600 = std::exp(-2.0 * kPi * kLowMidCornerHz / sr);
        a2500 = std::exp(-2.0 * kPi * kHighMidCornerHz / sr);
        aTop = std::exp(-2.0 * kPi * topCorner / sr);
        b180 = 1 - a180;
        b600 = 1 - a600;
        b2500 = 1 - a2500;
        bTop = 1 - aTop;
    }

    void add(FilterState& f, double x, std::array<double, kBandCount>& sums) const {
        f.lp180 = b180 * x + a180 * f.lp180;
        f.lp600 = b600 * x + a600 * f.lp600;
        f.lp2500 = b2500 * x + a2500 * f.lp2500;
        f.lp7000 = bTop * x + aTop * f.lp7000;
        const double d2 = f.lp600 - f.lp180;
        const double d3 = f.lp2500 - f.lp600;
        const double d4 = f.lp7000 - f.lp2500;
        const double d5 = x - f.lp7000;
        const double d6 = x - f.previous;
        sums[0] += x * x;
        sums[1] += f.lp180 * f.lp180;
        sums[2] += d2 * d2;
        sums[3] += d3 * d3;
        sums[4] += d4 * d4;
        sums[5] += d5 * d5;
        sums[6] += d6 * d6;
        f.previous = x;
    }

    // add() for frames begin ... begin + count - 1 of every channel, channel by channel within
    // a frame.
    void addFrames(FilterState* filters, std::uint32_t channels, const float* const* data, std::uint32_t begin,
                   std::uint32_t count, std::array<double, kBandCount>& sums) const {
        for (std::uint32_t i = begin; i < begin + count; ++i) {
            for (std::uint32_t ch = 0; ch < channels; ++ch) {
                add(filters[ch], finiteSample(data[ch][i]), sums);
            }
        }
    }

#ifdef CORVEL_AUDIO_AVX2_PATHS
    // addFrames() for one or two channels, with the four low-passes of a channel side by side
    // in one vector and the seven squares in two: every lane computes what add() computes, in
    // the same order.
    __attribute__((target("avx2"))) void addFramesWide(FilterState* filters, std::uint32_t channels,
                                                       const float* const* data, std::uint32_t begin,
                                                       std::uint32_t count,
                                                       std::array<double, kBandCount>& sums) const {
        const __m256d a = _mm256_setr_pd(a180, a600, a2500, aTop);
        const __m256d b = _mm256_setr_pd(b180, b600, b2500, bTop);
        const __m256d zero = _mm256_setzero_pd();
        // Bands 1-4 (low-pass 180 and the three differences of neighbouring low-passes) and
        // bands 0, 5, 6 (the sample, above the top corner, the step) with a spare lane.
        __m256d low = _mm256_setr_pd(sums[1], sums[2], sums[3], sums[4]);
        __m256d rest = _mm256_setr_pd(sums[0], sums[5], sums[6], 0.0);
        __m256d pass[2];
        __m256d previous[2];
        for (std::uint32_t ch = 0; ch < channels; ++ch) {
            const FilterState& f = filters[ch];
            pass[ch] = _mm256_setr_pd(f.lp180, f.lp600, f.lp2500, f.lp7000);
            previous[ch] = _mm256_set1_pd(f.previous);
        }
        for (std::uint32_t i = begin; i < begin + count; ++i) {
            for (std::uint32_t ch = 0; ch < channels; ++ch) {
                const __m256d x = _mm256_set1_pd(finiteSample(data[ch][i]));
                const __m256d lp = _mm256_add_pd(_mm256_mul_pd(b, x), _mm256_mul_pd(a, pass[ch]));
                // [0, lp180, lp600, lp2500] and [0, lp7000, previous, 0].
                const __m256d below = _mm256_blend_pd(_mm256_permute4x64_pd(lp, 0x90), zero, 0x1);
                const __m256d against = _mm256_blend_pd(
                    _mm256_blend_pd(zero, _mm256_permute4x64_pd(lp, 0xff), 0x2), previous[ch], 0x4);
                const __m256d d = _mm256_sub_pd(lp, below);
                const __m256d e = _mm256_sub_pd(x, against);
                low = _mm256_add_pd(low, _mm256_mul_pd(d, d));
                rest = _mm256_add_pd(rest, _mm256_mul_pd(e, e));
                pass[ch] = lp;
                previous[ch] = x;
            }
        }
        for (std::uint32_t ch = 0; ch < channels; ++ch) {
            double lp[4];
            _mm256_storeu_pd(lp, pass[ch]);
            FilterState& f = filters[ch];
            f.lp180 = lp[0];
            f.lp600 = lp[1];
            f.lp2500 = lp[2];
            f.lp7000 = lp[3];
            f.previous = _mm256_cvtsd_f64(previous[ch]);
        }
        double lowSums[4];
        double restSums[4];
        _mm256_storeu_pd(lowSums, low);
        _mm256_storeu_pd(restSums, rest);
        sums[0] = restSums[0];
        sums[1] = lowSums[0];
        sums[2] = lowSums[1];
        sums[3] = lowSums[2];
        sums[4] = lowSums[3];
        sums[5] = restSums[1];
        sums[6] = restSums[2];
    }
#endif
};

// Reads the span from the source and returns each band's RMS per hop of samples (all
// channels together), the last hop possibly shorter.
BandEnergies readBandEnergies(audio::AudioSource& source, const Span& span, std::int64_t length, std::int64_t hop,
                              FineEnergy& fine, HarmonyChange& harmony, const ORVWorkerPool& pool,
                              ORVProgressSpan progress) {
    const std::uint32_t channels = source.channelCount();
    auto buffer = source.makeBuffer(kReadBlockFrames);
    if (!buffer) throwAnalysisError(kAudioBufferCode, kAudioBufferMessage);
    const BandSplitter splitter(source.sampleRate());

    std::vector<FilterState> filters(channels);
    BandEnergies energy;
    const std::int64_t limit = std::min(span.endFrame, length);
    // Room for the frames the length promises, up to some minutes of audio: a source that
    // claims far more than it holds costs no memory until it delivers it.
    constexpr std::int64_t kMostReservedFrames = std::int64_t(1) << 16;
    const std::int64_t expectedFrames =
        std::max<std::int64_t>(limit - std::clamp<std::int64_t>(span.startFrame, 0, length), 0) / hop + 2;
    for (auto& curve : energy) curve.reserve(static_cast<std::size_t>(std::min(expectedFrames, kMostReservedFrames)));

    std::array<double, kBandCount> sums{};
    std::int64_t counted = 0;
    const double channelDivisor = static_cast<double>(channels);
    auto appendFrame = [&] {
        const double divisor = static_cast<double>(counted) * channelDivisor;
        for (std::size_t band = 0; band < kBandCount; ++band) {
            energy[band].push_back(std::sqrt(sums[band] / divisor));
            sums[band] = 0;
        }
        counted = 0;
    };

    std::vector<const float*> channelData(channels);
    // Mono and stereo, the usual files, take the vector path where the processor has it.
#ifdef CORVEL_AUDIO_AVX2_PATHS
    const bool wide = channels <= 2 && processorHasAvx2();
#else
    const bool wide = false;
#endif
    const std::int64_t readFrom = source.framePosition();
    while (source.framePosition() < limit) {
        const auto want = static_cast<std::uint32_t>(
            std::min<std::int64_t>(limit - source.framePosition(), kReadBlockFrames));
        source.read(*buffer, want);
        const std::uint32_t frames = buffer->frameLength();
        if (frames == 0) break;
        for (std::uint32_t ch = 0; ch < channels; ++ch) channelData[ch] = buffer->channel(ch);
        // The harmony change on its own, beside the rest: neither touches the other's state.
        pool.forEachIndex(2, [&](std::size_t part) {
            if (part == 1) {
                harmony.add(channelData, frames);
                return;
            }
            fine.add(channelData, frames);
            // Up to the end of the block or of the hop at a time.
            for (std::uint32_t i = 0; i < frames;) {
                const auto take = static_cast<std::uint32_t>(std::min<std::int64_t>(frames - i, hop - counted));
                if (wide) {
#ifdef CORVEL_AUDIO_AVX2_PATHS
                    splitter.addFramesWide(filters.data(), channels, channelData.data(), i, take, sums);
#endif
                } else {
                    splitter.addFrames(filters.data(), channels, channelData.data(), i, take, sums);
                }
                i += take;
                counted += take;
                if (counted >= hop) appendFrame();
            }
        });
        progress.report(static_cast<double>(source.framePosition() - readFrom) / static_cast<double>(limit - readFrom));
    }
    if (counted > 0) appendFrame();
    return energy;
}

// The RMS of the whole band over the frames that sound (all of them where none stands out): how
// loud the music is, whether it plays all along or in sparse hits; 1 in digital silence.
double soundingRms(std::span<const double> fullBand, const std::optional<ORVFrameSpan>& sound) {
    const auto frames = sound ? fullBand.subspan(static_cast<std::size_t>(sound->begin),
                                                 static_cast<std::size_t>(sound->end - sound->begin))
                              : fullBand;
    if (frames.empty()) return 1.0;
    const double meanSquare =
        std::inner_product(frames.begin(), frames.end(), frames.begin(), 0.0) / static_cast<double>(frames.size());
    const double rms = std::sqrt(meanSquare);
    return rms > kSilentRms ? rms : 1.0;
}

// Per frame, the mean of the three strongest of the five split bands' envelopes, its local
// mean suppressed and normalised (within the music's `sound`).
std::vector<double> combinedBandEnvelope(const ORVAudioFeatureSet& result, std::optional<ORVFrameSpan> sound) {
    const std::size_t n = result.featureEnvelopes[0].size();
    std::vector<double> combined(n);
    for (std::size_t k = 0; k < n; ++k) {
        std::array<double, ORVAudioFeatureSet::kSplitBandCount> bands{};
        for (std::size_t b = 0; b < bands.size(); ++b) bands[b] = result.featureEnvelopes[b + 1][k];
        combined[k] = meanOfLargest(bands, kStrongestBands);
    }
    ORVAudioMusicAnalyzer::suppressLocalMean(combined, result.frameSeconds);
    ORVAudioMusicAnalyzer::normalizeByPercentile95(combined, sound);
    return combined;
}

// Per frame, the mean of the five strongest feature envelopes, its local mean suppressed and
// normalised (within the music's `sound`).
std::vector<double> consensusEnvelope(const ORVAudioFeatureSet& result, std::optional<ORVFrameSpan> sound) {
    const std::size_t n = result.featureEnvelopes[0].size();
    std::vector<double> consensus(n);
    for (std::size_t k = 0; k < n; ++k) {
        std::array<double, ORVAudioFeatureSet::kFeatureCount> all{};
        for (std::size_t f = 0; f < all.size(); ++f) all[f] = result.featureEnvelopes[f][k];
        consensus[k] = meanOfLargest(all, kStrongestFeatures);
    }
    ORVAudioMusicAnalyzer::suppressLocalMean(consensus, result.frameSeconds);
    ORVAudioMusicAnalyzer::normalizeByPercentile95(consensus, sound);
    return consensus;
}

}  // namespace

ORVAudioFeatureSet ORVAudioMusicAnalyzer::decodeFeatureEnvelopes(audio::AudioSource& source,
                                                                 std::optional<ORVAnalysisRange> range,
                                                                 ORVProgressSpan progress, const ORVWorkerPool& pool) {
    const double sr = source.sampleRate();
    const std::uint32_t channels = source.channelCount();
    if (!(sr > 0) || !std::isfinite(sr) || channels == 0) {
        throwAnalysisError(kInvalidAudioFormatCode, kInvalidAudioFormatMessage);
    }
    const std::int64_t length = std::max<std::int64_t>(source.length(), 0);
    const Span span = spanOf(sr, length, range);
    if (span.startFrame >= span.endFrame) throwAnalysisError(kRangeTooShortCode, kRangeTooShortMessage);
    source.setFramePosition(std::clamp<std::int64_t>(span.startFrame, 0, length));

    const std::int64_t hop = hopSamples(sr);
    const std::int64_t fineHop = std::max<std::int64_t>(hop / kFineHopsPerHop, 1);
    FineEnergy fine(channels, fineHop);
    HarmonyChange harmony(sr, channels, hop);
    BandEnergies energy = readBandEnergies(source, span, length, hop, fine, harmony, pool, progress);
    const auto& fullBand = energy[0];
    if (fullBand.size() < kFewestFrames) throwAnalysisError(kTooLittleAudioCode, kTooLittleAudioMessage);

    ORVAudioFeatureSet result;
    result.frameSeconds = static_cast<double>(hop) / sr;
    result.fineEnergy = fine.finish();
    if (!result.fineEnergy.empty()) {
        result.loudestFineEnergy = *std::max_element(result.fineEnergy.begin(), result.fineEnergy.end());
    }
    result.fineFrameSeconds = static_cast<double>(fineHop) / sr;
    result.harmonyChange = harmony.finish();
    result.durationSeconds = static_cast<double>(span.endFrame - span.startFrame) / sr;

    const auto [sound, standingOut, background] = soundOf(fullBand, result.frameSeconds);
    result.standingOutRms = static_cast<float>(standingOut);
    result.backgroundRms = static_cast<float>(background);
    if (sound) {
        result.firstMeaningfulAudioSeconds = static_cast<double>(sound->begin) * result.frameSeconds;
        result.lastMeaningfulAudioSeconds = static_cast<double>(sound->end) * result.frameSeconds;
    }
    result.openingHitSeconds = openingHit(result);

    const double musicRms = soundingRms(fullBand, sound);
    // Each energy curve becomes its envelope in place, so that a long span never holds both.
    for (std::size_t band = 0; band < kBandCount; ++band) {
        const bool split = band >= 1 && band <= ORVAudioFeatureSet::kSplitBandCount;
        result.featureEnvelopes[band] = std::move(energy[band]);
        makeBandOnsetEnvelope(result.featureEnvelopes[band], musicRms, sound, result.frameSeconds,
                              split ? &result.bandOnsetStrengths[band - 1] : nullptr);
    }
    result.featureEnvelopes[7] = combinedBandEnvelope(result, sound);
    result.consensusEnvelope = consensusEnvelope(result, sound);
    return result;
}

void ORVAudioMusicAnalyzer::suppressLocalMean(std::vector<double>& envelope, double frameSeconds) {
    const std::size_t n = envelope.size();
    if (n == 0) return;
    // Never wider than the envelope, so the index arithmetic below can't overflow.
    const std::int64_t radius =
        std::clamp<std::int64_t>(roundedInt64(kLocalMeanRadiusSeconds / frameSeconds, kFewestLocalMeanFrames),
                                 kFewestLocalMeanFrames, static_cast<std::int64_t>(n));
    visitLocalMeans(envelope, radius, [&envelope](std::size_t k, double mean) {
        const double value = envelope[k] - kLocalMeanShare * mean;
        envelope[k] = value > 0 ? value : 0.0;
    });
}

void ORVAudioMusicAnalyzer::normalizeByPercentile95(std::vector<double>& envelope,
                                                    std::optional<ORVFrameSpan> within) {
    std::span<const double> read(envelope);
    if (within) {
        const auto n = static_cast<std::int64_t>(envelope.size());
        const std::int64_t begin = std::clamp<std::int64_t>(within->begin, 0, n);
        const std::int64_t end = std::clamp<std::int64_t>(within->end, begin, n);
        if (end > begin) read = read.subspan(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
    }
    const double p = SetwrightMusicTempoRefiner::percentile(read, 0.95);
    if (!(p > 1e-12)) return;
    for (auto& value : envelope) value = std::min(value / p, 1.0);
}

}  // namespace corvel::analysis
