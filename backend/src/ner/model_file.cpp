/*
 * Turns a model into one byte string and back, and moves that string to and from disk. The fields
 * carry no names or tags, so serialize_model and parse_model must handle them in the same order
 * with the same types, and a change to one needs the same change in the other. Loading reads the
 * whole file into memory first; parse_model then checks magic, versions, counts and lexicon order
 * on the way through and reports a mismatch as ModelError.
 */
#include "ner/model_file.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace velmora::ner {

namespace {

constexpr char kMagic[8] = {'V', 'N', 'E', 'R', 'M', 'D', 'L', '1'};
constexpr uint32_t kFormat = 1;

class Writer {
 public:
  template <typename T>
  void put(T v) {
    unsigned char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    // Stored little-endian whatever the machine.
    if constexpr (std::endian::native == std::endian::big) std::reverse(b, b + sizeof(T));
    m_out.append(reinterpret_cast<char*>(b), sizeof(T));
  }
  void str(const std::string& s) {
    put<uint32_t>(static_cast<uint32_t>(s.size()));
    m_out += s;
  }
  void raw(const char* p, size_t n) { m_out.append(p, n); }
  std::string& bytes() { return m_out; }

 private:
  std::string m_out;
};

// Keeps a reference to the bytes, so the string must outlive the reader. m_pos never passes the
// end, which keeps the subtractions in need and array from wrapping below zero.
class Reader {
 public:
  explicit Reader(const std::string& b) : m_b(b) {}
  template <typename T>
  T get() {
    need(sizeof(T));
    unsigned char b[sizeof(T)];
    std::memcpy(b, m_b.data() + m_pos, sizeof(T));
    if constexpr (std::endian::native == std::endian::big) std::reverse(b, b + sizeof(T));
    m_pos += sizeof(T);
    T v;
    std::memcpy(&v, b, sizeof(T));
    return v;
  }
  std::string str() {
    uint32_t n = get<uint32_t>();
    need(n);
    std::string s = m_b.substr(m_pos, n);
    m_pos += n;
    return s;
  }
  template <typename T>
  void array(std::vector<T>& out, size_t n) {
    // Dividing the remaining bytes avoids the overflow that n * sizeof(T) could hit with a corrupt
    // count, and checking before the resize prevents a huge allocation.
    if (n > (m_b.size() - m_pos) / sizeof(T)) throw ModelError("model file is truncated");
    out.resize(n);
    std::memcpy(out.data(), m_b.data() + m_pos, n * sizeof(T));
    if constexpr (std::endian::native == std::endian::big) {
      for (auto& v : out) {
        unsigned char* p = reinterpret_cast<unsigned char*>(&v);
        std::reverse(p, p + sizeof(T));
      }
    }
    m_pos += n * sizeof(T);
  }
  void need(size_t n) const {
    if (m_b.size() - m_pos < n) throw ModelError("model file is truncated");
  }
  bool at_end() const { return m_pos == m_b.size(); }

 private:
  const std::string& m_b;
  size_t m_pos = 0;
};

template <typename T>
void put_array(Writer& w, const std::vector<T>& v) {
  if constexpr (std::endian::native == std::endian::little) {
    w.raw(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
  } else {
    for (const auto& x : v) w.put<T>(x);
  }
}

}  // namespace

std::string serialize_model(const ModelData& m) {
  Writer w;
  w.raw(kMagic, sizeof(kMagic));
  w.put<uint32_t>(kFormat);
  w.put<uint32_t>(kFeatureVersion);
  w.str(m.id);
  w.str(m.version);
  w.put<uint32_t>(kNumTags);
  w.put<float>(m.tagger.temperature());
  for (float t : m.tagger.transitions()) w.put<float>(t);
  // Only the key count is stored; the reader derives the weight count as keys times kNumTags, so 2
  // keys bring 26 floats. Rows go out in table order, which train_perceptron has already sorted by
  // key.
  const auto& keys = m.tagger.table().keys();
  w.put<uint64_t>(keys.size());
  put_array(w, keys);
  put_array(w, m.tagger.table().weights());
  const auto lex = m.lexicon.sorted_entries();
  std::vector<uint64_t> lk;
  std::vector<uint32_t> lf;
  lk.reserve(lex.size());
  lf.reserve(lex.size());
  for (const auto& [k, f] : lex) {
    lk.push_back(k);
    lf.push_back(f);
  }
  w.put<uint64_t>(lk.size());
  put_array(w, lk);
  put_array(w, lf);
  return std::move(w.bytes());
}

void save_model(const ModelData& model, const std::string& path) {
  const std::string bytes = serialize_model(model);
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw ModelError("cannot write " + tmp);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw ModelError("cannot write " + tmp);
  }
  // The inner scope has closed the stream by now, so buffered bytes are handed over before the
  // rename. The old file at path is untouched until this point.
  if (std::rename(tmp.c_str(), path.c_str()) != 0) throw ModelError("cannot replace " + path);
}

// Fields go into out as they are read, so after a ModelError it may be partly overwritten and
// should not be used.
void parse_model(const std::string& bytes, ModelData& out) {
  if (bytes.size() < sizeof(kMagic) || std::memcmp(bytes.data(), kMagic, sizeof(kMagic)) != 0)
    throw ModelError("not a Velmora name-recogniser model");
  Reader r(bytes);
  for (size_t i = 0; i < sizeof(kMagic); ++i) r.get<char>();
  if (r.get<uint32_t>() != kFormat) throw ModelError("unsupported model format");
  if (r.get<uint32_t>() != kFeatureVersion) throw ModelError("model was trained with other features");
  out.id = r.str();
  out.version = r.str();
  // Checked before the transitions and weights are read, because both lengths come from kNumTags
  // and not from the file.
  if (r.get<uint32_t>() != kNumTags) throw ModelError("model has another tag set");
  out.tagger.set_temperature(r.get<float>());
  for (auto& t : out.tagger.transitions()) t = r.get<float>();
  uint64_t nf = r.get<uint64_t>();
  // Bounds the count so that nf * kNumTags fits in 64 bits and row index + 1 fits the table's
  // 32-bit slots.
  if (nf > (1ull << 28)) throw ModelError("model file is corrupt");
  std::vector<uint64_t> keys;
  std::vector<float> weights;
  r.array(keys, nf);
  r.array(weights, nf * kNumTags);
  out.tagger.table().build(std::move(keys), std::move(weights));
  uint64_t nl = r.get<uint64_t>();
  if (nl > (1ull << 28)) throw ModelError("model file is corrupt");
  std::vector<uint64_t> lk;
  std::vector<uint32_t> lf;
  r.array(lk, nl);
  r.array(lf, nl);
  if (!r.at_end()) throw ModelError("model file has trailing bytes");
  // assign_sorted needs strictly increasing keys, so equal neighbours are rejected as well as
  // unsorted ones.
  for (size_t i = 1; i < nl; ++i)
    if (lk[i - 1] >= lk[i]) throw ModelError("model file is corrupt");
  out.lexicon.assign_sorted(std::move(lk), std::move(lf));
}

void load_model(const std::string& path, ModelData& out) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw ModelError("cannot open model file " + path);
  // The stream was opened at its end, so the position is the file size. A failed tellg gives -1,
  // which the clamp below keeps from becoming a huge length.
  const std::streamsize size = in.tellg();
  std::string bytes(static_cast<size_t>(std::max<std::streamsize>(size, 0)), '\0');
  in.seekg(0);
  if (!in.read(bytes.data(), size)) throw ModelError("cannot read model file " + path);
  parse_model(bytes, out);
}

}  // namespace velmora::ner
