#include "ner/tagger.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace velmora::ner {

// Sentence start and O both give -1, so either may be followed by O, B or U. After B-PER (tag 1)
// only I-PER (2) or L-PER (3) may come; after L-PER the entity is closed and O, B or U may follow
// again.
bool transition_allowed(int prev, int cur) {
  const int pb = prev < 0 ? -1 : tag_bilou(prev);
  const int cb = tag_bilou(cur);
  const bool inside = pb == kB || pb == kI;  // an entity is open and must go on
  if (inside) return (cb == kI || cb == kL) && tag_class(prev) == tag_class(cur);
  return cb == -1 || cb == kB || cb == kU;
}

bool can_end(int tag) {
  const int b = tag_bilou(tag);
  return b == -1 || b == kL || b == kU;
}

std::string tag_name(int tag) {
  static const char* kClass[] = {"PER", "ORG", "LOC"};
  static const char* kPos[] = {"B", "I", "L", "U"};
  if (tag == 0) return "O";
  return std::string(kPos[tag_bilou(tag)]) + "-" + kClass[tag_class(tag)];
}

// Tags 1 2 3 0 8 (B-PER I-PER L-PER O U-ORG) give span 0-3 of class 0 and span 4-5 of class 1. A B
// with no matching L yields no span, and the scan resumes at the next token.
std::vector<TagSpan> spans_from_tags(const std::vector<int>& tags) {
  std::vector<TagSpan> out;
  size_t i = 0;
  while (i < tags.size()) {
    const int b = tag_bilou(tags[i]);
    if (b == kU) {
      out.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(i + 1), tag_class(tags[i])});
    } else if (b == kB) {
      size_t j = i + 1;
      while (j < tags.size() && tag_bilou(tags[j]) == kI && tag_class(tags[j]) == tag_class(tags[i])) ++j;
      if (j < tags.size() && tag_bilou(tags[j]) == kL && tag_class(tags[j]) == tag_class(tags[i])) {
        out.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(j + 1), tag_class(tags[i])});
        i = j;
      }
    }
    ++i;
  }
  return out;
}

std::vector<int> tags_from_spans(const std::vector<TagSpan>& spans, size_t n) {
  std::vector<int> tags(n, 0);
  for (const auto& s : spans) {
    // Empty, reversed or overlong spans are skipped, which keeps the writes below inside tags.
    // Where spans overlap, the later one overwrites.
    if (s.end <= s.begin || s.end > n) continue;
    if (s.end - s.begin == 1) {
      tags[s.begin] = tag_of(s.cls, kU);
      continue;
    }
    tags[s.begin] = tag_of(s.cls, kB);
    for (uint32_t k = s.begin + 1; k + 1 < s.end; ++k) tags[k] = tag_of(s.cls, kI);
    tags[s.end - 1] = tag_of(s.cls, kL);
  }
  return tags;
}

// ---- weight table ----

void WeightTable::build(std::vector<uint64_t> keys, std::vector<float> weights) {
  if (weights.size() != keys.size() * kNumTags) throw std::runtime_error("weight table size mismatch");
  m_keys = std::move(keys);
  m_weights = std::move(weights);
  // Capacity is a power of two so that a mask can replace the modulo, and at least twice the key
  // count: 10 keys get 32 slots. The slots left empty are what end the probe loop in find.
  size_t cap = 16;
  while (cap < m_keys.size() * 2) cap <<= 1;
  m_slots.assign(cap, 0);
  m_mask = cap - 1;
  for (size_t r = 0; r < m_keys.size(); ++r) {
    uint64_t s = m_keys[r] & m_mask;
    while (m_slots[s] != 0) s = (s + 1) & m_mask;
    m_slots[s] = static_cast<uint32_t>(r + 1);
  }
}

// The pointer covers kNumTags weights and is valid until the next build. Null means that the key
// has no row or the table was never built.
const float* WeightTable::find(uint64_t key) const {
  if (m_slots.empty()) return nullptr;
  uint64_t s = key & m_mask;
  while (true) {
    uint32_t r = m_slots[s];
    if (r == 0) return nullptr;
    if (m_keys[r - 1] == key) return &m_weights[static_cast<size_t>(r - 1) * kNumTags];
    s = (s + 1) & m_mask;
  }
}

size_t WeightTable::memory_bytes() const {
  return m_keys.capacity() * sizeof(uint64_t) + m_weights.capacity() * sizeof(float) +
         m_slots.capacity() * sizeof(uint32_t);
}

// ---- decoding ----

namespace {

// Allowed transitions as a table: decoding asks for them kNumTags^2 times per token.
struct Allowed {
  bool start[kNumTags];
  bool end[kNumTags];
  bool trans[kNumTags * kNumTags];
  Allowed() {
    for (int t = 0; t < kNumTags; ++t) {
      start[t] = transition_allowed(-1, t);
      end[t] = can_end(t);
      for (int p = 0; p < kNumTags; ++p) trans[p * kNumTags + t] = transition_allowed(p, t);
    }
  }
};
const Allowed kAllowed;

inline bool edge_tag(int t) {
  const int b = tag_bilou(t);
  return b == kB || b == kL || b == kU;
}

// Decoding uses float; training uses double, which holds its sums of integer weights exactly. O is
// never masked and may start, follow itself and end, so with finite scores a legal path always
// exists.
template <typename T>
std::vector<int> viterbi_impl(const T* em_in, size_t n, const T* trans, const uint8_t* no_edge) {
  std::vector<int> path(n, 0);
  if (n == 0) return path;
  constexpr T kNeg = -std::numeric_limits<T>::infinity();
  std::vector<T> masked;
  const T* em = em_in;
  if (no_edge) {
    masked.assign(em_in, em_in + n * kNumTags);
    for (size_t i = 0; i < n; ++i)
      if (no_edge[i])
        for (int t = 0; t < kNumTags; ++t)
          if (edge_tag(t)) masked[i * kNumTags + t] = kNeg;
    em = masked.data();
  }
  std::vector<T> score(n * kNumTags, kNeg);
  std::vector<int> back(n * kNumTags, 0);
  for (int t = 0; t < kNumTags; ++t)
    if (kAllowed.start[t]) score[t] = em[t];
  for (size_t i = 1; i < n; ++i) {
    const T* prev = &score[(i - 1) * kNumTags];
    for (int t = 0; t < kNumTags; ++t) {
      T best = kNeg;
      int arg = 0;
      for (int p = 0; p < kNumTags; ++p) {
        if (!kAllowed.trans[p * kNumTags + t]) continue;
        T s = prev[p] + trans[p * kNumTags + t];
        // The strict comparison passes over unreachable predecessors at minus infinity and gives
        // ties to the lower tag, so all-zero scores decode to all O.
        if (s > best) {
          best = s;
          arg = p;
        }
      }
      score[i * kNumTags + t] = best + em[i * kNumTags + t];
      back[i * kNumTags + t] = arg;
    }
  }
  T best = kNeg;
  int arg = 0;
  for (int t = 0; t < kNumTags; ++t) {
    if (!kAllowed.end[t]) continue;
    if (score[(n - 1) * kNumTags + t] > best) {
      best = score[(n - 1) * kNumTags + t];
      arg = t;
    }
  }
  // The back pointer at token i names the best tag at i - 1, so the path fills from the end; the
  // value read at token 0 goes unused.
  for (size_t i = n; i-- > 0;) {
    path[i] = arg;
    arg = back[i * kNumTags + arg];
  }
  return path;
}

}  // namespace

std::vector<int> viterbi_path(const double* emissions, size_t n, const double* transitions, const uint8_t* no_edge) {
  return viterbi_impl<double>(emissions, n, transitions, no_edge);
}

std::vector<float> Tagger::emissions(const SentenceFeatures& feats) const {
  const size_t n = feats.size();
  std::vector<float> em(n * kNumTags, 0.0f);
  for (size_t i = 0; i < n; ++i) {
    float* row = &em[i * kNumTags];
    for (uint32_t k = feats.offsets[i]; k < feats.offsets[i + 1]; ++k) {
      const float* w = m_table.find(feats.keys[k]);
      if (!w) continue;
      for (int t = 0; t < kNumTags; ++t) row[t] += w[t];
    }
  }
  return em;
}

std::vector<int> Tagger::viterbi(const std::vector<float>& em, size_t n, const uint8_t* no_edge) const {
  return viterbi_impl<float>(em.data(), n, m_trans.data(), no_edge);
}

Decoded Tagger::decode(const SentenceFeatures& feats, bool with_probabilities) const {
  const size_t n = feats.size();
  Decoded out;
  std::vector<float> em = emissions(feats);
  const uint8_t* no_edge = feats.no_edge.size() == n ? feats.no_edge.data() : nullptr;
  out.tags = viterbi(em, n, no_edge);
  if (!with_probabilities || n == 0) return out;
  // Forward-backward over exp(score / temperature), with the same constraints as Viterbi.
  // Each token's factors are divided by their largest value and every step is normalised,
  // so plain products stay in range without logarithms.
  const double inv_t = 1.0 / std::max(1e-3f, m_temperature);
  // Only allowed transitions count towards the maximum. Subtracting it scales every path of the
  // sentence by the same factor, which cancels when the probabilities are formed.
  double trans_max = -INFINITY;
  for (int k = 0; k < kNumTags * kNumTags; ++k)
    if (kAllowed.trans[k]) trans_max = std::max(trans_max, static_cast<double>(m_trans[k]));
  double tr[kNumTags * kNumTags];
  for (int k = 0; k < kNumTags * kNumTags; ++k)
    tr[k] = kAllowed.trans[k] ? std::exp((m_trans[k] - trans_max) * inv_t) : 0.0;
  std::vector<double> phi(n * kNumTags), alpha(n * kNumTags), beta(n * kNumTags);
  for (size_t i = 0; i < n; ++i) {
    // With a score gap of 2, temperature 1 makes one tag about 7.39 times as heavy as the other
    // and temperature 2 only 2.72 times, so a higher temperature flattens the result.
    const float* e = &em[i * kNumTags];
    const float mx = *std::max_element(e, e + kNumTags);
    for (int t = 0; t < kNumTags; ++t)
      phi[i * kNumTags + t] = (no_edge && no_edge[i] && edge_tag(t)) ? 0.0 : std::exp((e[t] - mx) * inv_t);
  }
  auto normalise = [](double* v) {
    double sum = 0.0;
    for (int t = 0; t < kNumTags; ++t) sum += v[t];
    // A zero sum is left alone, since dividing by it would fill the row with NaN.
    if (sum > 0.0)
      for (int t = 0; t < kNumTags; ++t) v[t] /= sum;
  };
  for (int t = 0; t < kNumTags; ++t) alpha[t] = kAllowed.start[t] ? phi[t] : 0.0;
  normalise(&alpha[0]);
  for (size_t i = 1; i < n; ++i) {
    const double* a = &alpha[(i - 1) * kNumTags];
    double* cur = &alpha[i * kNumTags];
    for (int t = 0; t < kNumTags; ++t) {
      double acc = 0.0;
      for (int p = 0; p < kNumTags; ++p) acc += a[p] * tr[p * kNumTags + t];
      cur[t] = acc * phi[i * kNumTags + t];
    }
    normalise(cur);
  }
  for (int t = 0; t < kNumTags; ++t) beta[(n - 1) * kNumTags + t] = kAllowed.end[t] ? 1.0 : 0.0;
  for (size_t i = n - 1; i-- > 0;) {
    const double* b = &beta[(i + 1) * kNumTags];
    const double* ph = &phi[(i + 1) * kNumTags];
    double* cur = &beta[i * kNumTags];
    for (int p = 0; p < kNumTags; ++p) {
      double acc = 0.0;
      // Uses the next token's factor and not this token's, which alpha already holds; otherwise
      // the product of the two would count it twice.
      for (int t = 0; t < kNumTags; ++t) acc += tr[p * kNumTags + t] * ph[t] * b[t];
      cur[p] = acc;
    }
    normalise(cur);
  }
  out.tag_prob.resize(n);
  for (size_t i = 0; i < n; ++i) {
    double z = 0.0;
    // z is summed per token because the rows were scaled separately. If the chosen tag's product
    // is 0.3 and the others add up to 0.1, its probability is 0.75.
    for (int t = 0; t < kNumTags; ++t) z += alpha[i * kNumTags + t] * beta[i * kNumTags + t];
    const int t = out.tags[i];
    double p = z > 0.0 ? alpha[i * kNumTags + t] * beta[i * kNumTags + t] / z : 0.0;
    out.tag_prob[i] = static_cast<float>(std::clamp(p, 0.0, 1.0));
  }
  return out;
}

}  // namespace velmora::ner
