// The promise of -r to a user whose archive took damage anywhere: it brings back at least every
// file that -d brings back, -d (which walks the archive as -r does) brings back every file -r
// brings back by standard decoding, -t calls good exactly the files -d writes, and none of them
// ever calls a file good whose bytes differ. Checked on a
// generated tree of mixed sizes and compressibility, archived with the default options and
// damaged in seeded ways: bit errors over the whole file, one entry-header bit, zeroed runs, a
// cut tail and bytes after the end marker, alone and combined.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "support/test_support.h"

namespace varnu {
namespace {

using test::random_bytes;
using test::run_varnu;
using test::ScratchDir;

uint64_t splitmix(uint64_t& x) {
    x += 0x9E3779B97F4A7C15ull;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::vector<uint8_t> text_of(size_t n, uint64_t seed) {
    static const char* const WORDS[] = {"archive", "codeword ", "repair", " sector", "entry",
                                        "\n",      "parity",    " the ",  "data",    "lost "};
    std::string s;
    uint64_t x = seed;
    while (s.size() < n) s += WORDS[splitmix(x) % 10];
    s.resize(n);
    return std::vector<uint8_t>(s.begin(), s.end());
}

// The tree every trial archives: about fifty files in five directories, from empty to 60 KiB,
// incompressible (stored raw), text and highly repetitive (compressed).
std::map<std::string, std::vector<uint8_t>> make_tree(const ScratchDir& dir) {
    std::map<std::string, std::vector<uint8_t>> files;
    uint64_t x = 2024;
    for (int i = 0; i < 50; ++i) {
        const std::string path =
            "tree/d" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".dat";
        std::vector<uint8_t> bytes;
        switch (i % 5) {
        case 0:
            bytes = random_bytes(50 + splitmix(x) % 8000, 100 + i);
            break;
        case 1:
            bytes = text_of(100 + splitmix(x) % 30000, 200 + i);
            break;
        case 2:
            bytes.assign(1000 + splitmix(x) % 60000, static_cast<uint8_t>('a' + i % 7));
            break;
        case 3:
            bytes = text_of(splitmix(x) % 300, 300 + i);
            break;
        default:
            bytes = random_bytes(8000 + splitmix(x) % 12000, 400 + i);
            break;
        }
        test::write_file(dir.at(path), bytes);
        files["tree/d" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".dat"] = bytes;
    }
    return files;
}

// File offsets of the entry headers of a sound archive, and of its end marker last.
std::vector<uint64_t> header_offsets(const std::vector<uint8_t>& arc) {
    std::vector<uint64_t> at;
    uint64_t pos = 16;
    while (pos + 2 <= arc.size() && get_le16(arc.data() + pos) != 0) {
        at.push_back(pos);
        pos += 80 + get_le16(arc.data() + pos) + get_le64(arc.data() + pos + 14);
    }
    at.push_back(pos);
    return at;
}

enum class Damage {
    BitErrors,
    HeaderBit,
    ArchiveHeaderBit,
    PathLengthZero,
    ZeroedSector,
    ZeroedBursts,
    CutTail,
    Trailing,
    Mixed
};

const char* damage_name(Damage d) {
    switch (d) {
    case Damage::BitErrors:
        return "bit errors";
    case Damage::HeaderBit:
        return "one header bit";
    case Damage::ArchiveHeaderBit:
        return "one archive header bit";
    case Damage::PathLengthZero:
        return "a path length read as the end marker";
    case Damage::ZeroedSector:
        return "a zeroed 4 KiB sector";
    case Damage::ZeroedBursts:
        return "three zeroed 512-byte bursts";
    case Damage::CutTail:
        return "a cut tail";
    case Damage::Trailing:
        return "trailing bytes";
    case Damage::Mixed:
        return "bit errors, a header bit and a cut";
    }
    return "";
}

void flip_bits(std::vector<uint8_t>& b, double rate, uint64_t& x) {
    const uint64_t flips = static_cast<uint64_t>(static_cast<double>(b.size() * 8) * rate);
    for (uint64_t i = 0; i < flips; ++i) {
        const uint64_t bit = splitmix(x) % (b.size() * 8);
        b[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    }
}

void flip_header_bit(std::vector<uint8_t>& b, const std::vector<uint64_t>& headers, uint64_t& x) {
    const uint64_t header = headers[splitmix(x) % (headers.size() - 1)];
    const uint64_t bit = splitmix(x) % (80 * 8);
    b[header + bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
}

void zero_run(std::vector<uint8_t>& b, uint64_t length, uint64_t& x) {
    const uint64_t at = splitmix(x) % (b.size() - length);
    std::fill(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + length), 0);
}

// The sound archive with one kind of damage, from seed; rate is the bit-error rate.
std::vector<uint8_t> damaged(const std::vector<uint8_t>& sound, Damage kind, double rate,
                             uint64_t seed) {
    std::vector<uint8_t> b = sound;
    const std::vector<uint64_t> headers = header_offsets(sound);
    uint64_t x = seed * 7919 + static_cast<uint64_t>(kind);
    switch (kind) {
    case Damage::BitErrors:
        flip_bits(b, rate, x);
        break;
    case Damage::HeaderBit:
        flip_header_bit(b, headers, x);
        break;
    case Damage::ArchiveHeaderBit: {
        const uint64_t bit = splitmix(x) % (16 * 8);
        b[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        break;
    }
    case Damage::PathLengthZero: {
        const uint64_t header = headers[splitmix(x) % (headers.size() - 1)];
        b[header] = 0;
        b[header + 1] = 0;
        break;
    }
    case Damage::ZeroedSector:
        zero_run(b, 4096, x);
        break;
    case Damage::ZeroedBursts:
        for (int i = 0; i < 3; ++i) zero_run(b, 512, x);
        break;
    case Damage::CutTail:
        b.resize(b.size() - 1 - splitmix(x) % (b.size() / 20));
        break;
    case Damage::Trailing: {
        const std::vector<uint8_t> tail = random_bytes(1 + splitmix(x) % 300, seed);
        b.insert(b.end(), tail.begin(), tail.end());
        break;
    }
    case Damage::Mixed:
        flip_bits(b, rate, x);
        flip_header_bit(b, headers, x);
        b.resize(b.size() - 1 - splitmix(x) % (b.size() / 100));
        break;
    }
    return b;
}

// The stored path of a printed one: "\\n", "\\t" and "\\xHH" back to their bytes (the tree has
// no backslash of its own; bit errors may put one there, which then stands for itself).
std::string unprinted(const std::string& shown) {
    std::string out;
    for (size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] == '\\' && i + 1 < shown.size() &&
            (shown[i + 1] == 'n' || shown[i + 1] == 't')) {
            out += shown[i + 1] == 'n' ? '\n' : '\t';
            ++i;
        } else if (shown[i] == '\\' && i + 3 < shown.size() && shown[i + 1] == 'x' &&
                   std::isxdigit(static_cast<unsigned char>(shown[i + 2])) &&
                   std::isxdigit(static_cast<unsigned char>(shown[i + 3]))) {
            out += static_cast<char>(std::stoi(shown.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += shown[i];
        }
    }
    return out;
}

// The files a run called good: "  PATH OK..." lines of -d and -t, "PATH: RECOVERED at" lines
// of -r (at_level: only those recovered at that level, "0" to "3"; "" any).
std::set<std::string> reported_good(const std::string& out, bool repair,
                                    const std::string& at_level = "") {
    std::set<std::string> paths;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (repair) {
            const size_t at = line.find(": RECOVERED at L" + at_level);
            if (at != std::string::npos) paths.insert(unprinted(line.substr(0, at)));
            continue;
        }
        if (line.rfind("  ", 0) != 0) continue;
        for (const char* tail : {" OK", " OK (BCH corrected bit errors)"}) {
            const std::string t = tail;
            if (line.size() > 2 + t.size() &&
                line.compare(line.size() - t.size(), t.size(), t) == 0)
                paths.insert(unprinted(line.substr(2, line.size() - 2 - t.size())));
        }
    }
    return paths;
}

struct Trial {
    Damage kind;
    double rate;
};

// Whether a file called good holds the right bytes: those of its path, or, for a path that bit
// errors changed (no checksum covers a stored path), those of some file of the tree.
bool right_bytes(const std::map<std::string, std::vector<uint8_t>>& files, const std::string& path,
                 const std::vector<uint8_t>& got) {
    const auto it = files.find(path);
    if (it != files.end()) return it->second == got;
    for (const auto& [name, bytes] : files) {
        if (bytes == got) return true;
    }
    return false;
}

// Runs -d and -r on every damaged archive of the seeds and checks the promise.
void check_seeds(const std::vector<uint64_t>& seeds) {
    ScratchDir dir;
    const std::map<std::string, std::vector<uint8_t>> files = make_tree(dir);
    const test::CliResult made = run_varnu({"-c", "tree", "sound.varnu"}, dir.path());
    ASSERT_EQ(0, made.status) << made.err;
    const std::vector<uint8_t> sound = test::read_bytes(dir.at("sound.varnu"));
    const std::vector<Trial> trials = {
        {Damage::BitErrors, 3e-5}, {Damage::BitErrors, 2e-4},     {Damage::BitErrors, 1e-3},
        {Damage::HeaderBit, 0},    {Damage::ArchiveHeaderBit, 0}, {Damage::PathLengthZero, 0},
        {Damage::ZeroedSector, 0}, {Damage::ZeroedBursts, 0},     {Damage::CutTail, 0},
        {Damage::Trailing, 0},     {Damage::Mixed, 1e-4},
    };
    long extracted = 0;
    long repaired = 0;
    for (uint64_t seed : seeds) {
        for (const Trial& trial : trials) {
            SCOPED_TRACE(std::string("seed ") + std::to_string(seed) + ", " +
                         damage_name(trial.kind) + " at rate " + std::to_string(trial.rate));
            test::write_file(dir.at("arc"), damaged(sound, trial.kind, trial.rate, seed));
            std::filesystem::remove_all(dir.at("d"));
            std::filesystem::remove_all(dir.at("r"));
            const test::CliResult d =
                run_varnu({"-d", "-y", "--threads", "2", "arc", "d"}, dir.path());
            const test::CliResult t = run_varnu({"-t", "--threads", "2", "arc"}, dir.path());
            // Chase-1 only and a budget no search of these small codewords comes near, so that
            // the files -r brings back are the same on any machine.
            const test::CliResult r = run_varnu(
                {"-r", "--threads", "2", "--level", "1", "--time-budget", "600", "arc", "r"},
                dir.path());
            std::set<std::string> by_d;
            for (const std::string& path : reported_good(d.out, false)) {
                if (!test::file_exists(dir.at("d/" + path))) continue;
                EXPECT_TRUE(right_bytes(files, path, test::read_bytes(dir.at("d/" + path))))
                    << "-d called a wrong file good: " << path;
                by_d.insert(path);
            }
            std::set<std::string> by_r;
            for (const std::string& path : reported_good(r.out, true)) {
                ASSERT_TRUE(test::file_exists(dir.at("r/" + path))) << path;
                EXPECT_TRUE(right_bytes(files, path, test::read_bytes(dir.at("r/" + path))))
                    << "-r called a wrong file good: " << path;
                by_r.insert(path);
            }
            for (const std::string& path : by_d) {
                EXPECT_EQ(1u, by_r.count(path)) << "-d brings back " << path << ", -r does not\n"
                                                << d.out << d.err << r.out << r.err;
            }
            // -t and -d refuse an archive whose magic or version is damaged ("... is not an
            // varnu archive", "... of unsupported version N"), which -r looks past: what -r
            // decodes of it is not theirs to bring back.
            const bool refused = trial.kind == Damage::ArchiveHeaderBit && d.out.empty() &&
                                 d.err.rfind("varnu: arc is ", 0) == 0;
            EXPECT_TRUE(!refused || d.status == 3) << d.err;
            for (const std::string& path : reported_good(r.out, true, "0")) {
                if (refused) break;
                EXPECT_EQ(1u, by_d.count(path))
                    << "-r brings back " << path << " by standard decoding, -d does not\n"
                    << d.out << d.err << r.out << r.err;
            }
            EXPECT_EQ(reported_good(d.out, false), reported_good(t.out, false))
                << "-t and -d disagree\n"
                << t.out << t.err << d.out << d.err;
            extracted += static_cast<long>(by_d.size());
            repaired += static_cast<long>(by_r.size());
        }
    }
    std::printf("seeds");
    for (uint64_t seed : seeds) std::printf(" %llu", static_cast<unsigned long long>(seed));
    std::printf(": %zu trials of %zu files, -d brought back %ld, -r %ld\n",
                seeds.size() * trials.size(), files.size(), extracted, repaired);
}

TEST(RepairInvariant, RepairBringsBackEveryFileExtractionDoes) {
    check_seeds({1, 2, 3});
}

TEST(RepairInvariantLong, RepairBringsBackEveryFileExtractionDoes) {
    check_seeds({4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
}

} // namespace
} // namespace varnu
