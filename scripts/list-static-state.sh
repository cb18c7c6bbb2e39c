#!/usr/bin/env bash
# Lists the mutable state of src/ that outlives a call: static locals and namespace-scope
# variables that are neither const nor constexpr (class members and function locals aside).
# For review: what it prints should be only the program name, the signal handler's armed path
# and the build-once slots of the BCH fields, codecs and contexts (the SHA-256 implementation
# choice is a constant set before main, so it is not listed).
#   scripts/list-static-state.sh
set -euo pipefail
cd "$(dirname "$0")/.."
{
  # static locals and static variables that are not constant
  grep -rnE '^\s*static\s' src --include='*.cpp' --include='*.h' |
    grep -vE 'static (constexpr|const |inline constexpr)|static_assert|static_cast|static [a-zA-Z_:<>]+\*? [a-z_0-9]+\(.*\)\s*(const)?\s*\{?$'
  # namespace-scope variables (the sources do not indent namespace bodies)
  grep -rnE '^[A-Za-z].*;\s*(//.*)?$' src --include='*.cpp' --include='*.h' |
    grep -vE '^[^:]+:[0-9]+:\s*(using|struct|class|enum|return|namespace|typedef|template|extern "C"|#|\}|friend)' |
    grep -vE '\)\s*(const)?\s*(noexcept)?\s*;\s*(//.*)?$' |
    grep -vE ':\s*(constexpr|inline constexpr|const |static constexpr|static const|extern const)'
} | sort -u
