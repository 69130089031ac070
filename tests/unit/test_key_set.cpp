// The set of written destinations: membership through many growths, the
// key 0, and keys that differ in one bit or one byte.
#include "platform/key_set.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using platform::KeyOfBytes;
using platform::KeyOfPair;
using platform::KeySet;

TEST(KeySet, MembersAcrossGrowth) {
    KeySet set;
    std::set<std::uint64_t> reference;
    // Keys that share their low bits crowd into the same slots.
    for (std::uint64_t i = 0; i < 50000; ++i) {
        const std::uint64_t key = i % 3 == 0 ? i << 20 : i * 0x9E3779B97F4A7C15ull;
        EXPECT_EQ(set.Insert(key), reference.insert(key).second) << i;
    }
    EXPECT_EQ(set.Size(), reference.size());
    for (const std::uint64_t key : reference) ASSERT_TRUE(set.Contains(key)) << key;
    for (std::uint64_t i = 1; i < 2000; ++i) EXPECT_FALSE(set.Contains((i << 20) + 7)) << i;
}

TEST(KeySet, KeyZeroIsAMemberLikeAnyOther) {
    KeySet set;
    EXPECT_FALSE(set.Contains(0));
    EXPECT_TRUE(set.Insert(0));
    EXPECT_TRUE(set.Contains(0));
    EXPECT_FALSE(set.Insert(0));
}

TEST(KeySet, KeysTellNearTextsAndPairsApart) {
    const std::string names[] = {"dst\\a.txt", "dst\\b.txt",         "dst\\a.txu", "dst\\a.tx",
                                 "",           std::string(1, '\0'), "dst/a.txt"};
    std::set<std::uint64_t> keys;
    for (const auto& name : names) EXPECT_TRUE(keys.insert(KeyOfBytes(name)).second) << name;
    EXPECT_EQ(KeyOfBytes("dst\\a.txt"), KeyOfBytes(std::string("dst\\a.txt")));
    // Device and inode in either order are different identities.
    EXPECT_NE(KeyOfPair(1, 2), KeyOfPair(2, 1));
    EXPECT_NE(KeyOfPair(0, 0), KeyOfPair(0, 1));
    EXPECT_EQ(KeyOfPair(64769, 1234567), KeyOfPair(64769, 1234567));
}

}  // namespace

// Numbers stay with their keys while the table grows, and a key given again
// takes the newer number.
TEST(KeyIndex, NumbersFollowTheirKeysAcrossGrowth) {
    platform::KeyIndex index;
    for (std::uint64_t i = 0; i < 5000; ++i) index.Insert(i << 20, static_cast<std::size_t>(i * 3));
    index.Insert(7 << 20, 1);
    std::size_t value = 0;
    for (std::uint64_t i = 0; i < 5000; ++i) {
        ASSERT_TRUE(index.Find(i << 20, value)) << i;
        EXPECT_EQ(value, i == 7 ? 1 : i * 3) << i;
    }
    EXPECT_FALSE(index.Find((5000u << 20) + 12345, value));
}
