// The descriptor owner: each descriptor closed exactly once, whoever holds it last.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <utility>

#include "close_counter.h"
#include "unique_fd.h"

namespace {
// Opens a pipe with close-on-exec; if pipe2 fails, r and w stay -1, and nothing here ever closes
// them, so the tests or a unique_fd must.
struct pipe_pair {
    int r = -1, w = -1;
    pipe_pair()
    {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        r = fds[0];
        w = fds[1];
    }
};

// fcntl with F_GETFD fails on a descriptor that is not open, so a non-negative result means the
// number is open.
bool is_open(int fd)
{
    return fcntl(fd, F_GETFD) >= 0;
}
} // namespace

TEST(UniqueFd, EachDescriptorIsClosedExactlyOnce)
{
    // Every way a holder lets go, and the destructors after it.
    const struct {
        const char *how;
        void (*let_go)(unique_fd &a, unique_fd &b);
    } cases[] = {
        {"destroyed", [](unique_fd &, unique_fd &) {}},
        {"reset", [](unique_fd &a, unique_fd &) { a.reset(); }},
        {"closed now", [](unique_fd &a, unique_fd &) { EXPECT_EQ(a.close_now(), 0); }},
        {"moved", [](unique_fd &a, unique_fd &b) { b = std::move(a); }},
        {"moved onto itself", [](unique_fd &a, unique_fd &) { a = std::move(*&a); }},
        {"reset to itself", [](unique_fd &a, unique_fd &) { a.reset(a.get()); }},
    };
    for (const auto &c : cases) {
        const pipe_pair p;
        // Counts are zeroed after the pipe is made, so each case counts only the closes done
        // through the holders.
        reset_close_counts();
        {
            unique_fd a(p.r), b(p.w);
            c.let_go(a, b);
            // Self-move, self-reset and plain destruction may leave a holding its own descriptor;
            // every other way leaves it empty.
            EXPECT_TRUE(a.get() == -1 || a.get() == p.r) << c.how;
        }
        // Checked once a and b are destroyed: with "moved", b closes w on assignment and r on
        // destruction, still one close each.
        EXPECT_EQ(close_count(p.r), 1) << c.how;
        EXPECT_EQ(close_count(p.w), 1) << c.how;
        EXPECT_FALSE(is_open(p.r)) << c.how;
    }
}

TEST(UniqueFd, MovedFromAndReleasedHoldNothing)
{
    const pipe_pair p;
    reset_close_counts();
    unique_fd a(p.r);
    unique_fd b(std::move(a));
    // The moved-from state is what is checked here.
    EXPECT_EQ(a.get(), -1); // NOLINT(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    EXPECT_FALSE(a.valid()); // NOLINT(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
    EXPECT_EQ(b.get(), p.r);
    EXPECT_EQ(b.release(), p.r);
    EXPECT_EQ(b.get(), -1);
    a.reset();
    b.reset();
    EXPECT_EQ(close_count(p.r), 0);
    EXPECT_TRUE(is_open(p.r)); // released: the caller's now
    // A released descriptor is never closed by unique_fd, so the test closes both ends itself.
    close(p.r);
    close(p.w);
}

TEST(UniqueFd, AFailedCloseIsNeverTriedAgain)
{
    const pipe_pair p;
    // Both ends are closed before being wrapped, so close_now fails with EBADF, and a count of 1
    // shows the destructor did not close again.
    close(p.r);
    close(p.w);
    reset_close_counts();
    {
        unique_fd gone(p.r);
        EXPECT_EQ(gone.close_now(), -1);
        EXPECT_EQ(errno, EBADF);
        EXPECT_EQ(gone.get(), -1);
    }
    EXPECT_EQ(close_count(p.r), 1);
}
