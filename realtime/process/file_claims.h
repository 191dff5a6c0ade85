// Files a server is given by name: its pipes, traces and configuration.
// Two spellings of one file are one file, so paths are compared by what
// they name, never as text.
#ifndef SERVO_PROCESS_FILE_CLAIMS_H
#define SERVO_PROCESS_FILE_CLAIMS_H

#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <utility>

// What a path names: its directory resolved (links, '.' and '..') and its
// last name; and, where something is there, the device and inode it reaches.
struct file_identity {
    std::string resolved;
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    bool same(const file_identity &other) const;
};
file_identity identify(const std::string &path);

// Each file may have one use. Reads the file system, changes nothing.
class file_claims {
public:
    // False with why ("./st0 is [a]'s status pipe already (line 4)") when
    // path names a file claimed before; line 0 leaves out the line.
    bool claim(const std::string &path, const std::string &owner, int line, std::string &why);

private:
    struct holder {
        std::string owner;
        int line;
    };
    std::map<std::string, holder> by_name;
    std::map<std::pair<dev_t, ino_t>, holder> by_inode;
};

// One servo's files: its pipes, each with its lock beside it, and its trace
// (none where empty). owner: "[a]'s", or "the" for a lone servo. On failure
// line is that of the key at fault, from line_of("command"|"status"|"trace").
struct servo_files {
    std::string owner, command, status, trace;
};
bool claim_servo_files(file_claims &claims, const servo_files &files, const std::function<int(const char *)> &line_of,
                       std::string &why, int &line);

#endif
