// The one place where D-Bus and BlueZ failures become PlatformError values.
#pragma once

#include "platform/platform_error.h"

#include <gio/gio.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace kestro::bluez {

// HRESULT-style codes beyond the port's common ones, as the same conditions read elsewhere.
namespace bluez_code {
inline constexpr std::int32_t INVALID_ARGUMENT = static_cast<std::int32_t>(0x80070057);
inline constexpr std::int32_t NOT_SUPPORTED = static_cast<std::int32_t>(0x80070032);
inline constexpr std::int32_t BUSY = static_cast<std::int32_t>(0x800700AA);
inline constexpr std::int32_t ALREADY_EXISTS = static_cast<std::int32_t>(0x800700B7);
inline constexpr std::int32_t DEVICE_NOT_CONNECTED = static_cast<std::int32_t>(0x8007048F);
inline constexpr std::int32_t SERVICE_NOT_ACTIVE = static_cast<std::int32_t>(0x80070426);
inline constexpr std::int32_t OBJECT_CLOSED = static_cast<std::int32_t>(0x80000013);
}  // namespace bluez_code

// A failed D-Bus call: the error's D-Bus name (empty for local failures such as a closed
// connection) and its PlatformError with the service's own message.
struct DbusFailure {
    std::string name;
    PlatformError error;

    [[nodiscard]] bool is(std::string_view error_name) const { return name == error_name; }
};

// The HRESULT-style code for a D-Bus error name.
[[nodiscard]] std::int32_t code_for_error_name(std::string_view name);

// Converts a GError from a GDBus call; keeps the remote message without GDBus's
// "GDBus.Error:<name>: " prefix.
[[nodiscard]] DbusFailure failure_from_gerror(const GError* error);

}  // namespace kestro::bluez
