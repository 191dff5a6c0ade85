// The little of D-Bus's wire format that asking a service manager about a
// job takes: method calls out, their replies and errors in; strings,
// object paths, signatures, uint32 and variants of them.
#ifndef SERVO_PROCESS_DBUS_WIRE_H
#define SERVO_PROCESS_DBUS_WIRE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace dbus {

enum : std::uint8_t { method_call = 1, method_return = 2, error = 3, signal = 4 };

struct message {
    std::uint8_t type = method_call;
    std::uint32_t serial = 0, reply_serial = 0;
    std::string path, interface, member, destination, error_name;
    std::string signature; // of the body
    std::string body;      // marshalled from its own start, which is 8-aligned
};

// Marshals into the body (or any buffer whose offset 0 is 8-aligned).
class writer {
public:
    explicit writer(std::string &out) : buf(out) {}
    void align(std::size_t n);
    void u8(std::uint8_t v);
    void u32(std::uint32_t v);
    void str(const std::string &s); // a string or an object path
    void sig(const std::string &s);

private:
    std::string &buf;
};

// Reads what writer wrote, in either byte order; false once anything is out
// of bounds, and from then on.
class reader {
public:
    reader(const std::string &in, bool big_endian, std::size_t from = 0) : buf(in), big(big_endian), at(from) {}
    bool align(std::size_t n);
    bool u8(std::uint8_t &v);
    bool u32(std::uint32_t &v);
    bool str(std::string &s);
    bool sig(std::string &s);
    std::size_t offset() const { return at; }

private:
    const std::string &buf;
    bool big;
    std::size_t at;
    bool ok = true;
};

// A whole message in this machine's byte order.
std::string encode(const message &m);

// The length of the whole message at the front of buf, once it is all
// there; 0 while it is not; -1 if it cannot be a message, or is longer than
// max_size.
long whole_length(const std::string &buf, std::size_t max_size);
// Parses a whole message (whole_length > 0). big_endian tells its body's order.
bool decode(const std::string &buf, message &m, bool &big_endian);

} // namespace dbus

#endif
