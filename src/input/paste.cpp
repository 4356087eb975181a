#include "input/paste.h"

#include "app/arguments.h"
#include "app/command_table.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <thread>

namespace kestro {

namespace {

// The code point that starts at text[i], advancing i past it; nullopt for a byte that does not
// begin a well-formed sequence (never white space).
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i)
{
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return std::nullopt;
    char32_t value = length == 1 ? lead : lead & (0x7F >> length);
    for (int k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms and values past U+10FFFF are not well formed.
    constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[length] || value > 0x10FFFF) return std::nullopt;
    i += length;
    return value;
}

// Unicode's White_Space property.
bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

void sleep_on_this_thread(std::chrono::milliseconds duration)
{
    std::this_thread::sleep_for(duration);
}

bool is_blank(std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        auto c = next_code_point(text, i);
        if (!c || !is_white_space(*c)) return false;
    }
    return true;
}

namespace {

// Places the text; the error when no key is to be sent.
std::expected<void, std::string> place_text(InputPort& port, std::string_view text)
{
    if (is_blank(text)) return std::unexpected("Text is empty");
    if (auto placed = port.set_clipboard_text(text); !placed) {
        const char* step =
            placed.error().step == ClipboardStep::open ? "Open clipboard failed: " : "Set clipboard text failed: ";
        return std::unexpected(step + placed.error().message);
    }
    return {};
}

std::expected<void, std::string> describe_keys(const std::expected<void, KeysNotDelivered>& sent)
{
    if (sent) return {};
    if (!sent.error().reason.empty()) return std::unexpected(std::string(PASTE_NOT_DELIVERED) + sent.error().reason);
    return std::unexpected(fmt::format("Send Ctrl+V failed: sent {}/{}", sent.error().sent, CTRL_V_EVENT_COUNT));
}

}  // namespace

std::expected<void, std::string> paste_text(InputPort& port, std::string_view text, const Pause& pause)
{
    if (auto placed = place_text(port, text); !placed) return placed;
    pause(PASTE_KEY_DELAY);
    return describe_keys(port.send_ctrl_v());
}

void paste_text_then(InputPort& port, std::string_view text, const Pause& pause, PasteDone done)
{
    if (auto placed = place_text(port, text); !placed) return done(placed);
    pause(PASTE_KEY_DELAY);
    port.send_ctrl_v_then(
        [done = std::move(done)](const std::expected<void, KeysNotDelivered>& sent) { done(describe_keys(sent)); });
}

void add_input_commands(CommandTable& table, InputPort& port, Pause pause)
{
    table.add({"paste_text_to_focused_input", CommandKind::synchronous,
               [&port, pause = std::move(pause)](const Invoke& invoke) {
                   auto text = string_argument(invoke, "text");
                   if (!text) return invoke.responder.reject(text.error());
                   paste_text_then(port, *text, pause,
                                   [responder = invoke.responder](const std::expected<void, std::string>& pasted) {
                                       responder.answer(pasted);
                                   });
               }});
}

}  // namespace kestro
