// Names quoted for messages as the system's copier quotes them (each row was
// read off its failure messages in a UTF-8 locale): pasted into a shell, the
// quoted text is the name again.
#include "platform/shell_quote.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::ShellQuoted;

TEST(ShellQuoted, AsTheSystemsCopierQuotesNames) {
    struct Case {
        std::string name;
        std::string quoted;
    };
    const std::vector<Case> cases = {
        {"s/plain", "'s/plain'"},
        {"", "''"},
        {"s/sp ace", "'s/sp ace'"},
        {"s/$x", "'s/$x'"},
        {"s/a*b", "'s/a*b'"},
        {"s/-x", "'s/-x'"},
        {"s/~t", "'s/~t'"},
        {"s/dq\"x", "'s/dq\"x'"},
        {"s2/a\\b", "'s2/a\\b'"},
        {"s/\xc3\xa9t\xc3\xa9", "'s/\xc3\xa9t\xc3\xa9'"},
        // A single quote alone reads best in double quotes; with a character
        // that means something there, it is written '\''.
        {"s/it's", "\"s/it's\""},
        {"s3/it's x", "\"s3/it's x\""},
        {"s3/it's@", "\"s3/it's@\""},
        {"s3/it'\xc3\xa9", "\"s3/it'\xc3\xa9\""},
        {"s2/a'$b", "'s2/a'\\''$b'"},
        {"s3/it's#", "'s3/it'\\''s#'"},
        {"s3/it's~", "'s3/it'\\''s~'"},
        {"s3/it's?", "'s3/it'\\''s?'"},
        {"s3/it's=", "'s3/it'\\''s='"},
        // Bytes that show no character, as $'...' between the quotes.
        {"s/nl\nx", "'s/nl'$'\\n''x'"},
        {"s2/t\tb", "'s2/t'$'\\t''b'"},
        {"s3/\nx", "'s3/'$'\\n''x'"},
        {"\nx", "''$'\\n''x'"},
        {"s2/\x7f", "'s2/'$'\\177'"},
        {"s/bad\xff", "'s/bad'$'\\377'"},
        {"s2/\xc2\x85", "'s2/'$'\\302\\205'"},
        {"s3/\xe2\x80\xa8", "'s3/'$'\\342\\200\\250'"},
        {"s2/q'\nz", "'s2/q'\\'''$'\\n''z'"},
        {"a\x1b[31m", "'a'$'\\033''[31m'"},
        // Broken sequences: each byte on its own.
        {"\xc3", "''$'\\303'"},
        {"\xe2\x80x", "''$'\\342\\200''x'"},
        {"\xc0\xaf", "''$'\\300\\257'"},
        {"\xed\xa0\x80", "''$'\\355\\240\\200'"},
        {"\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ShellQuoted(c.name), c.quoted) << c.name;
    }
}

}  // namespace
