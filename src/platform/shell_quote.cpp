#include "platform/shell_quote.h"

namespace platform {

namespace {

// The bytes of the UTF-8 character at the start of text that a terminal
// shows as a character; 0 when it is none (a control, a broken sequence).
std::size_t PrintableLength(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) return lead >= 0x20 && lead < 0x7f ? 1 : 0;
    std::size_t length = 0;
    char32_t code = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[i]);
        if ((next & 0xc0) != 0x80) return 0;
        code = code << 6 | (next & 0x3f);
    }
    // Overlong forms, surrogates and code points past Unicode are no characters.
    const char32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (code < least || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) return 0;
    // C1 controls and the line and paragraph separators show nothing.
    if (code <= 0x9f || code == 0x2028 || code == 0x2029) return 0;
    return length;
}

// Characters that mean the same inside double quotes as in the text, so a
// name made of them and single quotes reads best in double quotes.
bool SafeInDoubleQuotes(char c, bool first) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '%': case '+': case ',': case '-': case '.': case '/': case ':': case ']': case '_':
        case ' ': case '\'': case '@':
            return true;
        case '#': case '~': return first;  // special only at the start of a word, and quoted there
        default: return false;
    }
}

char NamedEscape(unsigned char byte) {
    switch (byte) {
        case '\a': return 'a';
        case '\b': return 'b';
        case '\f': return 'f';
        case '\n': return 'n';
        case '\r': return 'r';
        case '\t': return 't';
        case '\v': return 'v';
        default: return 0;
    }
}

}  // namespace

std::string ShellQuoted(std::string_view name) {
    std::string quoted = "'";
    bool escaping = false;      // inside a $'...' run
    bool singleQuote = false;
    bool doubleQuotesFit = true;
    for (std::size_t i = 0; i < name.size();) {
        const char c = name[i];
        const std::size_t printable = PrintableLength(name.substr(i));
        if (printable == 0) {
            if (!escaping) quoted += "'$'";
            escaping = true;
            const auto byte = static_cast<unsigned char>(c);
            quoted += '\\';
            if (const char named = NamedEscape(byte)) {
                quoted += named;
            } else {
                quoted += static_cast<char>('0' + (byte >> 6));
                quoted += static_cast<char>('0' + ((byte >> 3) & 7));
                quoted += static_cast<char>('0' + (byte & 7));
            }
            doubleQuotesFit = false;
            ++i;
            continue;
        }
        if (c == '\'') {
            quoted += "'\\''";
            escaping = false;
            singleQuote = true;
        } else {
            if (escaping) quoted += "''";
            escaping = false;
            quoted.append(name.substr(i, printable));
            if (printable == 1 && !SafeInDoubleQuotes(c, i == 0)) doubleQuotesFit = false;
        }
        i += printable;
    }
    if (singleQuote && doubleQuotesFit) {
        quoted.assign(1, '"').append(name).append(1, '"');
        return quoted;
    }
    return quoted + "'";
}

}  // namespace platform
