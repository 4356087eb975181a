#include "input/paste.h"
#include "app/command_table.h"
#include "app/runtime.h"
#include "platform/sim/input_sim.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace kestro {
namespace {

using Key = SimInput::Key;
using KeyEvents = std::vector<SimInput::KeyEvent>;

const KeyEvents CTRL_V = {{Key::control, true}, {Key::v, true}, {Key::v, false}, {Key::control, false}};

// A desktop with a focused, empty text field and an earlier clipboard content; the pause records
// what the desktop looked like while the paste waited.
struct Desktop : ::testing::Test {
    struct PauseSeen {
        std::chrono::milliseconds duration;
        std::optional<std::string> clipboard;
        std::size_t key_events;
    };

    SimInput input;
    std::vector<PauseSeen> pauses;
    Pause pause = [this](std::chrono::milliseconds duration) {
        pauses.push_back({duration, input.clipboard(), input.key_events().size()});
    };

    Desktop()
    {
        input.set_clipboard("earlier");
        input.focus_field("");
    }
};

TEST(IsBlank, UnicodeWhiteSpaceOnly)
{
    struct Case {
        const char* text;
        bool blank;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"", true},
             {"   ", true},
             {"\t\n\v\f\r", true},
             {"\u0085\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000", true},
             {" a ", false},
             {"\u200B", false},  // zero width space is not white space
             {"\uFEFF", false},
             {" \xC2", false},         // a cut-off sequence
             {"\xC0\xA0", false},      // an overlong blank
             {"\xED\xA0\x80", false},  // an encoded surrogate is not a character
         })
        EXPECT_EQ(is_blank(c.text), c.blank) << c.text;
}

TEST(Paste, PlacesTheUntrimmedTextThenPausesThenSendsCtrlV)
{
    for (const char* text : {" a ", "line\nbreak", "crlf\r\nstays", "\U0001F600 above U+FFFF", "x"}) {
        SimInput fresh;
        fresh.focus_field("");
        std::vector<Desktop::PauseSeen> seen;
        Pause record = [&](std::chrono::milliseconds d) {
            seen.push_back({d, fresh.clipboard(), fresh.key_events().size()});
        };

        ASSERT_TRUE(paste_text(fresh, text, record)) << text;
        EXPECT_EQ(fresh.field(), text);
        EXPECT_EQ(fresh.clipboard(), text) << "nothing is restored";
        EXPECT_EQ(fresh.key_events(), CTRL_V);
        EXPECT_FALSE(fresh.control_held());
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].duration, PASTE_KEY_DELAY);
        EXPECT_EQ(seen[0].clipboard, text) << "the text is placed before the pause";
        EXPECT_EQ(seen[0].key_events, 0u) << "the keys follow the pause";
    }
    EXPECT_EQ(PASTE_KEY_DELAY, std::chrono::milliseconds(80));
}

TEST_F(Desktop, FailuresBeforeTheKeysSendNoKeysAndKeepTheClipboard)
{
    struct Case {
        const char* text;
        std::optional<std::string> open_failure;
        std::optional<std::string> set_failure;
        std::string error;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"   ", {}, {}, "Text is empty"},
             {"", {}, {}, "Text is empty"},
             {"\u3000\n", {}, {}, "Text is empty"},
             {"hi", "no X display is open", {}, "Open clipboard failed: no X display is open"},
             {"hi", {}, "the text is not valid UTF-8", "Set clipboard text failed: the text is not valid UTF-8"},
         }) {
        input.fail_open(c.open_failure);
        input.fail_set(c.set_failure);
        auto result = paste_text(input, c.text, pause);
        ASSERT_FALSE(result) << c.text;
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(input.clipboard(), "earlier");
        EXPECT_TRUE(input.key_events().empty());
        EXPECT_TRUE(pauses.empty());
        EXPECT_EQ(input.field(), "");
    }
}

TEST(Paste, RefusedKeyEventsAreCounted)
{
    for (int accepted : {0, 1, 2, 3}) {
        SimInput fresh;
        fresh.accept_key_events(accepted);
        auto result = paste_text(fresh, "text", [](std::chrono::milliseconds) {});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), fmt::format("Send Ctrl+V failed: sent {}/4", accepted));
        EXPECT_EQ(fresh.key_events(), KeyEvents(CTRL_V.begin(), CTRL_V.begin() + accepted));
        EXPECT_EQ(fresh.clipboard(), "text");
    }
}

// Collects the one answer of a call.
struct Answer {
    std::optional<std::pair<bool, std::string>> got;
    Responder responder{[this](bool ok, std::string text) { got = {ok, std::move(text)}; }};
};

TEST_F(Desktop, CommandReadsTextAndAnswersNullOrTheError)
{
    Runtime runtime(1);
    CommandTable table(runtime);
    add_input_commands(table, input, pause);
    const std::string prefix = "invalid args `text` for command `paste_text_to_focused_input`: ";
    struct Case {
        Payload args;
        bool ok;
        std::string answer;
    };
    for (const auto& c : std::initializer_list<Case>{
             {Json{{"text", "hello"}, {"extra", 1}}, true, "null"},
             {Json{{"text", " \t "}}, false, "Text is empty"},
             {Json::object(), false, prefix + "command paste_text_to_focused_input missing required key text"},
             {Json{{"text", 5}}, false, prefix + "invalid type: integer `5`, expected a string"},
             {std::vector<std::uint8_t>{1, 2}, false,
              prefix + "command paste_text_to_focused_input expected a value for key text but the IPC call used a "
                       "bytes payload"},
         }) {
        Answer answer;
        ASSERT_TRUE(table.dispatch(Invoke{"paste_text_to_focused_input", c.args, "main", answer.responder}));
        ASSERT_TRUE(answer.got) << "a synchronous command answers before dispatch returns";
        EXPECT_EQ(answer.got->first, c.ok);
        EXPECT_EQ(answer.got->second, c.answer);
    }
    EXPECT_EQ(input.field(), "hello");
    EXPECT_EQ(input.key_events(), CTRL_V);
}

}  // namespace
}  // namespace kestro
