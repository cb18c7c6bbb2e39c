// The stored-path rule as cases, shared by the readers of both formats: refused paths are
// absolute or have ".." as a component; everything else is accepted as written ("/" is the only
// separator, a backslash an ordinary character).
#pragma once

namespace varnu::test {

inline constexpr const char* REFUSED_STORED_PATHS[] = {"/etc/x", "..",   "../x",
                                                       "a/../b", "a/..", "/"};
inline constexpr const char* ACCEPTED_STORED_PATHS[] = {"a..b", "..a", ".x",      "a/..b",   "./x",
                                                        "a//b", "...", "a/.../b", "x\\..\\y"};

} // namespace varnu::test
