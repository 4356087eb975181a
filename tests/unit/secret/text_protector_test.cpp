#include "secret/text_protector.h"
#include "app/command_table.h"
#include "app/runtime.h"
#include "memory_store.h"
#include "secret/base64.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <set>

namespace kestro {
namespace {

const std::string NOT_OURS = "Unprotect text failed: the text is not a protected value";
const std::string NOT_AUTHENTIC = "Unprotect text failed: the text was changed or protected with another key";

struct Protection : ::testing::Test {
    MemoryStore keyring;
    TextProtector protector{keyring};

    std::string protect(std::string_view text)
    {
        auto value = protector.protect(text);
        EXPECT_TRUE(value) << value.error();
        return value.value_or("");
    }
};

TEST_F(Protection, RoundTripsAnyText)
{
    for (const std::string& text :
         {std::string(), std::string("token"), std::string(R"({"token":"eyJhbGciOi.x.y"})"),
          std::string("中文 \U0001F600 ü"), std::string("a\0b", 3), std::string(100000, 'x')}) {
        auto value = protect(text);
        EXPECT_EQ(protector.unprotect(value), text);
        EXPECT_TRUE(base64_decode(value)) << "the value is base64 text";
    }
}

TEST_F(Protection, TheValueRevealsNothingAndNeverRepeats)
{
    const std::string token = R"({"token":"secret-bearer-token"})";
    std::set<std::string> values;
    for (int i = 0; i < 20; ++i) {
        auto value = protect(token);
        EXPECT_EQ(value.find("secret-bearer-token"), std::string::npos);
        EXPECT_EQ(base64_decode(value)->find("secret-bearer-token"), std::string::npos);
        EXPECT_EQ(value.find(keyring.secrets.begin()->second), std::string::npos) << "the key stays in the keyring";
        values.insert(value);
    }
    EXPECT_EQ(values.size(), 20u);
}

TEST_F(Protection, EveryFlippedByteIsRejected)
{
    auto sealed = *base64_decode(protect("token"));
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        for (unsigned char bit : {0x01, 0x80}) {
            std::string changed = sealed;
            changed[i] = static_cast<char>(changed[i] ^ bit);
            auto result = protector.unprotect(base64_encode(changed));
            ASSERT_FALSE(result) << "byte " << i;
            EXPECT_EQ(result.error(), i == 0 ? NOT_OURS : NOT_AUTHENTIC) << "byte " << i;
        }
    }
    // A changed character of the text itself.
    auto value = protect("token");
    for (std::size_t i = 0; i < value.size(); ++i) {
        std::string changed = value;
        changed[i] = changed[i] == 'A' ? 'B' : 'A';
        EXPECT_FALSE(protector.unprotect(changed)) << "character " << i;
    }
}

TEST_F(Protection, ValuesThatAreNotOursAreRejected)
{
    auto value = protect("token");  // 34 bytes: format, nonce, 5 bytes, tag
    auto sealed = *base64_decode(value);
    struct Case {
        std::string value;
        std::string error;
    };
    for (const auto& c : std::initializer_list<Case>{
             {"", NOT_OURS},
             {"token", NOT_OURS},
             {"not base64!", NOT_OURS},
             {value + "AAAA", NOT_OURS},
             {base64_encode(sealed.substr(0, 28)), NOT_OURS},
             {base64_encode("\x02" + sealed.substr(1)), NOT_OURS},
             {base64_encode(sealed.substr(0, 29)), NOT_AUTHENTIC},
             {base64_encode(sealed.substr(0, sealed.size() - 1)), NOT_AUTHENTIC},
             {base64_encode(sealed + "x"), NOT_AUTHENTIC},
         }) {
        int lookups = keyring.lookups;
        auto result = protector.unprotect(c.value);
        ASSERT_FALSE(result) << c.value;
        EXPECT_EQ(result.error(), c.error) << c.value;
        if (c.error == NOT_OURS) {
            EXPECT_EQ(keyring.lookups, lookups) << "the keyring is not asked for " << c.value;
        }
    }
}

TEST_F(Protection, AValueMadeWithAnotherKeyIsRejected)
{
    MemoryStore other_keyring;
    TextProtector other(other_keyring);
    auto value = other.protect("token");
    ASSERT_TRUE(value);
    protect("mine");
    EXPECT_EQ(protector.unprotect(*value).error(), NOT_AUTHENTIC);
}

TEST_F(Protection, TheKeyIsCreatedOnceOnFirstProtection)
{
    auto none = protector.unprotect(base64_encode("\x01" + std::string(40, 'x')));
    EXPECT_EQ(none.error(), "Unprotect text failed: the keyring holds no protection key");
    EXPECT_TRUE(keyring.secrets.empty()) << "unprotecting never creates a key";

    auto first = protect("one");
    auto second = protect("two");
    EXPECT_EQ(keyring.stores, 1);
    ASSERT_EQ(keyring.secrets.size(), 1u);
    const auto& [name, key] = *keyring.secrets.begin();
    EXPECT_EQ(name, PROTECTION_KEY_NAME);
    EXPECT_EQ(base64_decode(key)->size(), 32u);
    EXPECT_EQ(keyring.labels[name], "Veskan Translator: key of the stored session");

    TextProtector later(keyring);  // the next run of the application
    EXPECT_EQ(later.unprotect(first), "one");
    EXPECT_EQ(later.unprotect(second), "two");
}

TEST_F(Protection, UsesTheKeyThatWonARaceToBeStored)
{
    keyring.rival_secret = base64_encode(std::string(32, '\x07'));
    auto value = protect("token");
    keyring.rival_secret.reset();
    EXPECT_EQ(keyring.secrets.begin()->second, base64_encode(std::string(32, '\x07')));
    EXPECT_EQ(TextProtector(keyring).unprotect(value), "token");
}

TEST_F(Protection, KeyringFailuresAreRejectionsWithTheirReason)
{
    auto value = protect("token");
    keyring.lookup_failure = "The name org.freedesktop.secrets was not provided by any .service files";
    EXPECT_EQ(protector.protect("token").error(),
              "Protect text failed: the keyring cannot be used: The name org.freedesktop.secrets was not provided by "
              "any .service files");
    EXPECT_EQ(protector.unprotect(value).error(),
              "Unprotect text failed: the keyring cannot be used: The name org.freedesktop.secrets was not provided "
              "by any .service files");

    MemoryStore refusing;
    refusing.store_failure = "Cannot create an item in a locked collection";
    EXPECT_EQ(TextProtector(refusing).protect("token").error(),
              "Protect text failed: the keyring cannot be used: Cannot create an item in a locked collection");
}

TEST_F(Protection, ADamagedKeyIsReportedAndKept)
{
    for (const std::string& damaged :
         {std::string("short"), std::string("not base64"), base64_encode(std::string(31, 'k'))}) {
        keyring.secrets[std::string(PROTECTION_KEY_NAME)] = damaged;
        EXPECT_EQ(protector.protect("token").error(),
                  "Protect text failed: the keyring holds a damaged protection key");
        EXPECT_EQ(keyring.secrets[std::string(PROTECTION_KEY_NAME)], damaged);
    }
}

// Collects the one answer of a call.
struct Answer {
    std::optional<std::pair<bool, std::string>> got;
    Responder responder{[this](bool ok, std::string text) { got = {ok, std::move(text)}; }};
};

TEST_F(Protection, CommandsProtectAndUnprotectTheirTextArgument)
{
    Runtime runtime(1);
    CommandTable table(runtime);
    add_secret_commands(table, protector);
    auto call = [&](std::string_view command, Payload args) {
        Answer answer;
        EXPECT_TRUE(table.dispatch(Invoke{std::string(command), std::move(args), "main", answer.responder}));
        EXPECT_TRUE(answer.got) << "a synchronous command answers before dispatch returns";
        return answer.got.value_or(std::pair{false, std::string("no answer")});
    };

    auto [ok, protected_json] = call("protect_text", Json{{"text", R"({"token":"t"})"}});
    ASSERT_TRUE(ok) << protected_json;
    std::string value = Json::parse(protected_json).get<std::string>();
    EXPECT_EQ(call("unprotect_text", Json{{"text", value}}), (std::pair{true, Json(R"({"token":"t"})").dump()}));
    EXPECT_EQ(call("unprotect_text", Json{{"text", "AAAA"}}), (std::pair{false, NOT_OURS}));

    for (const char* command : {"protect_text", "unprotect_text"}) {
        std::string prefix = fmt::format("invalid args `text` for command `{}`: ", command);
        EXPECT_EQ(call(command, Json::object()),
                  (std::pair{false, prefix + fmt::format("command {} missing required key text", command)}));
        EXPECT_EQ(call(command, Json{{"text", nullptr}}),
                  (std::pair{false, prefix + "invalid type: null, expected a string"}));
    }
}

}  // namespace
}  // namespace kestro
