// A failure reported by a platform layer (Bluetooth, audio, ...): an HRESULT-style code and the
// platform's own message. Every backend converts its native errors (GError, pa errno, ...) to this
// type in one place and keeps the native message text.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace kestro {

struct PlatformError {
    std::int32_t code = 0;
    std::string message;

    friend bool operator==(const PlatformError&, const PlatformError&) = default;
};

// Codes the backends map their errors to. The values are the HRESULTs a user of these platforms
// would recognise, so that logs read the same whatever the backend.
namespace platform_code {
inline constexpr std::int32_t FAILED = static_cast<std::int32_t>(0x80004005);        // generic failure
inline constexpr std::int32_t NOT_IMPLEMENTED = static_cast<std::int32_t>(0x80004001);
inline constexpr std::int32_t INVALID_POINTER = static_cast<std::int32_t>(0x80004003);  // missing result
inline constexpr std::int32_t NOT_FOUND = static_cast<std::int32_t>(0x80070490);     // DoesNotExist
inline constexpr std::int32_t NOT_READY = static_cast<std::int32_t>(0x80070015);     // NotReady
inline constexpr std::int32_t TIMEOUT = static_cast<std::int32_t>(0x800705B4);       // no answer in time
inline constexpr std::int32_t ACCESS_DENIED = static_cast<std::int32_t>(0x80070005);
inline constexpr std::int32_t BOUNDS = static_cast<std::int32_t>(0x8000000B);        // index past the end
inline constexpr std::int32_t DISCONNECTED = static_cast<std::int32_t>(0x8000000E);  // object gone
}  // namespace platform_code

// The structured form, as appended to the logic's error texts:
//   Error { code: HRESULT(0x80004005), message: "Unspecified error" }
[[nodiscard]] inline std::string structured_form(const PlatformError& error)
{
    return fmt::format("Error {{ code: HRESULT(0x{:08X}), message: \"{}\" }}",
                       static_cast<std::uint32_t>(error.code), error.message);
}

// The display form, used by a few diagnostic lines: "Unspecified error (0x80004005)", or the
// code alone, "0x80004005", when the error carries no message.
[[nodiscard]] inline std::string display_form(const PlatformError& error)
{
    if (error.message.empty()) return fmt::format("0x{:08X}", static_cast<std::uint32_t>(error.code));
    return fmt::format("{} (0x{:08X})", error.message, static_cast<std::uint32_t>(error.code));
}

}  // namespace kestro
