#include "originals/pdf_rewriter_spill.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "parsers/pdf_mupdf.h"

namespace velmora::originals {

namespace {

using parsers::mupdf::run;

// Objects are written out and let go each time MuPDF's heap has grown by this much, or by
// this much per object of the document when that is more: often enough that a long
// document's memory stays near what a page needs, seldom enough that the walks over the
// whole table of objects cost time in proportion to the pages edited, not to their square.
constexpr size_t kReleaseEvery = size_t{16} << 20;
constexpr size_t kReleaseEveryPerObject = 64;

// What the writer holds of its output before handing it on.
constexpr size_t kHandOver = size_t{1} << 20;

/// A scratch file nobody else can open, gone once closed (also when the process dies).
int open_scratch_file() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
#ifdef O_TMPFILE
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
#endif
  std::string path = (dir / "velmora-pdf.XXXXXX").string();
  const int named = ::mkostemp(path.data(), O_CLOEXEC);
  if (named >= 0) ::unlink(path.c_str());
  return named;
}

/// The document's bytes in memory followed by the scratch file, read as one stream.
struct JoinedFile {
  const unsigned char* memory;
  int64_t memory_size;
  int fd;  // owned: closed when the stream is dropped
  const int64_t* spill_size;
  unsigned char buffer[16384];
};

int joined_next(fz_context* ctx, fz_stream* stm, size_t) {
  auto* file = static_cast<JoinedFile*>(stm->state);
  const int64_t at = stm->pos;
  if (at < file->memory_size) {
    stm->rp = const_cast<unsigned char*>(file->memory) + at;
    stm->wp = const_cast<unsigned char*>(file->memory) + file->memory_size;
    stm->pos = file->memory_size;
  } else {
    const int64_t end = file->memory_size + *file->spill_size;
    const size_t want = static_cast<size_t>(std::min<int64_t>(sizeof file->buffer, std::max<int64_t>(0, end - at)));
    ssize_t n = want ? ::pread(file->fd, file->buffer, want, at - file->memory_size) : 0;
    if (n < 0) fz_throw(ctx, FZ_ERROR_GENERIC, "cannot read the scratch file");
    stm->rp = file->buffer;
    stm->wp = file->buffer + n;
    stm->pos += n;
  }
  if (stm->rp == stm->wp) return EOF;
  return *stm->rp++;
}

void joined_seek(fz_context*, fz_stream* stm, int64_t offset, int whence) {
  auto* file = static_cast<JoinedFile*>(stm->state);
  const int64_t end = file->memory_size + *file->spill_size;
  int64_t at = whence == SEEK_END   ? end + offset
               : whence == SEEK_CUR ? stm->pos - (stm->wp - stm->rp) + offset
                                    : offset;
  at = std::max<int64_t>(0, std::min(at, end));
  stm->pos = at;
  stm->rp = stm->wp = file->buffer;
}

void joined_drop(fz_context*, void* state) {
  auto* file = static_cast<JoinedFile*>(state);
  ::close(file->fd);
  delete file;
}

/// An fz_output that appends to a std::string.
void string_write(fz_context* ctx, void* opaque, const void* data, size_t n) {
  bool failed = false;
  try {
    static_cast<std::string*>(opaque)->append(static_cast<const char*>(data), n);
  } catch (const std::bad_alloc&) {
    failed = true;
  }
  if (failed) fz_throw(ctx, FZ_ERROR_MEMORY, "out of memory writing the PDF");
}

/// The dictionary and the stored bytes of stream object `num` as they are written: a stream
/// without a filter is compressed, and /Length says how many bytes follow. Both are the
/// caller's to drop. Inside MuPDF's try only.
void stream_for_writing(fz_context* ctx, pdf_document* doc, int num, pdf_obj* obj, pdf_obj** dict, fz_buffer** data) {
  *data = pdf_load_raw_stream_number(ctx, doc, num);
  *dict = pdf_copy_dict(ctx, obj);
  if (!pdf_dict_get(ctx, obj, PDF_NAME(Filter))) {
    size_t compressed = 0;
    unsigned char* deflated = fz_new_deflated_data_from_buffer(ctx, &compressed, *data, FZ_DEFLATE_DEFAULT);
    fz_drop_buffer(ctx, *data);
    *data = nullptr;
    *data = fz_new_buffer_from_data(ctx, deflated, compressed);
    pdf_dict_put(ctx, *dict, PDF_NAME(Filter), PDF_NAME(FlateDecode));
    pdf_dict_del(ctx, *dict, PDF_NAME(DecodeParms));
  }
  pdf_dict_put_int(ctx, *dict, PDF_NAME(Length), static_cast<int64_t>(fz_buffer_storage(ctx, *data, nullptr)));
}

/// "N G obj", the object, its stream if it has one, "endobj". Inside MuPDF's try only.
void print_object(fz_context* ctx, pdf_document* doc, fz_output* out, int num, int gen, pdf_obj* obj, bool stream) {
  fz_write_printf(ctx, out, "%d %d obj\n", num, gen);
  if (!stream) {
    pdf_print_obj(ctx, out, obj, 1, 0);
    fz_write_string(ctx, out, "\nendobj\n");
    return;
  }
  pdf_obj* dict = nullptr;
  fz_buffer* data = nullptr;
  fz_try(ctx) {
    stream_for_writing(ctx, doc, num, obj, &dict, &data);
    pdf_print_obj(ctx, out, dict, 1, 0);
    fz_write_string(ctx, out, "\nstream\n");
    unsigned char* bytes = nullptr;
    const size_t size = fz_buffer_storage(ctx, data, &bytes);
    fz_write_data(ctx, out, bytes, size);
    fz_write_string(ctx, out, "\nendstream\nendobj\n");
  }
  fz_always(ctx) {
    pdf_drop_obj(ctx, dict);
    fz_drop_buffer(ctx, data);
  }
  fz_catch(ctx) { fz_rethrow(ctx); }
}

}  // namespace

PdfObjectSpill::PdfObjectSpill(fz_context* ctx, pdf_document* doc, std::string_view original)
    : m_ctx(ctx), m_doc(doc), m_base(static_cast<int64_t>(original.size())) {
  m_repaired = doc->repair_attempted != 0;
  m_heap_after_release = parsers::mupdf::heap_used(ctx);
  // What MuPDF reads back from the scratch file it would decrypt.
  if (doc->crypt) return;
  const int fd = open_scratch_file();
  if (fd < 0) return;
  auto* file = new JoinedFile{reinterpret_cast<const unsigned char*>(original.data()), m_base, fd, &m_spill_size, {}};
  fz_stream* stream = nullptr;
  try {
    run(ctx, [&] { stream = fz_new_stream(ctx, file, joined_next, joined_drop); });
  } catch (const parsers::mupdf::Error&) {
    ::close(fd);
    delete file;
    return;
  }
  stream->seek = joined_seek;
  fz_drop_stream(ctx, doc->file);
  doc->file = stream;
  m_fd = fd;
}

PdfObjectSpill::~PdfObjectSpill() = default;

bool PdfObjectSpill::repaired_since_made() const { return (m_doc->repair_attempted != 0) != m_repaired; }

bool PdfObjectSpill::repaired_after_spill() const { return m_spilled && repaired_since_made(); }

size_t PdfObjectSpill::release_step() const {
  const auto objects = static_cast<size_t>(std::max(0, m_doc->max_xref_len));
  return std::max(kReleaseEvery, objects * kReleaseEveryPerObject);
}

void PdfObjectSpill::release_if_grown() {
  if (parsers::mupdf::heap_used(m_ctx) >= m_heap_after_release + release_step()) release();
}

void PdfObjectSpill::release() {
  pdf_document* doc = m_doc;
  // An operation under way (an appearance being made) holds objects of its own.
  if (doc->local_xref && doc->local_xref_nesting > 0) return;
  const int changes = doc->num_incremental_sections;
  if (active()) {
    m_pinned.assign(static_cast<size_t>(std::max(0, pdf_xref_len(m_ctx, doc))), false);
    for (int x = 0; x < changes && x < doc->num_xref_sections; ++x) {
      for (pdf_xref_subsec* sub = doc->xref_sections[x].subsec; sub; sub = sub->next) {
        for (int e = 0; e < sub->len; ++e) {
          pdf_xref_entry* entry = &sub->table[e];
          if (!entry->obj || (entry->type != 'n' && entry->type != 'o')) continue;
          const int num = sub->start + e;
          if (pdf_obj_refs(m_ctx, entry->obj) == 1) spill(num, entry);
          if (entry->obj && num >= 0 && static_cast<size_t>(num) < m_pinned.size())
            m_pinned[static_cast<size_t>(num)] = true;
        }
      }
    }
  }
  release_unchanged();
}

void PdfObjectSpill::release_unchanged() {
  pdf_document* doc = m_doc;
  m_heap_after_release = parsers::mupdf::heap_used(m_ctx);
  if (doc->local_xref && doc->local_xref_nesting > 0) return;
  // A repaired document's table holds objects the repair made or mended in place, which no
  // read of the file gives back: all are kept.
  if (doc->repair_attempted) return;
  // The sections read from the file hold what it says: an object changed in memory has been
  // moved to a section of the changes (and the copy left here is only the file's). Such an
  // object is read again from the file when it is next asked for.
  for (int x = doc->num_incremental_sections; x < doc->num_xref_sections; ++x) {
    for (pdf_xref_subsec* sub = doc->xref_sections[x].subsec; sub; sub = sub->next) {
      for (int e = 0; e < sub->len; ++e) {
        pdf_xref_entry* entry = &sub->table[e];
        if (entry->obj && !entry->stm_buf && pdf_obj_refs(m_ctx, entry->obj) == 1) {
          pdf_drop_obj(m_ctx, entry->obj);
          entry->obj = nullptr;
        }
      }
    }
  }
  m_heap_after_release = parsers::mupdf::heap_used(m_ctx);
}

void PdfObjectSpill::spill(int num, pdf_xref_entry* entry) {
  fz_context* ctx = m_ctx;
  pdf_document* doc = m_doc;
  // An object of an object stream has generation 0; the entry held its place in the stream.
  const int gen = entry->type == 'o' ? 0 : entry->gen;
  const bool stream = entry->stm_buf || (entry->type == 'n' && entry->stm_ofs > 0);
  pdf_obj* obj = entry->obj;
  fz_buffer* buffer = nullptr;
  fz_output* out = nullptr;
  run(ctx, [&] {
    fz_try(ctx) {
      buffer = fz_new_buffer(ctx, 1024);
      out = fz_new_output_with_buffer(ctx, buffer);
      print_object(ctx, doc, out, num, gen, obj, stream);
      fz_close_output(ctx, out);
    }
    fz_always(ctx) { fz_drop_output(ctx, out); }
    fz_catch(ctx) {
      fz_drop_buffer(ctx, buffer);
      fz_rethrow(ctx);
    }
  });
  unsigned char* data = nullptr;
  const size_t size = fz_buffer_storage(ctx, buffer, &data);
  size_t written = 0;
  while (written < size) {
    const ssize_t n = ::pwrite(m_fd, data + written, size - written, m_spill_size + static_cast<int64_t>(written));
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  fz_drop_buffer(ctx, buffer);
  // A scratch file that cannot take more (a full disk) keeps the object in memory.
  if (written < size) return;
  const int64_t at = m_base + m_spill_size;
  m_spill_size += static_cast<int64_t>(size);
  m_spilled = true;
  fz_drop_buffer(ctx, entry->stm_buf);
  entry->stm_buf = nullptr;
  pdf_drop_obj(ctx, entry->obj);
  entry->obj = nullptr;
  entry->type = 'n';
  entry->ofs = at;
  entry->gen = static_cast<unsigned short>(gen);
  entry->num = num;
  entry->stm_ofs = 0;
}

void PdfObjectSpill::write(std::string& result) {
  // Written to a scratch file first and read back at its exact size: a string grown as it
  // is written would hold half as much again while it grows.
  const int fd = open_scratch_file();
  if (fd < 0) {
    write_to(result);
    return;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::string chunk;
  int64_t size = 0;
  auto flush = [&] {
    size_t done = 0;
    while (done < chunk.size()) {
      const ssize_t n = ::pwrite(fd, chunk.data() + done, chunk.size() - done, size + static_cast<int64_t>(done));
      if (n <= 0) throw parsers::mupdf::Error("cannot write the scratch file", true);
      done += static_cast<size_t>(n);
    }
    size += static_cast<int64_t>(chunk.size());
    chunk.clear();
  };
  write_to(chunk, flush);
  flush();
  result.resize(static_cast<size_t>(size));
  size_t done = 0;
  while (done < result.size()) {
    const ssize_t n = ::pread(fd, result.data() + done, result.size() - done, static_cast<int64_t>(done));
    if (n <= 0) throw parsers::mupdf::Error("cannot read the scratch file", true);
    done += static_cast<size_t>(n);
  }
}

void PdfObjectSpill::write_to(std::string& out, const std::function<void()>& flush) {
  fz_context* ctx = m_ctx;
  pdf_document* doc = m_doc;
  int count = 0;
  pdf_obj* trailer = nullptr;
  pdf_obj* root = nullptr;
  pdf_obj* info = nullptr;
  bool catalog = false;
  run(ctx, [&] {
    count = pdf_xref_len(ctx, doc);
    trailer = pdf_trailer(ctx, doc);
    root = pdf_keep_obj(ctx, pdf_dict_get(ctx, trailer, PDF_NAME(Root)));
    info = pdf_keep_obj(ctx, pdf_dict_get(ctx, trailer, PDF_NAME(Info)));
    catalog = pdf_is_dict(ctx, pdf_dict_get(ctx, root, PDF_NAME(Pages)));
  });
  struct Kept {
    fz_context* ctx;
    pdf_obj* obj;
    ~Kept() { pdf_drop_obj(ctx, obj); }
  } keep_root{ctx, root}, keep_info{ctx, info};
  // Without a catalog that names the pages there is no document to write.
  if (!catalog) throw parsers::mupdf::Error("the document has no catalog");
  const bool repaired = doc->repair_attempted != 0;

  // `out` is handed to `flush` now and then, which empties it.
  fz_md5 md5;
  fz_md5_init(&md5);
  int64_t flushed = 0;
  auto hand_over = [&] {
    fz_md5_update(&md5, reinterpret_cast<const unsigned char*>(out.data()), out.size());
    if (!flush) return;
    flushed += static_cast<int64_t>(out.size());
    flush();
    out.clear();
  };
  std::vector<int64_t> offsets(static_cast<size_t>(std::max(count, 1)), -1);
  std::vector<unsigned short> gens(offsets.size(), 0);
  std::vector<int> pending;
  std::vector<int> found;
  auto reach = [&](pdf_obj* ref) {
    const int num = pdf_is_indirect(ctx, ref) ? pdf_to_num(ctx, ref) : 0;
    if (num > 0 && num < count && offsets[static_cast<size_t>(num)] == -1) {
      offsets[static_cast<size_t>(num)] = -2;  // found, not yet written
      found.push_back(num);
    }
  };
  reach(info);
  reach(root);
  pending.swap(found);

  fz_output* output = nullptr;
  run(ctx, [&] { output = fz_new_output(ctx, 1 << 16, &out, string_write, nullptr, nullptr); });
  struct Closed {
    fz_context* ctx;
    fz_output* out;
    ~Closed() { fz_drop_output(ctx, out); }
  } closed{ctx, output};
  const int version = doc->version >= 10 && doc->version <= 20 ? doc->version : 17;
  run(ctx, [&] { fz_write_printf(ctx, output, "%%PDF-%d.%d\n%%\xC2\xB5\xC2\xB6\n\n", version / 10, version % 10); });

  std::vector<pdf_obj*> walk;
  while (!pending.empty()) {
    const int num = pending.back();
    pending.pop_back();
    pdf_obj* obj = nullptr;
    bool stream = false;
    int gen = 0;
    try {
      run(ctx, [&] {
        pdf_xref_entry* entry = pdf_cache_object(ctx, doc, num);
        obj = pdf_keep_obj(ctx, entry->obj);
        stream = entry->stm_buf || entry->stm_ofs > 0;
        gen = entry->type == 'o' ? 0 : entry->gen;
      });
    } catch (const parsers::mupdf::Error& e) {
      if (e.out_of_memory()) throw;
      obj = nullptr;  // an object that cannot be read is written as null
    }
    struct Dropped {
      fz_context* ctx;
      pdf_obj* obj;
      ~Dropped() { pdf_drop_obj(ctx, obj); }
    } dropped{ctx, obj};
    // What the object refers to is written after it, in the order it is named (the pages in
    // their order).
    found.clear();
    walk.assign(1, obj);
    while (!walk.empty()) {
      pdf_obj* at = walk.back();
      walk.pop_back();
      if (!at) continue;
      if (pdf_is_indirect(ctx, at)) {
        reach(at);
      } else if (pdf_is_array(ctx, at)) {
        for (int i = pdf_array_len(ctx, at) - 1; i >= 0; --i) walk.push_back(pdf_array_get(ctx, at, i));
      } else if (pdf_is_dict(ctx, at)) {
        for (int i = pdf_dict_len(ctx, at) - 1; i >= 0; --i) walk.push_back(pdf_dict_get_val(ctx, at, i));
      }
    }
    pending.insert(pending.end(), found.rbegin(), found.rend());
    pdf_obj* written = obj ? obj : PDF_NULL;
    run(ctx, [&] {
      fz_flush_output(ctx, output);
      offsets[static_cast<size_t>(num)] = flushed + static_cast<int64_t>(out.size());
      gens[static_cast<size_t>(num)] = static_cast<unsigned short>(gen);
      print_object(ctx, doc, output, num, gen, written, stream && obj);
      fz_write_byte(ctx, output, '\n');
      fz_flush_output(ctx, output);
    });
    if (flush && out.size() >= kHandOver) hand_over();
    // Written: the object is read again from the file should anything ask for it.
    pdf_drop_obj(ctx, obj);
    dropped.obj = nullptr;
    if (num < static_cast<int>(m_pinned.size()) && m_pinned[static_cast<size_t>(num)]) continue;
    pdf_xref_entry* entry = nullptr;
    try {
      run(ctx, [&] { entry = pdf_get_xref_entry(ctx, doc, num); });
    } catch (const parsers::mupdf::Error&) {
      entry = nullptr;
    }
    const bool reread = !doc->repair_attempted || (entry && entry->type == 'n' && entry->ofs >= m_base);
    if (active() && reread && entry && entry->obj && !entry->stm_buf && pdf_obj_refs(ctx, entry->obj) == 1) {
      pdf_drop_obj(ctx, entry->obj);
      entry->obj = nullptr;
    }
    // Objects read along with this one (the rest of an object stream) go now and then.
    if (parsers::mupdf::heap_used(ctx) >= m_heap_after_release + release_step()) release_unchanged();
  }

  run(ctx, [&] { fz_close_output(ctx, output); });
  // A repair while writing rebuilt the table the objects above were read from.
  if ((doc->repair_attempted != 0) != repaired) throw parsers::mupdf::Error("the document was repaired while written");
  const int64_t xref_at = flushed + static_cast<int64_t>(out.size());
  const int size = std::max(count, 1);
  out += "xref\n0 " + std::to_string(size) + "\n";
  out += "0000000000 65535 f \n";
  char line[40];
  for (int num = 1; num < size; ++num) {
    const int64_t at = offsets[static_cast<size_t>(num)];
    if (at >= 0)
      std::snprintf(line, sizeof line, "%010lld %05u n \n", static_cast<long long>(at),
                    static_cast<unsigned>(gens[static_cast<size_t>(num)]));
    else
      std::snprintf(line, sizeof line, "%010d %05d f \n", 0, 0);
    out.append(line, 20);
  }
  // A fresh /ID, from the bytes written: the same output gets the same one.
  hand_over();
  unsigned char digest[16];
  fz_md5_final(&md5, digest);
  std::string id;
  for (unsigned char b : digest) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", b);
    id += hex;
  }
  std::string tail = "trailer\n<</Size " + std::to_string(size);
  auto reference = [&](pdf_obj* ref) {
    return std::to_string(pdf_to_num(ctx, ref)) + " " + std::to_string(pdf_to_gen(ctx, ref)) + " R";
  };
  if (pdf_is_indirect(ctx, root)) tail += "/Root " + reference(root);
  if (pdf_is_indirect(ctx, info)) tail += "/Info " + reference(info);
  tail += "/ID[<" + id + "><" + id + ">]>>\nstartxref\n" + std::to_string(xref_at) + "\n%%EOF\n";
  out += tail;
}

}  // namespace velmora::originals
