// Owning handles for GLib values used by the BlueZ backend.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestro::bluez {

// An owned reference to a GVariant; adopting a floating reference sinks it.
class Variant {
public:
    Variant() = default;
    // Takes over one reference (or sinks a floating one).
    static Variant adopt(GVariant* value) { return Variant(value ? g_variant_take_ref(value) : nullptr); }
    // Adds a reference of its own.
    static Variant share(GVariant* value) { return Variant(value ? g_variant_ref(value) : nullptr); }

    Variant(const Variant& other) : m_value(other.m_value ? g_variant_ref(other.m_value) : nullptr) {}
    Variant(Variant&& other) noexcept : m_value(std::exchange(other.m_value, nullptr)) {}
    Variant& operator=(Variant other) noexcept
    {
        std::swap(m_value, other.m_value);
        return *this;
    }
    ~Variant()
    {
        if (m_value) g_variant_unref(m_value);
    }

    [[nodiscard]] GVariant* get() const { return m_value; }
    explicit operator bool() const { return m_value != nullptr; }

    // The child at `index` of a tuple or container.
    [[nodiscard]] Variant child(std::size_t index) const { return adopt(g_variant_get_child_value(m_value, index)); }
    // The value inside a "v".
    [[nodiscard]] Variant unboxed() const;

    // Readers that give none when the value is absent or of another type.
    [[nodiscard]] std::optional<bool> as_bool() const;
    [[nodiscard]] std::optional<std::string> as_string() const;  // s or o
    [[nodiscard]] std::optional<std::int64_t> as_int() const;    // any integer type
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> as_bytes() const;  // ay
    [[nodiscard]] std::optional<std::vector<std::string>> as_strings() const;  // as or ao

    // In a dictionary with string keys: the value under `key` (unboxed from a{sv}); empty when
    // absent.
    [[nodiscard]] Variant lookup(const char* key) const;

private:
    explicit Variant(GVariant* value) : m_value(value) {}
    GVariant* m_value = nullptr;
};

struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

}  // namespace kestro::bluez
