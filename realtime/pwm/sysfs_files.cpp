/*
 * Thin wrappers over POSIX calls for sysfs: writing and reading short attribute text, testing for
 * a directory, listing entries and taking a link's last path component. Errors come back as errno
 * values, with 0 meaning success, and interrupted open, read and write calls are retried.
 */
#include "sysfs_files.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "unique_fd.h"

int kernel_sysfs::write(const char *path, const char *text)
{
    // Never O_CREAT: a missing attribute is an error, not a file to make.
    unique_fd fd;
    do {
        fd.reset(open(path, O_WRONLY | O_TRUNC | O_CLOEXEC));
    } while (!fd.valid() && errno == EINTR);
    if (!fd.valid())
        return errno;
    const std::size_t len = std::strlen(text);
    ssize_t n;
    do {
        n = ::write(fd.get(), text, len);
    } while (n < 0 && errno == EINTR);
    // A short write counts as a failure, reported as EIO.
    return n < 0 ? errno : static_cast<std::size_t>(n) != len ? EIO : 0;
}

int kernel_sysfs::read(const char *path, char *buf, std::size_t size)
{
    const unique_fd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return errno;
    ssize_t n;
    do {
        // One byte is kept back for the terminator, so size must be at least 1.
        n = ::read(fd.get(), buf, size - 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return errno;
    std::size_t len = static_cast<std::size_t>(n);
    // Trailing newlines and spaces are dropped, so "20000\n" reads as "20000".
    while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == ' '))
        --len;
    buf[len] = '\0';
    return 0;
}

bool kernel_sysfs::is_dir(const char *path)
{
    struct stat st {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int kernel_sysfs::list(const char *dir, std::vector<std::string> &names)
{
    DIR *d = opendir(dir);
    if (d == nullptr)
        return errno;
    // Cleared so that the end of the directory, which leaves errno alone, can be told from a
    // readdir failure.
    errno = 0;
    while (const dirent *e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    const int err = errno;
    closedir(d);
    return err;
}

std::string kernel_sysfs::link_name(const char *path)
{
    char target[PATH_MAX];
    const ssize_t n = readlink(path, target, sizeof target - 1);
    if (n <= 0)
        return "";
    const std::string t(target, static_cast<std::size_t>(n));
    // With no slash, rfind gives npos, and npos + 1 wraps to 0, which keeps the whole target.
    return t.substr(t.rfind('/') + 1);
}
