// The host audio output: the speaker layouts and the block layout for each, the queue target, the statistics
// text, and whole runs on SDL's disk driver with the WAV dump checked by its header (and by sox when installed).
#include "rt/hw/audio_out.h"
#include "rt/settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A block of frames with left = 100 x frame + 1 and right = its negative, big-endian.
std::vector<uint8_t> block(uint32_t frames) {
    std::vector<uint8_t> b(frames * 4);
    for (uint32_t f = 0; f < frames; ++f) {
        const uint16_t l = uint16_t(100 * f + 1), r = uint16_t(-int(100 * f + 1));
        b[4 * f] = uint8_t(l >> 8), b[4 * f + 1] = uint8_t(l), b[4 * f + 2] = uint8_t(r >> 8), b[4 * f + 3] = uint8_t(r);
    }
    return b;
}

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

// A whole run on SDL's disk driver for each speakers setting: the dump is a 32000 Hz WAV of the pushed length
// with the stream's channels.
TEST(AudioOut, DiskDriverRunWritesTheWav) {
    const std::string dir = testing::TempDir();
    setenv("SDL_AUDIO_DRIVER", "disk", 1);
    setenv("SDL_AUDIO_DISK_OUTPUT_FILE", (dir + "cvn_audio_disk.raw").c_str(), 1);
    unsetenv("CVN_NO_AUDIO");
    unsetenv("CVN_AUDIO_MS");
    constexpr uint32_t kBlocks = 40, kFrames = 160;
    const bool haveSox = !run("command -v sox").empty();
    const struct {
        rt::settings::Speakers speakers;
        int channels;
    } cases[] = {{rt::settings::Speakers::Stereo, 2},
                 {rt::settings::Speakers::Surround51, 6},
                 {rt::settings::Speakers::Surround71, 8}};
    for (const auto& c : cases) {
        const std::string wav = dir + "cvn_audio_" + std::to_string(c.channels) + ".wav";
        setenv("CVN_AUDIO_DUMP", wav.c_str(), 1);
        rt::settings::get().speakers = c.speakers;
        rt::audio::setSpeakers(int(c.speakers));  // reopens the stream of the case before with the new layout
        rt::audio::init();
        ASSERT_EQ(rt::audio::outputChannels(), c.channels);
        const std::vector<uint8_t> data = block(kFrames);
        for (uint32_t i = 0; i < kBlocks; ++i) rt::audio::push(data.data(), kFrames, 32000);
        EXPECT_NE(rt::audio::perfText().find("sound 40 blocks, peak 48%"), std::string::npos);

        FILE* f = fopen(wav.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        std::vector<uint8_t> bytes(1 << 20);
        bytes.resize(fread(bytes.data(), 1, bytes.size(), f));
        fclose(f);
        const uint32_t dataBytes = kBlocks * kFrames * 2 * c.channels;
        ASSERT_EQ(bytes.size(), 44 + dataBytes);
        EXPECT_EQ(memcmp(bytes.data(), "RIFF", 4), 0);
        EXPECT_EQ(le32(&bytes[4]), 36 + dataBytes);
        EXPECT_EQ(le16(&bytes[22]), c.channels);
        EXPECT_EQ(le32(&bytes[24]), 32000u);
        EXPECT_EQ(le32(&bytes[40]), dataBytes);
        // Frame 1: the stereo pair, then silence where no discrete block belongs to the sound.
        EXPECT_EQ(int16_t(le16(&bytes[44 + 2 * c.channels])), 101);
        EXPECT_EQ(int16_t(le16(&bytes[44 + 2 * c.channels + 2])), -101);
        if (c.channels > 2) {
            EXPECT_EQ(le16(&bytes[44 + 2 * c.channels + 8]), 0);
        }

        if (!haveSox) continue;
        const std::string info = run("sox --i '" + wav + "'");
        EXPECT_NE(info.find("Sample Rate    : 32000"), std::string::npos) << info;
        EXPECT_NE(info.find("Channels       : " + std::to_string(c.channels)), std::string::npos) << info;
        EXPECT_NE(info.find(std::to_string(kBlocks * kFrames) + " samples"), std::string::npos) << info;
    }
    if (!haveSox) GTEST_SKIP() << "sox is not installed: the WAV was checked by its header only";
}

}  // namespace
