// The reading modes on arbitrary bytes: -l, -i, -tr, -t and -d walk the same file. Each must end
// with one of its documented statuses, -t may report success only for an archive that the
// strict scanner also accepts or that merely carries bytes after its end marker, and gives the
// same verdict when every entry is decoded as a stream (as a large one is); -d succeeds only
// where -t does, and writes nothing outside its output directory.
#include <dirent.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>

#include "archive/archive_scan.h"
#include "fuzz_support.h"
#include "ops/extract.h"
#include "ops/views.h"

using namespace varnu;

namespace {

// 0 when the strict scanner accepts the archive at path.
int strict_scan(const char* path) {
    int version = 0;
    uint32_t count = 0;
    uint64_t file_size = 0;
    int64_t end_marker = 0;
    ArchiveIndex index;
    ArchiveStatus status;
    int rc = scan_archive(path, version, count, file_size, index, end_marker, status);
    free_archive_index(index);
    return rc;
}

// Offset just past the first end marker reached by walking the entry headers' path lengths and
// stored sizes from offset 16, or 0 when the walk leaves the data first.
size_t end_of_walk(const uint8_t* data, size_t size) {
    uint64_t at = 16;
    while (at + 2 <= size) {
        uint64_t path_length = data[at] | static_cast<uint64_t>(data[at + 1]) << 8;
        if (path_length == 0) return static_cast<size_t>(at + 2);
        if (at + 80 > size) return 0;
        uint64_t stored = 0;
        for (int i = 7; i >= 0; --i)
            stored = stored << 8 | data[at + 14 + static_cast<uint64_t>(i)];
        if (stored > size) return 0;
        at += 80 + path_length + stored;
    }
    return 0;
}

// A directory of the process's own holding -d's output directory "out" and nothing else.
const std::string& scratch_parent() {
    return fuzz::fuzz_scratch_dir("varnu-fuzz-out");
}

// -d of path into a fresh output directory: its status, after checking that nothing but that
// directory appeared beside it.
int extract_checked(const char* path, const DateFilter& none) {
    const std::string parent = scratch_parent();
    const std::string out = parent + "/out";
    const int status = extract_or_test(path, ReadMode::Extract,
                                       ExtractSettings{.out_dir = out.c_str(),
                                                       .overwrite = OVERWRITE_NEVER,
                                                       .date_filter = &none});
    DIR* dir = opendir(parent.c_str());
    if (dir == nullptr) fuzz::fuzz_fail("cannot read the scratch directory");
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != ".." && name != "out")
            fuzz::fuzz_fail("-d wrote outside its directory");
    }
    closedir(dir);
    fuzz::fuzz_remove_tree(out);
    return status;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::fuzz_quiet();
    const char* path = fuzz::fuzz_write_scratch(data, size);
    DateFilter none;
    const int statuses[] = {
        run_list(path, nullptr, 0, &none),
        run_inspect(path, nullptr, 0, &none),
        run_tree(path, nullptr, 0, &none),
    };
    for (int s : statuses) FUZZ_CHECK(s == 0 || s == 3);
    const int tested = extract_or_test(
        path, ReadMode::Test, ExtractSettings{.overwrite = OVERWRITE_NEVER, .date_filter = &none});
    FUZZ_CHECK(tested == 0 || tested == 3);
    if (tested == 0) {
        FUZZ_CHECK(statuses[0] == 0 && statuses[1] == 0 && statuses[2] == 0);
        if (strict_scan(path) != 0) {
            // Only bytes after the end marker may stand between -t and the scanner.
            const size_t end = end_of_walk(data, size);
            FUZZ_CHECK(end > 0 && end < size);
            FUZZ_CHECK(strict_scan(fuzz::fuzz_write_scratch(data, end)) == 0);
            path = fuzz::fuzz_write_scratch(data, size);
        }
    }
    // Every entry decoded as a stream, as a large one is: the same verdict.
    const int streamed = extract_or_test(
        path, ReadMode::Test,
        ExtractSettings{.overwrite = OVERWRITE_NEVER, .date_filter = &none, .stream_min_bytes = 1});
    FUZZ_CHECK(streamed == tested);
    const int extracted = extract_checked(path, none);
    FUZZ_CHECK(extracted == 0 || extracted == 2 || extracted == 3);
    if (extracted == 0) FUZZ_CHECK(tested == 0);
    // A selector that matches nothing walks every header without decoding.
    const char* selector = "no/such/entry";
    const int skipped = extract_or_test(path, ReadMode::Test,
                                        ExtractSettings{.overwrite = OVERWRITE_NEVER,
                                                        .selectors = &selector,
                                                        .nselectors = 1,
                                                        .date_filter = &none});
    FUZZ_CHECK(skipped == 0 || skipped == 3);
    return 0;
}
