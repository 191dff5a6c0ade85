/*
 * Wraps one PWM chip's character device: it opens the node or adopts a descriptor already open on
 * the same device, and counts requests per channel so the kernel's REQUEST and FREE ioctls go out
 * only on a channel's first request and last free. round(), get() and set() convert between the
 * signed pwm_waveform and the kernel's unsigned layout. Every ioctl is retried on EINTR and gives
 * 0 or an errno. After leave_requested(), free() only drops the count and leaves the channel
 * requested in the kernel.
 */
#include "pwm_chardev.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/ioctl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "pwm_channel.h"

namespace {
// As include/uapi/linux/pwm.h numbers them.
constexpr unsigned long ioctl_request = _IO(0x75, 1);
constexpr unsigned long ioctl_free = _IO(0x75, 2);
constexpr unsigned long ioctl_roundwf = _IOWR(0x75, 3, pwm_waveform_abi);
constexpr unsigned long ioctl_getwf = _IOWR(0x75, 4, pwm_waveform_abi);
constexpr unsigned long ioctl_setroundedwf = _IOW(0x75, 5, pwm_waveform_abi);
static_assert(ioctl_request == 0x7501 && ioctl_free == 0x7502 && ioctl_roundwf == 0xc0207503 &&
                  ioctl_getwf == 0xc0207504 && ioctl_setroundedwf == 0x40207505,
              "the numbers Linux 6.17 gives them");

// A channel's number for REQUEST and FREE, a waveform's address for the rest.
template <typename Arg> int ioctl_retried(int fd, unsigned long request, Arg arg)
{
    int r;
    do {
        r = ioctl(fd, request, arg);
    } while (r < 0 && errno == EINTR);
    // errno is read straight after the failed call, before anything else can change it; any
    // non-negative result counts as success.
    return r < 0 ? errno : 0;
}

// pad is set to 0 as the kernel layout requires; the signed fields are cast to unsigned, so a
// negative value would go out as a very large one.
pwm_waveform_abi abi_of(unsigned channel, const pwm_waveform &wf)
{
    return {channel, 0, static_cast<std::uint64_t>(wf.period_ns), static_cast<std::uint64_t>(wf.duty_ns),
            static_cast<std::uint64_t>(wf.offset_ns)};
}
} // namespace

#if __has_include(<linux/pwm.h>)
#include <linux/pwm.h>
// The build fails if this system's headers disagree with the numbers or the struct size above.
static_assert(PWM_IOCTL_REQUEST == ioctl_request && PWM_IOCTL_FREE == ioctl_free &&
                  PWM_IOCTL_ROUNDWF == ioctl_roundwf && PWM_IOCTL_GETWF == ioctl_getwf && PWM_IOCTL_SETROUNDEDWF == ioctl_setroundedwf &&
                  sizeof(struct pwmchip_waveform) == sizeof(pwm_waveform_abi),
              "as this system's kernel headers have them");
#endif

pwm_chardev::pwm_chardev(std::string path) : node(std::move(path)), shown_node(::shown(node)) {}

pwm_chardev::~pwm_chardev() = default;

bool pwm_chardev::take(int handed_fd)
{
    struct stat node_st {}, handed_st {};
    // Refuses if a descriptor is already held, if either stat fails, if either is not a character
    // device, or if their device numbers differ; on false handed_fd is neither kept nor closed.
    if (fd.valid() || stat(node.c_str(), &node_st) != 0 || fstat(handed_fd, &handed_st) != 0 ||
        !S_ISCHR(node_st.st_mode) || !S_ISCHR(handed_st.st_mode) || node_st.st_rdev != handed_st.st_rdev)
        return false;
    fd.reset(handed_fd);
    return true;
}

int pwm_chardev::open()
{
    int opened;
    do {
        opened = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    } while (opened < 0 && errno == EINTR);
    // Saved before reset(), which may close a previous descriptor and overwrite errno.
    const int err = errno;
    fd.reset(opened);
    return opened < 0 ? err : 0;
}

int pwm_chardev::request(unsigned channel)
{
    // operator[] creates a zero count for a new channel, so the first holder issues the ioctl; a
    // failed request is erased again and leaves no count behind.
    int &n = holders[channel];
    if (n == 0) {
        if (const int err = ioctl_retried(fd.get(), ioctl_request, static_cast<unsigned long>(channel)); err != 0) {
            holders.erase(channel);
            return err;
        }
    }
    ++n;
    return 0;
}

int pwm_chardev::free(unsigned channel)
{
    const auto it = holders.find(channel);
    // Freeing a channel that was never requested does nothing and returns 0.
    if (it == holders.end())
        return 0;
    // With two holders, the first free takes the count from 2 to 1 and returns 0; only the second
    // reaches 0 and issues FREE.
    if (--it->second > 0)
        return 0;
    holders.erase(it);
    // Leaving: the count is forgotten, but the kernel keeps the channel requested as long as the
    // descriptor stays open.
    if (leaving)
        return 0;
    return ioctl_retried(fd.get(), ioctl_free, static_cast<unsigned long>(channel));
}

int pwm_chardev::round(unsigned channel, pwm_waveform &wf)
{
    return read(ioctl_roundwf, channel, wf);
}

int pwm_chardev::get(unsigned channel, pwm_waveform &wf)
{
    return read(ioctl_getwf, channel, wf);
}

int pwm_chardev::read(unsigned long request, unsigned channel, pwm_waveform &wf)
{
    // On an error, wf is left as the caller gave it; only a successful call copies the kernel's
    // answer back.
    pwm_waveform_abi w = abi_of(channel, wf);
    if (const int err = ioctl_retried(fd.get(), request, &w); err != 0)
        return err;
    wf.period_ns = static_cast<std::int64_t>(w.period_length_ns);
    wf.duty_ns = static_cast<std::int64_t>(w.duty_length_ns);
    wf.offset_ns = static_cast<std::int64_t>(w.duty_offset_ns);
    return 0;
}

int pwm_chardev::set(unsigned channel, const pwm_waveform &wf)
{
    pwm_waveform_abi w = abi_of(channel, wf);
    return ioctl_retried(fd.get(), ioctl_setroundedwf, &w);
}
