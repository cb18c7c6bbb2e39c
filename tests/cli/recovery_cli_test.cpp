// The recovery record through the command line: -c and -a write it without touching the
// archive's own bytes, -i describes it, -t checks it block by block, and the scanner of -a
// takes a sound record after the end marker but nothing else there.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/layout_writer.h"
#include "support/test_support.h"

namespace varnu::test {
namespace {

using Bytes = std::vector<uint8_t>;

// A small tree: a compressible text, an incompressible file of several 64 KiB chunks and a
// directory.
class RecoveryCli : public ::testing::Test {
  protected:
    void SetUp() override {
        write_file(dir.at("t/a.txt"), std::string(30000, 'a') + "end\n");
        write_file(dir.at("t/sub/b.bin"), random_bytes(200000, 21));
        write_file(dir.at("t/sub/c.txt"), std::string("a small file\n"));
    }
    CliResult run(const std::vector<std::string>& args) { return run_varnu(args, dir.path()); }
    Bytes bytes(const std::string& name) { return read_bytes(dir.at(name)); }
    ScratchDir dir;
};

TEST_F(RecoveryCli, RecordFollowsTheUnchangedArchiveAndIsDescribedAndChecked) {
    ASSERT_EQ(run({"-c", "t", "plain.varnu"}).status, 0);
    CliResult c = run({"-c", "--recovery", "5", "t", "rec.varnu"});
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err, "");
    EXPECT_NE(c.out.find(", recovery record "), std::string::npos) << c.out;
    const Bytes plain = bytes("plain.varnu");
    const Bytes rec = bytes("rec.varnu");
    ASSERT_GT(rec.size(), plain.size());
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), rec.begin()));

    CliResult i = run({"-i", "rec.varnu"});
    EXPECT_EQ(i.status, 0);
    EXPECT_NE(i.out.find("recovery record: "), std::string::npos) << i.out;
    EXPECT_NE(i.out.find("(--recovery 5), block size "), std::string::npos) << i.out;
    EXPECT_EQ(run({"-i", "plain.varnu"}).out.find("recovery record"), std::string::npos);

    CliResult t = run({"-t", "rec.varnu"});
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.err, "");
    EXPECT_NE(t.out.find("  recovery record: 0 of "), std::string::npos) << t.out;
    EXPECT_NE(t.out.find(" blocks damaged, nothing to repair\n"), std::string::npos) << t.out;
    // A test of some entries only says nothing of the record.
    EXPECT_EQ(run({"-t", "rec.varnu", "t/a.txt"}).out.find("recovery record"), std::string::npos);

    // Checking the record is -t's: -d says nothing of it.
    CliResult d = run({"-d", "rec.varnu", "out"});
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(d.out.find("recovery record"), std::string::npos) << d.out;
    EXPECT_EQ(read_file(dir.at("out/t/sub/b.bin")), read_file(dir.at("t/sub/b.bin")));
}

struct TestDamage {
    const char* name;
    // Where: a byte offset from the start (>= 0) or from the end (< 0) of the archive.
    int64_t at;
    size_t length; // bytes zeroed; 0 flips bit 0 of the byte instead
    const char* line_end;
};

class RecoveryCliDamage : public RecoveryCli, public ::testing::WithParamInterface<TestDamage> {};

TEST_P(RecoveryCliDamage, TestCountsTheDamagedBlocksAndEndsWithStatusThree) {
    const TestDamage c = GetParam();
    ASSERT_EQ(run({"-c", "--recovery", "5", "t", "rec.varnu"}).status, 0);
    Bytes a = bytes("rec.varnu");
    const size_t at = c.at >= 0 ? static_cast<size_t>(c.at) : a.size() - static_cast<size_t>(-c.at);
    if (c.length == 0) {
        a[at] ^= 1;
    } else {
        std::fill(a.begin() + static_cast<std::ptrdiff_t>(at),
                  a.begin() + static_cast<std::ptrdiff_t>(at + c.length), 0);
    }
    write_file(dir.at("rec.varnu"), a);
    CliResult t = run({"-t", "rec.varnu"});
    EXPECT_EQ(t.status, 3) << t.out << t.err;
    EXPECT_NE(t.out.find(c.line_end), std::string::npos) << t.out;
}

// Offset 16 + 80 is the first stored path ("t/"): no checksum of the archive covers it, so
// only the record tells that it changed.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecoveryCliDamage,
    ::testing::Values(
        TestDamage{"PathBit", 16 + 80, 0, " 1 of "},
        TestDamage{"PathBitRepairable", 16 + 80, 0, " blocks damaged, all repairable with -r\n"},
        TestDamage{"LastHeaderCopy", -10, 0, " 1 of "},
        // The first path length zeroed reads as an end
        // marker: the record is searched for, not expected
        // right behind it.
        TestDamage{"PathLengthReadAsEndMarker", 16, 2, " blocks damaged, all repairable with -r\n"},
        TestDamage{"RunBeyondTheParity", 20000, 60000, ", more than it can repair\n"}),
    [](const ::testing::TestParamInfo<TestDamage>& info) { return info.param.name; });

// With its first and last header copies damaged, the record is found through a middle copy by
// the search from the end of the file back, a piece at a time: in an archive larger than one
// piece, that copy lies in a piece that does not start at the file's start.
TEST_F(RecoveryCli, RecordOfALargeArchiveIsFoundThroughAMiddleCopy) {
    write_file(dir.at("t/big.bin"), random_bytes(3 << 20, 22));
    ASSERT_EQ(run({"-c", "-0", "t", "plain.varnu"}).status, 0);
    ASSERT_EQ(run({"-c", "-0", "--recovery", "5", "t", "rec.varnu"}).status, 0);
    const size_t protected_size = bytes("plain.varnu").size();
    Bytes a = bytes("rec.varnu");
    ASSERT_GT(protected_size, size_t{2} << 20);
    a[protected_size + 10] ^= 1;
    a[a.size() - 10] ^= 1;
    write_file(dir.at("rec.varnu"), a);
    CliResult t = run({"-t", "rec.varnu"});
    EXPECT_EQ(t.status, 3) << t.out << t.err;
    EXPECT_NE(t.out.find("  recovery record: 2 of "), std::string::npos) << t.out << t.err;
}

TEST_F(RecoveryCli, ScannerTakesASoundRecordButNoOtherTrailingBytes) {
    ASSERT_EQ(run({"-c", "--recovery", "2", "t", "rec.varnu"}).status, 0);
    write_file(dir.at("n.txt"), std::string("new\n"));
    const Bytes good = bytes("rec.varnu");
    struct Trailer {
        const char* name;
        Bytes bytes;
    };
    Bytes longer = good;
    longer.push_back(0);
    Bytes shorter(good.begin(), good.end() - 1);
    for (const Trailer& c : {Trailer{"one byte more", longer}, Trailer{"one byte less", shorter}}) {
        SCOPED_TRACE(c.name);
        write_file(dir.at("bad.varnu"), c.bytes);
        CliResult a = run({"-a", "bad.varnu", "n.txt"});
        EXPECT_EQ(a.status, 3);
        EXPECT_NE(a.err.find("has trailing bytes after the end marker"), std::string::npos)
            << a.err;
        EXPECT_EQ(bytes("bad.varnu"), c.bytes);
    }
    CliResult a = run({"-a", "rec.varnu", "n.txt"});
    EXPECT_EQ(a.status, 0) << a.err;
}

TEST_F(RecoveryCli, AppendKeepsTheRecordTrueAndItsSizeUnlessGivenAnother) {
    ASSERT_EQ(run({"-c", "--recovery", "5", "t", "rec.varnu"}).status, 0);
    write_file(dir.at("n1.txt"), std::string(5000, 'n'));
    write_file(dir.at("n2.bin"), random_bytes(70000, 22));
    CliResult a = run({"-a", "rec.varnu", "n1.txt"});
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_NE(a.out.find("added 1 entries to rec.varnu (6 entries total)\n"), std::string::npos)
        << a.out;
    EXPECT_NE(run({"-i", "rec.varnu"}).out.find("(--recovery 5)"), std::string::npos);
    CliResult t = run({"-t", "rec.varnu"});
    EXPECT_EQ(t.status, 0) << t.out;
    EXPECT_NE(t.out.find("  n1.txt OK"), std::string::npos);
    EXPECT_NE(t.out.find("nothing to repair"), std::string::npos);

    // A new size, and a record added to an archive that had none.
    ASSERT_EQ(run({"-a", "--recovery", "12.5", "rec.varnu", "n2.bin"}).status, 0);
    EXPECT_NE(run({"-i", "rec.varnu"}).out.find("(--recovery 12.5)"), std::string::npos);
    ASSERT_EQ(run({"-c", "t", "plain.varnu"}).status, 0);
    ASSERT_EQ(run({"-a", "--recovery", "1", "plain.varnu", "n1.txt"}).status, 0);
    EXPECT_NE(run({"-i", "plain.varnu"}).out.find("(--recovery 1)"), std::string::npos);
    EXPECT_EQ(run({"-t", "plain.varnu"}).status, 0);
}

// An append over damage that the scan cannot see but the record can (a stored path, stored
// bytes) would make the new record protect the damaged bytes as true: -a refuses, says how to
// heal, and leaves the archive as it was; damage to the record alone is healed by the new
// record the append writes.
TEST_F(RecoveryCli, AppendRefusesAnArchiveItsRecordShowsDamaged) {
    ASSERT_EQ(run({"-c", "--recovery", "5", "t", "rec.varnu"}).status, 0);
    write_file(dir.at("n.txt"), std::string("new\n"));
    const Bytes good = bytes("rec.varnu");
    struct Case {
        const char* name;
        size_t at; // from the start; a bit of that byte is flipped
    };
    const size_t record_byte = good.size() - 200; // in the second table copy
    // A flipped bit of a stored path fails the path's check, so the scan finds the damaged
    // header before the record is looked at.
    const std::string refused = "varnu: rec.varnu: its recovery record shows 1 damaged blocks; "
                                "nothing appended. Heal it first: varnu -r rec.varnu DIR --rebuild "
                                "HEALED\n";
    for (const Case& c :
         {Case{"stored path", 16 + 80 + 1}, Case{"stored bytes", good.size() * 2 / 5}}) {
        SCOPED_TRACE(c.name);
        Bytes damaged = good;
        damaged[c.at] ^= 0x08;
        write_file(dir.at("rec.varnu"), damaged);
        CliResult a = run({"-a", "rec.varnu", "n.txt"});
        EXPECT_EQ(a.status, 3) << a.out << a.err;
        EXPECT_EQ(a.err, c.at == 16 + 80 + 1
                             ? "varnu: rec.varnu is truncated or has a corrupt entry header\n"
                             : refused);
        EXPECT_EQ(bytes("rec.varnu"), damaged);
        EXPECT_TRUE(temp_files(dir.path()).empty());
    }
    Bytes damaged = good;
    damaged[record_byte] ^= 0x08;
    write_file(dir.at("rec.varnu"), damaged);
    CliResult a = run({"-a", "rec.varnu", "n.txt"});
    EXPECT_EQ(a.status, 0) << a.err;
    CliResult t = run({"-t", "rec.varnu"});
    EXPECT_EQ(t.status, 0) << t.out;
    EXPECT_NE(t.out.find(" blocks damaged, nothing to repair\n"), std::string::npos) << t.out;
}

// A stored path whose change no check of the archive's own sees: in an entry without the path
// check (laid out by the tests' writer, as older archives are), or changed by bits that keep
// its CRC16. Only the record shows the block damaged, and its checksum there checked out: -a
// refuses as for any damage the record alone sees, and the archive stays as it was.
TEST_F(RecoveryCli, AppendRefusesAPathChangeOnlyTheRecordSees) {
    ASSERT_EQ(run({"-c", "t", "plain.varnu"}).status, 0);
    std::vector<LayoutEntry> unflagged = read_layout(bytes("plain.varnu")).entries;
    for (LayoutEntry& e : unflagged) e.path_check_ok = false;
    write_file(dir.at("old.varnu"), write_layout(unflagged));
    write_file(dir.at("n0.txt"), std::string("first append\n"));
    ASSERT_EQ(run({"-a", "--recovery", "5", "old.varnu", "n0.txt"}).status, 0);
    ASSERT_EQ(run({"-c", "--recovery", "5", "t", "new.varnu"}).status, 0);
    write_file(dir.at("n.txt"), std::string("new\n"));
    struct Case {
        const char* name;
        const char* archive;
        std::vector<size_t> bits; // of the stored path of t/sub/c.txt, most significant first
    };
    // x^16 + x^12 + x^5 + 1, the CRC16's generator, added to the path leaves its check as it is.
    const Case cases[] = {{"no path check", "old.varnu", {20}},
                          {"its check kept", "new.varnu", {16, 20, 27, 32}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes damaged = bytes(c.archive);
        const LayoutArchive before = read_layout(damaged);
        auto it = std::find_if(before.entries.begin(), before.entries.end(),
                               [](const LayoutEntry& e) { return e.path == "t/sub/c.txt"; });
        ASSERT_NE(it, before.entries.end());
        for (size_t bit : c.bits)
            damaged[it->offset + ENTRY_HEADER_BYTES + bit / 8] ^=
                static_cast<uint8_t>(0x80 >> (bit % 8));
        const LayoutArchive after = read_layout(damaged);
        const LayoutEntry& changed = after.entries[it - before.entries.begin()];
        ASSERT_NE(changed.path, it->path);
        EXPECT_EQ(changed.path_check_ok, it->path_check_ok);
        write_file(dir.at("d.varnu"), damaged);
        CliResult a = run({"-a", "d.varnu", "n.txt"});
        EXPECT_EQ(a.status, 3) << a.out << a.err;
        EXPECT_EQ(a.err, "varnu: d.varnu: its recovery record shows 1 damaged blocks; nothing "
                         "appended. Heal it first: varnu -r d.varnu DIR --rebuild HEALED\n");
        EXPECT_EQ(bytes("d.varnu"), damaged);
    }
}

// One bit flipped in each of many blocks, more than the parity of their stripes holds: -r
// corrects them against their checksums, and -t, which knows it, calls them repairable.
TEST_F(RecoveryCli, BlocksOffByOneBitBeyondTheParityAreRepairable) {
    ASSERT_EQ(run({"-c", "--recovery", "5", "t", "rec.varnu"}).status, 0);
    Bytes a = bytes("rec.varnu");
    for (size_t at = 20000; at < 120000; at += 2100) a[at] ^= 0x20; // one per block or none
    write_file(dir.at("rec.varnu"), a);
    CliResult t = run({"-t", "rec.varnu"});
    EXPECT_EQ(t.status, 3);
    EXPECT_NE(t.out.find(" blocks damaged, all repairable with -r\n"), std::string::npos) << t.out;
    CliResult r = run({"-r", "rec.varnu", "out"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find(" 0 by bit flips"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", 0 left\n"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(dir.at("out/t/sub/b.bin")), read_file(dir.at("t/sub/b.bin")));
}

// The "N of M blocks damaged" of a line beginning with prefix, or "" when there is none.
std::string damage_figure(const std::string& out, const std::string& prefix) {
    const size_t at = out.find(prefix);
    if (at == std::string::npos) return "";
    const size_t begin = at + prefix.size();
    const size_t end = out.find(" blocks damaged", begin);
    return end == std::string::npos ? "" : out.substr(begin, end - begin);
}

// -t and -r count the damaged blocks of one archive alike: its own blocks, the record's
// parity, table chunks and header copies.
TEST_F(RecoveryCli, TestAndRepairCountTheSameDamagedBlocks) {
    ASSERT_EQ(run({"-c", "--recovery", "5", "t", "rec.varnu"}).status, 0);
    Bytes a = bytes("rec.varnu");
    a[16 + 80] ^= 1;                                       // the first stored path
    std::fill(a.end() - 2000, a.end() - 1000, uint8_t{0}); // the second table copy
    a[a.size() - 10] ^= 1;                                 // the last header copy
    a[a.size() * 97 / 100] ^= 4;                           // parity
    write_file(dir.at("rec.varnu"), a);
    CliResult t = run({"-t", "rec.varnu"});
    EXPECT_EQ(t.status, 3) << t.out << t.err;
    CliResult r = run({"-r", "rec.varnu", "out"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string counted = damage_figure(t.out, "  recovery record: ");
    EXPECT_NE(counted, "") << t.out;
    EXPECT_EQ(counted.find("1 of "), std::string::npos) << "more than the path counted";
    EXPECT_EQ(damage_figure(r.out, "recovery record: "), counted) << t.out << r.out;
    EXPECT_NE(r.out.find(", 1 of "), std::string::npos) << r.out; // the path's block
    EXPECT_NE(r.out.find(" in the archive: "), std::string::npos) << r.out;
}

} // namespace
} // namespace varnu::test
