#!/usr/bin/env python3
"""Writes pairs.json: text pairs with the ratio Python's difflib gives them.

The C++ similarity ratio must agree with difflib.SequenceMatcher(None, a, b).ratio() to the
last bit, so the table holds crafted pairs (the documented examples, ties between equally
long blocks, Unicode) and seeded random ones, among them second texts of 200 characters or
more where difflib leaves frequent characters out of its block search.
Run it again only to extend the table: python3 make_pairs.py > pairs.json
"""
import difflib
import json
import random

rng = random.Random(20261215)

crafted = [
    ("", ""), ("", "a"), ("a", ""), ("john smith", "jon smith"),
    ("acme holdings llc", "acme holdings, llc"), ("Acme Holdings LLC", "Acme Holdings, LLC"),
    ("jane doe", "john doe"), ("abcd", "bcda"), ("abab", "baba"), ("qabxcd", "abycdf"),
    ("private thread", "thread private"), ("aaaa", "aa"), ("ab", "ba"),
    ("müller", "muller"), ("josé garcía", "jose garcia"), ("北京市", "北京"), ("😀a😀b", "a😀b😀"),
    ("x" * 300, "x" * 250), ("ab" * 150, "ba" * 150),
    ("a" * 199 + "b", "a" * 200), ("a" * 200, "a" * 199 + "b"), ("b" + "a" * 199, "a" * 199 + "b"),
    ("the quick brown fox " * 12, "the quick brown fax " * 12),
]


def random_text(length, alphabet):
    return "".join(rng.choice(alphabet) for _ in range(length))


def mutate(text, alphabet, edits):
    chars = list(text)
    for _ in range(edits):
        op = rng.randrange(3)
        pos = rng.randrange(len(chars) + 1)
        if op == 0:
            chars.insert(pos, rng.choice(alphabet))
        elif chars and op == 1:
            del chars[min(pos, len(chars) - 1)]
        elif chars:
            chars[min(pos, len(chars) - 1)] = rng.choice(alphabet)
    return "".join(chars)


alphabets = ["ab", "abc ", "abcdefghijklmnopqrstuvwxyz ", "aeiou ,.-'", "aäöüß éè日本"]
pairs = list(crafted)
for _ in range(300):
    alphabet = rng.choice(alphabets)
    n = rng.choice([rng.randrange(0, 20), rng.randrange(20, 80)])
    a = random_text(n, alphabet)
    b = mutate(a, alphabet, rng.randrange(0, 6)) if rng.random() < 0.7 else random_text(rng.randrange(0, 40), alphabet)
    pairs.append((a, b))
# Long texts: popular characters (spaces, common letters) are dropped from the index of b.
words = "the of and to in a is that for on with as by at party agreement lease court smith acme".split()
for _ in range(60):
    a = " ".join(rng.choice(words) for _ in range(rng.randrange(30, 140)))
    b = mutate(a, "abcdefghijklmnopqrstuvwxyz ", rng.randrange(0, 40))
    if rng.random() < 0.3:
        a, b = b, a
    pairs.append((a, b))
for _ in range(20):
    alphabet = rng.choice(["ab", "abc", "abcdefgh", "ab "])
    a = random_text(rng.randrange(150, 600), alphabet)
    b = mutate(a, alphabet, rng.randrange(0, 80))
    pairs.append((a, b))

table = [{"a": a, "b": b, "ratio": difflib.SequenceMatcher(None, a, b).ratio()} for a, b in pairs]
print(json.dumps(table, indent=1))
