// Contexts of the BCH codes. A shared context is made the first time a decoder asks for it and
// then only read: its codec and field are themselves the shared ones, so one context adds only
// its locator tables (about 6 KiB).
#include "bch/bch_context.h"
#include "bch/bch_internal.h"

namespace varnu {

BchContextPtr bch_context_new(const BchPoly& code, BchProducts products) {
    BchContextPtr ctx(new (std::nothrow) BchContext());
    if (!ctx) return nullptr;
    ctx->code = &code;
    ctx->field = gf_field_get(code.m);
    if (ctx->field == nullptr) return nullptr;
    if (bch_is_catalogued(code)) {
        ctx->codec = bch_codec_get(code);
    } else {
        ctx->own_codec = bch_codec_new(code);
        ctx->codec = ctx->own_codec.get();
    }
    if (ctx->codec == nullptr) return nullptr;
    bch_locator_tables_init(*ctx->field, products, ctx->locator);
    return ctx;
}

const BchContext* bch_context_get(const BchPoly& code) {
    if (!bch_is_catalogued(code)) return nullptr;
    static BchBuildOnce<BchContext> slots[BCH_CODE_COUNT]; // by id - 1
    return slots[code.id - 1].get([&code] { return bch_context_new(code); });
}

} // namespace varnu
