#include "platform/bluez/variant.h"

namespace kestro::bluez {

Variant Variant::unboxed() const
{
    if (!m_value) return {};
    if (g_variant_is_of_type(m_value, G_VARIANT_TYPE_VARIANT)) return adopt(g_variant_get_variant(m_value));
    return *this;
}

std::optional<bool> Variant::as_bool() const
{
    if (!m_value || !g_variant_is_of_type(m_value, G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
    return g_variant_get_boolean(m_value) != FALSE;
}

std::optional<std::string> Variant::as_string() const
{
    if (!m_value) return std::nullopt;
    if (g_variant_is_of_type(m_value, G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(m_value, G_VARIANT_TYPE_OBJECT_PATH))
        return std::string(g_variant_get_string(m_value, nullptr));
    return std::nullopt;
}

std::optional<std::int64_t> Variant::as_int() const
{
    if (!m_value) return std::nullopt;
    switch (g_variant_classify(m_value)) {
        case G_VARIANT_CLASS_BYTE:
            return g_variant_get_byte(m_value);
        case G_VARIANT_CLASS_INT16:
            return g_variant_get_int16(m_value);
        case G_VARIANT_CLASS_UINT16:
            return g_variant_get_uint16(m_value);
        case G_VARIANT_CLASS_INT32:
            return g_variant_get_int32(m_value);
        case G_VARIANT_CLASS_UINT32:
            return g_variant_get_uint32(m_value);
        case G_VARIANT_CLASS_INT64:
            return g_variant_get_int64(m_value);
        case G_VARIANT_CLASS_UINT64:
            return static_cast<std::int64_t>(g_variant_get_uint64(m_value));
        default:
            return std::nullopt;
    }
}

std::optional<std::vector<std::uint8_t>> Variant::as_bytes() const
{
    if (!m_value || !g_variant_is_of_type(m_value, G_VARIANT_TYPE_BYTESTRING)) return std::nullopt;
    gsize size = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(m_value, &size, 1));
    return std::vector<std::uint8_t>(data, data + size);
}

std::optional<std::vector<std::string>> Variant::as_strings() const
{
    if (!m_value) return std::nullopt;
    if (!g_variant_is_of_type(m_value, G_VARIANT_TYPE_STRING_ARRAY) &&
        !g_variant_is_of_type(m_value, G_VARIANT_TYPE_OBJECT_PATH_ARRAY))
        return std::nullopt;
    std::vector<std::string> strings;
    strings.reserve(g_variant_n_children(m_value));
    for (std::size_t i = 0; i < g_variant_n_children(m_value); ++i)
        strings.emplace_back(child(i).as_string().value_or(""));
    return strings;
}

Variant Variant::lookup(const char* key) const
{
    // Any dictionary with string keys: a{sv}, and also a{sa{sv}} as InterfacesAdded sends.
    if (!m_value || !g_variant_is_of_type(m_value, G_VARIANT_TYPE("a{s*}"))) return {};
    return adopt(g_variant_lookup_value(m_value, key, nullptr));
}

}  // namespace kestro::bluez
