#pragma once
// A log file that never grows past a size limit: before a write that would overflow it, the file is
// moved aside to "<name>-<UTC stamp><ext>" and a fresh one is started; only the newest backups are kept.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "util/result.h"

namespace lokmar::logx {

class RotatingWriter {
public:
    using Clock = std::chrono::system_clock;
    using ClockFn = std::function<Clock::time_point()>;

    static constexpr std::uint64_t kDefaultMaxSize = 5 * 1048576;
    static constexpr std::size_t kDefaultMaxBackups = 2;

    // `max_backups` is how many rotated files survive a clean-up (0 keeps none). `clock` stamps the
    // backup names; tests pass their own to get distinct names without waiting.
    explicit RotatingWriter(std::string path, std::uint64_t max_size = kDefaultMaxSize,
                            std::size_t max_backups = kDefaultMaxBackups, ClockFn clock = Clock::now);
    ~RotatingWriter();
    RotatingWriter(const RotatingWriter&) = delete;
    RotatingWriter& operator=(const RotatingWriter&) = delete;

    // Creates missing parent directories and checks the file can be written, without opening it,
    // so a bad path shows up at set-up rather than at the first line. Returns an error text or empty.
    [[nodiscard]] lokmar::Error Check();

    // Appends `data` whole, rotating first when needed. A write longer than the maximum size is
    // refused and nothing is written.
    [[nodiscard]] lokmar::Error Write(std::string_view data);

    // Closes the file; a later write starts over as after construction (append or rotate, clean up).
    void Close();

    const std::string& Path() const { return path_; }
    // "<dir>/<stem>-<stamp><ext>" for the given rotation time.
    std::string BackupName(Clock::time_point t) const;

private:
    lokmar::Error OpenFirst(std::size_t len);
    lokmar::Error Rotate();
    lokmar::Error OpenNew();
    lokmar::Error NotAFile() const;
    // For the file just opened: fills `st`, refuses anything but a regular file (closing it), and
    // makes its writes blocking again.
    lokmar::Error CheckOpened(struct stat& st);
    void RemoveOldBackups();

    const std::string path_;
    const std::uint64_t max_size_;
    const std::size_t max_backups_;
    const ClockFn clock_;

    std::mutex mu_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

}  // namespace lokmar::logx
