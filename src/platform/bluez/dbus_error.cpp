#include "platform/bluez/dbus_error.h"

#include <array>
#include <utility>

namespace kestro::bluez {

namespace {

constexpr std::array<std::pair<std::string_view, std::int32_t>, 27> ERROR_CODES{{
    {"org.bluez.Error.Failed", platform_code::FAILED},
    {"org.bluez.Error.DoesNotExist", platform_code::NOT_FOUND},
    {"org.bluez.Error.NotReady", platform_code::NOT_READY},
    {"org.bluez.Error.InvalidArguments", bluez_code::INVALID_ARGUMENT},
    {"org.bluez.Error.InvalidOffset", bluez_code::INVALID_ARGUMENT},
    {"org.bluez.Error.InvalidValueLength", bluez_code::INVALID_ARGUMENT},
    {"org.bluez.Error.NotSupported", bluez_code::NOT_SUPPORTED},
    {"org.bluez.Error.NotPermitted", platform_code::ACCESS_DENIED},
    {"org.bluez.Error.NotAuthorized", platform_code::ACCESS_DENIED},
    {"org.bluez.Error.InProgress", bluez_code::BUSY},
    {"org.bluez.Error.AlreadyExists", bluez_code::ALREADY_EXISTS},
    {"org.bluez.Error.AlreadyConnected", bluez_code::ALREADY_EXISTS},
    {"org.bluez.Error.NotConnected", bluez_code::DEVICE_NOT_CONNECTED},
    {"org.bluez.Error.NotAvailable", platform_code::NOT_READY},
    {"org.freedesktop.DBus.Error.InvalidArgs", bluez_code::INVALID_ARGUMENT},
    {"org.freedesktop.DBus.Error.AccessDenied", platform_code::ACCESS_DENIED},
    {"org.freedesktop.DBus.Error.NotSupported", bluez_code::NOT_SUPPORTED},
    {"org.freedesktop.DBus.Error.NoReply", platform_code::TIMEOUT},
    {"org.freedesktop.DBus.Error.Timeout", platform_code::TIMEOUT},
    {"org.freedesktop.DBus.Error.TimedOut", platform_code::TIMEOUT},
    {"org.freedesktop.DBus.Error.ServiceUnknown", bluez_code::SERVICE_NOT_ACTIVE},
    {"org.freedesktop.DBus.Error.NameHasNoOwner", bluez_code::SERVICE_NOT_ACTIVE},
    {"org.freedesktop.DBus.Error.UnknownObject", platform_code::NOT_FOUND},
    {"org.freedesktop.DBus.Error.UnknownMethod", platform_code::NOT_FOUND},
    {"org.freedesktop.DBus.Error.UnknownInterface", platform_code::NOT_FOUND},
    {"org.freedesktop.DBus.Error.UnknownProperty", platform_code::NOT_FOUND},
    {"org.freedesktop.DBus.Error.Disconnected", platform_code::DISCONNECTED},
}};

std::int32_t code_for_local_error(const GError* error)
{
    if (error->domain == G_IO_ERROR) {
        switch (error->code) {
        case G_IO_ERROR_TIMED_OUT: return platform_code::TIMEOUT;
        case G_IO_ERROR_CLOSED:
        case G_IO_ERROR_BROKEN_PIPE: return platform_code::DISCONNECTED;
        case G_IO_ERROR_CANCELLED: return platform_code::FAILED;
        case G_IO_ERROR_INVALID_ARGUMENT: return bluez_code::INVALID_ARGUMENT;
        case G_IO_ERROR_NOT_FOUND: return platform_code::NOT_FOUND;
        default: return platform_code::FAILED;
        }
    }
    return platform_code::FAILED;
}

}  // namespace

std::int32_t code_for_error_name(std::string_view name)
{
    for (const auto& [known, code] : ERROR_CODES)
        if (known == name) return code;
    // Some services (the test mock among them) name missing interfaces and properties under
    // their own prefix.
    if (name.ends_with(".UnknownInterface") || name.ends_with(".UnknownProperty") || name.ends_with(".UnknownObject"))
        return platform_code::NOT_FOUND;
    return platform_code::FAILED;
}

DbusFailure failure_from_gerror(const GError* error)
{
    if (error == nullptr) return {"", {platform_code::FAILED, "Unspecified error"}};
    if (g_dbus_error_is_remote_error(error)) {
        char* remote = g_dbus_error_get_remote_error(error);
        std::string name = remote ? remote : "";
        g_free(remote);
        GError* copy = g_error_copy(error);
        g_dbus_error_strip_remote_error(copy);
        std::string message = copy->message ? copy->message : "";
        g_error_free(copy);
        if (message.empty()) message = name;
        std::int32_t code = code_for_error_name(name);
        return {std::move(name), {code, std::move(message)}};
    }
    return {"", {code_for_local_error(error), error->message ? error->message : "Unspecified error"}};
}

}  // namespace kestro::bluez
