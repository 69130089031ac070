// The file list's storage: texts in large blocks, read back by index.
#include "platform/string_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::StringList;

// Get(i) returns the two texts passed to Add, concatenated. Order, duplicates, empty pairs, an
// embedded NUL and high bytes all come back unchanged.
TEST(StringList, KeepsOrderDuplicatesAndEmptyTexts) {
    StringList list;
    const std::vector<std::pair<std::string, std::string>> added = {
        {"C:\\Data\\", "a.txt"}, {"", ""}, {"C:\\Data\\", "a.txt"}, {"whole", ""}, {"", "second only"},
        {std::string("nul\0inside", 10), "\xFF\x80"},
    };
    // An empty pair must still take its own index, so Count equals the number of Add calls.
    for (const auto& [first, second] : added) list.Add(first, second);
    ASSERT_EQ(list.Count(), added.size());
    for (std::size_t i = 0; i < added.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list.Get(i), added[i].first + added[i].second);
        // Handed to the system as a zero-terminated text.
        EXPECT_EQ(list.Get(i).data()[list.Get(i).size()], '\0');
    }
}

// There are 20,000 texts. Every 997th one, starting with index 0, is 70,000 bytes or more; the
// rest are 20 to 319 bytes plus their index digits.
TEST(StringList, TextsAcrossAndBeyondBlocks) {
    StringList list;
    std::vector<std::string> expected;
    // Enough texts to fill many blocks, some longer than a block.
    for (std::size_t i = 0; i < 20000; ++i) {
        // For i = 0 this builds 70,000 'a' bytes followed by "0"; Add receives the first 7 bytes
        // and the rest separately.
        std::string text(i % 997 == 0 ? 70000 + i : 20 + i % 300, static_cast<char>('a' + i % 26));
        text += std::to_string(i);
        list.Add(text.substr(0, 7), text.substr(7));
        expected.push_back(std::move(text));
    }
    ASSERT_EQ(list.Count(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_EQ(list.Get(i), expected[i]) << i;
    }
}

// AddRefused stores a text with a code that RefusedCode returns. Entries from Add report 0, and
// all entries share one index sequence.
TEST(StringList, RefusedEntriesKeepTheirPlaceAndCode) {
    StringList list;
    list.Add("src/", "a.txt");
    list.AddRefused("src/locked/", 13);
    list.Add("src/", "b.txt");
    list.AddRefused("src/c.", 123);
    list.AddRefused("src/", 0);  // a code of 0 is no refusal
    ASSERT_EQ(list.Count(), 5u);
    const std::vector<std::pair<std::string, int>> expected = {
        {"src/a.txt", 0}, {"src/locked/", 13}, {"src/b.txt", 0}, {"src/c.", 123}, {"src/", 0}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list.Get(i), expected[i].first);
        EXPECT_EQ(list.RefusedCode(i), expected[i].second);
    }
}

}  // namespace
