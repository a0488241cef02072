/*
 * Trains the tagger as an averaged structured perceptron. Features are first counted and numbered;
 * then each epoch decodes the sentences in shuffled order with the current weights and, where the
 * path is wrong, moves weight from the predicted tags to the gold ones. The averaged weights go
 * into the tagger at the end. Weights are integers until then, so the sums are exact, and the
 * seeded generator makes the order repeatable.
 */
#include "training.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <unordered_map>

namespace velmora::ner {

// This is splitmix64: the state moves on by an odd constant, wrapping at 64 bits, and the output
// is a mixed copy of it. The sequence depends on the seed alone, not on the standard library in
// use.
uint64_t Rng::next() {
  uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Each sentence needs one tag per word, because the loops take their length from the tags but
// index offsets built from the words.
void train_perceptron(const std::vector<TrainSentence>& data, const FeatureExtractor& fx, const TrainOptions& opt,
                      Tagger& out) {
  // Pass 1: count features, keep the ones seen often enough, numbered by first appearance.
  std::vector<SentenceFeatures> feats;
  feats.reserve(data.size());
  std::unordered_map<uint64_t, uint32_t> counts;
  for (const auto& s : data) {
    feats.push_back(fx.extract(s.words));
    for (uint64_t k : feats.back().keys) ++counts[k];
  }
  std::unordered_map<uint64_t, uint32_t> index;
  std::vector<uint64_t> keys;
  std::vector<std::vector<uint32_t>> rows(data.size());
  std::vector<std::vector<uint32_t>> offs(data.size());
  std::vector<std::vector<uint8_t>> no_edge(data.size());
  for (size_t s = 0; s < data.size(); ++s) {
    const auto& f = feats[s];
    // Kept features of token i are rows[s][offs[s][i]] up to offs[s][i + 1]. Tokens keeping 2, 0
    // and 1 features give offsets 0, 2, 2, 3.
    offs[s].push_back(0);
    for (size_t i = 0; i < f.size(); ++i) {
      for (uint32_t k = f.offsets[i]; k < f.offsets[i + 1]; ++k) {
        uint64_t key = f.keys[k];
        if (counts[key] < opt.min_feature_count) continue;
        auto [it, fresh] = index.try_emplace(key, static_cast<uint32_t>(keys.size()));
        if (fresh) keys.push_back(key);
        rows[s].push_back(it->second);
      }
      offs[s].push_back(static_cast<uint32_t>(rows[s].size()));
    }
    no_edge[s] = std::move(feats[s].no_edge);
    // Frees the 64-bit keys once they are numbered; no_edge had to be moved out first.
    feats[s] = SentenceFeatures{};
  }
  counts.clear();

  const size_t nf = keys.size();
  std::vector<int32_t> w(nf * kNumTags, 0);
  // Holds the same updates as w, each multiplied by the step c at which it was made, so the
  // average needs no weight copy per sentence.
  std::vector<int64_t> u(nf * kNumTags, 0);
  std::vector<int64_t> tw(kNumTags * kNumTags, 0), tu(kNumTags * kNumTags, 0);
  int64_t c = 1;

  std::vector<size_t> order(data.size());
  std::iota(order.begin(), order.end(), 0);
  Rng rng(opt.seed);
  std::vector<double> em, trans(kNumTags * kNumTags);
  for (int epoch = 0; epoch < opt.epochs; ++epoch) {
    // Fisher-Yates shuffle, starting from the order the previous epoch left.
    for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[rng.below(i)]);
    size_t mistakes = 0, tokens = 0;
    for (size_t si : order) {
      const auto& gold = data[si].tags;
      const size_t n = gold.size();
      if (n == 0) continue;
      for (int k = 0; k < kNumTags * kNumTags; ++k) trans[k] = static_cast<double>(tw[k]);
      em.assign(n * kNumTags, 0.0);
      for (size_t i = 0; i < n; ++i)
        for (uint32_t k = offs[si][i]; k < offs[si][i + 1]; ++k) {
          const int32_t* row = &w[static_cast<size_t>(rows[si][k]) * kNumTags];
          for (int t = 0; t < kNumTags; ++t) em[i * kNumTags + t] += row[t];
        }
      // Decodes under the no_edge mask, so gold spans must begin and end on words too; otherwise
      // the path could never match and the sentence would cause updates in each epoch.
      std::vector<int> pred = viterbi_path(em.data(), n, trans.data(), no_edge[si].data());
      tokens += n;
      if (pred != gold) {
        for (size_t i = 0; i < n; ++i) {
          if (pred[i] != gold[i]) {
            ++mistakes;
            for (uint32_t k = offs[si][i]; k < offs[si][i + 1]; ++k) {
              size_t r = static_cast<size_t>(rows[si][k]) * kNumTags;
              w[r + gold[i]] += 1;
              u[r + gold[i]] += c;
              w[r + pred[i]] -= 1;
              u[r + pred[i]] -= c;
            }
          }
          // A transition is wrong if either of its two tags is, so a correct token after a wrong
          // one still updates here.
          if (i > 0 && (pred[i] != gold[i] || pred[i - 1] != gold[i - 1])) {
            size_t g = gold[i - 1] * kNumTags + gold[i], p = pred[i - 1] * kNumTags + pred[i];
            tw[g] += 1;
            tu[g] += c;
            tw[p] -= 1;
            tu[p] -= c;
          }
        }
      }
      // Advances for correctly decoded sentences too, so weights that last longer count for more.
      ++c;
    }
    if (opt.verbose)
      fprintf(stderr, "epoch %d: %zu token errors of %zu (%.4f)\n", epoch + 1, mistakes, tokens,
              tokens ? static_cast<double>(mistakes) / tokens : 0.0);
  }

  // Averaged weights; rows that end up (near) zero are dropped, then rows are sorted by key
  // so that the saved file depends only on the data.
  std::vector<size_t> kept;
  std::vector<float> avg(nf * kNumTags);
  for (size_t r = 0; r < nf; ++r) {
    float mx = 0.0f;
    for (int t = 0; t < kNumTags; ++t) {
      size_t k = r * kNumTags + t;
      // A weight raised once at step 3, with c at 11 in the end, averages 1 - 3/11 = 8/11.
      float a = static_cast<float>(static_cast<double>(w[k]) - static_cast<double>(u[k]) / static_cast<double>(c));
      avg[k] = a;
      mx = std::max(mx, std::fabs(a));
    }
    // A row stays whole if its largest absolute weight passes; the second test drops all-zero rows
    // even when the threshold is 0.
    if (mx > opt.prune_below && mx > 0.0f) kept.push_back(r);
  }
  std::sort(kept.begin(), kept.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
  std::vector<uint64_t> out_keys;
  std::vector<float> out_w;
  out_keys.reserve(kept.size());
  out_w.reserve(kept.size() * kNumTags);
  for (size_t r : kept) {
    out_keys.push_back(keys[r]);
    out_w.insert(out_w.end(), avg.begin() + r * kNumTags, avg.begin() + (r + 1) * kNumTags);
  }
  out.table().build(std::move(out_keys), std::move(out_w));
  // Transitions are averaged with the same c but not pruned.
  for (int k = 0; k < kNumTags * kNumTags; ++k)
    out.transitions()[k] =
        static_cast<float>(static_cast<double>(tw[k]) - static_cast<double>(tu[k]) / static_cast<double>(c));
}

}  // namespace velmora::ner
