// Paths below the run's roots, resolved without following links.
#include "platform/posix/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform::posix {

void Root::Set(std::string text) {
    const std::lock_guard<std::mutex> lock(mutex_);
    text_ = std::move(text);
    const int old = fd_.exchange(-1);
    if (old >= 0) close(old);
}

bool Root::Below(std::string_view path, std::string_view& relative) const {
    if (text_.empty() || path.size() <= text_.size() || path.compare(0, text_.size(), text_) != 0) return false;
    relative = path.substr(text_.size());
    return true;
}

int Root::Descriptor() {
    int fd = fd_.load();
    if (fd >= 0) return fd;
    const std::lock_guard<std::mutex> lock(mutex_);
    fd = fd_.load();
    if (fd < 0) {
        // The root is taken as given: a link to it is followed.
        fd = open(text_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) fd_.store(fd);
    }
    return fd;
}

Root& SourceTree() {
    static Root root;
    return root;
}

Root& DestinationTree() {
    static Root root;
    return root;
}

namespace {

// Kernels before openat2 answer ENOSYS once; the walk below serves then.
std::atomic<bool> g_noOpenat2{false};

int OpenWithResolve(int dir, const char* relative, int flags, mode_t mode) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(static_cast<unsigned>(flags));
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (int tries = 0;; ++tries) {
        const long fd = syscall(SYS_openat2, dir, relative, &how, sizeof how);
        // A rename elsewhere on the file system meanwhile: simply again.
        if (fd < 0 && errno == EAGAIN && tries < 8) continue;
        return static_cast<int>(fd);
    }
}

}  // namespace

bool NormalNames(std::string_view relative, std::vector<std::string>& names) {
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos) end = relative.size();
        const std::string_view name = relative.substr(start, end - start);
        if (name == "..") {
            if (names.empty()) return false;
            names.pop_back();
        } else if (!name.empty() && name != ".") {
            names.emplace_back(name);
        }
        start = end + 1;
    }
    return true;
}

int OpenBeneathByWalk(int dir, std::string_view relative, int flags, mode_t mode) {
    flags |= O_NOFOLLOW | O_CLOEXEC;
    std::vector<std::string> names;
    if (!NormalNames(relative, names)) {
        errno = EXDEV;
        return -1;
    }
    if (names.empty()) return openat(dir, ".", flags, mode);
    FileDescriptor current;
    int at = dir;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const bool last = i + 1 == names.size();
        const int fd = last ? openat(at, names[i].c_str(), flags, mode)
                            : openat(at, names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            // O_NOFOLLOW meets a link as "not a directory" in some cases;
            // say what stands there.
            struct stat status {};
            if ((errno == ENOTDIR || errno == EEXIST) &&
                fstatat(at, names[i].c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)) {
                errno = ELOOP;
            }
            return -1;
        }
        if (last) return fd;
        current = FileDescriptor(fd);
        at = current.get();
    }
    return -1;
}

int OpenBeneath(int dir, std::string_view relative, int flags, mode_t mode) {
    // No O_NOFOLLOW for openat2: with O_PATH it would open a final link
    // itself, where the resolve flags refuse it as a link (ELOOP).
    flags |= O_CLOEXEC;
    if (relative.empty()) return openat(dir, ".", flags, mode);
    if (!g_noOpenat2.load(std::memory_order_relaxed)) {
        const std::string text(relative);
        const int fd = OpenWithResolve(dir, text.c_str(), flags, mode);
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM && errno != EAGAIN)) return fd;
        if (errno == ENOSYS) {
            g_noOpenat2.store(true, std::memory_order_relaxed);
        } else if (errno == EPERM) {
            // A system-call filter (some containers) refuses openat2 with
            // EPERM; a walk that works where openat2 did not tells it from
            // the file's own refusal, which the walk meets too.
            const int walked = OpenBeneathByWalk(dir, relative, flags, mode);
            if (walked >= 0) g_noOpenat2.store(true, std::memory_order_relaxed);
            return walked;
        }
        // EAGAIN: renames elsewhere kept openat2 from a safe answer; the walk
        // needs none.
    }
    return OpenBeneathByWalk(dir, relative, flags, mode);
}

int Places::Directory(std::string_view directory) {
    if (!directory.empty() && directory.back() == '/') directory.remove_suffix(1);
    if (fd_.valid() || held_) {
        if (open_ == directory) return held_ ? root_.Descriptor() : fd_.get();
    }
    Forget();
    std::string key(directory);
    key += '/';
    std::string_view relative;
    if (key == root_.Text()) {
        if (root_.Descriptor() < 0) return -1;
        held_ = true;
    } else if (root_.Below(key, relative)) {
        const int root = root_.Descriptor();
        if (root < 0) return -1;
        relative.remove_suffix(1);
        fd_ = FileDescriptor(OpenBeneath(root, relative, O_PATH | O_DIRECTORY));
    } else {
        // Outside the tree (at or above the root): as given.
        fd_ = FileDescriptor(open(key.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    if (!held_ && !fd_.valid()) return -1;
    open_.assign(directory);
    return held_ ? root_.Descriptor() : fd_.get();
}

int Places::DirectoryOf(const std::string& path, std::string& name) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        name = path;
        return Directory(".");
    }
    name.assign(path, slash + 1, std::string::npos);
    return Directory(std::string_view(path).substr(0, slash + 1));
}

bool Places::Identity(dev_t& device, ino_t& inode) {
    if (!known_) {
        struct stat status {};
        const int fd = held_ ? root_.Descriptor() : fd_.get();
        if (fd < 0 || fstat(fd, &status) != 0) return false;
        device_ = status.st_dev;
        inode_ = status.st_ino;
        known_ = true;
    }
    device = device_;
    inode = inode_;
    return true;
}

void Places::Forget() {
    fd_ = FileDescriptor();
    held_ = false;
    known_ = false;
    open_.clear();
}

}  // namespace platform::posix
