// Letter case on Win32: names folded as the file systems compare them.
#include <windows.h>

#include "platform/os.h"

namespace platform::os {

namespace {

// Upper case without regard to the user's locale, in the ANSI code page, so
// that double-byte characters are folded whole or not at all.
std::string Folded(std::string_view text) {
    std::string folded(text);
    bool plain = true;
    for (char& c : folded) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (static_cast<unsigned char>(c) >= 0x80) plain = false;
    }
    if (!plain) {
        const int length =
            LCMapStringA(LOCALE_INVARIANT, LCMAP_UPPERCASE, text.data(), static_cast<int>(text.size()), nullptr, 0);
        if (length > 0) {
            folded.assign(static_cast<std::size_t>(length), '\0');
            LCMapStringA(LOCALE_INVARIANT, LCMAP_UPPERCASE, text.data(), static_cast<int>(text.size()), folded.data(),
                         length);
        }
    }
    return folded;
}

}  // namespace

FoldFn LetterCaseFold() { return Folded; }

}  // namespace platform::os
