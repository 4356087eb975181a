#include "secret/text_protector.h"

#include "app/arguments.h"
#include "app/command_table.h"
#include "app/config.h"
#include "encoding/base64.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

namespace kestro {

namespace {

constexpr unsigned char FORMAT = 1;
constexpr std::size_t KEY_SIZE = 32;
constexpr std::size_t NONCE_SIZE = 12;
constexpr std::size_t TAG_SIZE = 16;
constexpr std::size_t OVERHEAD = 1 + NONCE_SIZE + TAG_SIZE;

// Binds a value to this application's use of it as well as to its format byte.
constexpr std::string_view CONTEXT = "com.kestro.translator protected text";

// The key bytes, wiped when they go out of scope.
class Key {
public:
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    Key(Key&& other) noexcept : m_bytes(other.m_bytes) { OPENSSL_cleanse(other.m_bytes.data(), KEY_SIZE); }
    ~Key() { OPENSSL_cleanse(m_bytes.data(), KEY_SIZE); }
    unsigned char* data() { return m_bytes.data(); }

private:
    std::array<unsigned char, KEY_SIZE> m_bytes{};
};

// A string holding secret material, wiped when it goes out of scope.
struct WipedString {
    std::string text;
    ~WipedString() { OPENSSL_cleanse(text.data(), text.size()); }
};

std::string_view label()
{
    static const std::string text = std::string(config::PRODUCT_NAME) + ": key of the stored session";
    return text;
}

// The key from its keyring form (base64 of the 32 bytes); nullopt when that is damaged.
std::optional<Key> parse_key(const std::string& stored)
{
    auto bytes = base64_decode(stored);
    if (!bytes || bytes->size() != KEY_SIZE) return std::nullopt;
    WipedString wiped{std::move(*bytes)};
    Key key;
    std::copy(wiped.text.begin(), wiped.text.end(), key.data());
    return key;
}

std::string keyring_failure(const std::string& reason)
{
    return "the keyring cannot be used: " + reason;
}

// The key from the keyring's answer; an error when there is none or it is damaged.
std::expected<Key, std::string> key_from(std::optional<std::string>& stored)
{
    if (!stored) return std::unexpected("the keyring holds no protection key");
    WipedString wiped{std::move(*stored)};
    auto key = parse_key(wiped.text);
    if (!key) return std::unexpected("the keyring holds a damaged protection key");
    return std::move(*key);
}

std::expected<Key, std::string> create_key(SecretStore& store)
{
    Key fresh;
    if (RAND_bytes(fresh.data(), KEY_SIZE) != 1) return std::unexpected("no random bytes for a new key");
    WipedString encoded{base64_encode({reinterpret_cast<const char*>(fresh.data()), KEY_SIZE})};
    if (auto stored = store.store(PROTECTION_KEY_NAME, label(), encoded.text); !stored)
        return std::unexpected(keyring_failure(stored.error()));
    // Read it back: when another instance stored its key at the same moment, the keyring holds
    // one of the two, and both instances must use that one.
    auto found = store.lookup(PROTECTION_KEY_NAME);
    if (!found) return std::unexpected(keyring_failure(found.error()));
    if (!*found) return std::unexpected("the keyring did not keep the protection key");
    return key_from(*found);
}

struct CipherDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

const unsigned char* bytes(std::string_view text)
{
    return reinterpret_cast<const unsigned char*>(text.data());
}

// format byte + nonce + ciphertext + tag
std::optional<std::string> seal(Key& key, std::string_view text)
{
    std::string sealed(OVERHEAD + text.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    out[0] = FORMAT;
    unsigned char* nonce = out + 1;
    unsigned char* body = nonce + NONCE_SIZE;
    if (RAND_bytes(nonce, NONCE_SIZE) != 1) return std::nullopt;

    Cipher cipher(EVP_CIPHER_CTX_new());
    int length = 0;
    if (!cipher || EVP_EncryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
        EVP_EncryptUpdate(cipher.get(), nullptr, &length, out, 1) != 1 ||
        EVP_EncryptUpdate(cipher.get(), nullptr, &length, bytes(CONTEXT), CONTEXT.size()) != 1 ||
        EVP_EncryptUpdate(cipher.get(), body, &length, bytes(text), static_cast<int>(text.size())) != 1 ||
        EVP_EncryptFinal_ex(cipher.get(), body + length, &length) != 1 ||
        EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_GET_TAG, TAG_SIZE, body + text.size()) != 1)
        return std::nullopt;
    return sealed;
}

// The text of a value that begins with the format byte and is at least OVERHEAD long; nullopt
// when the tag does not match.
std::optional<std::string> open(Key& key, std::string_view sealed)
{
    const unsigned char* nonce = bytes(sealed) + 1;
    std::string_view body = sealed.substr(1 + NONCE_SIZE, sealed.size() - OVERHEAD);
    std::string tag(sealed.substr(sealed.size() - TAG_SIZE));

    std::string text(body.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(text.data());
    Cipher cipher(EVP_CIPHER_CTX_new());
    int length = 0;
    if (!cipher || EVP_DecryptInit_ex(cipher.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
        EVP_DecryptUpdate(cipher.get(), nullptr, &length, bytes(sealed), 1) != 1 ||
        EVP_DecryptUpdate(cipher.get(), nullptr, &length, bytes(CONTEXT), CONTEXT.size()) != 1 ||
        EVP_DecryptUpdate(cipher.get(), out, &length, bytes(body), static_cast<int>(body.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(cipher.get(), EVP_CTRL_GCM_SET_TAG, TAG_SIZE, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(cipher.get(), out + length, &length) != 1) {
        OPENSSL_cleanse(text.data(), text.size());
        return std::nullopt;
    }
    return text;
}

}  // namespace

std::expected<std::string, std::string> TextProtector::protect(std::string_view text)
{
    auto fail = [](const std::string& reason) { return std::unexpected("Protect text failed: " + reason); };
    auto key = [this]() -> std::expected<Key, std::string> {
        auto found = m_store.lookup(PROTECTION_KEY_NAME);
        if (!found) return std::unexpected(keyring_failure(found.error()));
        if (*found) return key_from(*found);
        std::lock_guard creating(m_creating);
        // Another call of ours may have created the key while this one waited.
        found = m_store.lookup(PROTECTION_KEY_NAME);
        if (!found) return std::unexpected(keyring_failure(found.error()));
        if (*found) return key_from(*found);
        return create_key(m_store);
    }();
    if (!key) return fail(key.error());
    auto sealed = seal(*key, text);
    if (!sealed) return fail("the text could not be encrypted");
    return base64_encode(*sealed);
}

std::expected<std::string, std::string> TextProtector::unprotect(std::string_view value)
{
    auto fail = [](const std::string& reason) { return std::unexpected("Unprotect text failed: " + reason); };
    // Checked before the keyring is asked, so that a value that cannot be ours costs no prompt.
    auto sealed = base64_decode(value);
    if (!sealed || sealed->size() < OVERHEAD || static_cast<unsigned char>((*sealed)[0]) != FORMAT)
        return fail("the text is not a protected value");
    auto found = m_store.lookup(PROTECTION_KEY_NAME);
    if (!found) return fail(keyring_failure(found.error()));
    auto key = key_from(*found);
    if (!key) return fail(key.error());
    auto text = open(*key, *sealed);
    if (!text) return fail("the text was changed or protected with another key");
    return std::move(*text);
}

void add_secret_commands(CommandTable& table, TextProtector& protector)
{
    table.add({"protect_text", CommandKind::blocking, [&protector](const Invoke& invoke) {
                   auto text = string_argument(invoke, "text");
                   if (!text) return invoke.responder.reject(text.error());
                   invoke.responder.answer(protector.protect(*text));
               }});
    table.add({"unprotect_text", CommandKind::blocking, [&protector](const Invoke& invoke) {
                   auto text = string_argument(invoke, "text");
                   if (!text) return invoke.responder.reject(text.error());
                   invoke.responder.answer(protector.unprotect(*text));
               }});
}

}  // namespace kestro
