// Events routed per second through a stack of seven layers shaped like the program's own (priorities from the
// capture layer's down to the gyro's, none consuming), for key presses, stick motion, mouse motion and a mixed
// stream of a frame's input. For developers; run by hand.
#include "kiln/input/router.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

namespace {

namespace in = kiln::input;

constexpr int32_t kPriorities[] = {in::kHighestPriority, 200, 1, 1, 0, -1, -2};

uint64_t s_seen = 0;

bool count(const in::InputEvent&, void*) {
    ++s_seen;
    return false;
}
bool never(const in::InputSource&, void*) { return false; }

void stack() {
    in::detail::reset();
    for (int32_t priority : kPriorities) {
        in::LayerDescriptor layer;
        layer.name = "bench";
        layer.priority = priority;
        layer.on_event = count;
        layer.captures = never;
        in::register_layer(layer);
    }
}

void report(benchmark::State& state, double eventsPerIteration) {
    state.counters["events"] =
        benchmark::Counter(double(state.iterations()) * eventsPerIteration, benchmark::Counter::kIsRate);
    state.counters["deliveries"] = benchmark::Counter(double(s_seen), benchmark::Counter::kIsRate);
}

void send(uint64_t source, in::InputPayload payload) {
    in::InputSource s;
    s.id = source;
    in::detail::dispatch(in::InputEvent{s, 1, std::move(payload)}, nullptr);
}

void keys(benchmark::State& state) {
    stack();
    const uint64_t keyboard = in::keyboard_source().id;
    s_seen = 0;
    for (auto _ : state) {
        send(keyboard, in::KeyChanged{4, 0, 0, true, false});
        send(keyboard, in::KeyChanged{4, 0, 0, false, false});
    }
    report(state, 2);
}

void sticks(benchmark::State& state) {
    stack();
    const uint64_t pad = in::detail::add_gamepad(1, "Bench Pad", {}).id;
    s_seen = 0;
    float v = 0.0f;
    for (auto _ : state) {
        v = v > 0.9f ? 0.0f : v + 0.01f;  // in and out of the held range: visits, routes and route ends
        send(pad, in::AxisChanged{0, v});
    }
    report(state, 1);
}

void pointer(benchmark::State& state) {
    stack();
    const uint64_t mouse = in::mouse_source().id;
    s_seen = 0;
    for (auto _ : state) send(mouse, in::PointerChanged{0, in::PointerPhase::Move, 1, 2, 1, 1, 0, 0, 0});
    report(state, 1);
}

// What a busy frame brings: a button, both sticks, the mouse and a key.
void mixed(benchmark::State& state) {
    stack();
    const uint64_t pad = in::detail::add_gamepad(1, "Bench Pad", {}).id;
    const uint64_t keyboard = in::keyboard_source().id;
    const uint64_t mouse = in::mouse_source().id;
    s_seen = 0;
    for (auto _ : state) {
        send(pad, in::ButtonChanged{0, true});
        send(pad, in::AxisChanged{0, 0.6f});
        send(pad, in::AxisChanged{2, -0.4f});
        send(mouse, in::PointerChanged{0, in::PointerPhase::Move, 1, 2, 1, 1, 0, 0, 0});
        send(keyboard, in::KeyChanged{26, 0, 0, true, false});
        send(pad, in::AxisChanged{0, 0.0f});
        send(pad, in::AxisChanged{2, 0.0f});
        send(pad, in::ButtonChanged{0, false});
        send(keyboard, in::KeyChanged{26, 0, 0, false, false});
    }
    report(state, 9);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("key press and release, 7 layers", keys);
    benchmark::RegisterBenchmark("stick motion, 7 layers", sticks);
    benchmark::RegisterBenchmark("mouse motion, 7 layers", pointer);
    benchmark::RegisterBenchmark("a frame's mixed input, 7 layers", mixed);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    printf("events is the number of input events routed per second; deliveries the layer callbacks they reached\n");
    benchmark::Shutdown();
    return 0;
}
