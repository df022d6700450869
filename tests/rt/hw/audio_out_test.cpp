// The host audio output: the speaker layouts and the block layout for each, the queue target, the statistics
// text; and the output on SDL's disk driver: what the driver writes to its file, the start at the target queue,
// the frequency ratio, underruns, overflows and the reopen of a device that stopped taking sound, flushes, a
// switch to 48 kHz, device events, gain and speakers. The queue lengths are scripted on the stream itself while
// its device is paused behind the output's back, as a device that stopped pulling would leave it.
#include "rt/hw/audio_out.h"

#include "rt/events.h"
#include "rt/settings.h"

#include <SDL3/SDL.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr double kPi = 3.14159265358979323846;

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

std::string run(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

std::vector<uint8_t> readFile(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        uint8_t buf[65536];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
        fclose(f);
    }
    return bytes;
}

// A block of frames with left = 100 x frame + 1 and right = its negative, big-endian.
std::vector<uint8_t> block(uint32_t frames) {
    std::vector<uint8_t> b(frames * 4);
    for (uint32_t f = 0; f < frames; ++f) {
        const uint16_t l = uint16_t(100 * f + 1), r = uint16_t(-int(100 * f + 1));
        b[4 * f] = uint8_t(l >> 8), b[4 * f + 1] = uint8_t(l), b[4 * f + 2] = uint8_t(r >> 8), b[4 * f + 3] = uint8_t(r);
    }
    return b;
}

// Two tones, one a channel, that keep their phase from block to block: what the output must play at their pitch.
struct Tones {
    static constexpr double kLeftHz = 500, kRightHz = 750;
    static constexpr int kLeftPeak = 12000, kRightPeak = 6000;
    uint64_t frame = 0;  // frames made so far, counted at 32 kHz so that both rates share one clock
    std::vector<int16_t> left, right;  // everything made, in order

    std::vector<uint8_t> next(uint32_t frames, uint32_t rate) {
        std::vector<uint8_t> b(frames * 4);
        for (uint32_t f = 0; f < frames; ++f) {
            const double t = (double(frame) + double(f) * 32000.0 / rate) / 32000.0;
            const int16_t l = int16_t(std::lround(kLeftPeak * std::sin(2 * kPi * kLeftHz * t)));
            const int16_t r = int16_t(std::lround(kRightPeak * std::sin(2 * kPi * kRightHz * t)));
            left.push_back(l);
            right.push_back(r);
            b[4 * f] = uint8_t(uint16_t(l) >> 8), b[4 * f + 1] = uint8_t(l);
            b[4 * f + 2] = uint8_t(uint16_t(r) >> 8), b[4 * f + 3] = uint8_t(r);
        }
        frame += uint64_t(frames) * 32000 / rate;
        return b;
    }
};

// One channel of what the disk driver wrote, over the frames in which any channel sounds.
struct Heard {
    double seconds = 0;  // sounding frames / the device's rate
    double hz = 0;  // half the sign changes per second
    int peak = 0;
};

Heard heard(const std::vector<int16_t>& samples, int channels, int deviceRate, int channel) {
    Heard h;
    uint64_t sounding = 0, changes = 0;
    int sign = 0;
    for (size_t f = 0; f + size_t(channels) <= samples.size(); f += size_t(channels)) {
        if (std::all_of(&samples[f], &samples[f] + channels, [](int16_t v) { return v == 0; })) continue;
        ++sounding;
        const int v = samples[f + size_t(channel)];
        h.peak = std::max(h.peak, std::abs(v));
        const int s = v > 0 ? 1 : v < 0 ? -1 : 0;
        if (s != 0 && sign != 0 && s != sign) ++changes;
        if (s != 0) sign = s;
    }
    h.seconds = double(sounding) / deviceRate;
    h.hz = h.seconds > 0 ? double(changes) / 2 / h.seconds : 0;
    return h;
}

SDL_AudioStream* stream() { return rt::audio::outputStream(); }
SDL_AudioDeviceID device() { return stream() ? SDL_GetAudioStreamDevice(stream()) : 0; }
bool paused() { return SDL_AudioDevicePaused(device()); }
int queuedBytes() { return SDL_GetAudioStreamQueued(stream()); }

SDL_AudioSpec inputSpec() {
    SDL_AudioSpec in{}, out{};
    SDL_GetAudioStreamFormat(stream(), &in, &out);
    return in;
}

double queuedMs() {
    const SDL_AudioSpec in = inputSpec();
    return queuedBytes() / (in.freq * 2.0 * in.channels / 1000.0);
}

// The device stops pulling and the queue holds exactly `ms` of silence: the output's next push measures that.
void scriptQueue(double ms) {
    SDL_PauseAudioStreamDevice(stream());
    SDL_ClearAudioStream(stream());
    const SDL_AudioSpec in = inputSpec();
    const std::vector<uint8_t> zeros(size_t(std::lround(ms * in.freq / 1000.0)) * 2 * size_t(in.channels), 0);
    SDL_PutAudioStreamData(stream(), zeros.data(), int(zeros.size()));
}

bool waitFor(const std::function<bool()>& done, int ms = 3000) {
    for (int i = 0; i < ms; ++i) {
        if (done()) return true;
        SDL_Delay(1);
    }
    return done();
}

void deviceEvent(uint32_t type, SDL_AudioDeviceID which, bool recording = false) {
    SDL_Event e{};
    e.type = type;
    e.adevice.which = which;
    e.adevice.recording = recording;
    rt::audio::deviceEvent(&e);
}

void setDiskFile(const std::string& path) {
    SDL_SetHintWithPriority(SDL_HINT_AUDIO_DISK_OUTPUT_FILE, path.c_str(), SDL_HINT_OVERRIDE);
}

// The ratio the output must give the stream, from the queue rule: a smoothed queue length against the target,
// up to 0.5 % either way, and small changes held back.
struct RatioModel {
    double target, avg;
    float ratio = 1.0f;
    explicit RatioModel(double t) : target(t), avg(t) {}
    void push(double queuedMs, double blockMs) {
        avg += (queuedMs + blockMs - avg) * 0.01;
        const double d = std::clamp((avg - target) / target, -1.0, 1.0);
        const float r = float(1 + 0.005 * d);
        if (r != ratio && (std::fabs(r - ratio) >= 0.0002f || r == 1.0f)) ratio = r;
    }
};

TEST(AudioOut, ChannelChoice) {
    const struct {
        int speakers, device, channels;
    } cases[] = {{0, 8, 8}, {0, 12, 8}, {0, 7, 6}, {0, 6, 6}, {0, 2, 2}, {0, 0, 2},
                 {1, 8, 2}, {2, 2, 6}, {3, 2, 8}};
    for (const auto& c : cases)
        EXPECT_EQ(rt::audio::channelsFor(c.speakers, c.device), c.channels) << c.speakers << " " << c.device;
}

TEST(AudioOut, ComposeLayouts) {
    const std::vector<uint8_t> data = block(2);
    int16_t discrete[16];
    for (int i = 0; i < 16; ++i) discrete[i] = int16_t(1000 + i);
    const struct {
        int channels;
        bool withDiscrete;
        std::vector<int16_t> frame1;
    } cases[] = {
        {2, false, {101, -101}},
        {6, false, {101, -101, 0, 0, 0, 0}},
        {2, true, {1008, 1009}},
        {6, true, {1008, 1009, 0, 0, 1010, 1011}},  // 5.1 surrounds from the discrete surround pair
        {8, true, {1008, 1009, 0, 0, 1012, 1013, 1014, 1015}},
    };
    for (const auto& c : cases) {
        std::vector<int16_t> out;
        EXPECT_EQ(rt::audio::compose(data.data(), 2, c.channels, c.withDiscrete ? discrete : nullptr, out), 8u);
        ASSERT_EQ(out.size(), size_t(2 * c.channels));
        EXPECT_EQ(std::vector<int16_t>(out.begin() + c.channels, out.end()), c.frame1) << c.channels;
    }
}

TEST(AudioOut, QueueTargetFromTheEnvironment) {
    setenv("CVN_NO_AUDIO", "1", 1);
    const struct {
        const char* ms;
        double target;
    } cases[] = {{"5", 10}, {"500", 120}, {"80", 80}, {nullptr, 50}};
    for (const auto& c : cases) {
        if (c.ms) setenv("CVN_AUDIO_MS", c.ms, 1);
        else unsetenv("CVN_AUDIO_MS");
        rt::audio::init();
        EXPECT_EQ(rt::audio::targetMs(), c.target) << (c.ms ? c.ms : "unset");
    }
    unsetenv("CVN_NO_AUDIO");
}

TEST(AudioOut, PerfTextWithoutBlocks) {
    rt::audio::perfText();
    EXPECT_EQ(rt::audio::perfText().rfind("sound 0 blocks, peak 0%, 0 gaps, 0 dropped, ", 0), 0u);
}

// The output on SDL's disk driver, each test with a stream of its own: freshly opened, paused and empty, at
// 32 kHz, stereo, the default target of 50 ms, the disk driver writing to a file in a folder of the test's own.
class Output : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/cvn_audio_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        SDL_SetHint(SDL_HINT_AUDIO_DRIVER, "disk");
        setDiskFile(dir + "/disk.raw");
        unsetenv("CVN_NO_AUDIO");
        unsetenv("CVN_AUDIO_MS");
        unsetenv("CVN_AUDIO_DUMP");
        rt::tbUseClock();
        rt::settings::get().speakers = rt::settings::Speakers::Stereo;
        rt::audio::setSpeakers(1);
        rt::audio::setGain(1.0f);
        // An earlier test of this process left its stream: a removal of its device gives a fresh one.
        if (stream()) deviceEvent(SDL_EVENT_AUDIO_DEVICE_REMOVED, device());
        rt::audio::init();
        ASSERT_NE(stream(), nullptr);
        if (inputSpec().freq != 32000) {
            const std::vector<uint8_t> one = block(160);
            rt::audio::push(one.data(), 160, 32000);
            rt::audio::flush();
        }
        ASSERT_EQ(inputSpec().freq, 32000);
        ASSERT_TRUE(paused());
        ASSERT_EQ(queuedBytes(), 0);
        rt::audio::perfText();
    }
    void TearDown() override {
        rt::tbUseClock();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // Pushes blocks while the device plays them, never letting the queue grow near the overflow.
    void pushPaced(Tones& tones, uint32_t blocks, uint32_t frames, uint32_t rate) {
        for (uint32_t i = 0; i < blocks; ++i) {
            ASSERT_TRUE(waitFor([] { return queuedMs() <= 60; })) << "the device stopped taking sound";
            const std::vector<uint8_t> b = tones.next(frames, rate);
            rt::audio::push(b.data(), frames, rate);
        }
    }
    // Waits until the device has played everything queued (but the few frames the resampler keeps back) and
    // written it out.
    std::vector<int16_t> diskSamples(const std::string& path) {
        EXPECT_TRUE(waitFor([] { return queuedMs() < 1; }));
        SDL_Delay(250);
        const std::vector<uint8_t> bytes = readFile(path);
        std::vector<int16_t> samples(bytes.size() / 2);
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = int16_t(le16(&bytes[2 * i]));
        return samples;
    }
    std::string dir;
};

// For each speakers setting a stream opens with its channels, the disk driver's file holds the rendered tones at
// their pitch, loudness and length (resampled to the device's rate) with the other channels silent, and the WAV
// dump holds the composed samples exactly.
TEST_F(Output, DiskDriverPlaysTheRenderedSamples) {
    constexpr uint32_t kBlocks = 60, kFrames = 160;
    const bool haveSox = !run("command -v sox").empty();
    const struct {
        rt::settings::Speakers speakers;
        int channels;
        const char* layout;
    } cases[] = {{rt::settings::Speakers::Stereo, 2, "stereo"},
                 {rt::settings::Speakers::Surround51, 6, "5.1"},
                 {rt::settings::Speakers::Surround71, 8, "7.1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        const std::string wav = dir + "/dump_" + std::to_string(c.channels) + ".wav";
        const std::string disk = dir + "/disk_" + std::to_string(c.channels) + ".raw";
        setenv("CVN_AUDIO_DUMP", wav.c_str(), 1);
        setDiskFile(disk);
        rt::settings::get().speakers = c.speakers;
        testing::internal::CaptureStderr();
        // The stream of the case before is stereo already: that one opens again with the new file.
        if (c.channels == 2) deviceEvent(SDL_EVENT_AUDIO_DEVICE_REMOVED, device());
        rt::audio::setSpeakers(int(c.speakers));
        rt::audio::init();
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_NE(stream(), nullptr) << log;
        EXPECT_THAT(log, testing::ContainsRegex(std::string("output: 32000 Hz ") + c.layout +
                                                ", 50 ms buffered, on .* through disk\\)"));
        EXPECT_EQ(rt::audio::outputChannels(), c.channels);
        const SDL_AudioSpec in = inputSpec();
        EXPECT_EQ(in.format, SDL_AUDIO_S16LE);
        EXPECT_EQ(in.channels, c.channels);
        EXPECT_EQ(in.freq, 32000);

        Tones tones;
        pushPaced(tones, kBlocks, kFrames, 32000);
        EXPECT_THAT(rt::audio::perfText(), HasSubstr("sound 60 blocks, peak 36%, 0 gaps, 0 dropped"));

        SDL_AudioSpec dev{};
        int devFrames = 0;
        ASSERT_TRUE(SDL_GetAudioDeviceFormat(device(), &dev, &devFrames));
        ASSERT_EQ(dev.channels, c.channels);
        const std::vector<int16_t> samples = diskSamples(disk);
        const Heard left = heard(samples, c.channels, dev.freq, 0), right = heard(samples, c.channels, dev.freq, 1);
        const double pushedSeconds = kBlocks * kFrames / 32000.0;
        EXPECT_NEAR(left.seconds, pushedSeconds, 0.006);
        EXPECT_NEAR(left.hz, Tones::kLeftHz, Tones::kLeftHz * 0.02);
        EXPECT_NEAR(right.hz, Tones::kRightHz, Tones::kRightHz * 0.02);
        EXPECT_NEAR(left.peak, Tones::kLeftPeak, Tones::kLeftPeak * 0.03);
        EXPECT_NEAR(right.peak, Tones::kRightPeak, Tones::kRightPeak * 0.03);
        for (int ch = 2; ch < c.channels; ++ch) EXPECT_EQ(heard(samples, c.channels, dev.freq, ch).peak, 0) << ch;

        const std::vector<uint8_t> bytes = readFile(wav);
        const uint32_t dataBytes = kBlocks * kFrames * 2 * c.channels;
        ASSERT_EQ(bytes.size(), 44 + dataBytes);
        EXPECT_EQ(memcmp(bytes.data(), "RIFF", 4), 0);
        EXPECT_EQ(le32(&bytes[4]), 36 + dataBytes);
        EXPECT_EQ(le16(&bytes[22]), c.channels);
        EXPECT_EQ(le32(&bytes[24]), 32000u);
        EXPECT_EQ(le32(&bytes[40]), dataBytes);
        size_t wrong = 0;
        for (size_t f = 0; f < kBlocks * kFrames; ++f)
            for (int ch = 0; ch < c.channels; ++ch) {
                const int16_t want = ch == 0 ? tones.left[f] : ch == 1 ? tones.right[f] : 0;
                wrong += int16_t(le16(&bytes[44 + 2 * (f * size_t(c.channels) + size_t(ch))])) != want;
            }
        EXPECT_EQ(wrong, 0u);

        if (!haveSox) continue;
        const std::string info = run("sox --i '" + wav + "'");
        EXPECT_NE(info.find("Sample Rate    : 32000"), std::string::npos) << info;
        EXPECT_NE(info.find("Channels       : " + std::to_string(c.channels)), std::string::npos) << info;
        EXPECT_NE(info.find(std::to_string(kBlocks * kFrames) + " samples"), std::string::npos) << info;
    }
    unsetenv("CVN_AUDIO_DUMP");
    if (!haveSox) GTEST_SKIP() << "sox is not installed: the WAV was checked by its header and samples only";
}

// Paused until the queue and the block reach the target; then the ratio follows the smoothed queue; a queue
// under 2 ms is a gap that pauses and puts the ratio back to 1, and sound resumes once the queue is refilled.
TEST_F(Output, QueueStartsAtTheTargetFollowsItByTheRatioAndPausesAtAGap) {
    const std::vector<uint8_t> b = block(160);  // 5 ms
    for (int i = 1; i <= 10; ++i) {
        rt::audio::push(b.data(), 160, 32000);
        EXPECT_EQ(paused(), i < 10) << "push " << i;
        if (i < 10) {
            EXPECT_EQ(queuedBytes(), i * 640) << "nothing plays while paused";
        }
    }

    RatioModel model(50);
    const auto pushAt = [&](double q) {
        scriptQueue(q);
        rt::audio::push(b.data(), 160, 32000);
        model.push(q, 5);
        return SDL_GetAudioStreamFrequencyRatio(stream());
    };
    int mismatches = 0;
    for (int i = 0; i < 70; ++i) mismatches += pushAt(145) != model.ratio;
    EXPECT_EQ(mismatches, 0);
    EXPECT_NEAR(model.ratio, 1.005, 0.0002) << "a full queue plays up to 0.5 % faster";
    EXPECT_THAT(rt::audio::perfText(), HasSubstr(", queued 145 ms (145-145) + device "));
    for (int i = 0; i < 100; ++i) mismatches += pushAt(3) != model.ratio;
    EXPECT_EQ(mismatches, 0);
    EXPECT_LT(model.ratio, 1.0f) << "a short queue plays slower";
    EXPECT_EQ(pushAt(2), model.ratio) << "2 ms is no gap yet";
    EXPECT_THAT(rt::audio::perfText(), HasSubstr(" 0 gaps"));

    scriptQueue(1.875);
    SDL_ResumeAudioStreamDevice(stream());
    rt::audio::push(b.data(), 160, 32000);
    EXPECT_TRUE(paused());
    EXPECT_EQ(SDL_GetAudioStreamFrequencyRatio(stream()), 1.0f);
    EXPECT_THAT(rt::audio::perfText(), HasSubstr(" 1 gaps"));
    // 6.875 ms queued: the ninth push brings queue and block to 50 ms.
    for (int i = 1; i <= 9; ++i) {
        rt::audio::push(b.data(), 160, 32000);
        EXPECT_EQ(paused(), i < 9) << "refill push " << i;
    }
}

// Over 150 ms queued a block is dropped; a queue that stays over it for more than a second (a device that stopped
// taking sound) opens the device again. A block that fits in between starts the second over.
TEST_F(Output, OverflowDropsBlocksAndReopensADeviceThatStoppedTakingSound) {
    const std::vector<uint8_t> b = block(160);
    for (int i = 0; i < 10; ++i) rt::audio::push(b.data(), 160, 32000);
    ASSERT_FALSE(paused());
    const SDL_AudioDeviceID before = device();
    constexpr uint64_t t0 = 100 * rt::kTbPerSecond, second = rt::kTbPerSecond;
    const struct {
        const char* name;
        double queued;
        uint64_t at;
        bool dropped, reopened;
    } steps[] = {
        {"150 ms fits", 150, t0, false, false},
        {"over 150 ms", 151, t0, true, false},
        {"still full half a second on", 151, t0 + second / 2, true, false},
        {"a block fits again", 100, t0 + second * 6 / 10, false, false},
        {"full again", 151, t0 + second * 7 / 10, true, false},
        {"over a second since it first filled", 151, t0 + second * 6 / 10 + second + 1, true, false},
        {"exactly a second full", 151, t0 + second * 7 / 10 + second, true, false},
        {"more than a second full", 151, t0 + second * 7 / 10 + second + 1, true, true},
    };
    uint64_t dropped = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        scriptQueue(s.queued);
        const int queued = queuedBytes();
        rt::tbSetForTests(s.at);
        testing::internal::CaptureStderr();
        rt::audio::push(b.data(), 160, 32000);
        const std::string log = testing::internal::GetCapturedStderr();
        dropped += s.dropped;
        if (s.reopened) {
            EXPECT_THAT(log, HasSubstr("output stopped taking sound for a second: opening the default device again"));
            EXPECT_NE(device(), before);
            EXPECT_TRUE(paused());
            EXPECT_EQ(queuedBytes(), 0);
            break;
        }
        EXPECT_THAT(log, Not(HasSubstr("opening the default device again")));
        EXPECT_EQ(device(), before);
        EXPECT_EQ(queuedBytes(), s.dropped ? queued : queued + 640);
    }
    EXPECT_THAT(rt::audio::perfText(), HasSubstr(" " + std::to_string(dropped) + " dropped, output reopened"));
    // The new device starts like the first: paused until the target.
    rt::tbUseClock();
    for (int i = 1; i <= 10; ++i) rt::audio::push(b.data(), 160, 32000);
    EXPECT_FALSE(paused());
}

// CVN_AUDIO_STALL_TEST pauses the device behind the output's back that long after sound started; the queue then
// fills, blocks are dropped, and a second later the device is opened again. (In a fresh process: the variable is
// read once.)
TEST_F(Output, StallTestPausesTheDeviceAndTheOverflowRepairsIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("CVN_AUDIO_STALL_TEST", "0.5", 1);
            const std::vector<uint8_t> b = block(160);
            uint64_t now = 10 * rt::kTbPerSecond;
            const SDL_AudioDeviceID first = device();
            for (int i = 0; i < 80 && device() == first; ++i) {
                rt::tbSetForTests(now);
                rt::audio::push(b.data(), 160, 32000);
                if (i == 10) fprintf(stderr, "after the start: %s\n", paused() ? "paused" : "playing");
                now += rt::kTbPerSecond / 20;
            }
            fprintf(stderr, "%s, %s\n", device() == first ? "the same device" : "another device",
                    rt::audio::perfText().c_str());
            TearDown();  // the child ends without it
            _exit(0);
        },
        testing::ExitedWithCode(0),
        testing::ContainsRegex("after the start: playing\n(.|\n)*stall test: output paused behind the game's back\n"
                               "(.|\n)*output stopped taking sound for a second: opening the default device again\n"
                               "(.|\n)*another device, sound [0-9]+ blocks, peak 48%, 0 gaps, [1-9][0-9]* dropped, "
                               "output reopened"));
}

// A flush drops the queue whether the device plays or not; the device waits for the target again.
TEST_F(Output, FlushDropsTheQueueAndSoundWaitsForTheTarget) {
    const std::vector<uint8_t> b = block(160);
    for (int i = 0; i < 4; ++i) rt::audio::push(b.data(), 160, 32000);
    rt::audio::flush();
    EXPECT_EQ(queuedBytes(), 0);
    EXPECT_TRUE(paused());
    for (int i = 0; i < 12; ++i) rt::audio::push(b.data(), 160, 32000);
    ASSERT_FALSE(paused());
    rt::audio::flush();
    EXPECT_EQ(queuedBytes(), 0);
    EXPECT_TRUE(paused());
    EXPECT_EQ(SDL_GetAudioStreamFrequencyRatio(stream()), 1.0f);
    for (int i = 1; i <= 10; ++i) {
        rt::audio::push(b.data(), 160, 32000);
        EXPECT_EQ(paused(), i < 10) << "push " << i;
    }
}

// A 48 kHz block changes the stream's input rate, and the queue is measured at that rate: 240-frame blocks are
// 5 ms each, so sound starts with the tenth. The device then plays both rates at the tones' pitch.
TEST_F(Output, A48kHzBlockSwitchesTheInputRate) {
    Tones tones;
    for (int i = 1; i <= 10; ++i) {
        const std::vector<uint8_t> b = tones.next(240, 48000);
        rt::audio::push(b.data(), 240, 48000);
        EXPECT_EQ(inputSpec().freq, 48000);
        EXPECT_EQ(paused(), i < 10) << "push " << i;
    }
    pushPaced(tones, 40, 240, 48000);
    pushPaced(tones, 50, 160, 32000);
    EXPECT_EQ(inputSpec().freq, 32000);
    SDL_AudioSpec dev{};
    int devFrames = 0;
    ASSERT_TRUE(SDL_GetAudioDeviceFormat(device(), &dev, &devFrames));
    const std::vector<int16_t> samples = diskSamples(dir + "/disk.raw");
    const Heard left = heard(samples, 2, dev.freq, 0);
    EXPECT_NEAR(left.seconds, (50 * 240 / 48000.0) + (50 * 160 / 32000.0), 0.006);
    EXPECT_NEAR(left.hz, Tones::kLeftHz, Tones::kLeftHz * 0.02);
}

// Only playback devices' added, removed and format-changed events count. A removed output device opens the
// default device again; with no device at all the game runs silent until a device is added. Automatic speakers
// follow the channels of the device the stream finds.
TEST_F(Output, DeviceEventsReopenAndFindNewDevices) {
    rt::settings::get().speakers = rt::settings::Speakers::Auto;
    rt::audio::setSpeakers(0);
    const SDL_AudioDeviceID first = device();
    ASSERT_NE(first, 0u);

    testing::internal::CaptureStderr();
    // What SDL itself reported since its audio started, as the event pump would hand it on.
    SDL_PumpEvents();
    SDL_Event e;
    while (SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_EVENT_AUDIO_DEVICE_ADDED, SDL_EVENT_AUDIO_DEVICE_FORMAT_CHANGED) == 1)
        rt::audio::deviceEvent(&e);
    deviceEvent(SDL_EVENT_AUDIO_DEVICE_REMOVED, first, true);
    deviceEvent(SDL_EVENT_AUDIO_DEVICE_ADDED, 4242, true);
    deviceEvent(SDL_EVENT_KEY_DOWN, first);
    deviceEvent(SDL_EVENT_AUDIO_DEVICE_REMOVED, first + 1000);
    deviceEvent(SDL_EVENT_AUDIO_DEVICE_FORMAT_CHANGED, first);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, testing::ContainsRegex("playback device [0-9]+ added: [^\n]+\n"));
    EXPECT_THAT(log, Not(HasSubstr("4242")));
    EXPECT_THAT(log, HasSubstr("playback device " + std::to_string(first + 1000) + " removed: \n"));
    EXPECT_THAT(log, testing::ContainsRegex("playback device " + std::to_string(first) +
                                            " format changed: [^\n]+ \\(the game's output\\)\n"));
    EXPECT_THAT(log, Not(HasSubstr("opening the default device again")));
    EXPECT_EQ(device(), first);

    testing::internal::CaptureStderr();
    deviceEvent(SDL_EVENT_AUDIO_DEVICE_REMOVED, first);
    log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("playback device " + std::to_string(first) + " removed:  (the game's output)\n"));
    EXPECT_THAT(log, HasSubstr("output device removed: opening the default device again"));
    ASSERT_NE(stream(), nullptr);
    EXPECT_NE(device(), first);
    EXPECT_THAT(rt::audio::perfText(), HasSubstr(", output reopened"));

    // Devices of 7 and of 8 channels, each found after the output lost its device (the driver cannot open a
    // file in a folder that is a regular file).
    FILE* blocker = fopen((dir + "/file").c_str(), "w");
    ASSERT_NE(blocker, nullptr);
    fclose(blocker);
    for (const auto& [deviceChannels, channels, layout] : {std::tuple{7, 6, "5.1"}, std::tuple{8, 8, "7.1"}}) {
        SCOPED_TRACE(layout);
        setDiskFile(dir + "/file/disk.raw");
        testing::internal::CaptureStderr();
        deviceEvent(SDL_EVENT_AUDIO_DEVICE_REMOVED, device());
        log = testing::internal::GetCapturedStderr();
        EXPECT_THAT(log, HasSubstr("no audio device: "));
        ASSERT_EQ(stream(), nullptr);
        const std::vector<uint8_t> b = block(160);
        rt::audio::push(b.data(), 160, 32000);  // no stream: nothing to queue on
        EXPECT_THAT(rt::audio::perfText(), HasSubstr("sound 1 blocks"));

        // Another opener of the default device gives it its channels.
        setDiskFile(dir + "/disk.raw");
        const SDL_AudioSpec other{SDL_AUDIO_S16LE, deviceChannels, 32000};
        const SDL_AudioDeviceID mine = SDL_OpenAudioDevice(SDL_AUDIO_DEVICE_DEFAULT_PLAYBACK, &other);
        ASSERT_NE(mine, 0u) << SDL_GetError();
        testing::internal::CaptureStderr();
        deviceEvent(SDL_EVENT_AUDIO_DEVICE_ADDED, 4343);
        log = testing::internal::GetCapturedStderr();
        SDL_CloseAudioDevice(mine);
        ASSERT_NE(stream(), nullptr) << log;
        EXPECT_THAT(log, HasSubstr(std::string("output: 32000 Hz ") + layout + ", 50 ms buffered"));
        EXPECT_EQ(inputSpec().channels, channels);
        EXPECT_EQ(rt::audio::outputChannels(), channels);
    }
}

// The gain reaches the stream and survives a reopen; a new speakers setting opens the device again with its
// channels, the same one does nothing.
TEST_F(Output, GainAndSpeakersReachTheStream) {
    rt::audio::setGain(0.25f);
    EXPECT_EQ(SDL_GetAudioStreamGain(stream()), 0.25f);
    deviceEvent(SDL_EVENT_AUDIO_DEVICE_REMOVED, device());
    EXPECT_EQ(SDL_GetAudioStreamGain(stream()), 0.25f);
    rt::audio::setGain(0.0f);
    EXPECT_EQ(SDL_GetAudioStreamGain(stream()), 0.0f);

    const SDL_AudioDeviceID before = device();
    testing::internal::CaptureStderr();
    rt::audio::setSpeakers(2);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("output speakers changed: opening the default device again"));
    EXPECT_NE(device(), before);
    EXPECT_EQ(inputSpec().channels, 6);
    EXPECT_EQ(SDL_GetAudioStreamGain(stream()), 0.0f);
    const SDL_AudioDeviceID surround = device();
    testing::internal::CaptureStderr();
    rt::audio::setSpeakers(2);
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "");
    EXPECT_EQ(device(), surround);
}

}  // namespace
