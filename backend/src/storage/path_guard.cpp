#include "storage/path_guard.h"

#include "storage/constants.h"
#include "storage/safe_write.h"
#include "util/text.h"

namespace velmora::storage {

namespace {
/// The words a refused identifier is answered with, by the identifier it is.
std::string refusal_detail(const std::string& label) {
  if (label == "matter_id") return "Invalid matter ID";
  if (label == "doc_id") return "Invalid document ID";
  return "Invalid ID";
}

[[noreturn]] void refuse(const std::string& label, const std::string& why) {
  throw PathTraversalError(label + why, refusal_detail(label));
}
}  // namespace

const std::string& validate_id(const std::string& value, const std::string& label) {
  if (strip(value).empty()) refuse(label, " must not be empty");
  if (value.find('\0') != std::string::npos || value.find('/') != std::string::npos ||
      value.find('\\') != std::string::npos)
    refuse(label, " contains illegal path characters");
  if (value == "." || value == ".." || starts_with(value, ".."))
    refuse(label, " must not be a relative path component");
  if (value.size() > MAX_NAME_BYTES) refuse(label, " is too long");
  return value;
}

bool is_strictly_within(const fs::path& child, const fs::path& parent) {
  auto c = child.begin();
  for (auto p = parent.begin(); p != parent.end(); ++p, ++c) {
    if (p->empty()) continue;  // trailing separator
    if (c == child.end() || *c != *p) return false;
  }
  // At least one more non-empty component below the parent.
  for (; c != child.end(); ++c)
    if (!c->empty()) return true;
  return false;
}

namespace {
fs::path resolve(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(fs::absolute(p), ec);
  if (ec) return fs::absolute(p).lexically_normal();
  return r;
}
}  // namespace

// A matter or document directory is a real directory. A link planted in its place, even one
// that stays inside the data directory, would let one identifier reach another's files.
fs::path safe_matter_dir(const std::string& matter_id) {
  validate_id(matter_id, "matter_id");
  fs::path root = resolve(cases_dir());
  fs::path dir = resolve(root / matter_id);
  if (!is_strictly_within(dir, root) || is_symlink_entry(root / matter_id))
    refuse("matter_id", " resolves outside cases directory");
  return dir;
}

fs::path safe_document_dir(const std::string& matter_id, const std::string& doc_id) {
  fs::path matter = safe_matter_dir(matter_id);
  validate_id(doc_id, "doc_id");
  fs::path docs = resolve(matter / "documents");
  fs::path dir = resolve(docs / doc_id);
  if (!is_strictly_within(dir, docs) || is_symlink_entry(matter / "documents") || is_symlink_entry(docs / doc_id))
    refuse("doc_id", " resolves outside matter directory");
  return dir;
}

}  // namespace velmora::storage
