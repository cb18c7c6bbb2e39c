// Closes the PCLMULQDQ region that bch_clmul.h opened; include it after the last function of a
// file that included bch_clmul.h. Deliberately without an include guard.
// No declarations.
#if VARNU_BCH_CLMUL
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif
