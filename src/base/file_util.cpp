#include "base/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <vector>

namespace lokmar {
namespace {

std::string SysError(const char* op, const std::string& path, int err) {
    return std::string(op) + " " + path + ": " + std::strerror(err);
}

// Lexical clean: collapses separators, drops "." and resolves ".." where it can.
std::string Clean(const std::string& p) {
    if (p.empty()) return ".";
    const bool rooted = p[0] == '/';
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        std::string seg = p.substr(i, j - i);
        if (seg.empty() || seg == ".") {
        } else if (seg == "..") {
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!rooted)
                parts.push_back(seg);
        } else {
            parts.push_back(seg);
        }
        i = j + 1;
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

Error WriteAll(int fd, const char* data, std::size_t len, const std::string& path) {
    while (len > 0) {
        const ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return SysError("write", path, errno);
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return "";
}

Error Rename(const std::string& tmp, const std::string& path) {
    return ::rename(tmp.c_str(), path.c_str()) == 0 ? "" : SysError("rename", tmp, errno);
}

// Puts the new file in place by swapping it with the old one, then removes the old one. A rename
// over an existing file makes ext4 allocate the new file's blocks and start writing them out at
// once, on this thread, and the old file's blocks are freed (and discarded) when it goes; swapped,
// a file replaced again within seconds never reaches the device at all. The path names a whole
// file at every moment either way. Where there is no old file, or the file system cannot swap, it
// is a rename.
Error SwapIn(const std::string& tmp, const std::string& path) {
    if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0) return Rename(tmp, path);
    // The old content now has the temporary name; left behind by a crash, the next write drops it.
    ::unlink(tmp.c_str());
    return "";
}

Result<int> OpenForWrite(const std::string& path, mode_t mode, bool force_mode) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return Result<int>::Fail(SysError("open", path, errno));
    // An older file may have been created with wider permission bits.
    if (force_mode && ::fchmod(fd, mode) != 0) {
        const int e = errno;
        ::close(fd);
        return Result<int>::Fail(SysError("chmod", path, e));
    }
    return fd;
}

// The rename of a file is only as durable as its directory's entry.
Error SyncDirectoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return SysError("open", dir, errno);
    std::string err;
    if (::fsync(fd) != 0) err = SysError("sync", dir, errno);
    ::close(fd);
    return err;
}

Error Replace(const std::string& path, std::string_view text, mode_t mode, bool exact_mode,
              Durability durability) {
    const std::string tmp = path + ".tmp";
    // A temporary file left by a crash is dropped rather than reused: the new one starts empty,
    // with our mode, and a link in its place is never written through.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(tmp.c_str(), flags, mode);
    if (fd < 0 && errno == EEXIST) {
        if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return SysError("remove", tmp, errno);
        fd = ::open(tmp.c_str(), flags, mode);
    }
    if (fd < 0) return SysError("open", tmp, errno);
    std::string err;
    if (exact_mode && ::fchmod(fd, mode) != 0) err = SysError("chmod", tmp, errno);
    if (err.empty()) err = WriteAll(fd, text.data(), text.size(), tmp);
    // The content must be on the device before the rename can expose it.
    if (err.empty() && durability == Durability::kDurable && ::fsync(fd) != 0) err = SysError("sync", tmp, errno);
    if (::close(fd) != 0 && err.empty()) err = SysError("close", tmp, errno);
    if (err.empty()) err = durability == Durability::kDurable ? Rename(tmp, path) : SwapIn(tmp, path);
    if (!err.empty()) {
        ::unlink(tmp.c_str());
        return err;
    }
    return durability == Durability::kDurable ? SyncDirectoryOf(path) : "";
}

}  // namespace

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Error CopyFile(const std::string& src, const std::string& dst, mode_t mode, bool force_mode) {
    struct stat st {};
    if (::stat(src.c_str(), &st) != 0) return SysError("stat", src, errno);
    if (!S_ISREG(st.st_mode)) return src + " is not a regular file";
    const Result<std::string> text = ReadFile(src);
    if (!text) return text.error();
    return Replace(dst, *text, mode, force_mode, Durability::kDurable);
}

Error ReplaceFile(const std::string& path, std::string_view text, mode_t mode, Durability durability) {
    return Replace(path, text, mode, true, durability);
}

std::string JoinPath(const std::string& a, const std::string& b) { return a.empty() ? Clean(b) : Clean(a + "/" + b); }

std::string JoinPath(const std::string& a, const std::string& b, const std::string& c) {
    return JoinPath(JoinPath(a, b), c);
}

Error WriteFile(const std::string& path, const std::string& text, mode_t mode, bool force_mode) {
    const Result<int> fd = OpenForWrite(path, mode, force_mode);
    if (!fd) return fd.error();
    const Error err = WriteAll(*fd, text.data(), text.size(), path);
    ::close(*fd);
    return err;
}

Result<std::string> ReadFile(const std::string& path, ReadLimits limits) {
    // Non-blocking: opening a FIFO for reading would otherwise wait for a writer for ever.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (limits.follow_link ? 0 : O_NOFOLLOW);
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) return Result<std::string>::Fail(SysError("open", path, errno));
    const auto fail = [&](std::string why) {
        ::close(fd);
        return Result<std::string>::Fail(std::move(why));
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(SysError("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return fail(path + " is not a regular file");
    const std::string too_large = path + " is larger than " + std::to_string(limits.max_bytes) + " bytes";
    if (static_cast<std::uint64_t>(st.st_size) > limits.max_bytes) return fail(too_large);
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(SysError("read", path, errno));
        }
        if (n == 0) break;
        // The file may grow while it is read.
        if (out.size() + static_cast<std::size_t>(n) > limits.max_bytes) return fail(too_large);
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace lokmar
