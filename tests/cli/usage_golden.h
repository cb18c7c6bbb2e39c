// The help text as the program prints it under the name "varnu", kept here byte for byte as
// the reference the scanner and the built binary are compared with.
#pragma once

namespace varnu::test {

// Holds the expected help output as a single raw string, so every space, line break and quote
// between the delimiters counts in a comparison and no comment or reindenting can go inside. The
// text starts right after the opening parenthesis, so there is no blank first line, and it ends
// with the newline after the exit codes; moving either delimiter changes the bytes. Only the
// closing parenthesis followed by GOLDEN and a quote ends the literal, so quotes and parentheses
// in the text need no escapes. Being inline, the array is one object however many sources include
// it, and its sizeof counts the terminating NUL, one more than the text's length.
inline const char USAGE_GOLDEN[] =
    R"GOLDEN(Usage: varnu -c|-d|-l|-t|-a|-i|-tr|-r [options] <input> [output] [selectors...]

  -c            compress a file or directory into one .varnu archive
                (with -o, every input named: -c -o <arc> <in> [...])
  -a            append files/dirs to an archive (creates it if
                missing): -a <archive.varnu> <file|dir> [...]
                New entries use the same -e / poly=
                options as -c. A stored path that already exists
                is replaced (exactly one entry per path remains).
                Without duplicates the append is incremental
                (no rewrite of the existing archive).
  -d            decompress an archive (extracts into [output] dir, default .)
                With selectors after the dest dir, extracts only
                matching entries: -d <arc> <dest> <selector> [...]
  -l            list an archive's contents (selectors filter it)
  -t            test an archive (decode and verify, write nothing)
                Selectors go right after the archive: -t <arc> <selector> [...]
  -i            inspect an archive: path, type, permissions,
                mtime, sizes, level, and error correction for every
                entry, from the headers only — no data is read,
                nothing is decompressed. Selectors filter it.
  -tr           print an archive as a tree, like the Linux
                `tree` command, with a directory/file count.
                Selectors filter it.
  -r            repair an archive: recover entries whose bit
                errors exceed the BCH limit t, in escalating
                levels L0-L3 (standard decode, Chase-1,
                Chase-2, cross-block). Recovered files go to
                [output] dir (default ./repaired). --level N
                caps the level (default 3), --time-budget S
                the seconds per entry (default 120). When
                more than one codeword of an entry fails,
                cross-block (L3: one candidate for every failed
                codeword at once) runs right after Chase-1, and
                again after Chase-2. On a CUDA build the L1
                Chase-1 scan runs on the GPU when a device is
                present, else CPU.
  -datestart <date>  only entries with mtime on or after this date
  -dateend <date>    only entries with mtime on or before this date
                Dates are YYYY-MM-DD (whole day, inclusive) or
                YYYY-MM-DDTHH:MM:SS (exact). Filters -d, -i, -tr
                (and -t, -l); they AND with each other and with
                any path selector.
  -year <YYYY>  only entries whose mtime falls in that year
                (same as that year's Jan 1 - Dec 31). Combines
                with -datestart / -dateend; both must match.
  -0 .. -9      compression level, like lzip (default -6). -0
                stores entries uncompressed; BCH still applies.
                Without -0, an entry whose compressed blob would
                be no smaller than the original is stored
                uncompressed automatically (level 0).
  -e <0..7>     BCH correction level t: 0 = none, 1 -> t=1,
                2 -> t=2, 3 -> t=4, 4 -> t=8, 5 -> t=16,
                6 -> t=32, 7 -> t=32 (default -e 4, t=8).
                -e 0 writes no error correction.
  poly=NN       pin one BCH polynomial by id, hex (poly=003a)
                or decimal (poly=58); overrides -e. The id must
                be one of the 82 embedded polys (0001..0052).
                Without poly=, the most efficient poly for each
                file's blob length is picked automatically.
  -y            overwrite without asking
  -n            never overwrite (skip existing files)
  --ask         ask before overwriting (default). -a used to mean
                this; it is now the append mode.
  -h, --help    this help
  --threads N   run on N threads (default: the number of online
                cores). The archive, the extracted files and
                every printed line are the same for any N.
  --same-permissions  -d, -r: keep the set-user-id and set-group-id
                bits of stored modes (dropped by default; the
                sticky bit is kept). Users other than root get
                the umask applied to every mode.
  --recovery P  -c, -a: add a recovery record of about P percent
                (0.1 to 50) of the archive after its end marker.
                -r heals lost or damaged blocks with it, -t checks
                it, -a keeps it (at its size unless P is given).
  --rebuild F   -r: also write the healed archive, its recovery
                record included, to F (never over the input).
  --links       -c, -a: keep symbolic links below the inputs as
                links and store a file with several names once,
                its other names as hard links to the first; -d
                and -r make them again (without it, links are
                followed)
  --solid[=S]   -c, -a: compress files smaller than S bytes (1 to
                67108864; default half the level's dictionary,
                4194304 at -6) together in groups of at most S
                bytes of content; larger files, directories and
                links stay entries of their own
  -V, --version print the program version and the archive format
                version
  -q, --quiet   no per-entry lines from -c, -a, -d and -t (errors
                and the final summary stay)
  -o <path>     -c, -a: the archive to write (every positional is
                then an input); -d and -r: the output directory
                (with -o, -d takes selectors right after the
                archive). Other modes refuse it.
  --exclude P   -c, -a, -d, -t, -l, -i, -tr: leave out every path
                that the shell pattern P matches, whole or in one
                of its components (an excluded directory is not
                walked); may be given several times
  -v, --verbose -r: print each entry's repair statistics too
  --entry <path>  -r: repair only the entry with that stored path
  --partial     -r: an entry that still fails is written as
                PATH.partial with what decoded of it (a stored
                entry: lost codewords as zeros; a compressed one:
                each lzip member that checks out, a damaged one
                up to its first lost codeword), and a line names
                the missing byte ranges
  -             as the archive: standard output for -c (its lines
                then go to the error stream), standard input for
                -d, -t, -l, -i and -tr (read front to back); as
                the directory of -d: the selected files' content,
                in archive order, to standard output (the lines
                go to the error stream)
  --            every later argument is positional (archive,
                inputs, output, selectors), even one beginning
                with "-"
  Long forms: --compress --append --decompress --list --test
                --inspect --tree --repair --output --force
                --no-clobber --ecc N (also --rs N, -eN) --poly=NN
                (also -poly=NN) --datestart --dateend --year; a
                value may also follow "=" (--level=2, --year=2024),
                except that of -o, --output, -e, --ecc and --rs.

Selectors: a selector matches an entry if it equals the entry's
stored path exactly, or is a prefix of it and the next character
is '/' (so 'photos' matches 'photos/a.jpg' but not 'photos2/a.jpg').
A selector ending in '/' matches everything under it. For -d the
dest dir must be given explicitly when selectors are used.
A selector matching nothing prints a message and exits 0.

Examples:
  varnu -c photos/                 photos/ -> photos.varnu
  varnu -c -9 -e 5 docs/ backup.varnu
  varnu -c poly=003a src/          pin BCH poly 0x003a (m=18, t=32)
  varnu -c -e 0 docs/ no-ecc.varnu
  varnu -c -0 raw/                 store raw data uncompressed
  varnu -a backup.varnu more/       append a directory to backup.varnu
  varnu -a backup.varnu a.txt b.txt append two files
  varnu -d backup.varnu             extract into .
  varnu -d -y backup.varnu out/
  varnu -d backup.varnu out/ photos/   extract only photos/ from backup.varnu
  varnu -t backup.varnu photos/a.jpg   test only that one file
  varnu -i backup.varnu            inspect: headers only, no decompress
  varnu -tr backup.varnu           print the archive as a tree
  varnu -d backup.varnu out/ -year 2024   extract only 2024 files
  varnu -i backup.varnu -datestart 2024-01-01 -dateend 2024-06-30
                               inspect only Jan-Jun 2024 entries
  varnu -tr backup.varnu photos/ -year 2025   tree of 2025 photos only
  varnu -r backup.varnu            repair into ./repaired
  varnu -r -o fixed/ backup.varnu   repair into fixed/

Exit codes: 0 ok, 1 usage, 2 I/O error, 3 corrupt/unrecoverable.
)GOLDEN";

} // namespace varnu::test
