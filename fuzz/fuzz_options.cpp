// The option scanner on arbitrary argument vectors: the input split at NUL bytes gives up to
// 64 arguments after "varnu". A run that goes on to a handler must have a mode, a positional
// argument and values inside their ranges; the mode's argument split must then not fail
// silently.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/options.h"
#include "fuzz_support.h"

using namespace varnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::fuzz_quiet();
    std::vector<std::string> args{"varnu"};
    std::string current;
    for (size_t i = 0; i < size && args.size() < 65; ++i) {
        if (data[i] == 0) {
            args.push_back(current);
            current.clear();
        } else {
            current.push_back(static_cast<char>(data[i]));
        }
    }
    if (!current.empty() && args.size() < 65) args.push_back(current);
    std::vector<const char*> argv;
    for (const std::string& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);

    Options options;
    int rc = parse_options(static_cast<int>(args.size()), argv.data(), options, stdout, stderr);
    if (rc != PARSE_CONTINUE) {
        FUZZ_CHECK(rc == 0 || rc == 1);
        return 0;
    }
    FUZZ_CHECK(options.mode >= MODE_COMPRESS && options.mode <= MODE_REPAIR);
    FUZZ_CHECK(!options.positional.empty());
    FUZZ_CHECK(options.level >= 0 && options.level <= 9);
    FUZZ_CHECK(options.ecc_level >= 0 && options.ecc_level <= 7);
    FUZZ_CHECK(options.repair_level >= 0 && options.repair_level <= 3);
    FUZZ_CHECK(options.time_budget > 0);
    FUZZ_CHECK(options.ecc.t >= 0 && options.ecc.t <= 32);
    ModeCall call;
    rc = plan_mode_call(options, call, stderr);
    if (rc == PARSE_CONTINUE) {
        FUZZ_CHECK(call.archive != nullptr);
        FUZZ_CHECK(call.nrest >= 0 && (call.nrest == 0 || call.rest != nullptr));
    } else {
        FUZZ_CHECK(rc == 1);
    }
    return 0;
}
