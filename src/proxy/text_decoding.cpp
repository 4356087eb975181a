#include "proxy/text_decoding.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <vector>

namespace kestro {

namespace {

struct Label {
    std::string_view label;
    std::string_view encoding;
};

// The label table of the Encoding Standard, sorted by label.
constexpr auto LABELS = [] {
    std::array table{
        Label{"866", "IBM866"},
        Label{"ansi_x3.4-1968", "windows-1252"},
        Label{"arabic", "ISO-8859-6"},
        Label{"ascii", "windows-1252"},
        Label{"asmo-708", "ISO-8859-6"},
        Label{"big5", "Big5"},
        Label{"big5-hkscs", "Big5"},
        Label{"chinese", "GBK"},
        Label{"cn-big5", "Big5"},
        Label{"cp1250", "windows-1250"},
        Label{"cp1251", "windows-1251"},
        Label{"cp1252", "windows-1252"},
        Label{"cp1253", "windows-1253"},
        Label{"cp1254", "windows-1254"},
        Label{"cp1255", "windows-1255"},
        Label{"cp1256", "windows-1256"},
        Label{"cp1257", "windows-1257"},
        Label{"cp1258", "windows-1258"},
        Label{"cp819", "windows-1252"},
        Label{"cp866", "IBM866"},
        Label{"csbig5", "Big5"},
        Label{"cseuckr", "EUC-KR"},
        Label{"cseucpkdfmtjapanese", "EUC-JP"},
        Label{"csgb2312", "GBK"},
        Label{"csibm866", "IBM866"},
        Label{"csiso2022jp", "ISO-2022-JP"},
        Label{"csiso2022kr", "replacement"},
        Label{"csiso58gb231280", "GBK"},
        Label{"csiso88596e", "ISO-8859-6"},
        Label{"csiso88596i", "ISO-8859-6"},
        Label{"csiso88598e", "ISO-8859-8"},
        Label{"csiso88598i", "ISO-8859-8-I"},
        Label{"csisolatin1", "windows-1252"},
        Label{"csisolatin2", "ISO-8859-2"},
        Label{"csisolatin3", "ISO-8859-3"},
        Label{"csisolatin4", "ISO-8859-4"},
        Label{"csisolatin5", "windows-1254"},
        Label{"csisolatin6", "ISO-8859-10"},
        Label{"csisolatin9", "ISO-8859-15"},
        Label{"csisolatinarabic", "ISO-8859-6"},
        Label{"csisolatincyrillic", "ISO-8859-5"},
        Label{"csisolatingreek", "ISO-8859-7"},
        Label{"csisolatinhebrew", "ISO-8859-8"},
        Label{"cskoi8r", "KOI8-R"},
        Label{"csksc56011987", "EUC-KR"},
        Label{"csmacintosh", "macintosh"},
        Label{"csshiftjis", "Shift_JIS"},
        Label{"csunicode", "UTF-16LE"},
        Label{"cyrillic", "ISO-8859-5"},
        Label{"dos-874", "windows-874"},
        Label{"ecma-114", "ISO-8859-6"},
        Label{"ecma-118", "ISO-8859-7"},
        Label{"elot_928", "ISO-8859-7"},
        Label{"euc-jp", "EUC-JP"},
        Label{"euc-kr", "EUC-KR"},
        Label{"gb18030", "gb18030"},
        Label{"gb2312", "GBK"},
        Label{"gb_2312", "GBK"},
        Label{"gb_2312-80", "GBK"},
        Label{"gbk", "GBK"},
        Label{"greek", "ISO-8859-7"},
        Label{"greek8", "ISO-8859-7"},
        Label{"hebrew", "ISO-8859-8"},
        Label{"hz-gb-2312", "replacement"},
        Label{"ibm819", "windows-1252"},
        Label{"ibm866", "IBM866"},
        Label{"iso-10646-ucs-2", "UTF-16LE"},
        Label{"iso-2022-cn", "replacement"},
        Label{"iso-2022-cn-ext", "replacement"},
        Label{"iso-2022-jp", "ISO-2022-JP"},
        Label{"iso-2022-kr", "replacement"},
        Label{"iso-8859-1", "windows-1252"},
        Label{"iso-8859-10", "ISO-8859-10"},
        Label{"iso-8859-11", "windows-874"},
        Label{"iso-8859-13", "ISO-8859-13"},
        Label{"iso-8859-14", "ISO-8859-14"},
        Label{"iso-8859-15", "ISO-8859-15"},
        Label{"iso-8859-16", "ISO-8859-16"},
        Label{"iso-8859-2", "ISO-8859-2"},
        Label{"iso-8859-3", "ISO-8859-3"},
        Label{"iso-8859-4", "ISO-8859-4"},
        Label{"iso-8859-5", "ISO-8859-5"},
        Label{"iso-8859-6", "ISO-8859-6"},
        Label{"iso-8859-6-e", "ISO-8859-6"},
        Label{"iso-8859-6-i", "ISO-8859-6"},
        Label{"iso-8859-7", "ISO-8859-7"},
        Label{"iso-8859-8", "ISO-8859-8"},
        Label{"iso-8859-8-e", "ISO-8859-8"},
        Label{"iso-8859-8-i", "ISO-8859-8-I"},
        Label{"iso-8859-9", "windows-1254"},
        Label{"iso-ir-100", "windows-1252"},
        Label{"iso-ir-101", "ISO-8859-2"},
        Label{"iso-ir-109", "ISO-8859-3"},
        Label{"iso-ir-110", "ISO-8859-4"},
        Label{"iso-ir-126", "ISO-8859-7"},
        Label{"iso-ir-127", "ISO-8859-6"},
        Label{"iso-ir-138", "ISO-8859-8"},
        Label{"iso-ir-144", "ISO-8859-5"},
        Label{"iso-ir-148", "windows-1254"},
        Label{"iso-ir-149", "EUC-KR"},
        Label{"iso-ir-157", "ISO-8859-10"},
        Label{"iso-ir-58", "GBK"},
        Label{"iso8859-1", "windows-1252"},
        Label{"iso8859-10", "ISO-8859-10"},
        Label{"iso8859-11", "windows-874"},
        Label{"iso8859-13", "ISO-8859-13"},
        Label{"iso8859-14", "ISO-8859-14"},
        Label{"iso8859-15", "ISO-8859-15"},
        Label{"iso8859-2", "ISO-8859-2"},
        Label{"iso8859-3", "ISO-8859-3"},
        Label{"iso8859-4", "ISO-8859-4"},
        Label{"iso8859-5", "ISO-8859-5"},
        Label{"iso8859-6", "ISO-8859-6"},
        Label{"iso8859-7", "ISO-8859-7"},
        Label{"iso8859-8", "ISO-8859-8"},
        Label{"iso8859-9", "windows-1254"},
        Label{"iso88591", "windows-1252"},
        Label{"iso885910", "ISO-8859-10"},
        Label{"iso885911", "windows-874"},
        Label{"iso885913", "ISO-8859-13"},
        Label{"iso885914", "ISO-8859-14"},
        Label{"iso885915", "ISO-8859-15"},
        Label{"iso88592", "ISO-8859-2"},
        Label{"iso88593", "ISO-8859-3"},
        Label{"iso88594", "ISO-8859-4"},
        Label{"iso88595", "ISO-8859-5"},
        Label{"iso88596", "ISO-8859-6"},
        Label{"iso88597", "ISO-8859-7"},
        Label{"iso88598", "ISO-8859-8"},
        Label{"iso88599", "windows-1254"},
        Label{"iso_8859-1", "windows-1252"},
        Label{"iso_8859-15", "ISO-8859-15"},
        Label{"iso_8859-1:1987", "windows-1252"},
        Label{"iso_8859-2", "ISO-8859-2"},
        Label{"iso_8859-2:1987", "ISO-8859-2"},
        Label{"iso_8859-3", "ISO-8859-3"},
        Label{"iso_8859-3:1988", "ISO-8859-3"},
        Label{"iso_8859-4", "ISO-8859-4"},
        Label{"iso_8859-4:1988", "ISO-8859-4"},
        Label{"iso_8859-5", "ISO-8859-5"},
        Label{"iso_8859-5:1988", "ISO-8859-5"},
        Label{"iso_8859-6", "ISO-8859-6"},
        Label{"iso_8859-6:1987", "ISO-8859-6"},
        Label{"iso_8859-7", "ISO-8859-7"},
        Label{"iso_8859-7:1987", "ISO-8859-7"},
        Label{"iso_8859-8", "ISO-8859-8"},
        Label{"iso_8859-8:1988", "ISO-8859-8"},
        Label{"iso_8859-9", "windows-1254"},
        Label{"iso_8859-9:1989", "windows-1254"},
        Label{"koi", "KOI8-R"},
        Label{"koi8", "KOI8-R"},
        Label{"koi8-r", "KOI8-R"},
        Label{"koi8-ru", "KOI8-U"},
        Label{"koi8-u", "KOI8-U"},
        Label{"koi8_r", "KOI8-R"},
        Label{"korean", "EUC-KR"},
        Label{"ks_c_5601-1987", "EUC-KR"},
        Label{"ks_c_5601-1989", "EUC-KR"},
        Label{"ksc5601", "EUC-KR"},
        Label{"ksc_5601", "EUC-KR"},
        Label{"l1", "windows-1252"},
        Label{"l2", "ISO-8859-2"},
        Label{"l3", "ISO-8859-3"},
        Label{"l4", "ISO-8859-4"},
        Label{"l5", "windows-1254"},
        Label{"l6", "ISO-8859-10"},
        Label{"l9", "ISO-8859-15"},
        Label{"latin1", "windows-1252"},
        Label{"latin2", "ISO-8859-2"},
        Label{"latin3", "ISO-8859-3"},
        Label{"latin4", "ISO-8859-4"},
        Label{"latin5", "windows-1254"},
        Label{"latin6", "ISO-8859-10"},
        Label{"logical", "ISO-8859-8-I"},
        Label{"mac", "macintosh"},
        Label{"macintosh", "macintosh"},
        Label{"ms932", "Shift_JIS"},
        Label{"ms_kanji", "Shift_JIS"},
        Label{"replacement", "replacement"},
        Label{"shift-jis", "Shift_JIS"},
        Label{"shift_jis", "Shift_JIS"},
        Label{"sjis", "Shift_JIS"},
        Label{"sun_eu_greek", "ISO-8859-7"},
        Label{"tis-620", "windows-874"},
        Label{"ucs-2", "UTF-16LE"},
        Label{"unicode", "UTF-16LE"},
        Label{"unicode-1-1-utf-8", "UTF-8"},
        Label{"unicode11utf8", "UTF-8"},
        Label{"unicode20utf8", "UTF-8"},
        Label{"unicodefeff", "UTF-16LE"},
        Label{"unicodefffe", "UTF-16BE"},
        Label{"us-ascii", "windows-1252"},
        Label{"utf-16", "UTF-16LE"},
        Label{"utf-16be", "UTF-16BE"},
        Label{"utf-16le", "UTF-16LE"},
        Label{"utf-8", "UTF-8"},
        Label{"utf8", "UTF-8"},
        Label{"visual", "ISO-8859-8"},
        Label{"windows-1250", "windows-1250"},
        Label{"windows-1251", "windows-1251"},
        Label{"windows-1252", "windows-1252"},
        Label{"windows-1253", "windows-1253"},
        Label{"windows-1254", "windows-1254"},
        Label{"windows-1255", "windows-1255"},
        Label{"windows-1256", "windows-1256"},
        Label{"windows-1257", "windows-1257"},
        Label{"windows-1258", "windows-1258"},
        Label{"windows-31j", "Shift_JIS"},
        Label{"windows-874", "windows-874"},
        Label{"windows-949", "EUC-KR"},
        Label{"x-cp1250", "windows-1250"},
        Label{"x-cp1251", "windows-1251"},
        Label{"x-cp1252", "windows-1252"},
        Label{"x-cp1253", "windows-1253"},
        Label{"x-cp1254", "windows-1254"},
        Label{"x-cp1255", "windows-1255"},
        Label{"x-cp1256", "windows-1256"},
        Label{"x-cp1257", "windows-1257"},
        Label{"x-cp1258", "windows-1258"},
        Label{"x-euc-jp", "EUC-JP"},
        Label{"x-gbk", "GBK"},
        Label{"x-mac-cyrillic", "x-mac-cyrillic"},
        Label{"x-mac-roman", "macintosh"},
        Label{"x-mac-ukrainian", "x-mac-cyrillic"},
        Label{"x-sjis", "Shift_JIS"},
        Label{"x-unicode20utf8", "UTF-8"},
        Label{"x-user-defined", "x-user-defined"},
        Label{"x-x-big5", "Big5"},
    };
    std::sort(table.begin(), table.end(), [](const Label& a, const Label& b) { return a.label < b.label; });
    return table;
}();

// The ICU converter that decodes each encoding; UTF-8, UTF-16, ISO-8859-16, "replacement" and
// "x-user-defined" are decoded here without ICU.
std::string_view icu_converter_name(std::string_view encoding)
{
    // The Encoding Standard's GBK decoder is its gb18030 decoder; its Shift_JIS and EUC-KR are the
    // Windows code pages 932 and 949; its Big5 includes the HKSCS extensions.
    if (encoding == "GBK") return "gb18030";
    if (encoding == "Shift_JIS") return "windows-31j";
    if (encoding == "EUC-KR") return "windows-949";
    if (encoding == "Big5") return "Big5-HKSCS";
    if (encoding == "ISO-2022-JP") return "ISO_2022,locale=ja,version=0";
    if (encoding == "IBM866") return "ibm-866";
    if (encoding == "ISO-8859-8-I") return "ISO-8859-8";
    return encoding;
}

bool is_ascii_whitespace(char c)
{
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

void append_utf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// One step of the Encoding Standard's UTF-8 decoder at `i`: a valid sequence and its length, or
// the length of a maximal ill-formed subsequence, which stands for one U+FFFD.
struct Utf8Step {
    bool valid;
    std::size_t length;
};

Utf8Step utf8_step(std::string_view in, std::size_t i)
{
    auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) return {true, 1};
    std::size_t needed;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        needed = 2;
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        needed = 3;
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
    } else {
        return {false, 1};
    }
    std::size_t seen = 0;
    while (seen < needed && i + 1 + seen < in.size()) {
        auto c = static_cast<unsigned char>(in[i + 1 + seen]);
        if (c < lower || c > upper) break;
        lower = 0x80;
        upper = 0xBF;
        ++seen;
    }
    // When cut short, the offending byte, if any, starts the next step.
    return {seen == needed, 1 + seen};
}

// One U+FFFD per maximal ill-formed subsequence; valid sequences are kept unchanged. Valid input,
// the usual case, is returned in its own buffer: a large body is not copied.
std::string decode_utf8(std::string in)
{
    std::size_t i = 0;
    while (i < in.size()) {
        Utf8Step step = utf8_step(in, i);
        if (!step.valid) break;
        i += step.length;
    }
    if (i == in.size()) return in;

    std::string out;
    out.reserve(in.size() + 2);
    out.append(in, 0, i);
    while (i < in.size()) {
        Utf8Step step = utf8_step(in, i);
        if (step.valid)
            out.append(in, i, step.length);
        else
            out.append(REPLACEMENT);
        i += step.length;
    }
    return out;
}

std::string decode_utf16(std::string_view in, bool big_endian)
{
    std::string out;
    out.reserve(in.size());
    auto unit = [&](std::size_t at) -> char16_t {
        auto a = static_cast<unsigned char>(in[at]);
        auto b = static_cast<unsigned char>(in[at + 1]);
        return big_endian ? char16_t(a << 8 | b) : char16_t(b << 8 | a);
    };
    std::size_t i = 0;
    while (i + 1 < in.size()) {
        char16_t u = unit(i);
        i += 2;
        if (u < 0xD800 || u > 0xDFFF) {
            append_utf8(out, u);
        } else if (u <= 0xDBFF && i + 1 < in.size() && unit(i) >= 0xDC00 && unit(i) <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (unit(i) - 0xDC00));
            i += 2;
        } else if (u <= 0xDBFF && i + 1 >= in.size()) {
            // A high surrogate cut off by the end, with or without a stray byte: one error.
            out.append(REPLACEMENT);
            return out;
        } else {
            // A lone surrogate; a high one followed by a non-surrogate leaves that unit for the
            // next round.
            out.append(REPLACEMENT);
        }
    }
    if (i < in.size()) out.append(REPLACEMENT);  // an odd byte at the end
    return out;
}

std::string decode_user_defined(std::string_view in)
{
    std::string out;
    out.reserve(in.size());
    for (unsigned char b : in) append_utf8(out, b < 0x80 ? char32_t(b) : char32_t(0xF780 + b - 0x80));
    return out;
}

// ISO-8859-16 is missing from the ICU data that Debian ships. Bytes below 0xA0 are the code
// points of the same value; these are the upper 96.
constexpr char16_t ISO_8859_16_HIGH[96] = {
    0x00A0, 0x0104, 0x0105, 0x0141, 0x20AC, 0x201E, 0x0160, 0x00A7, 0x0161, 0x00A9, 0x0218, 0x00AB, 0x0179, 0x00AD,
    0x017A, 0x017B, 0x00B0, 0x00B1, 0x010C, 0x0142, 0x017D, 0x201D, 0x00B6, 0x00B7, 0x017E, 0x010D, 0x0219, 0x00BB,
    0x0152, 0x0153, 0x0178, 0x017C, 0x00C0, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0106, 0x00C6, 0x00C7, 0x00C8, 0x00C9,
    0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF, 0x0110, 0x0143, 0x00D2, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x015A,
    0x0170, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x0118, 0x021A, 0x00DF, 0x00E0, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x0107,
    0x00E6, 0x00E7, 0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF, 0x0111, 0x0144, 0x00F2, 0x00F3,
    0x00F4, 0x0151, 0x00F6, 0x015B, 0x0171, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x0119, 0x021B, 0x00FF,
};

std::string decode_iso_8859_16(std::string_view in)
{
    std::string out;
    out.reserve(in.size());
    for (unsigned char b : in) append_utf8(out, b < 0xA0 ? char32_t(b) : char32_t(ISO_8859_16_HIGH[b - 0xA0]));
    return out;
}

// Every byte sequence ICU cannot map becomes one U+FFFD, whatever the converter's own
// substitution character would be (U+001A for the single-byte code pages).
void substitute_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                            UConverterCallbackReason reason, UErrorCode* error)
{
    if (reason > UCNV_IRREGULAR) return;  // reset, close or clone: nothing to substitute
    static const UChar REPLACEMENT_CHAR = 0xFFFD;
    *error = U_ZERO_ERROR;
    ucnv_cbToUWriteUChars(args, &REPLACEMENT_CHAR, 1, 0, error);
}

struct ConverterCloser {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};

// The single-byte encodings: 0x00–0x7F are ASCII, the upper half comes from a table made from
// ICU's converter on first use, mended where ICU's tables differ from the Encoding Standard's.
using HighHalf = std::array<char32_t, 128>;

constexpr std::string_view SINGLE_BYTE[] = {
    "IBM866",       "ISO-8859-2",   "ISO-8859-3",   "ISO-8859-4",   "ISO-8859-5",   "ISO-8859-6",     "ISO-8859-7",
    "ISO-8859-8",   "ISO-8859-8-I", "ISO-8859-10",  "ISO-8859-13",  "ISO-8859-14",  "ISO-8859-15",    "KOI8-R",
    "KOI8-U",       "macintosh",    "windows-874",  "windows-1250", "windows-1251", "windows-1252",   "windows-1253",
    "windows-1254", "windows-1255", "windows-1256", "windows-1257", "windows-1258", "x-mac-cyrillic",
};

std::optional<HighHalf> make_high_half(std::string_view encoding);

const HighHalf* single_byte_table(std::string_view encoding)
{
    const auto* it = std::find(std::begin(SINGLE_BYTE), std::end(SINGLE_BYTE), encoding);
    if (it == std::end(SINGLE_BYTE)) return nullptr;
    static std::mutex mutex;
    static std::array<std::optional<HighHalf>, std::size(SINGLE_BYTE)> tables;
    static std::array<bool, std::size(SINGLE_BYTE)> made{};
    auto index = static_cast<std::size_t>(it - std::begin(SINGLE_BYTE));
    std::lock_guard lock(mutex);
    if (!made[index]) {
        tables[index] = make_high_half(encoding);
        made[index] = true;
    }
    const std::optional<HighHalf>& table = tables[index];
    return table ? &*table : nullptr;
}

std::string decode_single_byte(std::string_view in, const HighHalf& high)
{
    std::string out;
    out.reserve(in.size());
    for (unsigned char b : in) append_utf8(out, b < 0x80 ? char32_t(b) : high[b - 0x80]);
    return out;
}

std::optional<std::string> decode_with_icu(std::string_view in, std::string_view encoding)
{
    UErrorCode error = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> converter(
        ucnv_open(std::string(icu_converter_name(encoding)).c_str(), &error));
    if (U_FAILURE(error)) return std::nullopt;
    ucnv_setToUCallBack(converter.get(), substitute_replacement, nullptr, nullptr, nullptr, &error);
    if (U_FAILURE(error)) return std::nullopt;

    // Every input byte gives at most two UTF-16 units (a surrogate pair needs four bytes in every
    // multi-byte encoding ICU has; single-byte ones give one unit).
    std::vector<UChar> units(in.size() * 2 + 1);
    UChar* target = units.data();
    const char* source = in.data();
    ucnv_toUnicode(converter.get(), &target, units.data() + units.size(), &source, in.data() + in.size(), nullptr, true,
                   &error);
    if (U_FAILURE(error)) return std::nullopt;

    auto length = static_cast<int32_t>(target - units.data());
    std::string out(static_cast<std::size_t>(length) * 3, '\0');
    int32_t written = 0;
    error = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, units.data(), length, 0xFFFD, nullptr,
                       &error);
    if (U_FAILURE(error)) return std::nullopt;
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::optional<HighHalf> make_high_half(std::string_view encoding)
{
    UErrorCode error = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> converter(
        ucnv_open(std::string(icu_converter_name(encoding)).c_str(), &error));
    if (U_FAILURE(error)) return std::nullopt;
    ucnv_setToUCallBack(converter.get(), substitute_replacement, nullptr, nullptr, nullptr, &error);
    if (U_FAILURE(error)) return std::nullopt;
    HighHalf high;
    for (int b = 0x80; b <= 0xFF; ++b) {
        char byte = static_cast<char>(b);
        UChar unit[2] = {};
        error = U_ZERO_ERROR;
        int32_t length = ucnv_toUChars(converter.get(), unit, 2, &byte, 1, &error);
        high[b - 0x80] = U_SUCCESS(error) && length == 1 ? unit[0] : 0xFFFD;
    }
    if (encoding == "KOI8-U") {
        // The Encoding Standard's KOI8-U has the Belarusian short u where ICU has box drawings.
        high[0xAE - 0x80] = 0x045E;
        high[0xBE - 0x80] = 0x040E;
    }
    if (encoding == "windows-874") {
        // ICU maps the code page's unassigned bytes to private-use characters.
        for (char32_t& cp : high)
            if (cp >= 0xE000 && cp <= 0xF8FF) cp = 0xFFFD;
    }
    return high;
}

}  // namespace

std::optional<std::string_view> encoding_for_label(std::string_view label)
{
    while (!label.empty() && is_ascii_whitespace(label.front())) label.remove_prefix(1);
    while (!label.empty() && is_ascii_whitespace(label.back())) label.remove_suffix(1);
    std::string key(label);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const auto* it = std::lower_bound(LABELS.begin(), LABELS.end(), key,
                                      [](const Label& entry, const std::string& k) { return entry.label < k; });
    if (it == LABELS.end() || it->label != key) return std::nullopt;
    return it->encoding;
}

std::optional<std::string> charset_parameter(std::string_view value)
{
    auto is_token = [](char c) {
        if (c >= 'a' && c <= 'z') return true;
        if (c >= 'A' && c <= 'Z') return true;
        if (c >= '0' && c <= '9') return true;
        return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    };
    auto is_blank = [](char c) { return c == ' ' || c == '\t'; };
    std::size_t i = 0;
    auto skip_blanks = [&] {
        while (i < value.size() && is_blank(value[i])) ++i;
    };
    auto token = [&] {
        std::size_t start = i;
        while (i < value.size() && is_token(value[i])) ++i;
        return value.substr(start, i - start);
    };

    skip_blanks();
    if (token().empty() || i >= value.size() || value[i] != '/') return std::nullopt;
    ++i;
    if (token().empty()) return std::nullopt;

    // The first charset parameter counts. A plain flag, not an optional, keeps this loop cheap for
    // clang-tidy's flow-sensitive optional check, which took over half an hour on its many exits.
    std::string charset;
    bool has_charset = false;
    for (;;) {
        skip_blanks();
        if (i == value.size()) break;
        if (value[i] != ';') return std::nullopt;
        ++i;
        skip_blanks();
        if (i == value.size()) break;  // a trailing ";" is tolerated
        std::string_view name = token();
        if (name.empty() || i >= value.size() || value[i] != '=') return std::nullopt;
        ++i;
        std::string parameter_value;
        if (i < value.size() && value[i] == '"') {
            ++i;
            bool closed = false;
            while (i < value.size()) {
                char c = value[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\' && i < value.size()) c = value[i++];
                parameter_value.push_back(c);
            }
            if (!closed) return std::nullopt;
        } else {
            std::string_view plain = token();
            if (plain.empty()) return std::nullopt;
            parameter_value = plain;
        }
        bool is_charset = name.size() == 7 && std::equal(name.begin(), name.end(), "charset", [](char a, char b) {
                              return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b;
                          });
        if (is_charset && !has_charset) {
            charset = std::move(parameter_value);
            has_charset = true;
        }
    }
    if (!has_charset) return std::nullopt;
    return charset;
}

std::string decode_text(std::string bytes, std::optional<std::string_view> label)
{
    // A byte order mark decides the encoding, whatever the label says.
    if (bytes.starts_with("\xEF\xBB\xBF")) return decode_utf8(std::move(bytes.erase(0, 3)));
    if (bytes.starts_with("\xFE\xFF")) return decode_utf16(std::string_view(bytes).substr(2), true);
    if (bytes.starts_with("\xFF\xFE")) return decode_utf16(std::string_view(bytes).substr(2), false);

    std::string_view encoding = "UTF-8";
    if (label)
        if (auto named = encoding_for_label(*label)) encoding = *named;

    if (encoding == "UTF-8") return decode_utf8(std::move(bytes));
    if (encoding == "UTF-16LE") return decode_utf16(bytes, false);
    if (encoding == "UTF-16BE") return decode_utf16(bytes, true);
    if (encoding == "x-user-defined") return decode_user_defined(bytes);
    if (encoding == "ISO-8859-16") return decode_iso_8859_16(bytes);
    // Encodings that would let hostile content hide what it says decode to one U+FFFD.
    if (encoding == "replacement") return bytes.empty() ? std::string() : std::string(REPLACEMENT);
    if (const HighHalf* high = single_byte_table(encoding)) return decode_single_byte(bytes, *high);
    if (auto text = decode_with_icu(bytes, encoding)) return std::move(*text);
    // A converter this ICU build lacks: the text is still shown, as UTF-8.
    return decode_utf8(std::move(bytes));
}

}  // namespace kestro
