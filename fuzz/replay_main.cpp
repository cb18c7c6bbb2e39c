// Replays a fuzz target's corpus without libFuzzer: every regular file of every directory (or
// file) named on the command line goes once through LLVMFuzzerTestOneInput, in name order.
// Fails when a path cannot be read or names no input at all; a finding aborts the process.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool read_input(const std::string& path, std::vector<uint8_t>& out) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    out.clear();
    uint8_t chunk[65536];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        out.insert(out.end(), chunk, chunk + got);
    bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

// The regular files named by path: the path itself, or the files directly inside it.
bool collect(const std::string& path, std::vector<std::string>& files) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
        files.push_back(path);
        return true;
    }
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return false;
    std::vector<std::string> found;
    while (dirent* e = readdir(dir)) {
        std::string child = path + "/" + e->d_name;
        if (stat(child.c_str(), &st) == 0 && S_ISREG(st.st_mode)) found.push_back(child);
    }
    closedir(dir);
    std::sort(found.begin(), found.end());
    files.insert(files.end(), found.begin(), found.end());
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        if (!collect(argv[i], files)) {
            dprintf(2, "replay: cannot read %s\n", argv[i]);
            return 1;
        }
    }
    if (files.empty()) {
        dprintf(2, "replay: no inputs\n");
        return 1;
    }
    std::vector<uint8_t> input;
    for (const std::string& file : files) {
        if (!read_input(file, input)) {
            dprintf(2, "replay: cannot read %s\n", file.c_str());
            return 1;
        }
        // A copy of exactly the input's size, so that reads past its end show in ASan builds.
        std::vector<uint8_t> exact(input);
        LLVMFuzzerTestOneInput(exact.empty() ? nullptr : exact.data(), exact.size());
    }
    dprintf(2, "replay: %zu inputs ran\n", files.size());
    return 0;
}
