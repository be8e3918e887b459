#include "base/rotating_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/time_format.h"

namespace lokmar::logx {
namespace fs = std::filesystem;
namespace {

// Shape of timefmt::BackupStamp: "2006-01-02T15-04-05.000".
constexpr std::string_view kStampShape = "0000-00-00T00-00-00.000";

bool IsStamp(std::string_view s) {
    if (s.size() != kStampShape.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (kStampShape[i] == '0' ? (s[i] < '0' || s[i] > '9') : s[i] != kStampShape[i]) return false;
    }
    return true;
}

std::string Failure(const char* what, const std::string& path, int err) {
    return std::string(what) + " " + path + ": " + std::strerror(err);
}

// Like mkdir -p, but with 0755 for what it creates (the standard library would use 0777).
lokmar::Error MakeDirs(const fs::path& dir) {
    std::error_code ec;
    if (dir.empty() || fs::is_directory(dir, ec)) return "";
    if (auto err = MakeDirs(dir.parent_path()); !err.empty()) return err;
    if (::mkdir(dir.c_str(), 0755) != 0) {
        const int e = errno;
        if (e != EEXIST || !fs::is_directory(dir, ec)) return Failure("create directory", dir.string(), e);
    }
    return "";
}

}  // namespace

RotatingWriter::RotatingWriter(std::string path, std::uint64_t max_size, std::size_t max_backups, ClockFn clock)
    : path_(std::move(path)), max_size_(max_size), max_backups_(max_backups), clock_(std::move(clock)) {}

RotatingWriter::~RotatingWriter() { Close(); }

std::string RotatingWriter::BackupName(Clock::time_point t) const {
    const fs::path p(path_);
    const std::string name = p.stem().string() + "-" + timefmt::BackupStamp(t) + p.extension().string();
    return (p.parent_path() / name).string();
}

lokmar::Error RotatingWriter::Check() {
    const fs::path p(path_);
    if (p.filename().empty()) return "log file " + path_ + " names no file";
    if (auto err = MakeDirs(p.parent_path()); !err.empty()) return err;
    struct stat st {};
    // Not stat: a link in the log's place is refused, never followed.
    if (::lstat(path_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return Failure("open", path_, EISDIR);
        if (!S_ISREG(st.st_mode)) return NotAFile();
        if (::access(path_.c_str(), W_OK) != 0) return Failure("open", path_, errno);
        return "";
    }
    if (errno != ENOENT) return Failure("open", path_, errno);
    const std::string dir = p.parent_path().empty() ? "." : p.parent_path().string();
    if (::access(dir.c_str(), W_OK | X_OK) != 0) return Failure("open", path_, errno);
    return "";
}

lokmar::Error RotatingWriter::Write(std::string_view data) {
    std::lock_guard lock(mu_);
    if (data.size() > max_size_)
        return "log write of " + std::to_string(data.size()) + " bytes exceeds the maximum file size of " +
               std::to_string(max_size_) + " bytes";
    if (fd_ < 0) {
        if (lokmar::Error err = OpenFirst(data.size()); !err.empty()) return err;
    } else if (size_ + data.size() > max_size_) {
        if (lokmar::Error err = Rotate(); !err.empty()) return err;
    }
    while (!data.empty()) {
        const ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Failure("write", path_, errno);
        }
        size_ += static_cast<std::uint64_t>(n);
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return "";
}

void RotatingWriter::Close() {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
}

lokmar::Error RotatingWriter::OpenFirst(std::size_t len) {
    if (lokmar::Error err = MakeDirs(fs::path(path_).parent_path()); !err.empty()) return err;
    // Opened before it is looked at, so that what is checked is what gets written; without
    // blocking (a FIFO with no reader would hold every logging thread) and without following a link.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd_ < 0) {
        if (errno != ENOENT) return Failure("open", path_, errno);
        if (lokmar::Error err = OpenNew(); !err.empty()) return err;
        RemoveOldBackups();
        return "";
    }
    struct stat st {};
    if (lokmar::Error err = CheckOpened(st); !err.empty()) return err;
    // A file that is already full (reaching the limit counts) is set aside rather than appended to.
    if (static_cast<std::uint64_t>(st.st_size) + len >= max_size_) return Rotate();
    size_ = static_cast<std::uint64_t>(st.st_size);
    RemoveOldBackups();
    return "";
}

lokmar::Error RotatingWriter::Rotate() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // Two rotations within one millisecond would share a name; move the later one on so no backup is lost.
    auto t = clock_();
    std::string backup = BackupName(t);
    std::error_code ec;
    for (int i = 0; i < 1000 && fs::exists(backup, ec); ++i) {
        t += std::chrono::milliseconds(1);
        backup = BackupName(t);
    }
    if (::rename(path_.c_str(), backup.c_str()) != 0 && errno != ENOENT) return Failure("rotate", path_, errno);
    if (lokmar::Error err = OpenNew(); !err.empty()) return err;
    RemoveOldBackups();
    return "";
}

lokmar::Error RotatingWriter::OpenNew() {
    // Exclusive: whatever appeared at the path since it was moved away or found missing (a link, a
    // FIFO) is not ours to write to.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return Failure("open", path_, errno);
    size_ = 0;
    return "";
}

lokmar::Error RotatingWriter::NotAFile() const { return "log file " + path_ + " is not a regular file"; }

lokmar::Error RotatingWriter::CheckOpened(struct stat& st) {
    lokmar::Error err;
    if (::fstat(fd_, &st) != 0)
        err = Failure("stat", path_, errno);
    else if (!S_ISREG(st.st_mode))
        err = NotAFile();
    else if (const int flags = ::fcntl(fd_, F_GETFL); flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0)
        err = Failure("open", path_, errno);
    if (!err.empty()) {
        ::close(fd_);
        fd_ = -1;
    }
    return err;
}

void RotatingWriter::RemoveOldBackups() {
    const fs::path p(path_);
    const std::string prefix = p.stem().string() + "-";
    const std::string ext = p.extension().string();
    const fs::path dir = p.parent_path().empty() ? fs::path(".") : p.parent_path();

    // The stamp is fixed-width UTC, so ordering the names orders the rotations; file times are not trusted.
    std::vector<std::pair<std::string, fs::path>> backups;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() != prefix.size() + kStampShape.size() + ext.size()) continue;
        if (!name.starts_with(prefix) || !name.ends_with(ext)) continue;
        const std::string stamp = name.substr(prefix.size(), kStampShape.size());
        if (IsStamp(stamp)) backups.emplace_back(stamp, it->path());
    }
    if (backups.size() <= max_backups_) return;
    std::sort(backups.begin(), backups.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = max_backups_; i < backups.size(); ++i) fs::remove(backups[i].second, ec);
}

}  // namespace lokmar::logx
