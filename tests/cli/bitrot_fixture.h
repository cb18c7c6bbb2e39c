// Bit rot with no false "OK": a sample archive of real files written by the program with
// several codes (-e levels, a poly= pin, raw and compressed blobs), copies of it with bits
// flipped by a seeded generator (in the stored bytes at a given rate, or anywhere in the file,
// headers included), and the check that -t, -d and -r end normally on every copy, that every
// file they call OK or RECOVERED is byte-identical to its original and that every other file
// is reported as failed. Shared by the quick test and the long sweep (BitrotLong).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <dirent.h>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "archive/archive_scan.h"
#include "platform/clock.h"
#include "robust_fixture.h"

namespace varnu::test {

// Seeded generator (splitmix64) for damage positions and sample contents.
struct BitrotRng {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint64_t below(uint64_t n) { return n == 0 ? 0 : next() % n; }
};

// Text-like bytes: words from a small vocabulary, so that they compress about 3:1.
inline std::vector<uint8_t> bitrot_words(size_t n, uint64_t seed) {
    static const char* const WORDS[] = {"archive", "survival", "of",    "the",    "data",  "bit",
                                        "error",   "code",     "block", "repair", "entry", "header",
                                        "stored",  "blob",     "\n",    "and"};
    BitrotRng rng{seed};
    std::string text;
    while (text.size() < n) {
        text += WORDS[rng.below(16)];
        text += ' ';
    }
    text.resize(n);
    return std::vector<uint8_t>(text.begin(), text.end());
}

struct BitrotSample {
    std::string dir;                                   // holds the sources and the archive
    std::string archive;                               // path of the sound archive
    std::map<std::string, std::vector<uint8_t>> files; // stored path -> content
    std::vector<std::pair<uint64_t, uint64_t>> stored; // [begin, end) of each entry's data
    uint64_t size = 0;
};

// Writes the sources below dir (sizes scaled by scale, 1 = about 1 MiB of content) and makes
// the archive with -c, then -a runs for the other codes.
inline BitrotSample bitrot_make_sample(const ScratchDir& dir, double scale) {
    BitrotSample s;
    s.dir = dir.path();
    s.archive = dir.at("sample.varnu");
    auto n = [scale](double bytes) { return static_cast<size_t>(bytes * scale); };
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> sources = {
        {"src/text/words.txt", bitrot_words(n(400000), 1)},
        {"src/text/small.txt", bitrot_words(2000, 2)},
        {"src/bin/noise.bin", random_bytes(n(250000), 3)},
        {"src/empty.dat", {}},
        {"e1.txt", bitrot_words(n(120000), 4)},
        {"pinned.bin", random_bytes(n(30000), 5)},
        {"raw.bin", random_bytes(n(150000), 6)},
        {"strong.txt", bitrot_words(n(80000), 7)},
    };
    for (const auto& [path, content] : sources) {
        write_file(dir.at(path), content);
        s.files[path] = content;
    }
    const std::vector<std::vector<std::string>> runs = {
        {"-c", "src", "sample.varnu"},                         // -e 4: t = 8, level 6
        {"-a", "-e", "1", "sample.varnu", "e1.txt"},           // t = 1
        {"-a", "poly=25", "sample.varnu", "pinned.bin"},       // m = 13, t = 4, several codewords
        {"-a", "-0", "-e", "6", "sample.varnu", "raw.bin"},    // raw blob, t = 32
        {"-a", "-9", "-e", "5", "sample.varnu", "strong.txt"}, // t = 16, level 9
    };
    for (const auto& args : runs) {
        LimitedResult r = run_varnu_limited(args, dir.path(), 600);
        EXPECT_EQ(r.status, 0) << args[0] << " " << r.err;
    }
    int version = 0;
    uint32_t count = 0;
    int64_t end_marker = 0;
    ArchiveIndex index;
    ArchiveStatus status;
    EXPECT_EQ(scan_archive(s.archive.c_str(), version, count, s.size, index, end_marker, status),
              0);
    for (const ArchiveIndexEntry& e : index.entries) {
        uint64_t begin = static_cast<uint64_t>(e.offset) + 80 + e.path.size();
        uint64_t end = static_cast<uint64_t>(e.offset) + e.total_size;
        if (end > begin) s.stored.emplace_back(begin, end);
        if (!e.is_dir) {
            EXPECT_TRUE(s.files.count(e.path)) << e.path;
        }
    }
    EXPECT_EQ(index.count, s.files.size() + 3); // src/, src/text/, src/bin/
    return s;
}

// One way to damage a copy: rate > 0 flips round(rate * bits) random bits of the stored
// bytes (at least one); otherwise `anywhere` random bits of the whole file are flipped.
struct BitrotDamage {
    double rate = 0;
    int anywhere = 0;
    uint64_t seed = 0;
};

inline std::vector<uint8_t> bitrot_damage(const BitrotSample& s, const BitrotDamage& d) {
    std::vector<uint8_t> bytes = read_bytes(s.archive);
    BitrotRng rng{d.seed};
    auto flip = [&bytes](uint64_t bit) {
        bytes[bit / 8] ^= static_cast<uint8_t>(0x80 >> (bit % 8));
    };
    if (d.rate > 0) {
        uint64_t bits = 0;
        for (const auto& r : s.stored) bits += 8 * (r.second - r.first);
        uint64_t flips = static_cast<uint64_t>(std::llround(d.rate * static_cast<double>(bits)));
        if (flips == 0) flips = 1;
        for (uint64_t i = 0; i < flips; ++i) {
            uint64_t k = rng.below(bits);
            for (const auto& r : s.stored) {
                uint64_t len = 8 * (r.second - r.first);
                if (k < len) {
                    flip(8 * r.first + k);
                    break;
                }
                k -= len;
            }
        }
    } else {
        for (int i = 0; i < d.anywhere; ++i) flip(rng.below(8 * bytes.size()));
    }
    return bytes;
}

// What one mode made of one damaged copy.
struct BitrotModeResult {
    int status = -1;
    double seconds = 0;
    size_t good = 0;    // files reported OK/RECOVERED and byte-identical
    size_t renamed = 0; // reported under a stored path that the damage changed
    std::set<std::string> reported_good;
};

inline std::vector<std::string> bitrot_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The stored paths a run reports as good: "  P OK..." lines of -t/-d, "P: RECOVERED at" of -r.
inline std::set<std::string> bitrot_reported(const std::string& out, bool repair) {
    std::set<std::string> paths;
    for (const std::string& line : bitrot_lines(out)) {
        if (repair) {
            size_t at = line.find(": RECOVERED at L");
            if (at != std::string::npos) paths.insert(line.substr(0, at));
        } else if (line.rfind("  ", 0) == 0) {
            size_t at = line.rfind(" OK");
            if (at != std::string::npos && at > 2 &&
                (at + 3 == line.size() || line.compare(at + 3, 2, " (") == 0))
                paths.insert(line.substr(2, at - 2));
        }
    }
    return paths;
}

// Every regular file below root/rel (paths relative to root), directories walked.
inline void bitrot_list_files(const std::string& root, const std::string& rel,
                              std::vector<std::string>& out) {
    DIR* d = opendir(rel.empty() ? root.c_str() : (root + "/" + rel).c_str());
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string child = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        if (lstat((root + "/" + child).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            bitrot_list_files(root, child, out);
        else
            out.push_back(child);
    }
    closedir(d);
}

// True when the run names path in a failure of its own ("P: corrupt or unrecoverable data",
// "P: size mismatch after ...", or -r's "P: FAILED (stage ...)").
inline bool bitrot_failure_named(const LimitedResult& r, const std::string& path, bool repair) {
    const char* per_file[] = {": corrupt or unrecoverable data", ": size mismatch after"};
    for (const char* tail : per_file)
        if (r.err.find(path + tail) != std::string::npos) return true;
    return repair && r.out.find(path + ": FAILED (stage ") != std::string::npos;
}

// True when the run ended its walk early with one of the messages that stop it (a damaged
// header, short data, a refused archive).
inline bool bitrot_walk_stopped(const LimitedResult& r) {
    const char* stops[] = {"truncated or corrupt entry header",
                           "claims more data than the file",
                           "truncated data for",
                           "truncated archive",
                           "is truncated",
                           "trailing bytes after the end marker",
                           "unreadable bytes at offset",
                           "is not an varnu archive",
                           "is not an VARN or KELD archive",
                           "is an VARN"};
    for (const char* stop : stops)
        if (r.err.find(stop) != std::string::npos) return true;
    return false;
}

// Runs -t, -d and -r on one damaged copy and checks every rule; returns -d's and -r's counts.
// mode_timeout bounds each run; repair_args are added to -r (level cap, time budget).
inline void bitrot_check_copy(const BitrotSample& s, const ScratchDir& work,
                              const std::vector<uint8_t>& damaged, double mode_timeout,
                              const std::vector<std::string>& repair_args,
                              BitrotModeResult& extract, BitrotModeResult& repair) {
    write_file(work.at("copy.varnu"), damaged);
    auto is_original_content = [&s](const std::vector<uint8_t>& bytes) {
        for (const auto& f : s.files)
            if (f.second == bytes) return true;
        return false;
    };

    auto run_mode = [&](const std::vector<std::string>& args, double& seconds) {
        double t0 = monotonic_seconds();
        LimitedResult r = run_varnu_limited(args, work.path(), mode_timeout);
        seconds = monotonic_seconds() - t0;
        EXPECT_FALSE(r.timed_out) << args[0] << " did not end";
        EXPECT_TRUE(r.status == 0 || r.status == 2 || r.status == 3)
            << args[0] << " ended with " << r.status << "\n"
            << r.err.substr(0, 2000);
        return r;
    };
    double t_seconds = 0;
    LimitedResult t = run_mode({"-t", "copy.varnu"}, t_seconds);
    LimitedResult d = run_mode({"-d", "copy.varnu", "out", "-y"}, extract.seconds);
    std::vector<std::string> rargs{"-r", "copy.varnu", "rep"};
    rargs.insert(rargs.end(), repair_args.begin(), repair_args.end());
    LimitedResult r = run_mode(rargs, repair.seconds);
    extract.status = d.status;
    repair.status = r.status;

    const std::set<std::string> t_good = bitrot_reported(t.out, false);
    extract.reported_good = bitrot_reported(d.out, false);
    repair.reported_good = bitrot_reported(r.out, true);
    EXPECT_EQ(t_good, extract.reported_good) << "-t and -d disagree";

    auto judge = [&](const LimitedResult& res, BitrotModeResult& m, const std::string& out_dir,
                     bool is_repair) {
        for (const std::string& p : m.reported_good) {
            const std::vector<uint8_t> written = read_bytes(work.at(out_dir + "/" + p));
            auto original = s.files.find(p);
            if (original != s.files.end()) {
                EXPECT_EQ(written, original->second) << p << " reported good but differs";
                if (written == original->second) ++m.good;
            } else {
                // The stored path is covered by no checksum: a flip in it renames the entry.
                // The content must still be one of the originals.
                EXPECT_TRUE(is_original_content(written))
                    << "unknown entry " << p << " reported good";
                ++m.renamed;
            }
        }
        // Every original is reported good, named in a failure, renamed (its content came
        // back under another path), or lies after the last entry the run reported when the
        // walk stopped early: a stop excuses only what it kept the run from reaching.
        std::vector<std::string> order; // archive order: the stored paths sorted bytewise
        for (const auto& f : s.files) order.push_back(f.first);
        size_t last_reached = 0; // one past the last original the run reported on
        for (size_t i = 0; i < order.size(); ++i) {
            if (m.reported_good.count(order[i]) || bitrot_failure_named(res, order[i], is_repair))
                last_reached = i + 1;
        }
        const bool stopped = res.status == 3 && bitrot_walk_stopped(res);
        size_t originals_good = 0;
        for (size_t i = 0; i < order.size(); ++i) {
            const std::string& path = order[i];
            if (m.reported_good.count(path)) {
                ++originals_good;
                continue;
            }
            bool renamed = false;
            for (const std::string& p : m.reported_good) {
                if (!s.files.count(p) &&
                    read_bytes(work.at(out_dir + "/" + p)) == s.files.at(path)) {
                    renamed = true;
                }
            }
            const bool named = res.status == 3 && bitrot_failure_named(res, path, is_repair);
            EXPECT_TRUE(named || renamed || (stopped && i >= last_reached))
                << path << " neither good nor reported failed (" << out_dir << ")\n"
                << res.out.substr(0, 2000) << res.err.substr(0, 2000);
        }
        if (originals_good < s.files.size()) {
            EXPECT_EQ(res.status, 3);
        }
        // Nothing but the files reported good is written.
        std::vector<std::string> written;
        bitrot_list_files(work.at(out_dir), "", written);
        for (const std::string& w : written)
            EXPECT_TRUE(m.reported_good.count(w))
                << out_dir << "/" << w << " written but not reported good";
    };
    judge(d, extract, "out", false);
    judge(r, repair, "rep", true);
}

} // namespace varnu::test
