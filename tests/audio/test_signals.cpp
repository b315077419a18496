/*
 * Generates synthetic test audio and moves it between memory, WAV files and compressed files.
 * Generators (tones, noise, clicks, drum patterns, a looping groove) fill a Signal, a vector of
 * interleaved float samples tagged with its rate and channel count. writeWav encodes a whole
 * Signal as 16-bit PCM or 32-bit float WAV, while writeWavStreamed asks a callback for one block
 * at a time so long files never sit in memory; renderGroove is built to serve as that callback
 * because any frame range renders the same samples alone as in one pass. ffmpeg wrappers, file
 * helpers and TempFolder prepare files on disk, and MemorySource with readAll feeds a Signal
 * through the AudioSource interface, with switches that make reads or buffer creation fail.
 */
#include "audio/test_signals.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <tuple>
#include <unistd.h>

namespace corvel::audio::testkit {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Emits the low `bytes` bytes of value, least significant first, which is the byte order every WAV
// field uses.
void putLE(std::ofstream& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Uniform in -1 ... 1, a function of the frame alone (splitmix64).
double frameNoise(std::int64_t frame, std::uint64_t salt) {
    // The result depends only on frame and salt, so rendering a range in several blocks gives the
    // same noise as one pass; negative frames such as f - 1 at frame 0 still get a value through
    // the unsigned cast.
    std::uint64_t z = static_cast<std::uint64_t>(frame) * 0x9E3779B97F4A7C15ull + salt;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The top 53 bits are scaled into 0 up to just below 2, then shifted down by one.
    return static_cast<double>(z >> 11) * (2.0 / 9007199254740992.0) - 1.0;
}

// Adds one sound starting at startFrame, lengthFrames long, to the block; shape(t, frame)
// gives its value t seconds after its start.
template <typename Shape>
void addSound(std::vector<float>& block, std::int64_t firstFrame, std::int64_t startFrame, std::int64_t lengthFrames,
              double sampleRate, Shape shape) {
    // Keeps only the overlap of the sound with the block. Example: block frames 1000 to 1999,
    // sound starting at 900 and 300 frames long, so frames 1000 to 1199 are written; with no
    // overlap from >= to and nothing is touched.
    const std::int64_t from = std::max(startFrame, firstFrame);
    const std::int64_t to = std::min(startFrame + lengthFrames, firstFrame + static_cast<std::int64_t>(block.size()));
    for (std::int64_t f = from; f < to; ++f) {
        // t is measured from the sound's start but the absolute frame goes to shape, so noise
        // lines up across blocks; values are summed, so overlapping sounds mix and may exceed 1
        // until pcm16 clamps them.
        block[std::size_t(f - firstFrame)] += static_cast<float>(shape(double(f - startFrame) / sampleRate, f));
    }
}

// Writes the fixed 44-byte header: RIFF size is 36 plus the data, fmt chunk size 16, format 1 for
// integer PCM or 3 for IEEE float, byte rate as rate times channels times sample bytes, block
// align as channels times sample bytes.
void putWavHeader(std::ofstream& out, double sampleRate, std::uint32_t channels, std::uint32_t bytesPerSample,
                  std::uint32_t format, std::uint32_t dataBytes) {
    // WAV stores an integer rate, so 44100.4 is written as 44100.
    const auto rate = static_cast<std::uint32_t>(std::llround(sampleRate));
    out.write("RIFF", 4);
    putLE(out, 36 + dataBytes, 4);
    out.write("WAVEfmt ", 8);
    putLE(out, 16, 4);
    putLE(out, format, 2);
    putLE(out, channels, 2);
    putLE(out, rate, 4);
    putLE(out, rate * channels * bytesPerSample, 4);
    putLE(out, channels * bytesPerSample, 2);
    putLE(out, bytesPerSample * 8, 2);
    out.write("data", 4);
    putLE(out, dataBytes, 4);
}

std::uint16_t pcm16(float v) {
    // Scales by 32768 and clamps, so 1.0 becomes 32767 and -1.0 becomes -32768; going through
    // int16 keeps the two's-complement bit pattern for negative values.
    const long q = std::clamp(std::lround(double(v) * 32768.0), -32768L, 32767L);
    return static_cast<std::uint16_t>(static_cast<std::int16_t>(q));
}

}  // namespace

// Overwrites mono with the groove frames starting at firstFrame: each beat gets a kick on even
// beat indexes or a snare on odd ones, hi-hat ticks on the beat and halfway to the next, and a
// bass note. beatTimes must be sorted ascending.
void renderGroove(const std::vector<double>& beatTimes, double sampleRate, std::int64_t firstFrame,
                  std::vector<float>& mono) {
    // addSound only adds, so the block has to start from zero.
    std::fill(mono.begin(), mono.end(), 0.0f);
    constexpr double kLongestSound = 0.6;  // seconds: no sound rings longer
    const double blockStart = double(firstFrame) / sampleRate;
    const double blockEnd = double(firstFrame + std::int64_t(mono.size())) / sampleRate;
    // Starts searching well before the block so sounds begun earlier that still ring into it are
    // added too; this margin depends on no sound outlasting kLongestSound.
    const auto first = std::lower_bound(beatTimes.begin(), beatTimes.end(), blockStart - 2 * kLongestSound);
    const auto frameAt = [sampleRate](double t) { return std::int64_t(std::llround(t * sampleRate)); };
    const double bassNotes[] = {55.0, 55.0, 73.42, 65.41};
    for (auto beat = first; beat != beatTimes.end() && *beat < blockEnd; ++beat) {
        const auto index = std::size_t(beat - beatTimes.begin());
        // Gap to the next beat, else to the previous one, else 0.5 seconds when there is only one
        // beat.
        const double period = index + 1 < beatTimes.size() ? beatTimes[index + 1] - *beat
                              : index > 0                  ? *beat - beatTimes[index - 1]
                                                           : 0.5;
        const std::int64_t start = frameAt(*beat);
        if (index % 2 == 0) {
            addSound(mono, firstFrame, start, frameAt(0.3), sampleRate, [](double t, std::int64_t) {
                // sweep is the integral of 60 e^(-30t), so the phase's rate of change is 50 + 60
                // e^(-30t) Hz.
                const double sweep = 60.0 * (1 - std::exp(-30.0 * t)) / 30.0;  // falls from 110 to 50 Hz
                return 0.8 * std::exp(-12.0 * t) * std::sin(2 * kPi * (50.0 * t + sweep));
            });
        } else {
            addSound(mono, firstFrame, start, frameAt(0.2), sampleRate, [](double t, std::int64_t f) {
                // Snare: frame noise mixed with a 190 Hz tone, decaying faster than the kick.
                return 0.45 * std::exp(-22.0 * t) * (0.75 * frameNoise(f, 1) + 0.25 * std::sin(2 * kPi * 190.0 * t));
            });
        }
        for (const double eighth : {0.0, 0.5}) {
            addSound(mono, firstFrame, frameAt(*beat + eighth * period), frameAt(0.05), sampleRate,
                     [](double t, std::int64_t f) {
                         // The difference of noise at adjacent frames emphasizes high frequencies;
                         // both use absolute frames, so block edges do not show.
                         return 0.12 * std::exp(-70.0 * t) * (frameNoise(f, 2) - frameNoise(f - 1, 2));
                     });
        }
        // The bass pitch changes every four beats and repeats every sixteen.
        const double note = bassNotes[(index / 4) % 4];
        // At most 90% of the beat gap, so a note ends before the next one starts, and never longer
        // than kLongestSound.
        const double length = std::min(0.9 * period, kLongestSound);
        addSound(mono, firstFrame, start, frameAt(length), sampleRate, [note, length](double t, std::int64_t) {
            // Ramps the note to zero over its last 10 ms so the cut does not click; 5 ms before
            // the end the factor is 0.5.
            const double release = std::min(1.0, (length - t) / 0.01);
            return 0.3 * release * std::exp(-3.0 * t) * std::sin(2 * kPi * note * t);
        });
    }
}

Signal groove(double sampleRate, std::uint32_t channels, double seconds, const std::vector<double>& beatTimes) {
    // Frame count is seconds times rate, rounded.
    std::vector<float> mono(std::size_t(std::llround(seconds * sampleRate)));
    renderGroove(beatTimes, sampleRate, 0, mono);
    Signal s{sampleRate, 1, std::move(mono)};
    return channels == 1 ? s : duplicatedChannels(s, channels);
}

// Beat n is at offset plus n times 60 / bpm, computed from n rather than summed, so no error
// builds up; bpm must be positive. Example: 120 bpm, 2 seconds, offset 0.25 give 0.25, 0.75, 1.25,
// 1.75.
std::vector<double> steadyBeats(double bpm, double seconds, double offsetSeconds) {
    std::vector<double> beats;
    for (int beat = 0;; ++beat) {
        const double time = offsetSeconds + beat * 60.0 / bpm;
        if (time >= seconds) break;
        beats.push_back(time);
    }
    return beats;
}

Signal silence(double sampleRate, std::uint32_t channels, std::int64_t frames) {
    // Frames must not be negative; every sample starts at zero.
    return Signal{sampleRate, channels, std::vector<float>(std::size_t(frames) * channels, 0.0f)};
}

Signal sine(double sampleRate, std::uint32_t channels, std::int64_t frames, double frequency, double amplitude) {
    Signal s = silence(sampleRate, channels, frames);
    for (std::int64_t i = 0; i < frames; ++i) {
        // The phase comes from the frame index rather than being summed, so it does not drift over
        // long signals.
        const auto v = static_cast<float>(amplitude * std::sin(2 * kPi * frequency * double(i) / sampleRate));
        for (std::uint32_t ch = 0; ch < channels; ++ch) s.interleaved[std::size_t(i) * channels + ch] = v;
    }
    return s;
}

Signal clicks(double sampleRate, std::uint32_t channels, double seconds, double bpm, double amplitude,
              double offsetSeconds) {
    std::vector<double> beatTimes;
    for (int beat = 0;; ++beat) {
        const double time = offsetSeconds + beat * 60.0 / bpm;
        // Compares rounded frame positions, the same rounding clicksAt uses, so no kept beat
        // starts on or after the last frame.
        if (std::llround(time * sampleRate) >= std::llround(seconds * sampleRate)) break;
        beatTimes.push_back(time);
    }
    return clicksAt(sampleRate, channels, seconds, beatTimes, amplitude);
}

Signal clicksAt(double sampleRate, std::uint32_t channels, double seconds, const std::vector<double>& beatTimes,
                double amplitude) {
    const auto frames = static_cast<std::int64_t>(std::llround(seconds * sampleRate));
    Signal s = silence(sampleRate, channels, frames);
    // A fixed seed makes every call produce identical clicks.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    // 10 ms per click, truncated: at 48000 Hz that is 480 frames.
    const auto clickFrames = static_cast<std::int64_t>(0.01 * sampleRate);
    for (const double time : beatTimes) {
        const auto start = static_cast<std::int64_t>(std::llround(time * sampleRate));
        // Stopping here relies on beatTimes being ascending.
        if (start >= frames) break;
        for (std::int64_t k = 0; k < clickFrames && start + k < frames; ++k) {
            // The envelope falls from 1 to e^-5 over the click; overlapping clicks overwrite
            // earlier samples instead of adding.
            const double decay = std::exp(-5.0 * double(k) / double(clickFrames));
            const auto v = static_cast<float>(amplitude * decay * uniform(random));
            for (std::uint32_t ch = 0; ch < channels; ++ch) s.interleaved[std::size_t(start + k) * channels + ch] = v;
        }
    }
    return s;
}

namespace {

// Adds voice(seconds since the hit) to the mono signal for `length` seconds from `time` on.
template <typename Voice>
void addHit(Signal& s, double time, double length, Voice voice) {
    // Indexes interleaved by frame directly, so s must have one channel; parts of the hit before
    // frame 0 or past the end are skipped.
    const auto start = static_cast<std::int64_t>(std::llround(time * s.sampleRate));
    const auto count = static_cast<std::int64_t>(length * s.sampleRate);
    for (std::int64_t k = 0; k < count && start + k < s.frames(); ++k) {
        if (start + k < 0) continue;
        s.interleaved[std::size_t(start + k)] += static_cast<float>(voice(double(k) / s.sampleRate));
    }
}

bool hitAt(const std::string& pattern, std::size_t step) {
    // The pattern repeats: step indexes wrap modulo its length, 'x' marks a hit, and an empty
    // pattern never hits.
    return !pattern.empty() && pattern[step % pattern.size()] == 'x';
}

}  // namespace

Signal drums(double sampleRate, double seconds, const std::vector<double>& beatTimes, const DrumPattern& pattern) {
    Signal s = silence(sampleRate, 1, static_cast<std::int64_t>(std::llround(seconds * sampleRate)));
    std::mt19937 random(5);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    // A stepsPerBeat below 1 is treated as 1.
    const auto steps = static_cast<std::size_t>(std::max(pattern.stepsPerBeat, 1));
    for (std::size_t beat = 0; beat < beatTimes.size(); ++beat) {
        const double time = beatTimes[beat];
        const double length = beat + 1 < beatTimes.size() ? beatTimes[beat + 1] - time
                                                          : (beat > 0 ? time - beatTimes[beat - 1] : 0.5);
        for (std::size_t step = 0; step < steps; ++step) {
            // Counting steps across all beats lets a pattern longer than one beat span several
            // beats.
            const std::size_t index = beat * steps + step;
            // Steps split the gap to the next beat evenly, so a changing tempo stretches them.
            const double t = time + length * double(step) / double(steps);
            if (hitAt(pattern.kick, index)) {
                double phase = 0;
                // The frequency glides from 140 Hz down to 50 Hz, so the phase is summed sample by
                // sample; each hit starts its own phase at 0.
                addHit(s, t, 0.4, [&phase, sampleRate](double u) {
                    phase += 2 * kPi * (50 + 90 * std::exp(-u / 0.03)) / sampleRate;
                    return 0.8 * std::sin(phase) * std::exp(-u / 0.15);
                });
            }
            if (hitAt(pattern.snare, index)) {
                double previous = 0;
                // Subtracting half the previous white sample tilts the noise toward high
                // frequencies; the shared generator, seeded with 5, makes every hit different yet
                // every call identical.
                addHit(s, t, 0.3, [&](double u) {
                    const double white = uniform(random);
                    const double bright = white - 0.5 * previous;
                    previous = white;
                    return 0.35 * bright * std::exp(-u / 0.07) + 0.25 * std::sin(2 * kPi * 190 * u) * std::exp(-u / 0.04);
                });
            }
            // Closed and open hats share one voice and differ only in decay time and level; each
            // rings for six decay times.
            for (const auto& [hats, decay, level] :
                 {std::tuple{&pattern.hat, 0.02, 0.075}, std::tuple{&pattern.openHat, 0.1, 0.15}}) {
                if (!hitAt(*hats, index)) continue;
                double p1 = 0, p2 = 0;
                addHit(s, t, decay * 6, [&, decay, level](double u) {
                    const double white = uniform(random);
                    // A second difference of white noise, a steeper high-pass than the snare's.
                    const double high = white - 2 * p1 + p2;
                    p2 = p1;
                    p1 = white;
                    return level * high * std::exp(-u / decay);
                });
            }
        }
    }
    return s;
}

std::vector<double> beatTimes(double seconds, double offsetSeconds, const std::function<double(double)>& bpmAt) {
    std::vector<double> beats;
    // Each gap uses the tempo at the current beat; bpmAt must stay positive for the loop to end.
    for (double t = offsetSeconds; t < seconds; t += 60.0 / bpmAt(t)) beats.push_back(t);
    return beats;
}

Signal noise(double sampleRate, std::uint32_t channels, std::int64_t frames, double amplitude, std::uint32_t seed) {
    Signal s = silence(sampleRate, channels, frames);
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(-amplitude, amplitude);
    // Every interleaved sample is drawn separately, so channels are uncorrelated.
    for (auto& v : s.interleaved) v = static_cast<float>(uniform(random));
    return s;
}

Signal constant(double sampleRate, const std::vector<float>& perChannel, std::int64_t frames) {
    // The channel count is the number of values given; each frame is a copy of them.
    const auto channels = static_cast<std::uint32_t>(perChannel.size());
    Signal s = silence(sampleRate, channels, frames);
    for (std::int64_t i = 0; i < frames; ++i) {
        std::copy(perChannel.begin(), perChannel.end(), s.interleaved.begin() + std::ptrdiff_t(i) * channels);
    }
    return s;
}

Signal concatenated(const Signal& a, const Signal& b) {
    Signal s = a;
    // The result keeps a's rate and channel count, so b must have the same channel count for the
    // interleaving to stay aligned.
    s.interleaved.insert(s.interleaved.end(), b.interleaved.begin(), b.interleaved.end());
    return s;
}

Signal duplicatedChannels(const Signal& mono, std::uint32_t channels) {
    Signal s = silence(mono.sampleRate, channels, mono.frames());
    for (std::int64_t i = 0; i < mono.frames(); ++i) {
        // Only channel 0 of the input is read.
        for (std::uint32_t ch = 0; ch < channels; ++ch) s.interleaved[std::size_t(i) * channels + ch] = mono.at(i, 0);
    }
    return s;
}

void writeWav(const std::filesystem::path& file, const Signal& signal, WavEncoding encoding) {
    // 16-bit PCM uses 2 bytes and format code 1; anything else is written as 32-bit float with
    // format code 3.
    const std::uint32_t bytesPerSample = encoding == WavEncoding::pcm16 ? 2 : 4;
    const auto dataBytes = static_cast<std::uint32_t>(signal.interleaved.size() * bytesPerSample);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + file.string());
    putWavHeader(out, signal.sampleRate, signal.channels, bytesPerSample, encoding == WavEncoding::pcm16 ? 1 : 3,
                 dataBytes);
    // The whole data chunk is built in memory and written in one call.
    std::vector<char> bytes(dataBytes);
    std::size_t at = 0;
    for (float v : signal.interleaved) {
        std::uint32_t word = 0;
        if (encoding == WavEncoding::pcm16) {
            word = pcm16(v);
        } else {
            static_assert(sizeof(float) == 4);
            // Copies the float's bits, which the loop below writes least significant byte first
            // whatever the host byte order.
            std::memcpy(&word, &v, 4);
        }
        for (std::uint32_t b = 0; b < bytesPerSample; ++b) bytes[at++] = static_cast<char>((word >> (8 * b)) & 0xFF);
    }
    out.write(bytes.data(), std::streamsize(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

void writeWavStreamed(const std::filesystem::path& file, double sampleRate, std::uint32_t channels, std::int64_t frames,
                      const std::function<void(std::int64_t, std::vector<float>&)>& render) {
    const std::uint64_t dataBytes = std::uint64_t(frames) * channels * 2;
    // The RIFF size field holds 36 plus the data size, so both must fit in 32 bits.
    if (dataBytes > 0xFFFFFFFFull - 36) throw std::runtime_error("too long for a WAV file: " + file.string());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + file.string());
    putWavHeader(out, sampleRate, channels, 2, 1, static_cast<std::uint32_t>(dataBytes));
    constexpr std::int64_t kBlockFrames = 1 << 16;
    std::vector<float> mono;
    std::vector<char> bytes;
    for (std::int64_t first = 0; first < frames; first += kBlockFrames) {
        // The last block may be shorter; it is zeroed so a render that only adds starts from
        // silence.
        mono.assign(std::size_t(std::min(kBlockFrames, frames - first)), 0.0f);
        // render gets the absolute first frame of the block, the same signature renderGroove has.
        render(first, mono);
        bytes.resize(mono.size() * channels * 2);
        std::size_t at = 0;
        for (const float v : mono) {
            const std::uint16_t word = pcm16(v);
            for (std::uint32_t ch = 0; ch < channels; ++ch) {
                bytes[at++] = static_cast<char>(word & 0xFF);
                bytes[at++] = static_cast<char>(word >> 8);
            }
        }
        out.write(bytes.data(), std::streamsize(bytes.size()));
    }
    // Stream failures stay set, so this single check reports a failed write of any block.
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string quoted(const std::filesystem::path& path) {
    std::string text = "'";
    // Wraps the path in single quotes for a POSIX shell; each embedded quote becomes '\'' (close,
    // escaped quote, reopen), so it's turns into 'it'\''s'.
    for (char c : path.string()) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

bool runFFmpeg(const std::string& arguments) {
    // -y overwrites output files and -nostdin stops ffmpeg reading the terminal; success means an
    // exit status of zero.
    const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -y " + arguments;
    return std::system(command.c_str()) == 0;
}

void makeM4a(const std::filesystem::path& wav, const std::filesystem::path& m4a) {
    if (!runFFmpeg("-i " + quoted(wav) + " -c:a aac -b:a 160k " + quoted(m4a))) {
        throw std::runtime_error("ffmpeg could not make " + m4a.string());
    }
}

bool makeMp3(const std::filesystem::path& wav, const std::filesystem::path& mp3) {
    // Unlike the other two converters, reports failure by returning false rather than throwing.
    return runFFmpeg("-i " + quoted(wav) + " -c:a libmp3lame -b:a 192k " + quoted(mp3));
}

void makeAdts(const std::filesystem::path& wav, const std::filesystem::path& aac) {
    // -f adts writes a raw AAC stream with ADTS frame headers instead of an MP4 container.
    if (!runFFmpeg("-i " + quoted(wav) + " -c:a aac -b:a 128k -f adts " + quoted(aac))) {
        throw std::runtime_error("ffmpeg could not make " + aac.string());
    }
}

void truncateFile(const std::filesystem::path& file, std::uintmax_t bytes) {
    // Only shortens: a bytes value above the current size leaves the file as it is.
    std::filesystem::resize_file(file, std::min(bytes, std::filesystem::file_size(file)));
}

void concatenateFiles(const std::vector<std::filesystem::path>& parts, const std::filesystem::path& into) {
    std::ofstream out(into, std::ios::binary | std::ios::trunc);
    for (const auto& part : parts) {
        std::ifstream in(part, std::ios::binary);
        // Copies each part's bytes in the given order.
        out << in.rdbuf();
    }
    if (!out) throw std::runtime_error("cannot write " + into.string());
}

TempFolder::TempFolder(const std::string& label) {
    std::random_device device;
    path_ = std::filesystem::temp_directory_path() /
            ("corvel-" + label + "-" + std::to_string(::getpid()) + "-" + std::to_string(device()));
    std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // Errors are discarded so the destructor never throws.
    std::filesystem::remove_all(path_, ignored);
}

// The position is held between 0 and length().
void MemorySource::setFramePosition(std::int64_t frame) { position_ = std::clamp<std::int64_t>(frame, 0, length()); }

void MemorySource::read(AudioBuffer& buffer, std::uint32_t frameCount) {
    ++readCalls;
    if (deliversNothing) {
        buffer.setFrameLength(0);
        return;
    }
    // Copies no more than requested, the buffer's capacity, the remaining length or the remaining
    // signal; buffer channels beyond the signal's are left untouched.
    const std::int64_t n =
        std::min<std::int64_t>({frameCount, buffer.frameCapacity(), length() - position_, signal_.frames() - position_});
    const std::uint32_t channels = std::min(buffer.channelCount(), signal_.channels);
    for (std::int64_t i = 0; i < n; ++i) {
        for (std::uint32_t ch = 0; ch < channels; ++ch) buffer.channel(ch)[i] = signal_.at(position_ + i, ch);
    }
    // A negative n, possible when position_ is past the signal's end, is treated as zero.
    buffer.setFrameLength(static_cast<std::uint32_t>(std::max<std::int64_t>(n, 0)));
    position_ += std::max<std::int64_t>(n, 0);
}

std::optional<AudioBuffer> MemorySource::makeBuffer(std::uint32_t frameCapacity) const {
    // failBuffer makes buffer creation fail on demand.
    if (failBuffer) return std::nullopt;
    return AudioSource::makeBuffer(frameCapacity);
}

// Collects every frame, interleaved, until the first read that returns no frames, so a source that
// never returns zero keeps this looping.
std::vector<float> readAll(AudioSource& source, std::uint32_t blockFrames) {
    std::vector<float> all;
    AudioBuffer buffer(source.channelCount(), blockFrames);
    for (;;) {
        source.read(buffer, blockFrames);
        if (buffer.frameLength() == 0) break;
        for (std::uint32_t i = 0; i < buffer.frameLength(); ++i) {
            for (std::uint32_t ch = 0; ch < source.channelCount(); ++ch) all.push_back(buffer.channel(ch)[i]);
        }
    }
    return all;
}

}  // namespace corvel::audio::testkit
