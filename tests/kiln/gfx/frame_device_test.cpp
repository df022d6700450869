// Frames on lavapipe: a frame begun on the game thread and ended on the render worker, two packets and five
// staging buffers rotating with a slow present holding the game back, the frame's bytes reaching the GPU intact,
// ten thousand frames without staging memory growing, and device loss.
#include "gfx_fixture.h"

#include "kiln/gfx/render_worker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace gfx = kiln::gfx;
namespace detail = kiln::gfx::detail;
namespace webgpu = kiln::webgpu;
using kiln_test::current_packet;
using kiln_test::Layer;
using kiln_test::submit_encoder;

uint64_t slot_of(const detail::FramePacket& packet) { return &packet == &detail::frame_packet(0) ? 0 : 1; }

uint8_t pattern(uint64_t frameId, size_t at, uint8_t region) {
    return static_cast<uint8_t>(frameId * 31 + at * 7 + region * 101);
}

void fill(uint8_t* data, size_t size, uint64_t frameId, uint8_t region) {
    for (size_t i = 0; i < size; ++i) data[i] = pattern(frameId, i, region);
}

uint64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    uint64_t resident = 0;
    statm >> pages >> resident;
    return resident * uint64_t(sysconf(_SC_PAGESIZE));
}

// Waits until every staging buffer is mapped again and back in its pool.
void settle() {
    gfx::synchronize();
    for (uint64_t i = 0; i < detail::staging_buffer_count(); ++i) ASSERT_TRUE(gfx::wait_for_staging_buffer(i));
}

void dummy_draw(const gfx::DrawContext&, const wgpu::RenderPassEncoder&, const void*, uint32_t, void*) {}

TEST(Frames, AFrameBegunOnTheGameThreadEndsOnTheWorkerAndGivesItsPacketBack) {
    Layer layer;
    ASSERT_EQ(layer.up(), KILN_BACKEND_VULKAN);
    EXPECT_EQ(gfx::current_frame(), 0u);
    ASSERT_TRUE(gfx::begin_frame());
    detail::FramePacket& packet = current_packet();
    EXPECT_EQ(packet.frameId, 1u);
    EXPECT_EQ(packet.frameIndex, 0u);
    EXPECT_EQ(packet.stagingIndex, 0u);
    EXPECT_EQ(packet.efb.sceneLayout.colorCount, 1u);

    // The arenas lie over their regions of the mapped staging buffer and do not own them.
    auto* base = static_cast<uint8_t*>(detail::staging_buffer(0)->GetMappedRange(0, detail::kStagingBufferSize));
    ASSERT_NE(base, nullptr);
    struct Arena {
        const kiln::ByteBuffer& buffer;
        uint64_t offset;
        uint64_t capacity;
    };
    const Arena arenas[] = {{packet.vertices, 0x0, 0xA00000},
                            {packet.uniforms, 0xA00000, 0x3000000},
                            {packet.indices, 0x3A00000, 0x500000},
                            {packet.storage, 0x3F00000, 0x1400000},
                            {packet.uploads, 0x5300000, 0x1800000}};
    for (const Arena& a : arenas) {
        EXPECT_EQ(a.buffer.data(), base + a.offset);
        EXPECT_EQ(a.buffer.capacity(), a.capacity);
        EXPECT_EQ(a.buffer.size(), 0u);
        EXPECT_FALSE(a.buffer.owned());
    }

    // What the recording left in the packet: passes, a present, statistics and after-submit callbacks.
    packet.passes.emplace_back();
    packet.ops.emplace_back();
    packet.presents.push_back({});
    // Statistics of what was recorded: 7 draws, 2 of them merged, and the bytes of each arena.
    const uint64_t drawType = gfx::register_draw_type({"dummy", dummy_draw, nullptr});
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(gfx::push_custom_draw(drawType, nullptr, 0));
    detail::increment_merged_draw_count();
    detail::increment_merged_draw_count();
    const uint8_t bytes[400]{};
    gfx::push_verts(bytes, 100, 0);
    gfx::push_indices(bytes, 300, 0);
    gfx::push_storage(bytes, 400);
    packet.uploads.set_size(500);
    std::vector<std::string> log;  // written on the worker, read after synchronize
    packet.afterSubmit.push_back([&] { log.push_back("after 1"); });
    packet.afterSubmit.push_back([&] { log.push_back("after 2"); });
    const uint64_t slot = slot_of(packet);
    bool onWorker = false;
    bool hadEncoder = false;
    kiln_test::end_frame([&](wgpu::CommandEncoder& encoder, gfx::AfterSubmitCallbacks callbacks) {
        onWorker = gfx::render_worker::is_worker_thread();
        hadEncoder = static_cast<bool>(encoder);
        log.push_back("submit");
        submit_encoder(encoder, std::move(callbacks));
    });
    gfx::synchronize();
    EXPECT_TRUE(onWorker);
    EXPECT_TRUE(hadEncoder);
    EXPECT_EQ(log, (std::vector<std::string>{"submit", "after 1", "after 2"}));
    EXPECT_EQ(gfx::current_frame(), 1u);

    const KilnStats* stats = kiln_get_stats();
    EXPECT_EQ(stats->draws, 7u);
    EXPECT_EQ(stats->mergedDraws, 2u);
    EXPECT_EQ(stats->vertexBytes, 100u);
    EXPECT_EQ(stats->uniformBytes, 4096u);  // the zeroed tail the last pass's uniform window reads
    EXPECT_EQ(stats->indexBytes, 300u);
    EXPECT_EQ(stats->storageBytes, 400u);
    EXPECT_EQ(stats->textureUploadBytes, 500u);

    // The packet was reset by the worker, so nothing of this frame is seen by a later one.
    const detail::FramePacket& after = detail::frame_packet(slot);
    EXPECT_EQ(after.frameId, 0u);
    EXPECT_TRUE(after.passes.empty());
    EXPECT_TRUE(after.ops.empty());
    EXPECT_TRUE(after.presents.empty());
    EXPECT_TRUE(after.afterSubmit.empty());
    EXPECT_FALSE(after.encoder);
    EXPECT_EQ(after.vertices.data(), nullptr);
    settle();
    EXPECT_EQ(gfx::render_worker::g_frameSlots.free_count(), 2u);
    EXPECT_EQ(gfx::render_worker::g_stagingSlots.free_count(), 5u);

    ASSERT_TRUE(gfx::begin_frame());
    EXPECT_EQ(current_packet().frameId, 2u);
    EXPECT_EQ(current_packet().frameIndex, 1u);
    kiln_test::end_frame(submit_encoder);

    // The shutdown empties the runtime type registries and leaves no frame.
    const uint64_t type = gfx::register_draw_type({"seam", dummy_draw, nullptr});
    ASSERT_TRUE(detail::find_runtime_draw_type(type).found);
    layer.down();
    EXPECT_FALSE(detail::find_runtime_draw_type(type).found);
    EXPECT_EQ(gfx::current_frame(), 0xFFFFFFFFu);
}

TEST(Frames, ASlowPresentHoldsTheThirdFrameStartBack) {
    Layer layer;
    ASSERT_EQ(layer.up(), KILN_BACKEND_VULKAN);
    std::promise<void> gate;
    const std::shared_future<void> open = gate.get_future().share();
    std::mutex mutex;
    std::vector<std::string> events;
    const auto note = [&](std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    };
    std::atomic<int> begun{0};
    uint64_t slots[3] = {};
    std::thread game([&] {
        for (int f = 0; f < 3; ++f) {
            if (!gfx::begin_frame()) return;
            slots[f] = slot_of(current_packet());
            note("begun " + std::to_string(f + 1));
            begun = f + 1;
            kiln_test::end_frame([&, f](wgpu::CommandEncoder& encoder, gfx::AfterSubmitCallbacks callbacks) {
                if (f == 0) {
                    open.wait();  // the first frame's present takes its time
                    note("frame 1 presented");
                }
                submit_encoder(encoder, std::move(callbacks));
            });
        }
    });
    // Both packets are out: the game thread polls for one, and only it waits for GPU progress now.
    while (begun < 2) std::this_thread::yield();
    const uint64_t waits = detail::gpu_progress_wait_count();
    while (detail::gpu_progress_wait_count() < waits + 3) std::this_thread::yield();
    EXPECT_EQ(begun.load(), 2);
    EXPECT_EQ(gfx::render_worker::g_frameSlots.free_count(), 0u);

    gate.set_value();
    game.join();
    ASSERT_EQ(begun.load(), 3);
    EXPECT_NE(slots[0], slots[1]);
    EXPECT_EQ(slots[2], slots[0]);  // the first frame's packet, given back at its end
    std::vector<std::string> order;
    for (const std::string& e : events) {
        if (e == "frame 1 presented" || e == "begun 3") order.push_back(e);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"frame 1 presented", "begun 3"}));
    settle();
}

TEST(Frames, EachFramesStagingBytesReachTheGpuUntouchedByLaterFrames) {
    Layer layer;
    ASSERT_EQ(layer.up(), KILN_BACKEND_VULKAN);
    constexpr int kFrames = 40;
    constexpr uint64_t kChunk = 4096;
    std::vector<wgpu::Buffer> readbacks;
    for (int f = 0; f < kFrames; ++f) {
        wgpu::BufferDescriptor desc{};
        desc.size = 2 * kChunk;
        desc.usage = wgpu::BufferUsage::CopyDst | wgpu::BufferUsage::MapRead;
        readbacks.push_back(webgpu::g_device.CreateBuffer(&desc));
    }
    std::mutex mutex;
    std::set<uint64_t> stagingInFlight;
    std::set<uint64_t> slotsInFlight;
    std::set<uint64_t> stagingUsed;
    std::vector<uint64_t> frameIds;
    for (int f = 0; f < kFrames; ++f) {
        ASSERT_TRUE(gfx::begin_frame());
        detail::FramePacket& packet = current_packet();
        const uint64_t staging = packet.stagingIndex;
        const uint64_t slot = slot_of(packet);
        {
            // Neither the packet nor the staging buffer may still belong to a frame the worker has not submitted.
            std::lock_guard lock(mutex);
            EXPECT_TRUE(stagingInFlight.insert(staging).second) << "staging buffer " << staging << " reused";
            EXPECT_TRUE(slotsInFlight.insert(slot).second) << "packet " << slot << " reused";
            stagingUsed.insert(staging);
        }
        EXPECT_EQ(detail::mapping_state(staging).load(), detail::kMapped);
        fill(packet.vertices.data(), kChunk, packet.frameId, 0);
        fill(packet.uploads.data() + packet.uploads.capacity() - kChunk, kChunk, packet.frameId, 1);
        frameIds.push_back(packet.frameId);
        const wgpu::Buffer target = readbacks[f];
        kiln_test::end_frame([&, staging, slot, target](wgpu::CommandEncoder& encoder, gfx::AfterSubmitCallbacks cbs) {
            const wgpu::Buffer& source = *detail::staging_buffer(staging);
            encoder.CopyBufferToBuffer(source, detail::kStagingVertices.offset, target, 0, kChunk);
            encoder.CopyBufferToBuffer(source, detail::kStagingUploads.offset + detail::kUploadAreaSize - kChunk,
                                       target, kChunk, kChunk);
            {
                std::lock_guard lock(mutex);
                stagingInFlight.erase(staging);
                slotsInFlight.erase(slot);
            }
            submit_encoder(encoder, std::move(cbs));
        });
    }
    settle();
    EXPECT_GT(stagingUsed.size(), 1u);
    for (int f = 0; f < kFrames; ++f) {
        bool mapped = false;
        webgpu::g_instance.WaitAny(readbacks[f].MapAsync(wgpu::MapMode::Read, 0, 2 * kChunk,
                                                         wgpu::CallbackMode::WaitAnyOnly,
                                                         [&](wgpu::MapAsyncStatus s, wgpu::StringView) {
                                                             mapped = s == wgpu::MapAsyncStatus::Success;
                                                         }),
                                   UINT64_MAX);
        ASSERT_TRUE(mapped);
        const auto* bytes = static_cast<const uint8_t*>(readbacks[f].GetConstMappedRange(0, 2 * kChunk));
        size_t wrong = 0;
        for (size_t i = 0; i < kChunk; ++i) {
            wrong += bytes[i] != pattern(frameIds[f], i, 0);
            wrong += bytes[kChunk + i] != pattern(frameIds[f], i, 1);
        }
        EXPECT_EQ(wrong, 0u) << "frame " << frameIds[f];
    }
}

TEST(Frames, TenThousandFramesKeepTheStagingMemoryTheyStartedWith) {
    Layer layer;
    ASSERT_EQ(layer.up(), KILN_BACKEND_VULKAN);
    constexpr int kFrames = 10000;
    uint64_t residentEarly = 0;
    int owning = 0;
    std::set<const uint8_t*> vertexArenas;
    for (int f = 0; f < kFrames; ++f) {
        ASSERT_TRUE(gfx::begin_frame());
        detail::FramePacket& packet = current_packet();
        owning += packet.vertices.owned() || packet.uniforms.owned() || packet.uploads.owned();
        vertexArenas.insert(packet.vertices.data());
        std::memset(packet.vertices.data(), f & 0xFF, 4096);
        std::memset(packet.uploads.data(), f & 0xFF, 4096);
        kiln_test::end_frame(submit_encoder);
        if (f == 500) {
            settle();
            residentEarly = resident_bytes();
        }
    }
    settle();
    EXPECT_EQ(owning, 0);
    EXPECT_EQ(gfx::current_frame(), uint32_t(kFrames));
    EXPECT_EQ(gfx::render_worker::g_frameSlots.free_count(), 2u);
    EXPECT_EQ(gfx::render_worker::g_stagingSlots.free_count(), 5u);
    EXPECT_LE(vertexArenas.size(), 5u);  // the five staging buffers' memory, nothing new
    // One staging buffer made or kept per frame beyond the five would show as hundreds of MiB here.
    // AddressSanitizer holds freed memory in its quarantine (and checks leaks itself).
    const int64_t growth = int64_t(resident_bytes()) - int64_t(residentEarly);
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LT(growth, int64_t(detail::kStagingBufferSize)) << "resident memory grew by " << growth << " bytes";
#else
    (void)growth;
#endif
}

TEST(Frames, ADeviceLostDuringStartUpIsAWarningAndFramesStillComeAndGo) {
    Layer layer;
    ASSERT_EQ(layer.up(), KILN_BACKEND_VULKAN);
    for (int f = 0; f < 2; ++f) {
        ASSERT_TRUE(gfx::begin_frame());
        kiln_test::end_frame(submit_encoder);
    }
    webgpu::g_initialized = false;  // as while the device is still being brought up
    webgpu::g_device.ForceLoss(wgpu::DeviceLostReason::Unknown, "lost during start-up");
    int begun = 0;
    for (int f = 0; f < 20; ++f) {
        if (!gfx::begin_frame()) continue;
        ++begun;
        kiln_test::end_frame(submit_encoder);
    }
    gfx::synchronize();
    EXPECT_TRUE(kiln_test::logged_prefix(KILN_LOG_WARNING, "kiln::gpu", "Device lost: lost during start-up"));
    // The lost device answers the last frames' mappings whenever its queue gets to them: wait for each answer.
    for (uint64_t i = 0; i < detail::staging_buffer_count(); ++i) gfx::wait_for_staging_buffer(i);
    webgpu::g_instance.ProcessEvents();
    // Mappings on the lost device fail, so frames are declined, but every slot comes back.
    EXPECT_LT(begun, 20);
    EXPECT_EQ(gfx::render_worker::g_frameSlots.free_count(), 2u);
    EXPECT_EQ(gfx::render_worker::g_stagingSlots.free_count(), 5u);
    EXPECT_TRUE(kiln_test::logged_prefix(KILN_LOG_WARNING, "kiln::gfx", "Buffer mapping Aborted: "));
    layer.down();
}

TEST(FramesDeath, ALostDeviceAfterStartUpIsFatalWithFramesInFlight) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Layer layer;
            layer.up();
            for (int f = 0; f < 3; ++f) {
                if (gfx::begin_frame()) kiln_test::end_frame(submit_encoder);
            }
            webgpu::g_device.ForceLoss(wgpu::DeviceLostReason::Unknown, "lost on purpose");
            for (int f = 0; f < 100; ++f) {
                if (gfx::begin_frame()) kiln_test::end_frame(submit_encoder);
            }
            gfx::synchronize();
            webgpu::g_instance.ProcessEvents();
        },
        "FATAL kiln::gpu: Device lost: lost on purpose");
}

}  // namespace
