#pragma once
// Counts MuPDF's dictionary lookups (each step of a walk down the page tree is one), so that
// a test can show work per page staying flat as documents grow. A test program that includes
// this is linked with --wrap=pdf_dict_get; include it from one file of the program only, as
// it defines the wrapper.
#include <atomic>

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

namespace velmora::testing {
inline std::atomic<long long> g_dict_lookups{0};
}  // namespace velmora::testing

extern "C" pdf_obj* __real_pdf_dict_get(fz_context* ctx, pdf_obj* dict, pdf_obj* key);
extern "C" pdf_obj* __wrap_pdf_dict_get(fz_context* ctx, pdf_obj* dict, pdf_obj* key) {
  velmora::testing::g_dict_lookups.fetch_add(1, std::memory_order_relaxed);
  return __real_pdf_dict_get(ctx, dict, key);
}
