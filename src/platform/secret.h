// The user's keyring, as far as protecting stored values needs it: secrets of this application,
// each stored and looked up by a name. Implementations: libsecret/ (the Secret Service); the unit
// tests use a store in memory of their own.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestro {

class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The secret stored under `name`, or nullopt when there is none. An error text when no
    // keyring can be reached or it refuses the request (for example it stays locked).
    [[nodiscard]] virtual std::expected<std::optional<std::string>, std::string> lookup(std::string_view name) = 0;

    // Stores `secret` (UTF-8 text) under `name`, replacing an earlier one; `label` is what keyring
    // managers show for it. An error text when the keyring cannot be reached or refuses.
    [[nodiscard]] virtual std::expected<void, std::string> store(std::string_view name, std::string_view label,
                                                                 std::string_view secret) = 0;
};

}  // namespace kestro
