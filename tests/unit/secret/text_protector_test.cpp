#include "secret/text_protector.h"
#include "app/command_table.h"
#include "app/runtime.h"
#include "encoding/base64.h"
#include "memory_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace kestro {
namespace {

using namespace std::chrono_literals;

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

// Collects the one answer of a call, from whichever thread gives it.
struct Answer {
    std::promise<std::pair<bool, std::string>> promise;
    std::future<std::pair<bool, std::string>> future = promise.get_future();
    Responder responder{[this](bool ok, std::string text) { promise.set_value({ok, std::move(text)}); }};

    std::pair<bool, std::string> get()
    {
        if (future.wait_for(10s) != std::future_status::ready) return {false, "no answer"};
        return future.get();
    }
};

TEST_F(Protection, CommandsProtectAndUnprotectTheirTextArgument)
{
    Runtime runtime(1);
    CommandTable table(runtime);
    add_secret_commands(table, protector);
    auto call = [&](std::string_view command, Payload args) {
        Answer answer;
        EXPECT_TRUE(table.dispatch(Invoke{std::string(command), std::move(args), "main", answer.responder}));
        return answer.get();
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

// A keyring whose lookups wait while it is closed, as the real one does while it shows an unlock
// prompt; it counts the lookups that are waiting. Thread-safe.
class PromptingStore final : public SecretStore {
public:
    std::expected<std::optional<std::string>, std::string> lookup(std::string_view name) override
    {
        std::unique_lock lock(m_mutex);
        if (++m_waiting >= m_release_at) m_open = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open; });
        --m_waiting;
        auto found = m_secrets.find(std::string(name));
        if (found == m_secrets.end()) return std::optional<std::string>();
        return found->second;
    }

    std::expected<void, std::string> store(std::string_view name, std::string_view, std::string_view secret) override
    {
        std::lock_guard lock(m_mutex);
        m_secrets[std::string(name)] = secret;
        ++m_stores;
        return {};
    }

    // Answers every lookup from now on, or keeps them waiting.
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    void close()
    {
        std::lock_guard lock(m_mutex);
        m_open = false;
    }
    // Keeps lookups waiting until `count` of them wait together, then opens.
    void release_together(int count)
    {
        std::lock_guard lock(m_mutex);
        m_release_at = count;
    }
    bool wait_for_waiting(int count)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, 10s, [&] { return m_waiting >= count; });
    }
    int stores()
    {
        std::lock_guard lock(m_mutex);
        return m_stores;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, std::string> m_secrets;
    bool m_open = false;
    int m_waiting = 0;
    int m_release_at = std::numeric_limits<int>::max();
    int m_stores = 0;
};

TEST(ProtectionCommands, AKeyringThatKeepsThemWaitingDoesNotHoldUpTheCaller)
{
    PromptingStore keyring;
    TextProtector protector(keyring);
    Runtime runtime(1);
    CommandTable table(runtime);
    add_secret_commands(table, protector);

    keyring.open();
    auto value = protector.protect("token");
    ASSERT_TRUE(value) << value.error();
    keyring.close();

    Answer protected_answer, unprotected_answer;
    auto dispatched = std::async(std::launch::async, [&] {
        table.dispatch(Invoke{"protect_text", Json{{"text", "other"}}, "main", protected_answer.responder});
        table.dispatch(Invoke{"unprotect_text", Json{{"text", *value}}, "main", unprotected_answer.responder});
    });
    // The calling thread (the window's, in the application) is back while both calls wait.
    bool returned = dispatched.wait_for(10s) == std::future_status::ready;
    bool both_waiting = keyring.wait_for_waiting(2);
    bool pending = protected_answer.future.wait_for(0s) == std::future_status::timeout &&
                   unprotected_answer.future.wait_for(0s) == std::future_status::timeout;
    keyring.open();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(both_waiting);
    EXPECT_TRUE(pending);

    auto [ok, other] = protected_answer.get();
    ASSERT_TRUE(ok) << other;
    EXPECT_EQ(protector.unprotect(Json::parse(other).get<std::string>()), "other");
    EXPECT_EQ(unprotected_answer.get(), (std::pair{true, std::string(R"("token")")}));
}

TEST(ProtectionCommands, TwoFirstProtectionsAtOnceShareOneKey)
{
    PromptingStore keyring;
    TextProtector protector(keyring);
    // Both calls find the keyring without a key before either has stored one: the first lookup
    // waits for the second.
    keyring.release_together(2);
    auto first = std::async(std::launch::async, [&] { return protector.protect("one"); });
    auto second = std::async(std::launch::async, [&] { return protector.protect("two"); });
    auto one = first.get();
    auto two = second.get();
    ASSERT_TRUE(one) << one.error();
    ASSERT_TRUE(two) << two.error();
    EXPECT_EQ(keyring.stores(), 1);
    EXPECT_EQ(protector.unprotect(*one), "one");
    EXPECT_EQ(protector.unprotect(*two), "two");
}

}  // namespace
}  // namespace kestro
