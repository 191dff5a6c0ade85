// The name a pipe is kept under in a service manager's descriptor store.
#ifndef SERVO_PROCESS_STORE_NAME_H
#define SERVO_PROCESS_STORE_NAME_H

#include <string>

// Named by the pipe's path, so that a restart after any edit of the
// configuration finds each servo's own pipes again: the resolved directory
// and the file's name; a directory that cannot be resolved is taken as
// written, "./" before a relative one. A store name is at most 255
// printable ASCII characters without ':', so ':', '%' and bytes outside
// ' '..'~' are written %XX; a longer name becomes "%#", a 64-bit digest of
// the whole in hex, and its tail. Names never begin with "chip-" (the
// chips' devices). Two pipes could share a digest, never a pipe: what is
// handed back is compared by device and inode before it is used.
std::string store_name(const std::string &path);

#endif
