#pragma once
// What every caller of MuPDF here shares: a context that keeps MuPDF's own warnings to
// itself, and a way to run MuPDF calls so that their errors arrive as C++ exceptions.
#include <memory>
#include <stdexcept>
#include <string>

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

#include "util/error.h"

namespace velmora::parsers::mupdf {

/// MuPDF failed; `what()` is its message.
class Error : public velmora::Error {
 public:
  explicit Error(const std::string& message, bool out_of_memory = false)
      : velmora::Error(velmora::Fault::Internal, message), m_out_of_memory(out_of_memory) {}
  /// The context's heap could not give what MuPDF asked for: the file needs more memory than
  /// its size allows, which says nothing of whether it is damaged.
  bool out_of_memory() const { return m_out_of_memory; }

 private:
  bool m_out_of_memory;
};

/// The memory one context may hold at once (what MuPDF allocates for it: parsed objects,
/// decoded images, pixmaps, its cache).
struct Heap;

struct ContextDeleter {
  std::shared_ptr<Heap> heap;  // outlives the context it serves
  void operator()(fz_context* ctx) const { fz_drop_context(ctx); }
};
using ContextPtr = std::unique_ptr<fz_context, ContextDeleter>;

/// The heap a context for a file of `input_size` bytes may use: enough for a page rendered
/// at 300 DPI and the images it draws, never what a few hundred bytes declaring a 65535 x
/// 65535 image would ask for. Beyond it an allocation fails and MuPDF reports an error (or,
/// while drawing, leaves the image out) instead of taking the machine's memory.
size_t heap_limit_for(size_t input_size);

/// A fresh context with the document handlers registered, MuPDF's warnings silenced (the
/// notes it prints while repairing a damaged file are not ours to show) and its memory held
/// to `max_bytes`. Throws Error.
ContextPtr new_context(size_t max_bytes);

/// What the context's heap holds now; 0 for a context new_context did not make.
size_t heap_used(fz_context* ctx);

/// Runs `body`, which must call MuPDF and assign plain values only: MuPDF reports errors by
/// longjmp, so no object with a destructor may live inside it and no C++ exception may leave
/// it. A MuPDF error inside becomes an Error once the jump has landed.
template <typename Body>
void run(fz_context* ctx, Body&& body) {
  bool failed = false;
  fz_try(ctx) { body(); }
  fz_catch(ctx) { failed = true; }
  if (failed) throw Error(fz_caught_message(ctx), fz_caught(ctx) == FZ_ERROR_MEMORY);
}

/// A MuPDF text string (UTF-8) as ours, empty for null.
inline std::string text_of(const char* s) { return s ? std::string(s) : std::string(); }

}  // namespace velmora::parsers::mupdf
