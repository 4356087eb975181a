// A keyring in memory for the protection's unit tests: every operation can be made to fail, and a
// second writer can be made to win the race for the first key.
#pragma once

#include "platform/secret.h"

#include <map>
#include <optional>
#include <string>

namespace kestro {

class MemoryStore final : public SecretStore {
public:
    std::expected<std::optional<std::string>, std::string> lookup(std::string_view name) override
    {
        ++lookups;
        if (lookup_failure) return std::unexpected(*lookup_failure);
        auto found = secrets.find(std::string(name));
        if (found == secrets.end()) return std::optional<std::string>();
        return found->second;
    }

    std::expected<void, std::string> store(std::string_view name, std::string_view label,
                                           std::string_view secret) override
    {
        if (store_failure) return std::unexpected(*store_failure);
        labels[std::string(name)] = label;
        // Another process that stored its own key at the same moment and came last.
        secrets[std::string(name)] = rival_secret ? *rival_secret : std::string(secret);
        ++stores;
        return {};
    }

    std::map<std::string, std::string> secrets;
    std::map<std::string, std::string> labels;
    std::optional<std::string> lookup_failure;
    std::optional<std::string> store_failure;
    std::optional<std::string> rival_secret;
    int lookups = 0;
    int stores = 0;
};

}  // namespace kestro
