// Archives built in-process for the reading modes' tests: entries encoded through the real
// pipeline (or with hand-set header fields), written with the format's own writers, and a
// runner that calls a mode handler in a child process with its own standard streams.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "archive/archive_format.h"
#include "payload/checksum.h"
#include "payload/entry.h"
#include "platform/fs.h"
#include "support/test_support.h"

namespace varnu::test {

struct FixtureEntry {
    EntryInfo info;
    std::vector<uint8_t> stored;
};

// A file entry encoded at level with t-bit BCH protection (t = 0: none).
inline FixtureEntry file_entry(const std::string& path, const std::string& content, int level = 6,
                               int t = 8, uint32_t mode = 0644, int64_t mtime = 1700000000) {
    FixtureEntry e;
    e.info.path = path;
    e.info.mode = mode;
    e.info.mtime = mtime;
    e.info.original_size = content.size();
    EccChoice ecc;
    ecc.t = t;
    ByteBuffer stored;
    uint64_t blob_len = 0;
    uint16_t code_id = 0, crc = 0;
    int code_used = 0, used_level = 0;
    int rc =
        encode_entry(reinterpret_cast<const uint8_t*>(content.data()), content.size(), level, ecc,
                     stored, blob_len, code_id, code_used, used_level, e.info.content_sha256, &crc);
    EXPECT_EQ(rc, 0) << "encode_entry " << path;
    e.info.level = static_cast<uint8_t>(used_level);
    e.info.flags = code_used ? ENTRY_FLAG_BCH : 0;
    e.info.bch_id_low = static_cast<uint8_t>(code_id & 0xFF);
    e.info.bch_id_high = static_cast<uint8_t>(code_id >> 8);
    e.info.blob_size = blob_len;
    e.info.stored_size = stored.length;
    e.info.blob_crc16 = crc;
    e.stored.assign(stored.data, stored.data + stored.length);
    return e;
}

inline FixtureEntry dir_entry(const std::string& path, uint32_t mode = 0755,
                              int64_t mtime = 1700000000) {
    FixtureEntry e;
    e.info.path = path;
    e.info.flags = ENTRY_FLAG_DIRECTORY;
    e.info.level = 6;
    e.info.mode = mode;
    e.info.mtime = mtime;
    sha256("", 0, e.info.content_sha256);
    e.info.blob_crc16 = 0xFFFF;
    return e;
}

// Header fields only, with stored_size zero bytes after it (views never read them).
inline FixtureEntry header_entry(const std::string& path, uint64_t original_size,
                                 uint64_t stored_size = 0) {
    FixtureEntry e;
    e.info.path = path;
    e.info.original_size = original_size;
    e.info.stored_size = stored_size;
    e.info.blob_size = stored_size;
    e.info.mode = 0644;
    e.stored.assign(stored_size, 0);
    return e;
}

// The whole archive file: header, entries, end marker.
inline std::vector<uint8_t> archive_image(const std::vector<FixtureEntry>& entries,
                                          int version = ARCHIVE_VERSION) {
    std::FILE* f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(write_archive_header(f, static_cast<uint32_t>(entries.size()), version), 0);
    for (const FixtureEntry& e : entries) {
        EXPECT_EQ(write_entry_header(f, e.info), 0);
        if (!e.stored.empty()) std::fwrite(e.stored.data(), 1, e.stored.size(), f);
    }
    std::fwrite(END_MARKER, 1, sizeof END_MARKER, f);
    std::fflush(f);
    std::vector<uint8_t> bytes(static_cast<size_t>(std::ftell(f)));
    std::rewind(f);
    EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
    return bytes;
}

// Offset of the first stored byte of entries[index] in archive_image(entries).
inline size_t stored_offset(const std::vector<FixtureEntry>& entries, size_t index) {
    size_t pos = ARCHIVE_HEADER_SIZE;
    for (size_t i = 0; i < index; ++i) {
        pos += ENTRY_HEADER_SIZE + entries[i].info.path.size() + entries[i].stored.size();
    }
    return pos + ENTRY_HEADER_SIZE + entries[index].info.path.size();
}

inline std::string slurp(std::FILE* f) {
    std::string text;
    std::rewind(f);
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    return text;
}

// Runs handler in a child process with stdin_text as standard input and returns its result
// as the exit status with what it printed, so that modes that read answers or print to the
// standard streams are tested the way the program runs them.
inline CliResult run_in_child(const std::function<int()>& handler,
                              const std::string& stdin_text = "") {
    CliResult result;
    std::FILE* in = std::tmpfile();
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    std::fwrite(stdin_text.data(), 1, stdin_text.size(), in);
    std::fflush(in);
    std::rewind(in);
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fileno(in), 0);
        dup2(fileno(out), 1);
        dup2(fileno(err), 2);
        int status = handler();
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(status);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = slurp(out);
    result.err = slurp(err);
    std::fclose(in);
    std::fclose(out);
    std::fclose(err);
    return result;
}

} // namespace varnu::test
