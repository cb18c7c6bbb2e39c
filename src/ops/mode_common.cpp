// The pieces the modes share: overwrite question, archive lock, temporary names, CRC16 message.
#include "ops/mode_common.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "archive/archive_layout.h"
#include "payload/checksum.h"
#include "platform/fs.h"
#include "runtime/runtime.h"

namespace varnu {

namespace {

// Archive names up to this length appear in their temporary files' names; longer ones by a hash.
constexpr size_t TEMP_TAG_LIMIT = 200;

} // namespace

// Splices the last path component between a fixed marker and a closing dash, so "out/a.varnu"
// gives a name part of ".varnu-tmp-a.varnu-". The tag holds no slash, which lets
// remove_stale_temps split the result at its last one.
std::string temp_prefix_for(const char* archive_path) {
    const std::string path = archive_path;
    const size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // A 201-byte name is replaced by "~" and eight hex digits, so the temporary name stays short
    // however long the archive's own name is.
    if (base.size() > TEMP_TAG_LIMIT) {
        char hashed[16];
        std::snprintf(hashed, sizeof hashed, "~%08x",
                      static_cast<unsigned>(crc32(base.data(), base.size())));
        base = hashed;
    }
    return parent_directory(archive_path) + "/.varnu-tmp-" + base + "-";
}

// Best effort: a directory that cannot be opened and a file that cannot be deleted are passed over
// silently. Names are gathered first and deleted after the scan, so the directory does not change
// while it is being read.
void remove_stale_temps(const char* archive_path) {
    const std::string prefix = temp_prefix_for(archive_path);
    const size_t slash = prefix.rfind('/');
    const std::string dir = prefix.substr(0, slash);
    const std::string name_prefix = prefix.substr(slash + 1);
    DirReader reader;
    if (reader.open(dir.c_str()) != 0) return;
    std::vector<std::string> stale;
    std::string name;
    while (reader.next(name) == 1) {
        // The exact length matters as much as the prefix: the temporary files of an archive "a-b"
        // also begin with ".varnu-tmp-a-", but are two characters too long to be taken for those
        // of "a".
        if (name.size() != name_prefix.size() + TEMP_SUFFIX_LENGTH ||
            name.compare(0, name_prefix.size(), name_prefix) != 0)
            continue;
        const std::string full = dir + "/" + name;
        if (!path_is_symlink(full.c_str())) stale.push_back(full);
    }
    for (const std::string& path : stale) (void)path_unlink(path.c_str());
}

// Tries without blocking first, only so that the message can be printed before a wait. A result of
// 0 means the caller may go on, not that a lock is held.
int lock_archive(std::FILE* stream, const char* path, bool exclusive) {
    int rc = file_lock(stream, exclusive, false);
    if (rc == 1) {
        print_error("%s: %s is being written by another process; waiting\n", program_name(), path);
        rc = file_lock(stream, exclusive, true);
    }
    // These errors mean that locking is not available for this file, so the run goes on without a
    // lock.
    if (rc != 0 && (errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL)) return 0;
    return rc == 0 ? 0 : -1;
}

// Returns 0 with held empty when there is nothing to lock: standard input, a missing or
// non-regular path, or a file that cannot be opened. Only a failed lock gives -1.
int hold_archive_for_reading(const char* path, File& held) {
    held = File();
    FileStat st;
    if (std::strcmp(path, "-") == 0 || path_stat(path, st) != 0 || !st.is_regular) return 0;
    // The lock belongs to the opened file, not to its name, so each pass opens the path afresh and
    // keeps the file only if the path still leads to it.
    for (;;) {
        File file = file_open(path, "rb");
        if (!file) return 0;
        if (lock_archive(file.get(), path, false) != 0) return -1;
        // A writer that replaced the archive while this waited left the old file locked.
        if (file_is_at(file.get(), path)) {
            held = std::move(file);
            return 0;
        }
    }
}

bool confirm_overwrite(const char* path, OverwritePolicy policy) {
    return confirm_replace(path, path_exists(path), policy);
}

// The caller supplies exists; the path is used only for the messages here.
bool confirm_replace(const char* path, bool exists, OverwritePolicy policy) {
    if (policy == OVERWRITE_FORCE || !exists) return true;
    const std::string shown = printable(path);
    if (policy == OVERWRITE_NEVER) {
        print_error("%s: %s exists, skipping (--no-clobber)\n", program_name(), shown.c_str());
        return false;
    }
    print_error("%s: %s exists. Overwrite? [y/N] ", program_name(), shown.c_str());
    // The question ends without a newline, so it is flushed before the wait for an answer.
    std::fflush(stderr);
    // Only the first character decides; the rest of the line is read too, so that it is not
    // taken as the answer to the next question.
    const int first = std::getchar();
    // An empty line ends the loop at once, leaving the next line unread; it counts as no, as does
    // end of input.
    for (int c = first; c != '\n' && c != EOF;) c = std::getchar();
    return first == 'y' || first == 'Y';
}

void report_crc16_mismatch(uint16_t stored_crc16, uint16_t computed_crc16, std::FILE* stream) {
    // Zero may be a missing checksum or a damaged one, so the second message names both causes.
    if (stored_crc16 != 0) {
        print_to(stream, "%s: entry CRC16 mismatch (stored %04x, computed %04x): data corrupt\n",
                 program_name(), stored_crc16, computed_crc16);
    } else {
        print_to(stream,
                 "%s: entry CRC16 is 0000 but the decoded blob computes to %04x: this archive "
                 "predates the CRC16 migration, or the data is corrupt; re-create it\n",
                 program_name(), computed_crc16);
    }
}

// False does not prove an archive: the suffix alone is enough, and so is a path that is missing or
// not a regular file.
bool is_foreign_file(const std::string& path) {
    static constexpr char SUFFIX[] = ".varnu";
    const size_t suffix_len = sizeof SUFFIX - 1;
    if (path.size() >= suffix_len &&
        path.compare(path.size() - suffix_len, suffix_len, SUFFIX) == 0)
        return false;
    FileStat st;
    if (path_stat(path.c_str(), st) != 0 || !st.is_regular) return false;
    File file = file_open(path.c_str(), "rb");
    if (!file) return true; // what cannot be read cannot be shown to be an archive
    char magic[sizeof ARCHIVE_MAGIC];
    // A file shorter than the magic, even an empty one, counts as foreign.
    return file_read(file.get(), magic, sizeof magic) != sizeof magic ||
           std::memcmp(magic, ARCHIVE_MAGIC, sizeof magic) != 0;
}

bool same_file(const char* a, const char* b) {
    FileStat sa, sb;
    return path_stat(a, sa) == 0 && path_stat(b, sb) == 0 && sa.device == sb.device &&
           sa.inode == sb.inode;
}

// Both refusals come before the policy is consulted, so even OVERWRITE_FORCE cannot override them.
// EXIT_OK with write false means that the existing file is to be kept.
int confirm_rebuild_output(const char* archive_path, const char* path, OverwritePolicy policy,
                           bool& write) {
    write = false;
    if (same_file(archive_path, path)) {
        print_error("%s: output would overwrite the input\n", program_name());
        return EXIT_USAGE;
    }
    if (is_foreign_file(path)) {
        print_error("%s: %s exists and is not a varnu archive; not overwriting it\n",
                    program_name(), printable(path).c_str());
        return EXIT_USAGE;
    }
    write = confirm_overwrite(path, policy);
    return EXIT_OK;
}

} // namespace varnu
