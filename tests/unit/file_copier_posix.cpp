// The native copier's codes and its own rows: links at and on the way to
// the name, files with holes, sources that are no regular file, and the
// file size limit met part-way through a copy.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "file_copier_cases.h"
#include "platform/failures.h"
#include "platform/os.h"
#include "platform/posix/copy_ahead.h"
#include "platform/posix/copy_bytes.h"
#include "platform/posix/copy_steps.h"
#include "platform/posix/descriptor.h"
#include "platform/posix/error.h"
#include "platform/posix/own_name.h"
#include "platform/posix/temporary_name.h"

namespace copier_cases {

namespace {

// The system's answer to opening with flags a file of the given mode: 0, or
// why not (a privileged process may open what the mode forbids).
int CodeOfOpening(mode_t mode, int flags) {
    Tree tree;
    tree.Write("probe", "probe");
    const std::string path = tree.Path("probe");
    if (chmod(path.c_str(), mode) != 0) return errno;
    const int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return errno;
    close(fd);
    return 0;
}

void Link(Tree& tree, const char* text, const char* relative) {
    ASSERT_EQ(symlink(text, tree.Path(relative).c_str()), 0) << std::strerror(errno);
}

// A file of size bytes holding 4 KiB of data at each of offsets, holes
// elsewhere where the file system keeps them.
void WriteSparse(Tree& tree, const char* relative, std::initializer_list<off_t> offsets, off_t size) {
    tree.Write(relative, "");
    const int fd = open(tree.Path(relative).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const off_t offset : offsets) {
        const std::string data(4096, static_cast<char>('a' + offset % 26));
        ASSERT_EQ(pwrite(fd, data.data(), data.size(), offset), static_cast<ssize_t>(data.size()));
    }
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
}

// Where the source has holes, the copy has them too: it takes no more
// blocks than the source.
void CheckHolesKept(Tree& tree, const char* source, const char* target) {
    struct stat from {
    }, to{};
    ASSERT_EQ(lstat(tree.Path(source).c_str(), &from), 0);
    ASSERT_EQ(lstat(tree.Path(target).c_str(), &to), 0);
    if (from.st_blocks * 512 >= from.st_size) return;  // the file system keeps no holes here
    EXPECT_LT(to.st_blocks * 512, to.st_size);
    EXPECT_LE(to.st_blocks, from.st_blocks);
}

// While it lives, files may grow to 64 KiB only, and going past that is a
// failed write (EFBIG) instead of the signal that ends the process.
std::shared_ptr<void> FileSizeLimit(Tree&) {
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, &previous);
    struct rlimit old {};
    getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit limited = old;
    limited.rlim_cur = 64 * 1024;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    return std::shared_ptr<void>(nullptr, [old, previous](void*) {
        setrlimit(RLIMIT_FSIZE, &old);
        sigaction(SIGXFSZ, &previous, nullptr);
    });
}

}  // namespace

const Codes& SystemCodes() {
    static const Codes codes{EEXIST, EEXIST, EISDIR, EISDIR, ENOENT, ENOENT, CodeOfOpening(0444, O_WRONLY)};
    return codes;
}

std::vector<Row> SystemRows() {
    const auto alphaAnd = [](std::function<void(Tree&)> more) {
        return [more](Tree& tree) {
            tree.Write("src/a", "alpha");
            more(tree);
        };
    };
    const auto holesKept = [](Tree& tree) { CheckHolesKept(tree, "src/sparse", "dst/sparse"); };
    const std::string large(1 << 20, 'L');
    return {
        {.label = "a link at the name is replaced; the file it leads to stays",
         .arrange = alphaAnd([](Tree& tree) {
             tree.Write("outside/file", "outside");
             Link(tree, "../outside/file", "dst/a");
         }),
         .source = "src/a",
         .target = "dst/a"},
        {.label = "a link at the name that leads nowhere is replaced",
         .arrange = alphaAnd([](Tree& tree) { Link(tree, "nowhere", "dst/a"); }),
         .source = "src/a",
         .target = "dst/a"},
        {.label = "a link at the name that leads to a directory is replaced, nothing written there",
         .arrange = alphaAnd([](Tree& tree) {
             tree.Write("outside/keep", "outside");
             Link(tree, "../outside", "dst/a");
         }),
         .source = "src/a",
         .target = "dst/a"},
        {.label = "a link on the way to the name is not followed",
         .arrange = alphaAnd([](Tree& tree) {
             tree.MakeDirectory("outside");
             Link(tree, "../outside", "dst/via");
         }),
         .source = "src/a",
         .target = "dst/via/a",
         .code = ELOOP},
        {.label = "a link as the source arrives as a link with its text",
         .arrange = [](Tree& tree) { Link(tree, "some/where", "src/l"); },
         .source = "src/l",
         .target = "dst/l"},
        {.label = "a file with holes between and after its data",
         .arrange =
             [](Tree& tree) {
                 WriteSparse(tree, "src/sparse", {0, 4 << 20}, 8 << 20);
             },
         .source = "src/sparse",
         .target = "dst/sparse",
         .check = holesKept},
        {.label = "a file that begins with a hole",
         .arrange = [](Tree& tree) { WriteSparse(tree, "src/sparse", {1 << 20}, (1 << 20) + 4096); },
         .source = "src/sparse",
         .target = "dst/sparse",
         .check = holesKept},
        // Nothing listed these three as special files: to the copier they are
        // regular files that something else replaced, and never opened.
        {.label = "a named pipe as the source is not opened",
         .arrange = [](Tree& tree) { ASSERT_EQ(mkfifo(tree.Path("src/pipe").c_str(), 0600), 0); },
         .source = "src/pipe",
         .target = "dst/pipe",
         .code = platform::posix::kNoLongerRegular},
        {.label = "a socket as the source",
         .arrange =
             [](Tree& tree) {
                 const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                 ASSERT_GE(fd, 0);
                 sockaddr_un address{};
                 address.sun_family = AF_UNIX;
                 const std::string path = tree.Path("src/socket");
                 ASSERT_LT(path.size(), sizeof address.sun_path);
                 std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
                 EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
                 close(fd);
             },
         .source = "src/socket",
         .target = "dst/socket",
         .code = platform::posix::kNoLongerRegular},
        {.label = "a device as the source",
         .source = "/dev/null",
         .target = "dst/null",
         .code = platform::posix::kNoLongerRegular},
        {.label = "a source this process may not read",
         .arrange = alphaAnd([](Tree& tree) { ASSERT_EQ(chmod(tree.Path("src/a").c_str(), 0), 0); }),
         .source = "src/a",
         .target = "dst/a",
         .code = CodeOfOpening(0, O_RDONLY)},
        {.label = "the file size limit met part-way through a new file",
         .arrange = [large](Tree& tree) { tree.Write("src/large", large); },
         .source = "src/large",
         .target = "dst/large",
         .code = EFBIG,
         .whileCopying = FileSizeLimit},
        {.label = "the file size limit met part-way through a new file above the size made under its own name",
         .arrange = [large](Tree& tree) { tree.Write("src/large", large + "L"); },
         .source = "src/large",
         .target = "dst/large",
         .code = EFBIG,
         .whileCopying = FileSizeLimit},
        {.label = "the file size limit met part-way through a file that replaces another",
         .arrange =
             [large](Tree& tree) {
                 tree.Write("src/large", large);
                 tree.Write("dst/large", "the old copy");
             },
         .source = "src/large",
         .target = "dst/large",
         .code = EFBIG,
         .whileCopying = FileSizeLimit},
    };
}

}  // namespace copier_cases

namespace {

std::string ContentsOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Files of the kernel's that tell a size of a page and hold a line: the copy
// holds what reading gives, never padded with zeros to the size told (such a
// file looks like one with holes).
TEST(FileCopierPosix, AFileHoldingLessThanItsSizeIsCopiedAsRead) {
    const std::string directory = "/sys/kernel/mm/transparent_hugepage/";
    struct stat status {};
    if (stat((directory + "enabled").c_str(), &status) != 0 || status.st_size == 0 ||
        status.st_blocks * 512 >= status.st_size) {
        GTEST_SKIP() << "no kernel file here that tells more than it holds";
    }
    const std::string read = ContentsOf(directory + "enabled");
    ASSERT_LT(static_cast<off_t>(read.size()), status.st_size);
    copier_cases::Tree tree;
    tree.MakeDirectory("dst");
    platform::os::SetRoots(directory, tree.Path("dst") + "/");
    platform::os::FileCopier copier;
    ASSERT_TRUE(copier.Copy(directory + "enabled", tree.Path("dst/enabled"), false)) << platform::os::LastError();
    EXPECT_EQ(ContentsOf(tree.Path("dst/enabled")), read);
}

// A file made under its own name goes again only while the name holds it:
// one another process renamed over it meanwhile stays.
TEST(FileCopierPosix, AFileMadeUnderItsOwnNameIsRemovedOnlyWhileItIsStillThere) {
    copier_cases::Tree tree;
    tree.MakeDirectory("dst");
    const int dir = open(tree.Path("dst").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    {
        platform::posix::OwnNameFile created;
        ASSERT_EQ(created.Create(dir, "a").code(), 0);
        struct stat status {};
        ASSERT_EQ(fstat(created.get(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0u);  // no bits while it is written
        platform::posix::OwnNameFile second;
        EXPECT_EQ(second.Create(dir, "a").code(), EEXIST);  // a taken name is left as it was
    }
    {
        platform::posix::OwnNameFile created;
        ASSERT_EQ(created.Create(dir, "b").code(), 0);
        created.Remove();
        EXPECT_NE(access(tree.Path("dst/b").c_str(), F_OK), 0);
    }
    {
        platform::posix::OwnNameFile created;
        ASSERT_EQ(created.Create(dir, "c").code(), 0);
        tree.Write("dst/other", "another's");
        ASSERT_EQ(rename(tree.Path("dst/other").c_str(), tree.Path("dst/c").c_str()), 0);
    }
    EXPECT_EQ(ContentsOf(tree.Path("dst/c")), "another's");
    {
        platform::posix::OwnNameFile created;
        ASSERT_EQ(created.Create(dir, "d").code(), 0);
        ASSERT_EQ(write(created.get(), "d", 1), 1);
        EXPECT_EQ(created.Keep().code(), 0);
    }
    EXPECT_EQ(ContentsOf(tree.Path("dst/d")), "d");
    close(dir);
}

// A temporary name is kept or discarded by an explicit call, each of which
// says whether it worked: a rename that failed leaves the file under the
// temporary name for the discard, and the discard removes only what was
// made under the name.
TEST(FileCopierPosix, ATemporaryNameIsKeptOrDiscardedAndOnlyWhatWasMadeGoes) {
    using platform::posix::Error;
    using platform::posix::TemporaryName;
    copier_cases::Tree tree;
    tree.MakeDirectory("dst");
    tree.MakeDirectory("dst/taken");
    const platform::posix::FileDescriptor dir(open(tree.Path("dst").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid());
    const auto make = [&] {
        return TemporaryName::Make(dir.get(), [&](const char* free) {
            return Error::Unless(
                platform::posix::FileDescriptor(openat(dir.get(), free, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600))
                    .valid());
        });
    };
    const auto exists = [&](const std::string& name) {
        struct stat status {};
        return fstatat(dir.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    };

    TemporaryName kept = make();
    ASSERT_FALSE(kept.empty());
    EXPECT_FALSE(kept.KeepAs("kept"));
    EXPECT_TRUE(exists("kept"));
    EXPECT_FALSE(kept.Discard());  // nothing left to discard
    EXPECT_TRUE(exists("kept"));

    TemporaryName refused = make();
    const std::string refusedName = refused.c_str();
    EXPECT_TRUE(refused.KeepAs("taken").Is(EISDIR));  // a file never replaces a directory
    EXPECT_TRUE(exists(refusedName));
    EXPECT_FALSE(refused.Discard());
    EXPECT_FALSE(exists(refusedName));

    TemporaryName stuck = make();
    const std::string stuckName = stuck.c_str();
    // A directory put in its place is not what was made there: it stays,
    // even where it got the number the file had.
    ASSERT_EQ(unlinkat(dir.get(), stuckName.c_str(), 0), 0);
    ASSERT_EQ(mkdirat(dir.get(), stuckName.c_str(), 0700), 0);
    EXPECT_FALSE(stuck.Discard());
    EXPECT_TRUE(exists(stuckName));
}

// Feeds a source directory to the in-source test, as the scan's listing does.
void Listed(const std::string& dir) {
    int error = 0;
    const platform::os::ListingPtr listing = platform::os::OpenListing(dir, error);
    ASSERT_TRUE(listing) << dir << ": " << std::strerror(error);
}

// Whether the copy of source onto target is refused with "File exists".
void ExpectRefused(platform::os::FileCopier& copier, const std::string& source, const std::string& target) {
    EXPECT_FALSE(copier.Copy(source, target, false)) << target;
    EXPECT_EQ(platform::os::LastError(), EEXIST) << target;
}

// A source directory is never written into, whatever path leads the
// destination there: the directories the scan listed are known by identity.
TEST(FileCopierPosix, NothingIsWrittenIntoASourceDirectoryWhateverThePath) {
    namespace os = platform::os;
    {
        SCOPED_TRACE("the destination root given as a link to the source");
        copier_cases::Tree tree;
        tree.Write("src/a", "a");
        tree.Write("src/sub/b", "b");
        copier_cases::Link(tree, "src", "alias");
        const copier_cases::Tree::Snapshot before = tree.Take();
        os::SetRoots(tree.Path("src") + "/", tree.Path("alias") + "/");
        Listed(tree.Path("src") + "/");
        Listed(tree.Path("src/sub") + "/");
        os::FileCopier copier;
        ExpectRefused(copier, tree.Path("src/a"), tree.Path("alias/a"));
        ExpectRefused(copier, tree.Path("src/sub/b"), tree.Path("alias/sub/b"));
        EXPECT_FALSE(os::MakeDirectory(tree.Path("alias/sub/new")));
        EXPECT_EQ(os::LastError(), EEXIST);
        copier.EndPlan();
        EXPECT_EQ(tree.Take(), before);
    }
    {
        SCOPED_TRACE("a destination inside the source, which the scan lists too, is written as ever");
        copier_cases::Tree tree;
        tree.Write("src/a", "a");
        tree.Write("src/backup/a", "the copy of an earlier run");
        tree.Write("src/backup/old/x", "x");
        os::SetRoots(tree.Path("src") + "/", tree.Path("src/backup") + "/");
        for (const char* dir : {"src", "src/backup", "src/backup/old"}) Listed(tree.Path(dir) + "/");
        os::FileCopier copier;
        EXPECT_TRUE(copier.Copy(tree.Path("src/a"), tree.Path("src/backup/a"), false)) << os::LastError();
        EXPECT_TRUE(os::MakeDirectory(tree.Path("src/backup/backup"))) << os::LastError();
        EXPECT_TRUE(os::MakeDirectory(tree.Path("src/backup/backup/old"))) << os::LastError();
        EXPECT_TRUE(copier.Copy(tree.Path("src/backup/old/x"), tree.Path("src/backup/backup/old/x"), false))
            << os::LastError();
        copier.EndPlan();
        EXPECT_EQ(ContentsOf(tree.Path("src/backup/a")), "a");
        EXPECT_EQ(ContentsOf(tree.Path("src/backup/backup/old/x")), "x");
    }
    {
        SCOPED_TRACE("the source mounted below the destination");
        copier_cases::Tree tree;
        tree.Write("src/f", "f");
        tree.Write("src/sub/f", "sub/f");
        tree.MakeDirectory("dst/sub");
        tree.MakeDirectory("dst/other");
        if (mount(tree.Path("src").c_str(), tree.Path("dst/sub").c_str(), nullptr, MS_BIND, nullptr) != 0) {
            GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
        }
        os::SetRoots(tree.Path("src") + "/", tree.Path("dst") + "/");
        Listed(tree.Path("src") + "/");
        Listed(tree.Path("src/sub") + "/");
        os::FileCopier copier;
        ExpectRefused(copier, tree.Path("src/sub/f"), tree.Path("dst/sub/f"));
        EXPECT_FALSE(os::MakeDirectory(tree.Path("dst/sub/new")));
        EXPECT_EQ(os::LastError(), EEXIST);
        // Beside it the destination is written as ever.
        EXPECT_TRUE(copier.Copy(tree.Path("src/f"), tree.Path("dst/other/f"), false)) << os::LastError();
        copier.EndPlan();
        EXPECT_EQ(ContentsOf(tree.Path("src/f")), "f");
        EXPECT_EQ(umount2(tree.Path("dst/sub").c_str(), MNT_DETACH), 0);
        struct stat status {};
        EXPECT_NE(stat(tree.Path("src/new").c_str(), &status), 0);
    }
}

// A directory that cannot be made fails with the system's own reason, and
// one that stands by then (a worker made it) is no failure.
TEST(FileCopierPosix, ADirectoryThatCannotBeMadeKeepsTheSystemsReason) {
    namespace os = platform::os;
    copier_cases::Tree tree;
    tree.Write("dst/file", "a file where a directory goes");
    copier_cases::Link(tree, "../outside", "dst/link");
    tree.MakeDirectory("outside");
    tree.MakeDirectory("dst/stands");
    tree.MakeDirectory("dst/ro");
    // Above the destination root, where links are followed.
    tree.Write("plain", "a file on the way to the destination");
    copier_cases::Link(tree, "nowhere", "dangling");
    os::SetRoots(tree.Path("src") + "/", tree.Path("dst") + "/");
    const struct {
        const char* path;
        int code;
    } cases[] = {{"dst/file", ENOTDIR},          {"dst/link", ELOOP}, {"dst/stands", 0},
                 {"dst/missing/deeper", ENOENT}, {"plain", ENOTDIR},  {"dangling", ENOENT}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        errno = 0;
        EXPECT_EQ(os::MakeDirectory(tree.Path(c.path)), c.code == 0);
        if (c.code != 0) {
            EXPECT_EQ(os::LastError(), c.code);
        }
    }
    struct stat status {};
    EXPECT_NE(stat(tree.Path("outside/link").c_str(), &status), 0);
    if (mount("zarn-ro", tree.Path("dst/ro").c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) {
        GTEST_SKIP() << "no read-only mount here: " << std::strerror(errno);
    }
    EXPECT_FALSE(os::MakeDirectory(tree.Path("dst/ro/new")));
    EXPECT_EQ(os::LastError(), EROFS);
    EXPECT_EQ(umount2(tree.Path("dst/ro").c_str(), MNT_DETACH), 0);
}

}  // namespace

namespace copier_cases {
namespace {

// Lists dir (ending with the delimiter) as the scan does, so that the
// copier knows what the listing saw.
void ListAsTheScan(const std::string& dir) {
    int error = 0;
    const platform::os::ListingPtr listing = platform::os::OpenListing(dir, error);
    ASSERT_TRUE(listing) << std::strerror(error);
    std::uint32_t attributes = 0;
    std::string name;
    while (platform::os::NextEntry(*listing, attributes, name) == 0) {
    }
}

// Another program saves a file the usual way after the listing: a new file
// renamed over the old name. What the name holds when it is opened is
// copied, with its own contents, mode and time. A special file the listing
// saw is made anew as what was listed, from a look at its name; a listed
// file that turned into one, or a listed special file that turned into a
// file, is refused for that, and none is ever opened (a FIFO would hold the
// run).
TEST(FileCopierPosix, WhatTheNameHoldsWhenOpenedIsCopied) {
    Tree tree;
    tree.Write("src/saved", "as listed");
    tree.Write("src/became-fifo", "a file");
    tree.Write("newer", "saved since");
    ASSERT_EQ(chmod(tree.Path("newer").c_str(), 0640), 0);
    const struct timespec times[2] = {{1'000'000'000, 5}, {1'000'000'000, 5}};
    ASSERT_EQ(utimensat(AT_FDCWD, tree.Path("newer").c_str(), times, 0), 0);
    ASSERT_EQ(mkfifo(tree.Path("src/fifo").c_str(), 0640), 0);
    ASSERT_EQ(mkfifo(tree.Path("src/was-fifo").c_str(), 0600), 0);
    const std::string source = tree.Path("src") + "/";
    const std::string destination = tree.Path("dst") + "/";
    platform::os::SetRoots(source, destination);
    ListAsTheScan(source);
    ASSERT_EQ(rename(tree.Path("newer").c_str(), tree.Path("src/saved").c_str()), 0);
    ASSERT_EQ(unlink(tree.Path("src/became-fifo").c_str()), 0);
    ASSERT_EQ(mkfifo(tree.Path("src/became-fifo").c_str(), 0600), 0);
    ASSERT_EQ(unlink(tree.Path("src/was-fifo").c_str()), 0);
    tree.Write("src/was-fifo", "a file now");
    platform::os::FileCopier copier;
    ASSERT_TRUE(copier.Copy(source + "saved", destination + "saved", false)) << platform::os::LastError();
    EXPECT_EQ(ContentsOf(destination + "saved"), "saved since");
    struct stat copied {};
    ASSERT_EQ(stat((destination + "saved").c_str(), &copied), 0);
    EXPECT_EQ(copied.st_mode & 07777, 0640u);
    EXPECT_EQ(copied.st_mtim.tv_sec, 1'000'000'000);
    EXPECT_EQ(copied.st_mtim.tv_nsec, 5);
    ASSERT_TRUE(copier.Copy(source + "fifo", destination + "fifo", false)) << platform::os::LastError();
    struct stat made {};
    ASSERT_EQ(lstat((destination + "fifo").c_str(), &made), 0);
    EXPECT_TRUE(S_ISFIFO(made.st_mode));
    EXPECT_EQ(made.st_mode & 07777, 0640u);
    EXPECT_FALSE(copier.Copy(source + "became-fifo", destination + "became-fifo", false));
    EXPECT_EQ(platform::os::LastError(), platform::posix::kNoLongerRegular);
    EXPECT_FALSE(copier.Copy(source + "was-fifo", destination + "was-fifo", false));
    EXPECT_EQ(platform::os::LastError(), platform::posix::kNotAsListed);
    EXPECT_FALSE(std::filesystem::exists(destination + "became-fifo"));
    EXPECT_FALSE(std::filesystem::exists(destination + "was-fifo"));
}

// A file mounted over a listed name shows the listing the number of the
// file beneath it; what the mount shows is the file, and is copied.
TEST(FileCopierPosix, AFileMountedOverAListedNameIsCopied) {
    Tree tree;
    tree.Write("src/mounted", "beneath the mount");
    tree.Write("elsewhere", "mounted over it");
    const std::string mountPoint = tree.Path("src/mounted");
    if (mount(tree.Path("elsewhere").c_str(), mountPoint.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "cannot mount a file here: " << std::strerror(errno);
    }
    const std::shared_ptr<void> unmount(nullptr, [&](void*) { umount2(mountPoint.c_str(), MNT_DETACH); });
    const std::string source = tree.Path("src") + "/";
    const std::string destination = tree.Path("dst") + "/";
    platform::os::SetRoots(source, destination);
    ListAsTheScan(source);
    platform::os::FileCopier copier;
    ASSERT_TRUE(copier.Copy(source + "mounted", destination + "mounted", false)) << platform::os::LastError();
    EXPECT_EQ(ContentsOf(destination + "mounted"), "mounted over it");
}

// Below the source root every listing starts from the root's descriptor:
// without it there is no listing, with the root's own reason.
TEST(FileCopierPosix, NoListingBelowASourceRootThatCannotBeOpened) {
    Tree tree;
    tree.Write("elsewhere/sub/f", "f");
    const std::string source = tree.Path("missing") + "/";
    platform::os::SetRoots(source, tree.Path("dst") + "/");
    int error = 0;
    EXPECT_FALSE(platform::os::OpenListing(source + "sub/", error));
    EXPECT_EQ(error, ENOENT);
    EXPECT_FALSE(platform::os::OpenListing(source, error));
    EXPECT_EQ(error, ENOENT);
}

// A file with holes that shrinks while it is copied: the copy ends where
// the file ends now, never padded with zeros to the size it had.
TEST(FileCopierPosix, AFileWithHolesThatShrankIsNotPaddedOut) {
    Tree tree;
    WriteSparse(tree, "sparse", {0, 4 << 20}, 8 << 20);
    const platform::posix::FileDescriptor in(open(tree.Path("sparse").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(in.valid());
    struct stat status {};
    ASSERT_EQ(fstat(in.get(), &status), 0);
    if (status.st_blocks * 512 >= status.st_size) GTEST_SKIP() << "the file system keeps no holes here";
    ASSERT_EQ(truncate(tree.Path("sparse").c_str(), 1 << 20), 0);  // after its size was taken
    const platform::posix::FileDescriptor out(
        open(tree.Path("copy").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(out.valid());
    std::vector<char> buffer(1 << 17);
    const platform::posix::Error copied = platform::posix::CopyBytes(in.get(), out.get(), status, buffer);
    ASSERT_FALSE(copied) << std::strerror(copied.code());
    EXPECT_EQ(std::filesystem::file_size(tree.Path("copy")), 1u << 20);
    EXPECT_EQ(ContentsOf(tree.Path("copy")), ContentsOf(tree.Path("sparse")));
}

// The copy takes its look at a source's name (a regular file) for the file
// it then opens, and proves that on the way: something else put in the
// name's place between the look and the opening is never read but refused,
// and another regular file is copied whole with its own status, also one of
// the same size and time.
TEST(FileCopierPosix, WhatTheNameHeldWhenLookedAtIsProvenBeforeItIsRead) {
    using platform::posix::kNoLongerRegular;
    struct Case {
        const char* label;
        const char* before;  // the file looked at
        std::function<void(Tree&, const std::string&)> swap;
        int code;
        const char* contents;  // the copy's, where it is made
        mode_t mode;
    };
    const auto regular = [](const char* contents, mode_t mode, bool sameTime) {
        return [=](Tree& tree, const std::string& path) {
            struct stat old {};
            ASSERT_EQ(lstat(path.c_str(), &old), 0);
            tree.Write("new", contents);
            ASSERT_EQ(chmod(tree.Path("new").c_str(), mode), 0);
            if (sameTime) {
                const struct timespec times[2] = {old.st_atim, old.st_mtim};
                ASSERT_EQ(utimensat(AT_FDCWD, tree.Path("new").c_str(), times, 0), 0);
            }
            ASSERT_EQ(rename(tree.Path("new").c_str(), path.c_str()), 0);
        };
    };
    const auto fifo = [](Tree&, const std::string& path) {
        ASSERT_EQ(unlink(path.c_str()), 0);
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    };
    const Case cases[] = {
        {"unchanged", "old contents", nullptr, 0, "old contents", 0640},
        {"another file", "old contents", regular("new and longer contents", 0600, false), 0, "new and longer contents",
         0600},
        {"same size and time", "old contents", regular("NEW CONTENTS", 0604, true), 0, "NEW CONTENTS", 0604},
        {"a FIFO", "old contents", fifo, kNoLongerRegular, nullptr, 0},
        {"a FIFO for an empty file", "", fifo, kNoLongerRegular, nullptr, 0},
        {"a directory", "old contents",
         [](Tree&, const std::string& path) {
             ASSERT_EQ(unlink(path.c_str()), 0);
             ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
         },
         EISDIR, nullptr, 0},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.label);
        Tree tree;
        tree.Write("src/a", row.before);
        ASSERT_EQ(chmod(tree.Path("src/a").c_str(), 0640), 0);
        const platform::posix::FileDescriptor dir(open(tree.Path("src").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(dir.valid());
        struct stat status {};
        ASSERT_EQ(fstatat(dir.get(), "a", &status, AT_SYMLINK_NOFOLLOW), 0);
        if (row.swap) row.swap(tree, tree.Path("src/a"));
        platform::posix::FileDescriptor in;
        ASSERT_FALSE(platform::posix::OpenSourceAsSeen(dir.get(), "a", in));
        const platform::posix::FileDescriptor out(
            open(tree.Path("copy").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0));
        ASSERT_TRUE(out.valid());
        const platform::posix::Creator creator;
        std::vector<char> buffer(1 << 17);
        struct stat made {};
        platform::posix::Unkept unkept;
        const platform::posix::Error error =
            platform::posix::FillCopy(in.get(), out.get(), status, false, creator, buffer, 0, made, unkept);
        EXPECT_EQ(error.code(), row.code) << std::strerror(error.code());
        if (row.code != 0) {
            EXPECT_EQ(std::filesystem::file_size(tree.Path("copy")), 0u);
            continue;
        }
        struct stat opened {};
        ASSERT_EQ(fstat(in.get(), &opened), 0);
        EXPECT_EQ(status.st_ino, opened.st_ino);  // the status is the copied file's
        EXPECT_EQ(ContentsOf(tree.Path("copy")), row.contents);
        struct stat copy {};
        ASSERT_EQ(stat(tree.Path("copy").c_str(), &copy), 0);
        EXPECT_EQ(copy.st_mode & 07777, row.mode);
        EXPECT_EQ(copy.st_mtim.tv_sec, opened.st_mtim.tv_sec);
        EXPECT_EQ(copy.st_mtim.tv_nsec, opened.st_mtim.tv_nsec);
    }
}

// The status a copy ends with tells the links of the file read, which hard
// links are matched by, also where the look before told fewer: a link made
// within a time step of the file system moves no time it keeps (here its
// change time is put into the look, as such a file system would show it).
TEST(FileCopierPosix, TheStatusCopiedTellsTheLinksOfTheFileRead) {
    Tree tree;
    tree.Write("src/a", "two names");
    const platform::posix::FileDescriptor dir(open(tree.Path("src").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid());
    struct stat status {};
    ASSERT_EQ(fstatat(dir.get(), "a", &status, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_EQ(status.st_nlink, 1u);
    ASSERT_EQ(link(tree.Path("src/a").c_str(), tree.Path("src/b").c_str()), 0);
    struct stat linked {};
    ASSERT_EQ(lstat(tree.Path("src/a").c_str(), &linked), 0);
    status.st_ctim = linked.st_ctim;
    platform::posix::FileDescriptor in;
    ASSERT_FALSE(platform::posix::OpenSourceAsSeen(dir.get(), "a", in));
    const platform::posix::FileDescriptor out(
        open(tree.Path("copy").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0));
    ASSERT_TRUE(out.valid());
    const platform::posix::Creator creator;
    std::vector<char> buffer(1 << 17);
    struct stat made {};
    platform::posix::Unkept unkept;
    ASSERT_FALSE(platform::posix::FillCopy(in.get(), out.get(), status, false, creator, buffer, 0, made, unkept));
    EXPECT_EQ(status.st_nlink, 2u);
    EXPECT_EQ(ContentsOf(tree.Path("copy")), "two names");
}

// Workers run far ahead while the pass takes every third entry and passes
// over the rest: each entry taken gets its own result, and one passed over
// is dropped before its slot goes back to the workers (under
// ThreadSanitizer, a touch of the slot after that is a data race).
TEST(CopyAhead, EntriesPassedOverAreDroppedWhileWorkersGoOn) {
    Tree tree;
    platform::os::SetRoots(tree.Path("src") + "/", tree.Path("dst") + "/");
    constexpr std::size_t kCount = 20000;
    std::vector<std::atomic<int>> done(kCount);
    platform::posix::CopyAhead ahead(
        kCount,
        [](std::size_t index, std::string& source, std::string& target) {
            source = "src/f" + std::to_string(index);
            target = "dst/f" + std::to_string(index);
            return true;
        },
        [&](std::size_t index, const std::string&, const std::string& target, platform::posix::AheadTools&,
            const platform::posix::CopyAhead::Linking&, platform::posix::AheadResult& result) {
            ++done[index];
            EXPECT_EQ(target, "dst/f" + std::to_string(index));
            result.kind = platform::posix::AheadResult::Kind::Linked;
            result.made.st_ino = static_cast<ino_t>(index + 1);
        },
        2, 1, 256, 8);
    ASSERT_TRUE(ahead.HasWorkers());
    std::size_t linked = 0;
    for (std::size_t index = 1; index < kCount; index += 3) {
        // A pass slower than its workers, as one that copies is.
        std::this_thread::sleep_for(std::chrono::microseconds(20));
        const platform::posix::AheadResult result = ahead.Take(index);
        if (result.kind == platform::posix::AheadResult::Kind::Left) continue;
        ASSERT_EQ(result.kind, platform::posix::AheadResult::Kind::Linked);
        EXPECT_EQ(result.made.st_ino, static_cast<ino_t>(index + 1));
        ++linked;
    }
    ahead.StopAndUndo();
    EXPECT_GT(linked, 0u);
    for (std::size_t index = 0; index < kCount; ++index) EXPECT_LE(done[index].load(), 1) << index;
}

// Whatever escapes an entry in a worker (the program's own failures are no
// std::exception) leaves that entry to the pass, whatever the entry had set
// before it threw, and ends nothing else: the same worker goes on. The pass
// takes each entry only once a worker has begun it, so that every result
// comes from a worker and none is Left merely because no worker came.
TEST(CopyAhead, AFailureEscapingAnEntryLeavesItToThePass) {
    Tree tree;
    platform::os::SetRoots(tree.Path("src") + "/", tree.Path("dst") + "/");
    constexpr std::size_t kCount = 400;
    std::vector<std::atomic<bool>> begun(kCount);
    platform::posix::CopyAhead ahead(
        kCount,
        [](std::size_t index, std::string& source, std::string& target) {
            source = "src/f" + std::to_string(index);
            target = "dst/f" + std::to_string(index);
            return true;
        },
        [&](std::size_t index, const std::string&, const std::string&, platform::posix::AheadTools&,
            const platform::posix::CopyAhead::Linking&, platform::posix::AheadResult& result) {
            begun[index] = true;
            result.kind = platform::posix::AheadResult::Kind::Linked;
            result.made.st_ino = static_cast<ino_t>(index + 1);
            if (index % 2 == 0) throw platform::EOSError(EIO, "a failure of the program's own");
        },
        1, 1, 256, 8);  // one worker: it must outlive every failure for the run to go on
    ASSERT_TRUE(ahead.HasWorkers());
    for (std::size_t index = 1; index < kCount; ++index) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!begun[index] && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ASSERT_TRUE(begun[index]) << "no worker came to entry " << index << " after the failures before it";
        const platform::posix::AheadResult result = ahead.Take(index);
        if (index % 2 == 0) {
            EXPECT_EQ(result.kind, platform::posix::AheadResult::Kind::Left) << index;
        } else {
            ASSERT_EQ(result.kind, platform::posix::AheadResult::Kind::Linked) << index;
            EXPECT_EQ(result.made.st_ino, static_cast<ino_t>(index + 1)) << index;
        }
    }
    ahead.StopAndUndo();
}

}  // namespace
}  // namespace copier_cases
