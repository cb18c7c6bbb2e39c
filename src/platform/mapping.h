// Read-only memory mappings of open files, so that a whole archive can be read as one span
// without copying it onto the heap (the pages come from the file and are released on unmap),
// and files without a name for a healed copy that lives only as long as the run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/fs.h"

namespace varnu {

// Owns one read-only mapping; unmaps it when destroyed. Move-only. An empty mapping has
// data() null and size() 0.
class FileMapping {
  public:
    FileMapping() = default;
    ~FileMapping();
    FileMapping(FileMapping&& other) noexcept;
    FileMapping& operator=(FileMapping&& other) noexcept;
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;

    const uint8_t* data() const { return static_cast<const uint8_t*>(addr_); }
    uint64_t size() const { return size_; }

  private:
    friend int file_map(std::FILE* stream, uint64_t size, FileMapping& out);
    void* addr_ = nullptr;
    uint64_t size_ = 0;
};

// Owns one shared, writable mapping of a file: what is written to it is the file's content.
// Unmaps it when destroyed. Move-only.
class WritableMapping {
  public:
    WritableMapping() = default;
    ~WritableMapping();
    WritableMapping(WritableMapping&& other) noexcept;
    WritableMapping& operator=(WritableMapping&& other) noexcept;
    WritableMapping(const WritableMapping&) = delete;
    WritableMapping& operator=(const WritableMapping&) = delete;

    uint8_t* data() const { return static_cast<uint8_t*>(addr_); }
    uint64_t size() const { return size_; }

  private:
    friend int file_map_writable(std::FILE* stream, uint64_t size, WritableMapping& out);
    void* addr_ = nullptr;
    uint64_t size_ = 0;
};

// Creates a file with no name in the file system (memory-backed where the system offers it,
// else an unlinked temporary file), open for reading and writing; path names it for opening
// again while out stays open ("/proc/self/fd/N"). 0, or -1 with errno.
[[nodiscard]] int anonymous_file(File& out, std::string& path);

// Flushes the stream and maps its first size bytes read-only (size must not exceed the
// file's size): 0, or -1 with errno. A size of 0 gives an empty mapping and succeeds.
[[nodiscard]] int file_map(std::FILE* stream, uint64_t size, FileMapping& out);

// Flushes the stream, makes the file size bytes long with its space claimed (new bytes read
// as zeros; running out of space fails here) and maps it shared for reading and writing: 0,
// or -1 with errno. A size of 0 gives an empty mapping.
[[nodiscard]] int file_map_writable(std::FILE* stream, uint64_t size, WritableMapping& out);

} // namespace varnu
