// Resolving paths below a directory without following links, on a real
// file system: both ways (openat2, and the walk older kernels need) refuse
// the same links and the same climbs out, and letter case folds as the
// destinations that fold it do.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/key_set.h"
#include "platform/posix/beneath.h"
#include "platform/posix/letter_case.h"

namespace {

using platform::posix::FoldedName;
using platform::posix::KeyOfFoldedName;
using platform::posix::OpenBeneath;
using platform::posix::OpenBeneathByWalk;

// A fresh directory: top/dir/file, top/dir/inner/, a link to a directory,
// a link to a file, and a file beside the root that links lead to.
class Beneath : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "zarn-beneath-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        base_ = pattern;
        ASSERT_EQ(mkdir((base_ + "/top").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((base_ + "/top/dir").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((base_ + "/top/dir/inner").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((base_ + "/outside").c_str(), 0700), 0);
        Touch(base_ + "/top/dir/file");
        Touch(base_ + "/outside/secret");
        ASSERT_EQ(symlink("../outside", (base_ + "/top/out").c_str()), 0);
        ASSERT_EQ(symlink("dir", (base_ + "/top/sibling").c_str()), 0);
        ASSERT_EQ(symlink("../../outside/secret", (base_ + "/top/dir/to_secret").c_str()), 0);
        root_ = open((base_ + "/top").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(root_, 0);
    }

    void TearDown() override {
        close(root_);
        std::error_code error;
        std::filesystem::remove_all(base_, error);
        EXPECT_FALSE(error) << error.message();
    }

    static void Touch(const std::string& path) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
    }

    std::string base_;
    int root_ = -1;
};

struct Case {
    const char* relative;
    int flags;
    int error;  // 0: opens
};

const Case kCases[] = {
    {"dir/file", O_RDONLY, 0},
    {"dir/inner", O_PATH | O_DIRECTORY, 0},
    {"dir/./inner/../file", O_RDONLY, 0},
    {"", O_PATH | O_DIRECTORY, 0},
    {"out/secret", O_RDONLY, ELOOP},             // a link on the way
    {"out", O_PATH | O_DIRECTORY, ELOOP},        // a link at the end
    {"sibling/file", O_RDONLY, ELOOP},
    {"dir/to_secret", O_RDONLY, ELOOP},          // a file link, even with O_RDONLY
    {"../outside/secret", O_RDONLY, EXDEV},      // climbing out
    {"dir/../../outside/secret", O_RDONLY, EXDEV},
    {"dir/missing", O_RDONLY, ENOENT},
    {"dir/file/below", O_RDONLY, ENOTDIR},
};

TEST_F(Beneath, BothWaysRefuseLinksAndClimbsAlike) {
    for (const Case& c : kCases) {
        for (const bool walk : {false, true}) {
            SCOPED_TRACE(std::string(c.relative) + (walk ? " (walk)" : " (openat2)"));
            errno = 0;
            const int fd = walk ? OpenBeneathByWalk(root_, c.relative, c.flags) : OpenBeneath(root_, c.relative, c.flags);
            if (c.error == 0) {
                EXPECT_GE(fd, 0) << "errno " << errno;
            } else {
                EXPECT_EQ(fd, -1);
                EXPECT_EQ(errno, c.error);
            }
            if (fd >= 0) close(fd);
        }
    }
}

TEST_F(Beneath, CreatesNothingThroughALink) {
    for (const bool walk : {false, true}) {
        const int flags = O_WRONLY | O_CREAT | O_EXCL;
        const int fd = walk ? OpenBeneathByWalk(root_, "out/new", flags, 0600) : OpenBeneath(root_, "out/new", flags, 0600);
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, ELOOP);
        struct stat status {};
        EXPECT_NE(stat((base_ + "/outside/new").c_str(), &status), 0);
    }
}

TEST(LetterCase, FoldsAsFoldingFileSystemsDo) {
    const struct {
        const char* name;
        const char* folded;
    } cases[] = {
        {"readme.txt", "README.TXT"},
        {"Dir/Sub/a.TXT", "DIR/SUB/A.TXT"},
        {"caf\xc3\xa9", "CAF\xc3\x89"},  // é becomes É
        {"\xc3\xa4\xc3\xb6\xc3\xbc", "\xc3\x84\xc3\x96\xc3\x9c"},
        {"\xce\xb1\xce\xb2", "\xce\x91\xce\x92"},  // Greek alpha, beta
        {"bad\xff\xfe", "BAD\xff\xfe"},            // no UTF-8: bytes kept
        {"cut\xc3", "CUT\xc3"},                    // a character cut short
        {"", ""},
        {"/a/path/longer/than/a/short/string/holds/x.dat", "/A/PATH/LONGER/THAN/A/SHORT/STRING/HOLDS/X.DAT"},
        {"ascii/first/caf\xc3\xa9", "ASCII/FIRST/CAF\xc3\x89"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FoldedName(c.name), c.folded) << c.name;
        // The key the run records must be the folded name's, whichever way it is made.
        EXPECT_EQ(KeyOfFoldedName(c.name), platform::KeyOfBytes(c.folded)) << c.name;
    }
}

}  // namespace
