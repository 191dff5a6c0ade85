// Reads or writes a chip's 8-bit registers over i2c-dev, one SMBus byte
// transfer each, forcing the address a driver holds (as i2cget -f does):
//   i2c-regs DEV ADDR FIRST COUNT   prints the COUNT registers from FIRST on,
//                                   in decimal on one line
//   i2c-regs DEV ADDR REG=VALUE...  writes them in order
// The board reads the PCA9685 behind the kernel's driver with it, and gives
// the emulated chip its power-on registers.
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

static const char *program = "i2c-regs";

static int number(const char *text, long max, long *out)
{
    char *end = NULL;
    errno = 0;
    const long v = strtol(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || v < 0 || v > max)
        return -1;
    *out = v;
    return 0;
}

static int transfer(int fd, char rw, long reg, union i2c_smbus_data *data)
{
    struct i2c_smbus_ioctl_data args = {.read_write = rw, .command = (__u8)reg, .size = I2C_SMBUS_BYTE_DATA, .data = data};
    return ioctl(fd, I2C_SMBUS, &args);
}

// "REG=VALUE" into its two bytes.
static int assignment(const char *text, long *reg, long *value)
{
    char name[8];
    const char *eq = strchr(text, '=');
    if (eq == NULL || (size_t)(eq - text) >= sizeof name)
        return -1;
    memcpy(name, text, (size_t)(eq - text));
    name[eq - text] = '\0';
    return number(name, 0xff, reg) == 0 && number(eq + 1, 0xff, value) == 0 ? 0 : -1;
}

int main(int argc, char **argv)
{
    long addr = 0, first = 0, count = 0, reg = 0, value = 0;
    const int reading = argc == 5 && strchr(argv[3], '=') == NULL;
    int usage = argc < 4 || number(argv[2], 0x7f, &addr) != 0 ||
                (reading && (number(argv[3], 0xff, &first) != 0 || number(argv[4], 0x100 - first, &count) != 0));
    for (int i = 3; !usage && !reading && i < argc; ++i)
        if (assignment(argv[i], &reg, &value) != 0) {
            fprintf(stderr, "%s: not REG=VALUE '%s'\n", program, argv[i]);
            return 2;
        }
    if (usage) {
        fprintf(stderr, "usage: %s DEV ADDR FIRST COUNT | %s DEV ADDR REG=VALUE...\n", program, program);
        return 2;
    }
    const int fd = open(argv[1], O_RDWR | O_CLOEXEC);
    if (fd < 0 || ioctl(fd, I2C_SLAVE_FORCE, addr) != 0) {
        fprintf(stderr, "%s: %s: %s\n", program, argv[1], strerror(errno));
        if (fd >= 0)
            close(fd);
        return 1;
    }
    int status = 0;
    for (long i = 0; reading && i < count && status == 0; ++i) {
        union i2c_smbus_data data;
        if (transfer(fd, I2C_SMBUS_READ, first + i, &data) != 0) {
            fprintf(stderr, "%s: %s: register %ld: %s\n", program, argv[1], first + i, strerror(errno));
            status = 1;
        } else {
            printf(i + 1 < count ? "%u " : "%u\n", data.byte);
        }
    }
    for (int i = 3; !reading && i < argc && status == 0; ++i) {
        union i2c_smbus_data data;
        assignment(argv[i], &reg, &value);
        data.byte = (__u8)value;
        if (transfer(fd, I2C_SMBUS_WRITE, reg, &data) != 0) {
            fprintf(stderr, "%s: %s: register %ld: %s\n", program, argv[1], reg, strerror(errno));
            status = 1;
        }
    }
    close(fd);
    return status;
}
