// D-Bus and BlueZ failures become HRESULT-style codes with the service's own message.
#include "platform/bluez/dbus_error.h"

#include <gtest/gtest.h>

namespace kestro::bluez {
namespace {

TEST(DbusErrorMapping, BlueZAndBusErrorNamesGetTheirCodes)
{
    struct Case {
        const char* name;
        std::uint32_t code;
    };
    const Case cases[] = {
        {"org.bluez.Error.Failed", 0x80004005},
        {"org.bluez.Error.DoesNotExist", 0x80070490},
        {"org.bluez.Error.NotReady", 0x80070015},
        {"org.bluez.Error.NotPermitted", 0x80070005},
        {"org.bluez.Error.InProgress", 0x800700AA},
        {"org.freedesktop.DBus.Error.NoReply", 0x800705B4},
        {"org.freedesktop.DBus.Error.ServiceUnknown", 0x80070426},
        {"org.freedesktop.DBus.Error.UnknownObject", 0x80070490},
        {"org.bluez.Adapter1.UnknownProperty", 0x80070490},  // the mock's own spelling
        {"org.example.Error.Whatever", 0x80004005},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(static_cast<std::uint32_t>(code_for_error_name(c.name)), c.code);
    }
}

TEST(DbusErrorMapping, RemoteErrorKeepsItsNameAndBareMessage)
{
    GError* error = g_dbus_error_new_for_dbus_error("org.bluez.Error.NotReady", "Resource Not Ready");
    auto failure = failure_from_gerror(error);
    g_error_free(error);
    EXPECT_EQ(failure.name, "org.bluez.Error.NotReady");
    EXPECT_EQ(structured_form(failure.error), R"(Error { code: HRESULT(0x80070015), message: "Resource Not Ready" })");
}

TEST(DbusErrorMapping, LocalTimeoutIsATimeout)
{
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "Timeout was reached");
    auto failure = failure_from_gerror(error);
    g_error_free(error);
    EXPECT_TRUE(failure.name.empty());
    EXPECT_EQ(display_form(failure.error), "Timeout was reached (0x800705B4)");
}

}  // namespace
}  // namespace kestro::bluez
