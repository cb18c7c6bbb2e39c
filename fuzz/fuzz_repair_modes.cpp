// -r (with --partial) beside -d on arbitrary bytes. Both end with one of their documented
// statuses and write nothing outside their output directories, and every file -d writes comes
// back from -r too, with the same bytes: -r's first pass is -d's standard decoding.
#include <cstring>
#include <dirent.h>
#include <ftw.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "fuzz_support.h"
#include "ops/extract.h"
#include "repair/repair_driver.h"

using namespace varnu;

namespace {

// A directory of the process's own holding the output directories "d" and "r" and nothing else.
const std::string& scratch_parent() {
    return fuzz::fuzz_scratch_dir("varnu-fuzz-repair");
}

std::string read_file(const std::string& path) {
    std::string out;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) fuzz::fuzz_fail("cannot read a written file");
    char chunk[65536];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) out.append(chunk, got);
    std::fclose(f);
    return out;
}

// The regular files below root (not through links), by their path relative to root.
void collect_files(const std::string& root, const std::string& relative,
                   std::map<std::string, std::string>& files) {
    const std::string dir_path = relative.empty() ? root : root + "/" + relative;
    DIR* dir = opendir(dir_path.c_str());
    if (dir == nullptr) return;
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string rel = relative.empty() ? name : relative + "/" + name;
        struct stat st;
        if (lstat((root + "/" + rel).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            collect_files(root, rel, files);
        } else if (S_ISREG(st.st_mode)) {
            files[rel] = read_file(root + "/" + rel);
        }
    }
    closedir(dir);
}

void check_only_outputs(const std::string& parent) {
    DIR* dir = opendir(parent.c_str());
    if (dir == nullptr) fuzz::fuzz_fail("cannot read the scratch directory");
    while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != ".." && name != "d" && name != "r")
            fuzz::fuzz_fail("a mode wrote outside its directory");
    }
    closedir(dir);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::fuzz_quiet();
    const char* path = fuzz::fuzz_write_scratch(data, size);
    const std::string parent = scratch_parent();
    const std::string d = parent + "/d", r = parent + "/r";
    DateFilter none;
    const int extracted = extract_or_test(
        path, ReadMode::Extract,
        ExtractSettings{.out_dir = d.c_str(), .overwrite = OVERWRITE_NEVER, .date_filter = &none});
    FUZZ_CHECK(extracted == 0 || extracted == 2 || extracted == 3);
    const int repaired = repair_archive(
        path,
        RepairSettings{.out_dir = r.c_str(), .level_cap = 1, .time_budget = 0.01, .partial = true});
    FUZZ_CHECK(repaired == 0 || repaired == 2 || repaired == 3);
    check_only_outputs(parent);
    std::map<std::string, std::string> from_d, from_r;
    collect_files(d, "", from_d);
    collect_files(r, "", from_r);
    for (const auto& [name, bytes] : from_d) {
        auto it = from_r.find(name);
        FUZZ_CHECK(it != from_r.end());
        FUZZ_CHECK(it->second == bytes);
    }
    fuzz::fuzz_remove_tree(d);
    fuzz::fuzz_remove_tree(r);
    return 0;
}
