// Which way a paste goes in a Wayland session, with the desktop simulated.
#include "platform/portal/wayland_session_input.h"
#include "input/paste.h"
#include "platform/sim/input_sim.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestro {
namespace {

struct FakeWaylandClipboard final : WaylandClipboard {
    std::expected<void, std::string> set_text(std::string_view text) override
    {
        if (failure) return std::unexpected(*failure);
        content = std::string(text);
        return {};
    }
    std::optional<std::string> content;
    std::optional<std::string> failure;
};

struct FakePortal final : PortalKeyboard {
    std::expected<void, std::string> send_ctrl_v() override
    {
        thread = std::this_thread::get_id();
        // Bounded, so that a port that waits on the calling thread fails the test, not hangs it.
        if (answer.valid()) answer.wait_for(std::chrono::seconds(20));
        ++sent;
        if (failure) return std::unexpected(*failure);
        return {};
    }
    int sent = 0;
    std::optional<std::string> failure;
    // When set, the desktop answers only once it is ready, as a permission dialog does.
    std::shared_future<void> answer;
    std::thread::id thread;
};

struct WaylandSession : ::testing::Test {
    SimInput* x11 = nullptr;
    FakePortal* portal = nullptr;
    FakeWaylandClipboard* wayland = nullptr;
    bool wayland_focused = true;
    // Each time the X11 clipboard was served: for how long, and how many portal pastes had gone.
    std::vector<std::pair<std::chrono::milliseconds, int>> served;
    std::unique_ptr<InputPort> port;

    WaylandSession() { build(); }

    void build()
    {
        served.clear();
        auto owned_x11 = std::make_unique<SimInput>();
        auto owned_portal = std::make_unique<FakePortal>();
        auto owned_wayland = std::make_unique<FakeWaylandClipboard>();
        x11 = owned_x11.get();
        portal = owned_portal.get();
        wayland = owned_wayland.get();
        x11->focus_field("");
        port = make_wayland_session_input({
            .x11 = std::move(owned_x11),
            .focus_outside_x = [this] { return wayland_focused; },
            .portal = std::move(owned_portal),
            .serve_x11_clipboard =
                [this](std::chrono::milliseconds patience) {
                    served.push_back({patience, portal->sent});
                    return true;
                },
            .wayland_clipboard = std::move(owned_wayland),
        });
    }

    std::expected<void, std::string> paste(std::string_view text)
    {
        return paste_text(*port, text, [](std::chrono::milliseconds) {});
    }
};

TEST_F(WaylandSession, ANativeWaylandWindowGetsBothClipboardsAndThePortalsKeys)
{
    ASSERT_TRUE(paste("Veskan 你好 ü"));
    EXPECT_EQ(x11->clipboard(), "Veskan 你好 ü") << "mutter hands this one to Wayland windows";
    EXPECT_EQ(wayland->content, "Veskan 你好 ü");
    EXPECT_EQ(portal->sent, 1);
    EXPECT_TRUE(x11->key_events().empty());
    EXPECT_TRUE(served.empty()) << "the text is on the Wayland clipboard already";
}

TEST_F(WaylandSession, WithoutAWaylandClipboardTheX11OneIsServedBeforeTheKeys)
{
    auto owned_x11 = std::make_unique<SimInput>();
    auto owned_portal = std::make_unique<FakePortal>();
    portal = owned_portal.get();
    port = make_wayland_session_input({
        .x11 = std::move(owned_x11),
        .focus_outside_x = [] { return true; },
        .portal = std::move(owned_portal),
        .serve_x11_clipboard =
            [this](std::chrono::milliseconds patience) {
                served.push_back({patience, portal->sent});
                return true;
            },
        .wayland_clipboard = nullptr,
    });
    ASSERT_TRUE(paste("bridged"));
    // Before the keys, so that mutter has taken the new content over to the Wayland side.
    EXPECT_EQ(served, (std::vector<std::pair<std::chrono::milliseconds, int>>{{CLIPBOARD_HANDOVER_PATIENCE, 0}}));
    EXPECT_EQ(portal->sent, 1);
}

TEST_F(WaylandSession, AnX11WindowIsPastedIntoAsOnAnX11Desktop)
{
    wayland_focused = false;
    ASSERT_TRUE(paste("x11 text"));
    EXPECT_EQ(x11->field(), "x11 text");
    EXPECT_EQ(wayland->content, std::nullopt) << "the Wayland clipboard is left to its owner";
    EXPECT_EQ(portal->sent, 0);
    EXPECT_TRUE(served.empty()) << "the X11 path keeps its timing";

    x11->accept_key_events(0);
    auto refused = paste("refused");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Send Ctrl+V failed: sent 0/4");
}

// The outcomes of paste_text_then, as they come from whichever thread.
struct Outcomes {
    void operator()(std::expected<void, std::string> outcome)
    {
        std::lock_guard lock(mutex);
        got.push_back(std::move(outcome));
        arrived.notify_all();
    }
    bool wait_for_one()
    {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(20), [this] { return !got.empty(); });
    }
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::expected<void, std::string>> got;
};

TEST_F(WaylandSession, APortalPasteWaitingForTheDesktopLeavesTheCallerFreeAndAnswersOnce)
{
    struct Case {
        const char* name;
        std::optional<std::string> failure;
        std::expected<void, std::string> outcome;
    };
    const Case cases[] = {
        {"granted", std::nullopt, {}},
        {"declined", "Asking for remote control: the user declined remote control of the keyboard",
         std::unexpected(
             "Paste not delivered: Asking for remote control: the user declined remote control of the keyboard")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        build();
        std::promise<void> desktop;
        portal->answer = desktop.get_future().share();
        portal->failure = c.failure;
        Outcomes outcomes;
        paste_text_then(
            *port, "held", [](std::chrono::milliseconds) {}, std::ref(outcomes));
        {
            std::lock_guard lock(outcomes.mutex);
            EXPECT_TRUE(outcomes.got.empty()) << "answered before the desktop did";
        }
        // Meanwhile the calling thread goes on: here with a paste into an X11 window, which
        // answers at once and does not wait behind the portal.
        wayland_focused = false;
        Outcomes x11_paste;
        paste_text_then(
            *port, "x11 meanwhile", [](std::chrono::milliseconds) {}, std::ref(x11_paste));
        EXPECT_EQ(x11_paste.got.size(), 1u) << "the X11 path answers before it returns";
        EXPECT_EQ(x11->field(), "x11 meanwhile");
        wayland_focused = true;

        desktop.set_value();
        ASSERT_TRUE(outcomes.wait_for_one());
        auto portal_thread = portal->thread;
        port.reset();  // waits for the port's thread, so that a second answer would have come
        ASSERT_EQ(outcomes.got.size(), 1u);
        EXPECT_EQ(outcomes.got[0], c.outcome);
        EXPECT_NE(portal_thread, std::this_thread::get_id()) << "the wait ran on the calling thread";
    }
}

TEST_F(WaylandSession, TheFocusIsLookedAtForEveryPaste)
{
    ASSERT_TRUE(paste("one"));
    wayland_focused = false;
    ASSERT_TRUE(paste("two"));
    EXPECT_EQ(portal->sent, 1);
    EXPECT_EQ(x11->field(), "two");
}

TEST_F(WaylandSession, FailuresSayWhereThePasteStopped)
{
    portal->failure = "Asking for remote control: the user declined remote control of the keyboard";
    auto declined = paste("kept");
    ASSERT_FALSE(declined);
    EXPECT_EQ(declined.error(),
              "Paste not delivered: Asking for remote control: the user declined remote control of the keyboard");
    EXPECT_EQ(x11->clipboard(), "kept");

    portal->failure.reset();
    wayland->failure = "the compositor cannot be reached";
    auto unplaced = paste("lost");
    ASSERT_FALSE(unplaced);
    EXPECT_EQ(unplaced.error(), "Set clipboard text failed: Wayland clipboard: the compositor cannot be reached");
    EXPECT_EQ(portal->sent, 1) << "no keys for a text that is not on the clipboard";
}

TEST(SessionKind, WaylandIsToldByEitherVariable)
{
    struct Case {
        const char* wayland_display;
        const char* session_type;
        bool wayland;
    };
    for (const auto& c : std::initializer_list<Case>{
             {nullptr, nullptr, false},
             {"", "x11", false},
             {nullptr, "tty", false},
             {"wayland-0", nullptr, true},
             {"", "wayland", true},
             {"wayland-1", "x11", true},
         }) {
        EXPECT_EQ(is_wayland_session(c.wayland_display, c.session_type), c.wayland)
            << (c.wayland_display ? c.wayland_display : "(unset)") << " / "
            << (c.session_type ? c.session_type : "(unset)");
    }
}

}  // namespace
}  // namespace kestro
