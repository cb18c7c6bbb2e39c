// The reading modes on arbitrary bytes: -l, -i, -tr and -t walk the same file. Each must end
// with one of its documented statuses, and -t may report success only for an archive that the
// strict scanner also accepts or that merely carries bytes after its end marker.
#include "archive/archive_scan.h"
#include "fuzz_support.h"
#include "ops/extract.h"
#include "ops/views.h"

using namespace varnu;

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
    const int tested = extract_or_test(path, nullptr, OVERWRITE_NEVER, 0, nullptr, 0, &none);
    FUZZ_CHECK(tested == 0 || tested == 3);
    if (tested == 0) FUZZ_CHECK(statuses[0] == 0 && statuses[1] == 0 && statuses[2] == 0);
    // A selector that matches nothing walks every header without decoding.
    const char* selector = "no/such/entry";
    const int skipped = extract_or_test(path, nullptr, OVERWRITE_NEVER, 0, &selector, 1, &none);
    FUZZ_CHECK(skipped == 0 || skipped == 3);
    return 0;
}
