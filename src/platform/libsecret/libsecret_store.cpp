#include "platform/libsecret/libsecret_store.h"

#include "app/config.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <memory>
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

template <class T>
struct Unref {
    void operator()(T* object) const { g_object_unref(object); }
};
using Service = std::unique_ptr<SecretService, Unref<SecretService>>;

struct AttributesUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, AttributesUnref>;

// A connection of our own for each request rather than libsecret's shared one: the shared one
// keeps the session it opened with the service, and after the keyring daemon has been restarted
// every call on it fails with "The name :1.N was not provided by any .service files".
std::expected<Service, std::string> connect()
{
    GError* error = nullptr;
    SecretService* service =
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service) return std::unexpected(take_message(error));
    return Service(service);
}

Attributes attributes_for(const std::string& name)
{
    return Attributes(secret_attributes_build(schema(), "name", name.c_str(), nullptr));
}

// A locked collection hides its items: a lookup then finds nothing, without an error, as if the
// secret had never been stored. So the default collection, where our secrets live, is unlocked
// first (the service may prompt the user), and a lookup in a collection that stays locked fails.
std::expected<void, std::string> unlock_default_collection(SecretService* service)
{
    GError* error = nullptr;
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    if (error) return std::unexpected(take_message(error));
    if (!collection) return {};  // none yet: storing creates it
    std::unique_ptr<SecretCollection, Unref<SecretCollection>> owned(collection);
    if (!secret_collection_get_locked(collection)) return {};
    GList* objects = g_list_append(nullptr, collection);
    int unlocked = secret_service_unlock_sync(service, objects, nullptr, nullptr, &error);
    g_list_free(objects);
    if (error) return std::unexpected(take_message(error));
    if (unlocked < 1) return std::unexpected("the default keyring is locked");
    return {};
}

class LibsecretStore final : public SecretStore {
public:
    std::expected<std::optional<std::string>, std::string> lookup(std::string_view name) override
    {
        auto service = connect();
        if (!service) return std::unexpected(service.error());
        if (auto unlocked = unlock_default_collection(service->get()); !unlocked)
            return std::unexpected(unlocked.error());
        auto attributes = attributes_for(std::string(name));
        GError* error = nullptr;
        SecretValue* value = secret_service_lookup_sync(service->get(), schema(), attributes.get(), nullptr, &error);
        if (error) return std::unexpected(take_message(error));
        if (!value) return std::optional<std::string>();
        const gchar* text = secret_value_get_text(value);
        std::optional<std::string> secret = text ? std::optional<std::string>(text) : std::nullopt;
        secret_value_unref(value);  // libsecret wipes its copy
        if (!secret) return std::unexpected("the stored secret is not text");
        return secret;
    }

    std::expected<void, std::string> store(std::string_view name, std::string_view label,
                                           std::string_view secret) override
    {
        auto service = connect();
        if (!service) return std::unexpected(service.error());
        auto attributes = attributes_for(std::string(name));
        const std::string text_label(label);
        SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        GError* error = nullptr;
        // Replaces an item with the same attributes in the collection.
        bool stored = secret_service_store_sync(service->get(), schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                                text_label.c_str(), value, nullptr, &error);
        secret_value_unref(value);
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
