/*
 * Reads, writes and copies whole files with plain system calls and joins paths as text. Failures
 * come back as a message naming the operation, the path and the system's reason, and an empty
 * string means success. CopyFile and WriteFile share OpenForWrite and WriteAll, so permissions and
 * partial writes are treated alike in both. They write in place, so a failure midway leaves a
 * shortened destination.
 */
#include "app/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace lokmar {
namespace {

std::string SysError(const char* op, const std::string& path, int err) {
    return std::string(op) + " " + path + ": " + std::strerror(err);
}

// Lexical clean: collapses separators, drops "." and resolves ".." where it can.
std::string Clean(const std::string& p) {
    // Works on the text alone and never asks the file system: "a/link/.." becomes "a" even when
    // link is a symbolic link to elsewhere. For example, "a//b/./../c" gives "a/c".
    if (p.empty()) return ".";
    const bool rooted = p[0] == '/';
    std::vector<std::string> parts;
    std::size_t i = 0;
    // The last segment ends at the text's end, which moves i one past the size and stops the loop.
    // A trailing slash only adds an empty segment, which is skipped.
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        std::string seg = p.substr(i, j - i);
        if (seg.empty() || seg == ".") {
        } else if (seg == "..") {
            // A ".." removes the name before it but not another "..", so "../../x" stays whole. At
            // the root there is nothing above, so "/../x" becomes "/x".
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
    // "a/.." leaves no parts, and an empty path would not name the current directory.
    return out.empty() ? "." : out;
}

std::string WriteAll(int fd, const char* data, std::size_t len, const std::string& path) {
    while (len > 0) {
        // write may take fewer bytes than asked, so the loop goes on with the rest.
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

int OpenForWrite(const std::string& path, mode_t mode, bool force_mode, std::string& err) {
    // The old content is gone once this succeeds, even if a later step fails. The mode counts only
    // for a new file and is reduced by the umask; fchmod below is not.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        err = SysError("open", path, errno);
        return -1;
    }
    // An older file may have been created with wider permission bits.
    if (force_mode && ::fchmod(fd, mode) != 0) {
        err = SysError("chmod", path, errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// Follows symbolic links, so a dangling one is false, as is a path that cannot be examined.
bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string CopyFile(const std::string& src, const std::string& dst, mode_t mode, bool force_mode) {
    struct stat st {};
    // The source is checked and opened before the destination is touched, so a missing source
    // leaves an existing destination intact.
    if (::stat(src.c_str(), &st) != 0) return SysError("stat", src, errno);
    if (!S_ISREG(st.st_mode)) return src + " is not a regular file";
    const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return SysError("open", src, errno);
    std::string err;
    const int out = OpenForWrite(dst, mode, force_mode, err);
    if (out < 0) {
        ::close(in);
        return err;
    }
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = SysError("read", src, errno);
            break;
        }
        if (n == 0) break;
        err = WriteAll(out, buf, static_cast<std::size_t>(n), dst);
        if (!err.empty()) break;
    }
    ::close(in);
    ::close(out);
    return err;
}

// An empty first piece is left out, or "data" would turn into "/data". A leading slash in the
// second piece does not restart the path: "a" and "/b" give "a/b".
std::string JoinPath(const std::string& a, const std::string& b) { return a.empty() ? Clean(b) : Clean(a + "/" + b); }

std::string JoinPath(const std::string& a, const std::string& b, const std::string& c) {
    return JoinPath(JoinPath(a, b), c);
}

std::string WriteFile(const std::string& path, const std::string& text, mode_t mode, bool force_mode) {
    std::string err;
    const int fd = OpenForWrite(path, mode, force_mode, err);
    if (fd < 0) return err;
    err = WriteAll(fd, text.data(), text.size(), path);
    ::close(fd);
    return err;
}

std::string ReadFile(const std::string& path, std::string& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SysError("open", path, errno);
    // Cleared only after the open succeeded, so a file that cannot be opened leaves the caller's
    // text alone. A read error leaves the part read so far.
    out.clear();
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Kept before close, which may overwrite errno.
            const int e = errno;
            ::close(fd);
            return SysError("read", path, e);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return "";
}

}  // namespace lokmar
