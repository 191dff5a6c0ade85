/*
 * Builds and parses D-Bus messages in their wire layout. encode writes the fixed header in the
 * machine's own byte order through writer, then each non-empty header field, then patches the
 * fields' length into the header and appends the body at the next 8-byte boundary. whole_length
 * uses the first 16 bytes to tell whether a buffer holds a whole message, needs more bytes, or
 * cannot be one. decode reads the header fields back with reader, whose ok flag stays false after
 * the first failed read, so reads can be chained and tested once.
 */
#include "dbus_wire.h"

#include <cstring>

namespace dbus {
namespace {

enum : std::uint8_t {
    field_path = 1,
    field_interface,
    field_member,
    field_error_name,
    field_reply_serial,
    field_destination,
    field_sender,
    field_signature,
    field_unix_fds,
};

constexpr std::size_t fixed_header = 16; // endianness .. serial, then the fields' array length

// Stores 1 in a 32-bit word: a 0 in its first byte means the high byte comes first.
bool machine_is_big()
{
    const std::uint32_t one = 1;
    unsigned char first = 0;
    std::memcpy(&first, &one, 1);
    return first == 0;
}

// Reads the four bytes most significant first, from at+3 down to at when little-endian;
// little-endian bytes 01 00 00 00 give 1.
std::uint32_t u32_at(const std::string &buf, std::size_t at, bool big)
{
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        const auto b = static_cast<std::uint8_t>(buf[at + static_cast<std::size_t>(big ? i : 3 - i)]);
        v = (v << 8) | b;
    }
    return v;
}

// A header field is a code byte and a variant, starting on an 8-byte boundary; the variant's
// one-letter signature is followed by the value, with a one-byte length for 'g' and a 32-bit
// length otherwise.
void field(writer &w, std::uint8_t code, const char *type, const std::string &value)
{
    w.align(8);
    w.u8(code);
    w.sig(type);
    if (type[0] == 'g')
        w.sig(value);
    else
        w.str(value);
}

// Rounds up to a multiple of 8: 13 gives 16, 16 stays 16.
std::size_t padded(std::size_t n) { return (n + 7) & ~static_cast<std::size_t>(7); }
} // namespace

void writer::align(std::size_t n)
{
    while (buf.size() % n != 0)
        buf.push_back('\0');
}

void writer::u8(std::uint8_t v) { buf.push_back(static_cast<char>(v)); }

void writer::u32(std::uint32_t v)
{
    align(4);
    char bytes[4];
    // Native byte order, which matches the 'B' or 'l' that encode puts in byte 0.
    std::memcpy(bytes, &v, 4);
    buf.append(bytes, 4);
}

void writer::str(const std::string &s)
{
    u32(static_cast<std::uint32_t>(s.size()));
    buf.append(s);
    buf.push_back('\0');
}

void writer::sig(const std::string &s)
{
    u8(static_cast<std::uint8_t>(s.size()));
    buf.append(s);
    buf.push_back('\0');
}

bool reader::align(std::size_t n)
{
    // Rounds at up; landing past the end fails.
    at = (at + n - 1) / n * n;
    ok = ok && at <= buf.size();
    return ok;
}

bool reader::u8(std::uint8_t &v)
{
    ok = ok && at < buf.size();
    if (ok)
        v = static_cast<std::uint8_t>(buf[at++]);
    return ok;
}

bool reader::u32(std::uint32_t &v)
{
    ok = align(4) && buf.size() - at >= 4;
    if (ok) {
        v = u32_at(buf, at, big);
        at += 4;
    }
    return ok;
}

bool reader::str(std::string &s)
{
    std::uint32_t n = 0;
    // Needs n bytes plus a nul after them, and that nul must really be there.
    ok = u32(n) && buf.size() - at > n && buf[at + n] == '\0';
    if (ok) {
        s.assign(buf, at, n);
        at += n + 1;
    }
    return ok;
}

bool reader::sig(std::string &s)
{
    std::uint8_t n = 0;
    ok = u8(n) && buf.size() - at > n && buf[at + n] == '\0';
    if (ok) {
        s.assign(buf, at, n);
        at += std::size_t{n} + 1;
    }
    return ok;
}

std::string encode(const message &m)
{
    std::string out;
    writer w(out);
    w.u8(machine_is_big() ? 'B' : 'l');
    w.u8(m.type);
    w.u8(0); // flags
    w.u8(1); // protocol version
    w.u32(static_cast<std::uint32_t>(m.body.size()));
    w.u32(m.serial);
    // Filled in once the fields are written.
    w.u32(0); // the fields' length, once known
    const std::size_t fields = out.size();
    const struct {
        std::uint8_t code;
        const char *type;
        const std::string &value;
    } strings[] = {
        {field_path, "o", m.path},
        {field_interface, "s", m.interface},
        {field_member, "s", m.member},
        {field_error_name, "s", m.error_name},
        {field_destination, "s", m.destination},
        {field_signature, "g", m.signature},
    };
    for (const auto &f : strings)
        if (!f.value.empty())
            field(w, f.code, f.type, f.value);
    if (m.reply_serial != 0) {
        w.align(8);
        w.u8(field_reply_serial);
        w.sig("u");
        w.u32(m.reply_serial);
    }
    // Counts from the end of the fixed header, without the padding that follows the fields.
    const auto length = static_cast<std::uint32_t>(out.size() - fields);
    std::memcpy(&out[fixed_header - 4], &length, 4);
    w.align(8);
    out += m.body;
    return out;
}

// Example: fields of 61 bytes and a body of 10 give padded(77) = 80, so a total of 90. Each size
// is checked against max_size on its own before they are summed.
long whole_length(const std::string &buf, std::size_t max_size)
{
    if (buf.size() < fixed_header)
        return 0;
    const char order = buf[0];
    if ((order != 'l' && order != 'B') || buf[3] != 1)
        return -1;
    const bool big = order == 'B';
    const std::size_t body = u32_at(buf, 4, big), fields = u32_at(buf, 12, big);
    if (body > max_size || fields > max_size)
        return -1;
    const std::size_t total = padded(fixed_header + fields) + body;
    if (total > max_size)
        return -1;
    return buf.size() < total ? 0 : static_cast<long>(total);
}

bool decode(const std::string &buf, message &m, bool &big_endian)
{
    big_endian = buf[0] == 'B';
    // Starts at offset 1, past the byte-order mark.
    reader r(buf, big_endian, 1);
    std::uint32_t body_size = 0, fields_size = 0;
    std::uint8_t flags = 0, version = 0;
    if (!r.u8(m.type) || !r.u8(flags) || !r.u8(version) || !r.u32(body_size) || !r.u32(m.serial) ||
        !r.u32(fields_size))
        return false;
    const std::size_t end = fixed_header + fields_size;
    while (r.offset() < end) {
        std::uint8_t code = 0;
        std::string type, text;
        std::uint32_t number = 0;
        if (!r.align(8) || !r.u8(code) || !r.sig(type))
            return false;
        // A descriptor index is read like a number; only reply_serial keeps one.
        if (type == "u" || type == "h") {
            if (!r.u32(number))
                return false;
        } else if (type == "s" || type == "o") {
            if (!r.str(text))
                return false;
        } else if (type != "g" || !r.sig(text)) {
            return false;
        }
        switch (code) {
        case field_path: m.path = text; break;
        case field_interface: m.interface = text; break;
        case field_member: m.member = text; break;
        case field_error_name: m.error_name = text; break;
        case field_reply_serial: m.reply_serial = number; break;
        case field_destination: m.destination = text; break;
        case field_signature: m.signature = text; break;
        default: break; // the sender, descriptors: nothing to us
        }
    }
    // The last field ran past the fields' stated length.
    if (r.offset() != end)
        return false;
    // The body begins at the next 8-byte boundary after the fields.
    const std::size_t body = padded(end);
    if (buf.size() < body + body_size)
        return false;
    m.body.assign(buf, body, body_size);
    return true;
}

} // namespace dbus
