// Text-input requests on the router with a recording backend: which request is served, what the backend is told
// and in which order, the states each layer hears, and which layer gets the typed text.
#include "input_fixture.h"

#include <fmt/format.h>

namespace {

using input_test::LayerStack;
using input_test::RouterTest;
using input_test::TestLayer;
namespace in = kiln::input;

// Checks the router's text-input requests from both ends. Tests begin, update and end requests for
// layers at different heights, then read the calls that reached RecordingBackend and, through
// states(), what each layer was told. Both records are emptied when read, so an expectation covers
// what happened since the previous read. state_name picks its word by the enumerator's number, so
// its list has to stay in the enum's order.
const char* state_name(in::TextInputState s) {
    static const char* const kNames[] = {"ended", "requested", "suspended", "active", "failed"};
    return kNames[static_cast<uint32_t>(s)];
}

// Every backend call as one line, in order.
class RecordingBackend final : public in::detail::TextInputBackend {
public:
    // The line leaves out the area, which the router sends separately through set_area. Returning
    // false plays a platform that refuses to start.
    bool start(const in::TextInputOptions& o) override {
        calls.push_back(fmt::format("start {}{}", o.contentType, o.multiline ? " multiline" : ""));
        return accept;
    }
    void stop() override { calls.push_back("stop"); }
    void clear_composition() override { calls.push_back("clear"); }
    void set_area(const std::optional<in::TextInputArea>& a) override {
        // An area prints as position, size and cursor: {10, 20, 300, 30, 7} gives "area 10,20
        // 300x30 @7".
        calls.push_back(a ? fmt::format("area {},{} {}x{} @{}", a->x, a->y, a->w, a->h, a->cursor) : "area none");
    }
    // Hands over the calls and leaves the list empty, so two reads in a row do not report the same
    // call twice.
    std::vector<std::string> take() { return std::exchange(calls, {}); }

    std::vector<std::string> calls;
    // Set to false by a test that wants start to fail.
    bool accept = true;
};

in::TextInputOptions options(uint32_t type = 0, std::optional<in::TextInputArea> area = std::nullopt,
                             bool multiline = false) {
    in::TextInputOptions o;
    o.contentType = type;
    o.multiline = multiline;
    o.area = area;
    return o;
}

// The state changes a layer was told, as "<request> <state>", leaving its other events.
std::vector<std::string> states(TestLayer& layer) {
    std::vector<std::string> out;
    for (const in::InputEvent& e : layer.events) {
        if (const auto* s = std::get_if<in::TextInputStateChanged>(&e.payload)) {
            out.push_back(fmt::format("{} {}", s->request, state_name(s->state)));
        }
    }
    // Drops the layer's other events along with the state changes, so anything else a test needs
    // from them has to be read first.
    layer.events.clear();
    return out;
}

class TextInput : public RouterTest {
protected:
    void SetUp() override {
        RouterTest::SetUp();
        // The router is given the address of a member, and the fixture object lives until after
        // TearDown, so the backend outlasts the base class's clean-up.
        in::detail::set_text_input_backend(&backend);
    }
    // The default timestamp of 0 does not count as older than a request; a test that wants stale
    // text has to pass a real time.
    static void text(const std::string& t, uint64_t timestamp = 0) { send(in::keyboard_source().id, in::TextInput{t}, timestamp); }
    // The lines of the recorded log that are typed text.
    static std::vector<std::string> texts() {
        std::vector<std::string> out;
        // Empties the log shared by the layers, so lines that are not typed text are lost here.
        for (const std::string& line : take()) {
            if (line.find(" text ") != std::string::npos) out.push_back(line);
        }
        return out;
    }

    RecordingBackend backend;
};

TEST_F(TextInput, TheHighestLayersNewestRequestIsServedAndTheOthersWait) {
    TestLayer& low = add("low", 10);
    TestLayer& high = add("high", 20);
    const uint64_t lowRequest = in::begin_text_input(low.id, options());
    EXPECT_EQ(backend.take(), (std::vector<std::string>{"start 0", "area none"}));
    EXPECT_EQ(in::text_input_state(lowRequest), in::TextInputState::Active);

    const in::TextInputArea box{10, 20, 300, 30, 7};
    const uint64_t highOld = in::begin_text_input(high.id, options(0, box));
    // Beginning twice makes two switches, low to highOld and highOld to highNew. That is why the
    // backend's calls below show the clear and the area twice, the second time for the very same
    // box.
    const uint64_t highNew = in::begin_text_input(high.id, options(0, box));
    EXPECT_EQ(states(low), (std::vector<std::string>{fmt::format("{} active", lowRequest),
                                                     fmt::format("{} suspended", lowRequest)}));
    EXPECT_EQ(states(high), (std::vector<std::string>{fmt::format("{} active", highOld), fmt::format("{} ended", highOld),
                                                      fmt::format("{} active", highNew)}))
        << "a newer request of the same layer ends its older one";
    EXPECT_EQ(in::text_input_state(highOld), in::TextInputState::Ended);
    // Switching while running clears the composition first; the same kind of text keeps the backend running.
    EXPECT_EQ(backend.take(),
              (std::vector<std::string>{"clear", "area 10,20 300x30 @7", "clear", "area 10,20 300x30 @7"}));

    take();
    text("hi");
    EXPECT_EQ(texts(), std::vector<std::string>{"high text hi"}) << "only the active request's layer gets text";

    in::end_text_input(highNew);
    EXPECT_EQ(in::text_input_state(lowRequest), in::TextInputState::Active) << "the lower request takes over";
    // The lower request is served without a new start, since it is the same kind of text. "area
    // none" takes away the box of the request that ended, as this one has none.
    EXPECT_EQ(backend.take(), (std::vector<std::string>{"clear", "area none"}));
    // With no request left to take over, the backend is stopped and not merely cleared.
    in::end_text_input(lowRequest);
    EXPECT_EQ(backend.take(), (std::vector<std::string>{"clear", "stop", "area none"}));
    text("lost");
    EXPECT_TRUE(texts().empty());
}

TEST_F(TextInput, AClaimAboveFocusAndOptionsDecideWhatTheBackendDoes) {
    TestLayer& field = add("field", 10);
    TestLayer& block = add("block", 50);
    const in::TextInputArea box{1, 2, 3, 4, 0};
    const uint64_t request = in::begin_text_input(field.id, options(0, box));
    backend.take();

    // Changing the claims does nothing until reconcile() runs. The claiming layer sits at 50,
    // above the field at 10, so the field's request loses the keyboard and is suspended, not
    // ended.
    block.claims = {in::keyboard_source().id};
    in::reconcile();
    EXPECT_EQ(in::text_input_state(request), in::TextInputState::Suspended);
    EXPECT_EQ(backend.take(), (std::vector<std::string>{"clear", "stop", "area none"}));
    block.claims.clear();
    in::reconcile();
    // The backend was stopped in between, so resuming is a full start followed by the area.
    EXPECT_EQ(backend.take(), (std::vector<std::string>{"start 0", "area 1,2 3x4 @0"}));

    // Losing focus has the same effect as the claim: the request is kept as suspended and comes
    // back by itself with the focus.
    in::detail::focus_lost();
    EXPECT_EQ(in::text_input_state(request), in::TextInputState::Suspended);
    EXPECT_EQ(backend.take(), (std::vector<std::string>{"clear", "stop", "area none"}));
    in::detail::focus_gained();
    EXPECT_EQ(in::text_input_state(request), in::TextInputState::Active);
    EXPECT_EQ(backend.take(), (std::vector<std::string>{"start 0", "area 1,2 3x4 @0"})) << "the area is sent again";

    // Only the area moved: the backend keeps running.
    EXPECT_TRUE(in::update_text_input(request, options(0, in::TextInputArea{5, 6, 7, 8, 2})));
    EXPECT_EQ(backend.take(), std::vector<std::string>{"area 5,6 7x8 @2"});
    EXPECT_TRUE(in::update_text_input(request, options(0, in::TextInputArea{5, 6, 7, 8, 2})));
    EXPECT_TRUE(backend.take().empty()) << "unchanged options change nothing";
    // Another kind of text starts the backend again over the running one.
    EXPECT_TRUE(in::update_text_input(request, options(1, in::TextInputArea{5, 6, 7, 8, 2}, true)));
    // There is no clear or stop before this start, and no area after it, because the area is the
    // same as before.
    EXPECT_EQ(backend.take(), std::vector<std::string>{"start 1 multiline"});
    EXPECT_EQ(in::text_input_state(request), in::TextInputState::Active);

    // 0 is the answer for no request. An unknown request id cannot be updated, and its state reads
    // as ended.
    EXPECT_EQ(in::begin_text_input(12345, options()), 0u) << "an unregistered layer";
    EXPECT_FALSE(in::update_text_input(777, options()));
    EXPECT_EQ(in::text_input_state(777), in::TextInputState::Ended);
}

TEST_F(TextInput, AFailedStartIsReportedAndRetriedOnUpdateOrANewBackend) {
    TestLayer& field = add("field", 10);
    backend.accept = false;
    const uint64_t request = in::begin_text_input(field.id, options());
    EXPECT_EQ(in::text_input_state(request), in::TextInputState::Failed);
    EXPECT_EQ(states(field), (std::vector<std::string>{fmt::format("{} failed", request)}));
    // After a refused start the router sends no area.
    EXPECT_EQ(backend.take(), std::vector<std::string>{"start 0"});

    // For an active request, unchanged options do nothing, as the test above shows. For a failed
    // one the same update is a new attempt, and it still returns true although the backend refuses
    // again.
    EXPECT_TRUE(in::update_text_input(request, options()));
    EXPECT_EQ(backend.take(), std::vector<std::string>{"start 0"}) << "tried again with the same options";
    backend.accept = true;
    in::update_text_input(request, options());
    EXPECT_EQ(in::text_input_state(request), in::TextInputState::Active);
    EXPECT_EQ(backend.take(), (std::vector<std::string>{"start 0", "area none"}));

    // The window goes: the request ends and no backend is left to serve a new one.
    in::detail::text_window_destroyed();
    EXPECT_EQ(backend.take(), (std::vector<std::string>{"clear", "stop", "area none"}));
    EXPECT_EQ(in::text_input_state(request), in::TextInputState::Ended);
    // Without a backend the request is still accepted and kept as failed, which is what lets a
    // backend set later pick it up.
    const uint64_t again = in::begin_text_input(field.id, options());
    EXPECT_EQ(in::text_input_state(again), in::TextInputState::Failed);
    RecordingBackend other;
    in::detail::set_text_input_backend(&other);
    EXPECT_EQ(in::text_input_state(again), in::TextInputState::Active) << "a new backend retries the request";
    EXPECT_EQ(other.take(), (std::vector<std::string>{"start 0", "area none"}));
    // The first backend hears nothing more once the window has gone, although its request's layer
    // is being served again.
    EXPECT_TRUE(backend.take().empty());
    // The router holds the address of other, a local, so the reset has to come before the end of
    // the test. It also shows that a reset stops a running backend.
    in::detail::reset();
    EXPECT_EQ(other.take(), (std::vector<std::string>{"clear", "stop", "area none"})) << "a reset stops it";
}

TEST_F(TextInput, TextTypedForThePreviousOwnerOrDuringAChangeIsNotDelivered) {
    TestLayer& a = add("a", 10);
    TestLayer& b = add("b", 20);
    const uint64_t first = in::begin_text_input(a.id, options());
    // Taken before b's request begins, so text with this stamp belongs to the time when a's
    // request was active.
    const uint64_t before = SDL_GetTicksNS();
    const uint64_t second = in::begin_text_input(b.id, options());
    take();
    // Reaches neither layer: b's request was not yet active at that time, and a's no longer is.
    text("old", before);
    text("new");
    EXPECT_EQ(texts(), std::vector<std::string>{"b text new"}) << "stamped before b's request became active";

    // A layer ending its request from inside its own text delivery: the change waits for the delivery to finish.
    b.action = [&](const in::InputEvent& e) {
        // Ending the request here, in the middle of a delivery, must neither cut the delivery
        // short nor hand the same text to a. The lines below expect b alone to get "last", and a's
        // request to be active afterwards.
        if (std::holds_alternative<in::TextInput>(e.payload)) in::end_text_input(second);
    };
    text("last");
    EXPECT_EQ(texts(), std::vector<std::string>{"b text last"});
    EXPECT_EQ(in::text_input_state(first), in::TextInputState::Active);

    // Unregistering a layer erases its requests silently.
    states(a);
    in::unregister_layer(a.id);
    EXPECT_EQ(in::text_input_state(first), in::TextInputState::Ended);
    EXPECT_TRUE(states(a).empty());

    // The holder ends its request when it goes.
    {
        // The session owns the request and ends it when the block is left, with no call to
        // end_text_input here.
        in::TextInputSession session(in::begin_text_input(b.id, options()));
        EXPECT_EQ(in::text_input_state(session.id()), in::TextInputState::Active);
    }
    // The backend's calls were not read earlier in this test, so the list holds them from the
    // start, and the last one alone is checked.
    EXPECT_EQ(backend.take().back(), "area none");
}

}  // namespace
