// Large files streamed by create and append (the streaming size lowered so that small files
// take that road): the archive equals the one written with every entry whole, for any thread
// count; a file that shrinks, grows or is touched while it is read, or between its collection and
// its reading, is stored as read and named (status 2), whole or streamed; a read error and a
// full file system in the middle of a streamed entry give the messages of the whole-entry path
// and leave nothing behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/mount.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ops/append.h"
#include "ops/create.h"
#include "ops/inputs.h"
#include "payload/compress.h"
#include "payload/encode_stream.h"
#include "payload/entry.h"
#include "platform/fs.h"
#include "support/test_support.h"

namespace varnu {
namespace {

namespace fs = std::filesystem;

const int THREAD_COUNTS[] = {1, 2, 8};

// What one in-process run printed and returned.
struct Result {
    int status = -1;
    std::string out, err;
};

// Files of at least bytes streamed, and those among them longer than a slice read in slices.
StreamSettings streaming_from(uint64_t bytes) {
    StreamSettings s;
    s.stream_from = bytes;
    s.slice_from = bytes;
    return s;
}

Result create(const std::string& input, const std::string& output, int level, int t, int threads,
              const StreamSettings& stream, uint32_t recovery = 0) {
    EccChoice ecc;
    ecc.t = t;
    const char* inputs[] = {input.c_str()};
    Result r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.status = create_archive(inputs, 1, output.c_str(), level, ecc, OVERWRITE_FORCE, threads,
                              recovery, default_report(), stream);
    r.err = testing::internal::GetCapturedStderr();
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

Result append(const std::string& archive, const std::vector<std::string>& inputs, int threads,
              const StreamSettings& stream) {
    std::vector<const char*> argv;
    for (const std::string& s : inputs) argv.push_back(s.c_str());
    EccChoice ecc;
    Result r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.status = run_append(archive.c_str(), argv.data(), static_cast<int>(argv.size()), 6, ecc,
                          threads, 0, default_report(), stream);
    r.err = testing::internal::GetCapturedStderr();
    r.out = testing::internal::GetCapturedStdout();
    return r;
}

// Text with stretches of noise: it compresses, but not to nothing.
std::string mixed_text(size_t n, uint64_t seed) {
    const std::vector<uint8_t> noise = test::random_bytes(n + 2000, seed);
    std::string s;
    for (size_t i = 0; s.size() < n; ++i) {
        if (i % 5 == 0)
            s.append(reinterpret_cast<const char*>(noise.data()) + s.size(), 2000);
        else
            s += "line " + std::to_string(i) + " of a file that compresses\n";
    }
    s.resize(n);
    return s;
}

void stream_tree(const std::string& root) {
    test::write_file(root + "/t/empty.bin", "");
    fs::create_directories(root + "/t/dir");
    test::write_file(root + "/t/small.txt", "small\n");
    test::write_file(root + "/t/mixed.txt", mixed_text(1500000, 31));        // seed 31
    test::write_file(root + "/t/noise.bin", test::random_bytes(600000, 32)); // seed 32
    test::write_file(root + "/t/dir/zeros", std::string(1100000, '\0'));
}

// For several levels and codes, with the streaming size at 64 KiB, create gives the archive and
// the lines it gives with every entry whole, for every thread count; so does append, in place
// and rewriting, and a recovery record is made over streamed entries alike.
TEST(CreateStream, ArchivesEqualTheWholeEntryOnes) {
    test::ScratchDir dir;
    stream_tree(dir.path());
    const std::string input = dir.at("t");
    const StreamSettings whole = streaming_from(UINT64_MAX);
    const StreamSettings streamed = streaming_from(65536);
    struct Case {
        int level, t;
        uint32_t recovery;
    } cases[] = {{6, 8, 0}, {0, 8, 0}, {1, 1, 0}, {9, 32, 0}, {6, 0, 0}, {0, 0, 0}, {6, 8, 500}};
    for (const Case& c : cases) {
        // Both written under one name, so that their summaries can be compared.
        const Result want = create(input, dir.at("arc.varnu"), c.level, c.t, 1, whole, c.recovery);
        ASSERT_EQ(want.status, 0) << want.err;
        const std::string want_bytes = test::read_file(dir.at("arc.varnu"));
        for (int threads : THREAD_COUNTS) {
            const Result got =
                create(input, dir.at("arc.varnu"), c.level, c.t, threads, streamed, c.recovery);
            EXPECT_EQ(got.status, 0) << got.err;
            EXPECT_EQ(got.out, want.out);
            EXPECT_EQ(got.err, want.err);
            EXPECT_TRUE(test::read_file(dir.at("arc.varnu")) == want_bytes)
                << "level " << c.level << " t " << c.t << " threads " << threads;
        }
    }
    test::write_file(dir.at("more/new.bin"), test::random_bytes(900000, 33)); // seed 33
    test::write_file(dir.at("more/new.txt"), mixed_text(700000, 34));         // seed 34
    for (const std::vector<std::string>& inputs :
         {std::vector<std::string>{dir.at("more")}, std::vector<std::string>{input}}) {
        ASSERT_EQ(create(input, dir.at("base.varnu"), 6, 8, 1, whole).status, 0);
        fs::copy_file(dir.at("base.varnu"), dir.at("whole.varnu"),
                      fs::copy_options::overwrite_existing);
        const Result want = append(dir.at("whole.varnu"), inputs, 1, whole);
        ASSERT_EQ(want.status, 0) << want.err;
        for (int threads : THREAD_COUNTS) {
            fs::copy_file(dir.at("base.varnu"), dir.at("streamed.varnu"),
                          fs::copy_options::overwrite_existing);
            const Result got = append(dir.at("streamed.varnu"), inputs, threads, streamed);
            EXPECT_EQ(got.status, 0) << got.err;
            EXPECT_EQ(got.out.substr(0, got.out.rfind("varnu: added")),
                      want.out.substr(0, want.out.rfind("varnu: added")));
            EXPECT_TRUE(test::read_file(dir.at("streamed.varnu")) ==
                        test::read_file(dir.at("whole.varnu")))
                << inputs[0] << " threads " << threads;
        }
    }
}

// A file cut short or extended after its first piece was read is stored as it was read, which
// is the file as it stands afterwards, and named once ("changed while it was read", status 2);
// the archive tests clean and is the same for every thread count. An incompressible file is
// read twice (the second time stored): it changes once.
TEST(CreateStream, FileThatShrinksOrGrowsIsStoredAsReadAndNamed) {
    test::ScratchDir dir;
    const std::string original = mixed_text(2 * 1048576 + 12345, 41); // seed 41
    const std::string noise(reinterpret_cast<const char*>(test::random_bytes(1500000, 42).data()),
                            1500000); // seed 42
    struct Case {
        const char* what;
        std::string content;
        int level;
        uint64_t new_size; // what the file is cut to, or grows to, after the first piece
    } cases[] = {
        {"shrinks, compressed", original, 6, 1500000}, {"grows, compressed", original, 6, 3000000},
        {"shrinks, stored", original, 0, 1048576},     {"grows, stored", original, 0, 3500000},
        {"shrinks, member lost", noise, 6, 1200000},   {"grows, member lost", noise, 6, 1600000},
    };
    const std::string file = dir.at("in/f.bin");
    for (const Case& c : cases) {
        std::string first_bytes;
        for (int threads : THREAD_COUNTS) {
            test::write_file(file, c.content);
            // Fixed times, so that runs at different seconds write the same headers.
            fs::last_write_time(file, fs::file_time_type(std::chrono::seconds(1700000000)));
            fs::last_write_time(dir.at("in"), fs::file_time_type(std::chrono::seconds(1700000000)));
            bool changed = false;
            StreamSettings s = streaming_from(65536);
            s.after_read = [&](const std::string& path, uint64_t offset) {
                if (changed || path != file || offset < STREAM_PIECE_BYTES) return;
                changed = true;
                if (c.new_size < c.content.size()) {
                    fs::resize_file(file, c.new_size);
                } else {
                    const std::vector<uint8_t> more =
                        test::random_bytes(c.new_size - c.content.size(), 43); // seed 43
                    test::write_file(file, c.content + std::string(more.begin(), more.end()));
                }
            };
            const Result r = create(dir.at("in"), dir.at("out.varnu"), c.level, 8, threads, s);
            ASSERT_EQ(r.status, 2) << c.what << ": " << r.err;
            EXPECT_EQ(r.err, "varnu: " + file + " changed while it was read\n") << c.what;
            EXPECT_NE(r.out.find("varnu: wrote"), std::string::npos) << c.what;
            EXPECT_TRUE(changed) << c.what;
            const std::string now = test::read_file(file);
            ASSERT_EQ(now.size(), c.new_size) << c.what;
            const test::CliResult check =
                test::run_varnu({"-d", "-y", "out.varnu", "x"}, dir.path());
            EXPECT_EQ(check.status, 0) << c.what << ": " << check.err;
            EXPECT_TRUE(test::read_file(dir.at("x/in/f.bin")) == now) << c.what;
            const std::string bytes = test::read_file(dir.at("out.varnu"));
            if (first_bytes.empty()) first_bytes = bytes;
            EXPECT_TRUE(bytes == first_bytes) << c.what << " threads " << threads;
        }
    }
}

// -a stores a file that is cut while it is read as it was read, names it and exits 2, both when
// it appends in place and when it rewrites the archive (the second time, the file replaces
// its own entry).
TEST(CreateStream, AppendOfAFileCutWhileReadIsNamed) {
    test::ScratchDir dir;
    test::write_file(dir.at("in/a.txt"), "a\n");
    ASSERT_EQ(create(dir.at("in"), dir.at("out.varnu"), 6, 8, 1, streaming_from(65536)).status, 0);
    const std::string file = dir.at("f.bin");
    for (const char* how : {"in place", "rewritten"}) {
        test::write_file(file, mixed_text(2 * 1048576, 44)); // seed 44
        bool cut = false;
        StreamSettings s = streaming_from(65536);
        s.after_read = [&](const std::string& path, uint64_t offset) {
            if (cut || path != file || offset < STREAM_PIECE_BYTES) return;
            cut = true;
            fs::resize_file(file, 1048576);
        };
        const Result r = append(dir.at("out.varnu"), {file}, 2, s);
        EXPECT_TRUE(cut) << how;
        EXPECT_EQ(r.status, 2) << how << ": " << r.err;
        EXPECT_EQ(r.err, "varnu: " + file + " changed while it was read\n") << how;
        EXPECT_NE(r.out.find("varnu: added 1 entries"), std::string::npos) << how << ": " << r.out;
        EXPECT_EQ(r.out.find(" replaced)") != std::string::npos, how == std::string("rewritten"))
            << r.out;
    }
}

// Runs write_entries over list into a scratch file, as create does after collecting.
Result write_list(const InputList& list, const std::string& path, int level, int threads,
                  const StreamSettings& stream) {
    File out = file_open(path.c_str(), "w+b");
    EccChoice ecc;
    int any_bch = 0;
    uint64_t original = 0, stored = 0;
    size_t changed = 0;
    Result r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.status = write_entries(out.get(), list, level, ecc, any_bch, original, stored, changed,
                             threads, default_report(), stream);
    r.err = testing::internal::GetCapturedStderr();
    r.out = testing::internal::GetCapturedStdout();
    if (r.status == 0) r.status = static_cast<int>(changed);
    return r;
}

// Between the collection's stat and the reading, a file is cut, extended by a byte, rewritten at
// its size, or only touched to another time, within the same second or not: whole or streamed,
// it is named once and counted, and the files beside it are not. Unchanged, nothing is said.
TEST(CreateStream, FileChangedBetweenStatAndReadIsNamed) {
    test::ScratchDir dir;
    const std::string content = mixed_text(300000, 44); // seed 44
    const std::string file = dir.at("in/f.txt");
    struct Case {
        const char* what;
        std::function<void()> change; // null: left alone
    } cases[] = {
        {"left alone", nullptr},
        {"cut", [&] { fs::resize_file(file, 1000); }},
        {"one byte more", [&] { test::write_file(file, content + "x"); }},
        {"rewritten at its size",
         [&] { test::write_file(file, std::string(content.size(), 'y')); }},
        {"touched",
         [&] { fs::last_write_time(file, fs::file_time_type(std::chrono::seconds(1600000000))); }},
    };
    for (const Case& c : cases) {
        for (uint64_t stream_from : {UINT64_MAX, uint64_t{65536}}) {
            for (int threads : {1, 8}) {
                test::write_file(file, content);
                test::write_file(dir.at("in/g.txt"), content);
                InputList list;
                size_t skipped = 0;
                const std::string input = dir.at("in");
                const char* inputs[] = {input.c_str()};
                ASSERT_EQ(collect_inputs(inputs, 1, nullptr, "the output file", list, skipped), 0);
                if (c.change) c.change();
                const Result r =
                    write_list(list, dir.at("out.bin"), 6, threads, streaming_from(stream_from));
                const std::string where = std::string(c.what) + ", streamed from " +
                                          std::to_string(stream_from) + ", threads " +
                                          std::to_string(threads);
                EXPECT_EQ(r.status, c.change ? 1 : 0) << where << ": " << r.err;
                EXPECT_EQ(r.err, c.change ? "varnu: " + file + " changed while it was read\n" : "")
                    << where;
            }
        }
    }
}

// Content across the slice boundary (one slice exactly, one byte more, several slices) at levels
// 1 and 2, whole and streamed, on 1, 2 and 8 threads (and on 8 read in slices beside whole
// files, and with the encoders bound to one): the same archive every time, which -t checks out and
// -d gives back on any thread count; without a code the stored bytes of the several-slice entry are
// lzip members back to back, which the lzip tool tests and expands.
TEST(CreateStream, ContentAcrossSlicesGivesOneArchiveForAnyThreadCount) {
    test::ScratchDir dir;
    for (int level : {1, 2}) {
        const uint64_t slice = compress_slice_bytes(level);
        fs::remove_all(dir.at("in"));
        test::write_file(dir.at("in/a.txt"), mixed_text(slice, 71));           // seed 71
        test::write_file(dir.at("in/b.txt"), mixed_text(slice + 1, 72));       // seed 72
        test::write_file(dir.at("in/c.txt"), mixed_text(3 * slice + 777, 73)); // seed 73
        test::write_file(dir.at("in/d.txt"), "a small file after those of several slices\n");
        for (const char* name : {"in", "in/a.txt", "in/b.txt", "in/c.txt", "in/d.txt"})
            fs::last_write_time(dir.at(name), fs::file_time_type(std::chrono::seconds(1700000000)));
        const Result want =
            create(dir.at("in"), dir.at("arc.varnu"), level, 8, 1, streaming_from(UINT64_MAX));
        ASSERT_EQ(want.status, 0) << want.err;
        const std::string want_bytes = test::read_file(dir.at("arc.varnu"));
        for (int threads : THREAD_COUNTS) {
            // Whole, and streamed or in slices, on every thread count; on 8 threads at level 1
            // also in slices with the others whole (as by default), and with one encoder for
            // every job.
            struct Way {
                uint64_t from, slice_from, encoder_memory;
            };
            std::vector<Way> ways = {{UINT64_MAX, UINT64_MAX, ENCODER_MEMORY_BYTES},
                                     {65536, 65536, ENCODER_MEMORY_BYTES}};
            if (level == 1 && threads == 8) {
                ways.push_back({UINT64_MAX, 0, ENCODER_MEMORY_BYTES});
                ways.push_back({65536, 65536, 1});
            }
            for (const auto& way : ways) {
                StreamSettings settings = streaming_from(way.from);
                settings.slice_from = way.slice_from;
                settings.encoder_memory = way.encoder_memory;
                const Result got =
                    create(dir.at("in"), dir.at("arc.varnu"), level, 8, threads, settings);
                EXPECT_EQ(got.status, 0) << got.err;
                EXPECT_TRUE(test::read_file(dir.at("arc.varnu")) == want_bytes)
                    << "level " << level << " threads " << threads << " streamed from " << way.from
                    << " sliced from " << way.slice_from << " encoder memory "
                    << way.encoder_memory;
            }
            const std::string t = std::to_string(threads);
            const test::CliResult tested =
                test::run_varnu({"-t", "--threads", t, "arc.varnu"}, dir.path());
            EXPECT_EQ(tested.status, 0) << tested.err;
            fs::remove_all(dir.at("x"));
            const test::CliResult extracted =
                test::run_varnu({"-d", "-y", "--threads", t, "arc.varnu", "x"}, dir.path());
            EXPECT_EQ(extracted.status, 0) << extracted.err;
            for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"})
                EXPECT_TRUE(test::read_file(dir.at(std::string("x/in/") + name)) ==
                            test::read_file(dir.at(std::string("in/") + name)))
                    << name << " level " << level << " threads " << t;
        }
    }
    if (std::system("lzip --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "lzip is missing";
    // One file, no code: archive header (16), entry header (80), the path, the blob, end marker.
    const Result plain =
        create(dir.at("in/c.txt"), dir.at("c.varnu"), 2, 0, 8, streaming_from(65536));
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::string bytes = test::read_file(dir.at("c.varnu"));
    const size_t blob_at = 16 + 80 + std::string("c.txt").size();
    test::write_file(dir.at("c.lz"), bytes.substr(blob_at, bytes.size() - blob_at - 2));
    EXPECT_EQ(std::system(("lzip -t " + dir.at("c.lz")).c_str()), 0);
    EXPECT_EQ(std::system(("lzip -cd " + dir.at("c.lz") + " > " + dir.at("c.back")).c_str()), 0);
    EXPECT_TRUE(test::read_file(dir.at("c.back")) == test::read_file(dir.at("in/c.txt")));
}

// A read error on the first piece of a streamed file (/proc/self/mem cannot be read at its
// start) is named once, as for a file read whole, and no archive or temporary file is left.
TEST(CreateStream, ReadErrorIsNamedOnceAndLeavesNothing) {
    test::ScratchDir dir;
    fs::create_directories(dir.at("in"));
    test::write_file(dir.at("in/a.txt"), mixed_text(300000, 51)); // seed 51
    fs::create_symlink("/proc/self/mem", dir.at("in/mem"));
    const Result want =
        create(dir.at("in"), dir.at("out.varnu"), 6, 8, 1, streaming_from(UINT64_MAX));
    ASSERT_EQ(want.status, 2);
    EXPECT_NE(want.err.find("cannot read"), std::string::npos) << want.err;
    for (int threads : THREAD_COUNTS) {
        const Result got =
            create(dir.at("in"), dir.at("out.varnu"), 6, 8, threads, streaming_from(0));
        EXPECT_EQ(got.status, 2);
        EXPECT_EQ(got.out, want.out);
        EXPECT_EQ(got.err, want.err);
        EXPECT_FALSE(test::file_exists(dir.at("out.varnu")));
        EXPECT_TRUE(test::temp_files(dir.path()).empty());
    }
}

// A 1 MiB tmpfs (mounted when the tests run as root; skipped otherwise, failed under CI).
class StreamFullFileSystemTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) SKIP_OR_FAIL_IN_CI("needs root to mount a small tmpfs");
        fs::create_directory(mnt);
        if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0)
            SKIP_OR_FAIL_IN_CI("cannot mount tmpfs here");
        mounted = true;
    }
    void TearDown() override {
        if (mounted) umount(mnt.c_str());
    }
    test::ScratchDir dir;
    std::string mnt = dir.at("small");
    bool mounted = false;
};

// The file system fills in the middle of a streamed entry: create and append say so as they do
// for entries written whole, for every thread count, and leave no temporary file; an existing
// archive stays as it was.
TEST_F(StreamFullFileSystemTest, WriteErrorInTheMiddleOfAStreamedEntry) {
    test::write_file(dir.at("in/noise.bin"), test::random_bytes(1536 * 1024, 61)); // seed 61
    test::write_file(dir.at("in/text.txt"), mixed_text(400000, 62));               // seed 62
    test::write_file(mnt + "/a.txt", "alpha\n");
    const std::string archive = mnt + "/arc.varnu";
    ASSERT_EQ(append(archive, {mnt + "/a.txt"}, 1, default_stream_settings()).status, 0);
    const std::string before = test::read_file(archive);
    const std::string fresh = mnt + "/new.varnu";
    const Result want_create = create(dir.at("in"), fresh, 6, 8, 1, streaming_from(UINT64_MAX));
    const Result want_append =
        append(archive, {dir.at("in/noise.bin")}, 1, streaming_from(UINT64_MAX));
    EXPECT_EQ(want_create.status, 2);
    EXPECT_NE(want_create.err.find("No space left on device"), std::string::npos)
        << want_create.err;
    EXPECT_EQ(want_append.status, 2);
    for (int threads : THREAD_COUNTS) {
        const Result c = create(dir.at("in"), fresh, 6, 8, threads, streaming_from(65536));
        EXPECT_EQ(c.status, want_create.status);
        EXPECT_EQ(c.out, want_create.out);
        EXPECT_EQ(c.err, want_create.err);
        EXPECT_FALSE(test::file_exists(fresh));
        const Result a = append(archive, {dir.at("in/noise.bin")}, threads, streaming_from(65536));
        EXPECT_EQ(a.status, want_append.status);
        EXPECT_EQ(a.out, want_append.out);
        EXPECT_EQ(a.err, want_append.err);
        EXPECT_TRUE(test::read_file(archive) == before);
        EXPECT_TRUE(test::temp_files(mnt).empty()) << threads;
    }
}

// Runs create with "-" as the output, standard output being a pipe drained by a thread: the
// archive bytes in piped.
Result create_to_pipe(const std::string& input, int level, int threads,
                      const StreamSettings& stream, std::string& piped) {
    int fds[2];
    if (pipe(fds) != 0) return Result{};
    std::fflush(stdout);
    const int saved = dup(1);
    dup2(fds[1], 1);
    close(fds[1]);
    piped.clear();
    std::thread drain([&] {
        char buf[65536];
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) piped.append(buf, n);
    });
    EccChoice ecc;
    const char* inputs[] = {input.c_str()};
    Report lines; // as the command line sets it up: the pipe carries the archive alone
    lines.out = stderr;
    Result r;
    testing::internal::CaptureStderr();
    r.status =
        create_archive(inputs, 1, "-", level, ecc, OVERWRITE_FORCE, threads, 0, lines, stream);
    r.err = testing::internal::GetCapturedStderr();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    drain.join();
    close(fds[0]);
    return r;
}

// Into a pipe, which cannot go back to a header, a streamed file is read twice (once for the
// header's fields, once for its stored bytes): the bytes equal those of an archive file. A
// file that reads otherwise the second time is named, and the run fails.
TEST(CreateStream, PipeGetsTheSameArchive) {
    test::ScratchDir dir;
    stream_tree(dir.path());
    const std::string input = dir.at("t");
    for (int level : {0, 6}) {
        ASSERT_EQ(
            create(input, dir.at("arc.varnu"), level, 8, 1, streaming_from(UINT64_MAX)).status, 0);
        const std::string want = test::read_file(dir.at("arc.varnu"));
        for (int threads : {1, 8}) {
            std::string piped;
            const Result r = create_to_pipe(input, level, threads, streaming_from(65536), piped);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(piped == want) << "level " << level << " threads " << threads;
        }
    }
    // noise.bin (one piece) is rewritten once its first reading is done: the second finds
    // other bytes.
    const std::string noise = dir.at("t/noise.bin");
    StreamSettings s = streaming_from(65536);
    bool changed = false;
    s.after_read = [&](const std::string& path, uint64_t) {
        if (path != noise || changed) return;
        changed = true;
        test::write_file(noise, test::random_bytes(600000, 35)); // seed 35
    };
    std::string piped;
    const Result r = create_to_pipe(input, 0, 2, s, piped);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("varnu: " + noise + " changed while it was read, aborting\n"),
              std::string::npos)
        << r.err;
    // It grows once its second reading has begun (the bytes read so far count from its first
    // byte again): the second reading no longer gives the header already sent.
    test::write_file(noise, test::random_bytes(600000, 35)); // seed 35
    changed = false;
    uint64_t last = 0;
    s.after_read = [&](const std::string& path, uint64_t offset) {
        if (path != noise || changed) return;
        if (offset <= last) {
            changed = true;
            test::write_file(noise, test::random_bytes(700000, 36)); // seed 36
        }
        last = offset;
    };
    const Result grown = create_to_pipe(input, 0, 2, s, piped);
    EXPECT_TRUE(changed);
    EXPECT_EQ(grown.status, 2);
    EXPECT_NE(grown.err.find("varnu: " + noise + " changed while it was read, aborting\n"),
              std::string::npos)
        << grown.err;
}

// Runs create with "-" as the output, standard output being the descriptor fd.
Result create_to_descriptor(const std::string& input, int level, int threads, int fd) {
    std::fflush(stdout);
    const int saved = dup(1);
    dup2(fd, 1);
    EccChoice ecc;
    const char* inputs[] = {input.c_str()};
    Report lines;
    lines.out = stderr;
    Result r;
    testing::internal::CaptureStderr();
    r.status = create_archive(inputs, 1, "-", level, ecc, OVERWRITE_FORCE, threads, 0, lines,
                              streaming_from(65536));
    r.err = testing::internal::GetCapturedStderr();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    return r;
}

// Standard output on a file that already holds bytes ("varnu -c big - >> FILE", or a
// descriptor that stands past bytes written before): the archive follows those bytes, as the
// bytes of an archive file, streamed entries included. Opened for appending, every write
// lands at the end, so a streamed entry's header cannot be written afterwards over the place
// kept for it; a descriptor past earlier bytes must take its place from where it stands.
TEST(CreateStream, StandardOutputOnAFileThatHoldsBytes) {
    test::ScratchDir dir;
    stream_tree(dir.path());
    const std::string input = dir.at("t");
    const std::string earlier = "bytes written before\n";
    struct Case {
        const char* name;
        int flags;
    };
    const Case cases[] = {{"appending", O_WRONLY | O_APPEND}, {"past earlier bytes", O_WRONLY}};
    for (int level : {0, 6}) {
        ASSERT_EQ(
            create(input, dir.at("arc.varnu"), level, 8, 1, streaming_from(UINT64_MAX)).status, 0);
        const std::string want = earlier + test::read_file(dir.at("arc.varnu"));
        for (const Case& c : cases) {
            for (int threads : {1, 8}) {
                SCOPED_TRACE(std::string(c.name) + " level " + std::to_string(level) + " threads " +
                             std::to_string(threads));
                const std::string path = dir.at("log");
                test::write_file(path, earlier);
                const int fd = open(path.c_str(), c.flags);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(lseek(fd, 0, SEEK_END), static_cast<off_t>(earlier.size()));
                const Result r = create_to_descriptor(input, level, threads, fd);
                close(fd);
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_TRUE(test::read_file(path) == want);
            }
        }
    }
}

} // namespace
} // namespace varnu
