// paste_text_to_focused_input on a real X server: the text goes to a GTK entry of another client
// that holds the keyboard focus. This process serves the CLIPBOARD selection from its own main
// loop, as the application does, so every wait below keeps that loop running.
#include "input/paste.h"
#include "platform/x11/x11_input.h"

// gtest before Xlib, whose macros (None, Bool, Status) clash with gtest's names.
#include <gtest/gtest.h>

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace kestro {
namespace {

using namespace std::chrono_literals;

std::string hex(std::string_view text)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : text) {
        out += digits[byte >> 4];
        out += digits[byte & 0xF];
    }
    return out;
}

// Runs this process's main loop until `done` holds or `timeout` has passed.
template <class Done>
bool run_loop_until(Done done, std::chrono::milliseconds timeout)
{
    bool expired = false;
    guint timer = g_timeout_add(
        static_cast<guint>(timeout.count()),
        +[](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &expired);
    while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
    if (!expired) g_source_remove(timer);
    return done();
}

// The helper client with the focused entry (focused_entry.cpp), talked to over its standard
// input and output.
class FocusedEntry {
public:
    FocusedEntry()
    {
        int to_child[2], from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        posix_spawn_file_actions_addclose(&actions, to_child[1]);
        posix_spawn_file_actions_addclose(&actions, from_child[0]);
        char* argv[] = {const_cast<char*>(FOCUSED_ENTRY_PATH), nullptr};
        if (posix_spawn(&m_pid, FOCUSED_ENTRY_PATH, &actions, nullptr, argv, environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(to_child[0]);
        close(from_child[1]);
        m_to = to_child[1];
        m_from = from_child[0];
        m_watch = g_unix_fd_add(m_from, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_output, this);
    }

    ~FocusedEntry()
    {
        if (m_watch) g_source_remove(m_watch);
        if (m_to >= 0) close(m_to);  // the helper quits at the end of its input
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_from >= 0) close(m_from);
    }

    [[nodiscard]] bool started() const { return m_pid > 0; }

    void send(const std::string& command)
    {
        std::string line = command + "\n";
        ASSERT_EQ(write(m_to, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    }

    // The next line of output, or nullopt when none came in time.
    std::optional<std::string> next_line(std::chrono::milliseconds timeout = 10s)
    {
        run_loop_until([this] { return m_buffer.find('\n') != std::string::npos || m_closed; }, timeout);
        auto end = m_buffer.find('\n');
        if (end == std::string::npos) return std::nullopt;
        std::string line = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 1);
        return line;
    }

    // Reads lines until one equals `wanted`; returns every line read before it, or nullopt when
    // it did not come in time.
    std::optional<std::vector<std::string>> lines_until(const std::string& wanted,
                                                        std::chrono::milliseconds timeout = 10s)
    {
        std::vector<std::string> before;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            auto line = next_line(left);
            if (!line) return std::nullopt;
            if (*line == wanted) return before;
            before.push_back(*line);
        }
    }

private:
    static gboolean on_output(gint fd, GIOCondition, gpointer self)
    {
        auto* entry = static_cast<FocusedEntry*>(self);
        char chunk[4096];
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0) {
            entry->m_closed = true;
            entry->m_watch = 0;
            return G_SOURCE_REMOVE;
        }
        entry->m_buffer.append(chunk, static_cast<std::size_t>(got));
        return G_SOURCE_CONTINUE;
    }

    pid_t m_pid = -1;
    int m_to = -1;
    int m_from = -1;
    guint m_watch = 0;
    std::string m_buffer;
    bool m_closed = false;
};

const std::vector<std::string> CTRL_V_KEYS = {"key press Control_L", "key press v", "key release v",
                                              "key release Control_L"};

std::vector<std::string> key_lines(const std::vector<std::string>& lines)
{
    std::vector<std::string> keys;
    for (const auto& line : lines)
        if (line.rfind("key ", 0) == 0) keys.push_back(line);
    return keys;
}

class X11Paste : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(gdk_display_get_default(), nullptr) << "needs an X display";
        ASSERT_TRUE(entry.started());
        ASSERT_TRUE(entry.lines_until("ready")) << "the entry did not get the keyboard focus";
    }

    // Pastes into the cleared entry and returns the helper's lines up to the pasted text.
    std::vector<std::string> paste_into_cleared_entry(const std::string& text)
    {
        entry.send("clear");
        entry.send("sync");
        EXPECT_TRUE(entry.lines_until("synced"));
        auto pasted = paste_text(*input, text);
        EXPECT_TRUE(pasted) << (pasted ? "" : pasted.error());
        auto lines = entry.lines_until("text " + hex(text));
        EXPECT_TRUE(lines) << "the entry never held " << text;
        return lines.value_or(std::vector<std::string>{});
    }

    std::unique_ptr<InputPort> input = make_x11_input();
    FocusedEntry entry;
};

TEST_F(X11Paste, TheFocusedEntryReceivesTheTextUnchanged)
{
    for (const std::string text : {"hello", " a ", "line\nbreak", "\U0001F600 above U+FFFF", "mixed 中文 ü"}) {
        auto lines = paste_into_cleared_entry(text);
        EXPECT_EQ(key_lines(lines), CTRL_V_KEYS) << text;
    }
}

TEST_F(X11Paste, ABlankTextIsRejectedAndSendsNoKeys)
{
    paste_into_cleared_entry("before");
    auto result = paste_text(*input, "   ");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Text is empty");
    entry.send("sync");
    auto lines = entry.lines_until("synced");
    ASSERT_TRUE(lines);
    EXPECT_EQ(*lines, std::vector<std::string>{}) << "no key event and no change of the entry";
    entry.send("clipboard");
    EXPECT_EQ(entry.next_line(), "clipboard " + hex("before")) << "the clipboard is untouched";
}

TEST_F(X11Paste, TheClipboardKeepsTheTextAsUnicodeAfterTheCommand)
{
    const std::string text = "kept \U0001F600\nafter";
    paste_into_cleared_entry(text);
    entry.send("clipboard");
    EXPECT_EQ(entry.next_line(), "clipboard " + hex(text));
    entry.send("targets");
    auto targets = entry.next_line();
    ASSERT_TRUE(targets);
    for (const char* target : {" UTF8_STRING", " STRING", " TEXT", " COMPOUND_TEXT", " text/plain;charset=utf-8"})
        EXPECT_NE(targets->find(target), std::string::npos) << *targets << " lacks" << target;
}

TEST_F(X11Paste, TakesTheClipboardBackFromAnotherOwner)
{
    entry.send("own " + hex("theirs"));
    ASSERT_TRUE(entry.lines_until("owned"));
    auto lines = paste_into_cleared_entry("ours again");
    EXPECT_EQ(key_lines(lines), CTRL_V_KEYS);
    entry.send("clipboard");
    EXPECT_EQ(entry.next_line(), "clipboard " + hex("ours again"));
}

// On a server started without the XTEST extension.
TEST(NoXTest, TheKeysCountAsNoneSentButTheTextIsOnTheClipboard)
{
    ASSERT_NE(gdk_display_get_default(), nullptr) << "needs an X display";
    int event_base, error_base, major, minor;
    ASSERT_FALSE(
        XTestQueryExtension(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), &event_base, &error_base, &major, &minor))
        << "needs a server without XTEST";
    auto input = make_x11_input();
    auto result = paste_text(*input, "no keys");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Send Ctrl+V failed: sent 0/4");
    FocusedEntry reader;
    ASSERT_TRUE(reader.started());
    ASSERT_TRUE(reader.lines_until("ready"));
    reader.send("clipboard");
    EXPECT_EQ(reader.next_line(), "clipboard " + hex("no keys"));
}

// Without any X display.
TEST(NoDisplay, TheClipboardCannotBeOpened)
{
    ASSERT_EQ(gdk_display_get_default(), nullptr) << "must run without a display";
    auto input = make_x11_input();
    auto result = paste_text(*input, "text");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Open clipboard failed: no X display is open");
    auto sent = input->send_ctrl_v();
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().sent, 0);
    EXPECT_EQ(sent.error().reason, "");
}

}  // namespace
}  // namespace kestro

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    gdk_set_allowed_backends("x11");
    if (std::getenv("DISPLAY")) gtk_init_check(nullptr, nullptr);
    return RUN_ALL_TESTS();
}
