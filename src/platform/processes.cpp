#include "platform/processes.hpp"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <optional>
#include <system_error>
#include <unistd.h>

namespace corvel::platform {
namespace {

// The whole of a small file, or nothing when it can't be opened or read. Read with the
// system's calls: a process may exit between the open and the read, which then fails
// (ESRCH), and the standard streams throw on a failed read.
std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

}  // namespace

std::vector<ProcessInfo> runningProcesses(const std::filesystem::path& procRoot) {
    std::vector<ProcessInfo> processes;
    std::error_code error;
    std::filesystem::directory_iterator entries(procRoot, error);
    if (error) return processes;
    // Stepping with an error code: the list changes while it is read, and a failed step
    // ends the scan rather than throwing.
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        const auto& entry = *entries;
        const std::string name = entry.path().filename().string();
        pid_t pid = 0;
        const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (ec != std::errc{} || end != name.data() + name.size() || pid <= 0) continue;

        // stat is "pid (comm) state ..."; comm may hold blanks and parentheses, so the
        // state follows the last ')'.
        const auto stat = readSmallFile(entry.path() / "stat");
        if (!stat) continue;
        const auto open = stat->find('(');
        const auto close = stat->rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open || close + 2 >= stat->size()) {
            continue;
        }
        ProcessInfo info;
        info.pid = pid;
        info.shortName = stat->substr(open + 1, close - open - 1);
        const char state = (*stat)[close + 2];
        info.zombie = state == 'Z' || state == 'X' || state == 'x';
        if (const auto cmdline = readSmallFile(entry.path() / "cmdline")) {
            info.argv0 = cmdline->substr(0, cmdline->find('\0'));
        }
        processes.push_back(std::move(info));
    }
    return processes;
}

}  // namespace corvel::platform
