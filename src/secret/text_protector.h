// Protection of texts kept at rest (the stored session token): a text is sealed with AES-256-GCM
// under a random 256-bit key that lives in the user's keyring, so that the stored value reveals
// nothing without the keyring and any change to it is detected.
//
// A protected value is base64 (standard alphabet, padded) of: one format byte (1), a fresh 96-bit
// nonce, the ciphertext, and the 128-bit authentication tag.
#pragma once

#include "platform/secret.h"

#include <expected>
#include <mutex>
#include <string>
#include <string_view>

namespace kestro {

class CommandTable;

// Name of the key's entry in the keyring.
inline constexpr std::string_view PROTECTION_KEY_NAME = "text-protection-key";

// Thread-safe: calls may overlap, and each blocks for as long as the keyring takes to answer,
// an unlock prompt included, so they belong on the blocking pool and never on the main thread.
class TextProtector {
public:
    // `store` must outlive the protector.
    explicit TextProtector(SecretStore& store) : m_store(store) {}

    // The protected form of `text`; two calls with one text give different values. Creates the
    // key in the keyring on first use. Rejects with "Protect text failed: " + reason.
    [[nodiscard]] std::expected<std::string, std::string> protect(std::string_view text);

    // The text that `value` protects. Rejects with "Unprotect text failed: " + reason when the
    // keyring cannot be used or holds no key, or when the value is not one of ours, was changed or
    // was made with another key. Never creates a key.
    [[nodiscard]] std::expected<std::string, std::string> unprotect(std::string_view value);

private:
    SecretStore& m_store;
    // Held while a missing key is created, so that two first protections of this process cannot
    // each store a key of their own and leave a value that no stored key opens.
    std::mutex m_creating;
};

// Adds the commands `protect_text` {"text"} → text and `unprotect_text` {"text"} → text. They run
// on the blocking pool: the keyring may keep them waiting on the user (an unlock prompt) while the
// window goes on answering. `protector` must outlive the table.
void add_secret_commands(CommandTable& table, TextProtector& protector);

}  // namespace kestro
