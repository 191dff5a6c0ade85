/*
 * Decides for each chip whether its channels are driven through the chip's character device or
 * through sysfs, and says that choice once. A /dev node is used only if its device number matches
 * the chip's dev attribute. Choices are cached by chip name with a weak_ptr, so the open device
 * lives only while some channel holds it, and a later call opens it again. Descriptors handed back
 * by a service manager are matched by the name "chip-<chip>" and by device number; new ones are
 * given to the store, and drop_unused() closes and removes whatever was not taken back.
 */
#include "pwm_chips.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {
// "MAJOR:MINOR", as the kernel writes a device's dev attribute.
bool parse_devt(const char *text, dev_t &devt)
{
    // strtoul skips leading spaces and accepts signs, so a digit must come first: "-1:0" and "
    // 5:0" are rejected.
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    char *end = nullptr;
    // Cleared so that an ERANGE from strtoul can be seen.
    errno = 0;
    const unsigned long major_no = std::strtoul(text, &end, 10);
    // Example: "10:5" gives major 10 with end at ':'; majors above 0xfff are rejected.
    if (!digit(*text) || *end != ':' || errno != 0 || major_no > 0xfff)
        return false;
    const char *minor_text = end + 1;
    const unsigned long minor_no = std::strtoul(minor_text, &end, 10);
    // errno is still 0 after the check above, so an ERANGE here can only come from the minor; the
    // minor must end the text and be at most 0xfffff.
    if (!digit(*minor_text) || *end != '\0' || errno != 0 || minor_no > 0xfffff)
        return false;
    devt = makedev(static_cast<unsigned>(major_no), static_cast<unsigned>(minor_no));
    return true;
}
} // namespace

bool parse_pwm_interface(const char *text, pwm_interface &way)
{
    // Matched exactly and case-sensitively; for any other text, way is left unchanged.
    const std::pair<const char *, pwm_interface> names[] = {
        {"auto", pwm_interface::automatic}, {"cdev", pwm_interface::cdev}, {"sysfs", pwm_interface::sysfs}};
    for (const auto &[name, value] : names) {
        if (std::strcmp(text, name) == 0) {
            way = value;
            return true;
        }
    }
    return false;
}

pwm_chips::pwm_chips(sysfs_files &files, std::string sysfs, std::string dev, pwm_interface interface_way)
    : fs(&files), class_dir(std::move(sysfs)), dev_dir(std::move(dev)), way(interface_way)
{
}

std::string pwm_chips::node_of(const std::string &chip, std::string &why) const
{
    // The chip's dev attribute names its device, which must be what the
    // node is: compared by device number, not by name.
    const std::string attr = class_dir + "/" + chip + "/dev";
    char text[32];
    dev_t devt = 0;
    if (const int err = fs->read(attr.c_str(), text, sizeof text); err != 0) {
        // A chip with no dev attribute is reported as having no character device, not as a read
        // error.
        why = err == ENOENT ? "it has no character device" : shown(attr) + ": " + std::strerror(err);
        return "";
    }
    if (!parse_devt(text, devt)) {
        why = shown(attr) + ": not MAJOR:MINOR: '" + shown(text) + "'";
        return "";
    }
    // The node is looked for under the chip's own name, but only its device number decides.
    std::string node = dev_dir + "/" + chip;
    struct stat st {};
    if (stat(node.c_str(), &st) != 0) {
        why = shown(node) + ": " + std::strerror(errno);
        return "";
    }
    // Example: if dev says "254:0" but the node is a character device numbered 254:1, it is
    // rejected.
    if (!S_ISCHR(st.st_mode) || st.st_rdev != devt) {
        why = shown(node) + " is not its character device " + text;
        return "";
    }
    return node;
}

std::string pwm_chips::exported_channel(const std::string &chip) const
{
    std::vector<std::string> names;
    fs->list((class_dir + "/" + chip).c_str(), names);
    // Sorted so the answer does not depend on listing order; note that string order puts "pwm10"
    // before "pwm2".
    std::sort(names.begin(), names.end());
    for (const std::string &n : names)
        if (n.size() > 3 && n.compare(0, 3, "pwm") == 0 && n.find_first_not_of("0123456789", 3) == std::string::npos)
            return n;
    return "";
}

void pwm_chips::hand(std::vector<handed_fd> kept)
{
    handed.clear();
    for (handed_fd &h : kept)
        handed.push_back({h.name, std::move(h.fd)});
}

void pwm_chips::drop_unused()
{
    for (kept_device &h : handed) {
        // Descriptors that device_for() took back were released and so read as invalid here; they
        // stay in the service manager's store.
        if (!h.fd.valid())
            continue;
        h.fd.reset();
        notify_service_manager(("FDSTOREREMOVE=1\nFDNAME=" + h.name).c_str());
    }
    handed.clear();
}

void pwm_chips::leave_requested()
{
    // Only devices still alive, held by some channel, are told.
    for (auto &entry : chosen)
        if (const std::shared_ptr<pwm_chardev> device = entry.second.device.lock())
            device->leave_requested();
}

bool pwm_chips::device_for(const pwm_channel &found, bool held, std::shared_ptr<pwm_chardev> &device,
                           std::string &said, std::string &why)
{
    const std::string &chip = found.chip();
    const std::string chip_shown = shown(chip);
    const auto known = chosen.find(chip);
    // A chip already set to sysfs stays on sysfs, and nothing more is said.
    if (known != chosen.end() && !known->second.cdev)
        return true;
    // If the weak_ptr has expired because every channel let go, the code falls through and opens
    // the device again; said stays empty because the chip is already known.
    if (known != chosen.end() && (device = known->second.device.lock()))
        return true;
    std::string none; // why not the character device
    std::string node;
    if (way == pwm_interface::sysfs) {
        none = "pwm-interface says so";
    } else if (held && way == pwm_interface::automatic) {
        node = node_of(chip, none);
        if (!node.empty())
            none = "a servo on it is held on exit, and only sysfs keeps a channel once servod ends; "
                   "pwm-interface cdev takes " + shown(node) + " all the same";
    } else {
        // A channel exported in sysfs (an earlier servod's, held) is left
        // to sysfs, which keeps it as it runs.
        node = node_of(chip, none);
        const std::string taken = node.empty() ? "" : exported_channel(chip);
        // In cdev mode an exported channel does not stop the device from being used.
        if (!taken.empty() && way == pwm_interface::automatic)
            none = "its " + taken + " is exported there; pwm-interface cdev takes " + shown(node);
    }
    // An empty reason means the node was found and nothing ruled it out.
    if (none.empty()) {
        auto opened = std::make_shared<pwm_chardev>(node);
        const std::string name = "chip-" + chip;
        bool taken_back = false;
        for (kept_device &h : handed)
            if (h.name == name && h.fd.valid() && opened->take(h.fd.get())) {
                // Released because the pwm_chardev now owns the descriptor, and the kept_device
                // must not close it.
                h.fd.release(); // the device's now
                taken_back = true;
            }
        if (const int err = taken_back ? 0 : opened->open(); err != 0) {
            none = shown(node) + ": " + std::strerror(err);
        } else {
            device = std::move(opened);
            // Kept by the service manager too: its channels stay requested
            // while servod restarts, and the chip keeps running.
            const int fd = device->descriptor();
            // Only a newly opened descriptor is stored; a taken-back one is still in the store.
            if (!taken_back && service_manager_present())
                notify_service_manager(("FDSTORE=1\nFDNAME=" + name).c_str(), &fd, 1);
        }
    }
    // Only forced cdev fails; in automatic mode a null device means sysfs.
    if (!device && way == pwm_interface::cdev) {
        why = chip_shown + ": cannot be driven through its character device: " + none;
        return false;
    }
    if (known == chosen.end())
        said = device ? chip_shown + ": " + device->shown() + ", period and duty in one call" +
                            (held ? "; a servo held on exit stays held across a restart of the service, which "
                                    "keeps the device, but not once servod stops for good: the kernel frees "
                                    "its channels then"
                                  : "")
                      : chip_shown + ": sysfs, " + shown(class_dir + "/" + chip) + " (" + none + ")";
    // Only a weak_ptr is kept: the caller's shared_ptr is what holds the device open.
    chosen[chip] = {device != nullptr, device};
    return true;
}
