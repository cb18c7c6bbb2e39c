// The context of one BCH code, in the manner of a control block: its record, codec, field and
// the tables of the locator kernels, built together and read-only afterwards, so that any number
// of threads decode with one context. Each catalogue code has one shared context, built on first
// use; a caller may build its own to choose the portable products or for a record outside the
// catalogue. Encoding needs only the codec (bch_codec_get), never the field.
// Results: bch_context_get returns the shared context, bch_context_new an owning pointer; both are
// null when the record has no context (outside the catalogue, or no field) or memory runs out.
#pragma once

#include <memory>

#include "bch/bch_catalogue.h"
#include "bch/bch_encode.h"
#include "bch/bch_field.h"
#include "bch/bch_locator.h"

namespace varnu {

struct BchContext {
    const BchPoly* code = nullptr;
    const BchCodec* codec = nullptr; // the shift-register codec of code
    const GfField* field = nullptr;  // GF(2^m) of code, shared by every code of that m
    BchLocatorTables locator;        // what the locator kernels read
    BchCodecPtr own_codec;           // holds codec for a record outside the catalogue
};

using BchContextPtr = std::unique_ptr<BchContext>;

// The shared context of a BCH_CATALOGUE record (fastest products), built once per id on first
// use (safe from any thread) and kept for the whole process; null for a record outside the
// catalogue or when memory runs out (a later call tries again).
const BchContext* bch_context_get(const BchPoly& code);

// A new context for code, owned by the caller; it shares the codec of a catalogued record and
// the field of its m. Null when memory runs out or code has no field.
BchContextPtr bch_context_new(const BchPoly& code, BchProducts products = BchProducts::Fastest);

} // namespace varnu
