#include "platform/libsecret/libsecret_store.h"

#include "app/config.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <string>

namespace kestro {

namespace {

const SecretSchema* schema()
{
    static const std::string name = std::string(config::IDENTIFIER) + ".Secret";
    static const SecretSchema schema = {
        .name = name.c_str(),
        .flags = SECRET_SCHEMA_NONE,
        .attributes = {{"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    };
    return &schema;
}

// GDBus prefixes remote errors with "GDBus.Error:<name>: "; the service's own message is enough.
std::string take_message(GError* error)
{
    if (g_dbus_error_is_remote_error(error)) g_dbus_error_strip_remote_error(error);
    std::string message = error->message;
    g_error_free(error);
    return message;
}

class LibsecretStore final : public SecretStore {
public:
    std::expected<std::optional<std::string>, std::string> lookup(std::string_view name) override
    {
        const std::string key(name);
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "name", key.c_str(), nullptr);
        if (error) return std::unexpected(take_message(error));
        if (!secret) return std::optional<std::string>();
        std::string value(secret);
        secret_password_free(secret);  // wipes the service's copy in our memory
        return value;
    }

    std::expected<void, std::string> store(std::string_view name, std::string_view label,
                                           std::string_view secret) override
    {
        const std::string key(name), text_label(label), value(secret);
        GError* error = nullptr;
        bool stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, text_label.c_str(), value.c_str(),
                                                 nullptr, &error, "name", key.c_str(), nullptr);
        if (error) return std::unexpected(take_message(error));
        if (!stored) return std::unexpected("the keyring did not store the secret");
        return {};
    }
};

}  // namespace

std::unique_ptr<SecretStore> make_libsecret_store()
{
    return std::make_unique<LibsecretStore>();
}

}  // namespace kestro
