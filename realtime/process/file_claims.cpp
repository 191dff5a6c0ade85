/*
 * Decides whether a path names a file that has already been given a use. Names are compared after
 * links, '.' and '..' are resolved, and existing files are also compared by device and inode.
 * identify() builds a file_identity for a path. file_claims::claim() looks that identity up by
 * resolved name, then by inode, and records it under both on success. claim_servo_files() claims
 * each servo's command and status pipes with their locks, then its trace, and stops at the first
 * clash.
 */
#include "file_claims.h"

#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "shown.h"

namespace {
// Without the directory there to resolve: '.' and '..' taken by their text,
// from the working directory.
std::string lexical(const std::string &path)
{
    std::string absolute = path;
    if (path.empty() || path[0] != '/') {
        char cwd[PATH_MAX];
        absolute = std::string(getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".") + "/" + path;
    }
    std::vector<std::string> parts;
    std::size_t from = 0;
    // '..' drops the last kept part and never climbs above the root, while empty parts and '.' are
    // skipped: "/a/./b/../c" gives "/a/c", and "/.." gives "/".
    while (from <= absolute.size()) {
        std::size_t to = absolute.find('/', from);
        if (to == std::string::npos)
            to = absolute.size();
        const std::string part = absolute.substr(from, to - from);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        from = to + 1;
    }
    std::string out;
    for (const std::string &p : parts)
        out += "/" + p;
    return out.empty() ? "/" : out;
}

std::string resolved_dir(const std::string &dir)
{
    // realpath resolves links only when the directory exists; otherwise lexical() tidies the text
    // alone, so a pipe in a directory not yet made still gets a comparable name.
    const std::unique_ptr<char, decltype(&std::free)> real(realpath(dir.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : lexical(dir);
}
} // namespace

bool file_identity::same(const file_identity &other) const
{
    // Equal resolved names match even when neither file exists yet; two existing files also match
    // through a hard link, by device and inode.
    return resolved == other.resolved || (exists && other.exists && dev == other.dev && ino == other.ino);
}

file_identity identify(const std::string &path)
{
    file_identity id;
    std::string at = path;
    // A link names what it points to, there or not yet: a trace through a
    // link to where a pipe will be made is that pipe. As the kernel, at
    // most 40 links.
    for (int links = 0;; ++links) {
        const std::size_t slash = at.find_last_of('/');
        const std::string name = slash == std::string::npos ? at : at.substr(slash + 1);
        if (name.empty() || name == "." || name == "..") {
            id.resolved = resolved_dir(at); // a directory: nothing to split off
            break;
        }
        const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : at.substr(0, slash);
        const std::string base = resolved_dir(dir);
        id.resolved = (base == "/" ? "" : base) + "/" + name;
        char target[PATH_MAX];
        // readlink fails for anything that is not a link, which ends the loop with resolved naming
        // the last step; a target that fills the whole buffer may be cut off, so it is not
        // followed.
        const ssize_t n = links < 40 ? readlink(id.resolved.c_str(), target, sizeof target) : -1;
        if (n <= 0 || n == static_cast<ssize_t>(sizeof target))
            break;
        at.assign(target, static_cast<std::size_t>(n));
        // A relative target is read from the link's own resolved directory: a link /run/x/p
        // pointing to ../q resumes from "/run/x/../q".
        if (at[0] != '/')
            at.insert(0, "/").insert(0, base);
    }
    struct stat st {};
    // stat follows links from the path as given, so dev and ino are those of the final target,
    // when it exists.
    if (stat(path.c_str(), &st) == 0) {
        id.exists = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
    }
    return id;
}

bool file_claims::claim(const std::string &path, const std::string &owner, int line, std::string &why)
{
    const file_identity id = identify(path);
    const holder *before = nullptr;
    // Name first, then inode: a new spelling that reaches an existing file is caught by its inode.
    if (const auto it = by_name.find(id.resolved); it != by_name.end())
        before = &it->second;
    else if (const auto at = by_inode.find({id.dev, id.ino}); id.exists && at != by_inode.end())
        before = &at->second;
    if (before != nullptr) {
        why = shown(path) + " is " + before->owner + " already" +
              (before->line > 0 ? " (line " + std::to_string(before->line) + ")" : "");
        return false;
    }
    by_name.emplace(id.resolved, holder{owner, line});
    // Only existing files are indexed by inode; a file made later is matched by name alone.
    if (id.exists)
        by_inode.emplace(std::make_pair(id.dev, id.ino), holder{owner, line});
    return true;
}

bool claim_servo_files(file_claims &claims, const servo_files &f, const std::function<int(const char *)> &line_of,
                       std::string &why, int &line)
{
    const std::pair<const char *, const std::string *> pipes[] = {{"command", &f.command}, {"status", &f.status}};
    for (const auto &[role, path] : pipes) {
        line = line_of(role);
        const std::string what = f.owner + " " + role + " pipe";
        // The lock beside each pipe is claimed too, so one servo's pipe path cannot be another
        // servo's lock file.
        if (!claims.claim(*path, what, line, why) || !claims.claim(*path + ".lock", what + "'s lock", line, why))
            return false;
    }
    line = line_of("trace");
    return f.trace.empty() || claims.claim(f.trace, f.owner + " trace", line, why);
}
