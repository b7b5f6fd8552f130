/*
 * Decodes the whole command line once, cuts each value out of the decoded text and encodes it
 * again for the query. Because decoding comes first, an escaped delimiter ends a value just as a
 * plain one does: "itemId=ab%26c" gives "itemId=ab".
 */
#include "host/DeepLinkQuery.h"

namespace quillmoor::editor {
namespace {

bool isIdentifierChar(juce::juce_wchar c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

juce::String valueAfterKey(const juce::String& decoded, const juce::String& key) {
    const auto at = decoded.indexOfIgnoreCase(key + "=");
    if (at < 0) return {};
    auto value = decoded.substring(at + key.length() + 1)
                     .upToFirstOccurrenceOf("&", false, false)
                     .upToFirstOccurrenceOf(" ", false, false)
                     .upToFirstOccurrenceOf("\"", false, false)
                     .upToFirstOccurrenceOf("#", false, false)
                     .trim();
    // Keeps the leading run of identifier characters: "12/x" gives "12", while "/x" gives an empty
    // value, which drops the parameter.
    int length = 0;
    while (length < value.length() && isIdentifierChar(value[length])) ++length;
    return value.substring(0, length);
}

}  // namespace

juce::String percentEncodeQueryValue(const juce::String& value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    juce::String out;
    for (const auto* p = value.toRawUTF8(); *p != 0; ++p) {
        // Plain char may be signed; without this cast a byte from 0x80 up could give a negative
        // index into kHex.
        const auto byte = static_cast<unsigned char>(*p);
        if (byte < 0x80 && isIdentifierChar(static_cast<juce::juce_wchar>(byte))) {
            out << static_cast<char>(byte);
        } else {
            // High half first: byte 0xC3 becomes "%C3".
            out << '%' << kHex[byte >> 4] << kHex[byte & 0x0F];
        }
    }
    return out;
}

juce::String extractToneSharingDeepLinkQuery(const juce::String& commandLine) {
    const auto decoded = juce::URL::removeEscapeChars(commandLine.unquoted().trim());
    const auto item = valueAfterKey(decoded, "itemId");
    const auto pack = valueAfterKey(decoded, "packId");

    juce::String query;
    if (item.isNotEmpty()) query << "itemId=" << percentEncodeQueryValue(item);
    if (pack.isNotEmpty()) {
        // The separator depends on an item being written, so a lone pack starts without "&".
        if (query.isNotEmpty()) query << "&";
        query << "packId=" << percentEncodeQueryValue(pack);
    }
    return query;
}

}  // namespace quillmoor::editor
