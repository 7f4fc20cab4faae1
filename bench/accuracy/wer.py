#!/usr/bin/env python3
"""Word error rate: the word-level Levenshtein distance (substitutions,
deletions, insertions) over the number of reference words, after both sides
are lowercased and stripped of punctuation (an apostrophe inside a word
stays: "don't" is one word).

    python3 bench/accuracy/wer.py REFERENCES HYPOTHESES

Both files hold one sentence a line, in the same order; prints the errors,
the reference words and the rate. Imported, `errors` and `normalize` are what
the sweep uses.
"""
import re
import sys


def normalize(text):
    """The words of `text`, lowercased, punctuation dropped; the library's
    alternate-pronunciation marks ("read(2)") and fillers ("<sil>", "[noise]")
    are not words."""
    text = text.lower()
    text = re.sub(r"\(\d+\)", "", text)
    text = re.sub(r"<[^>]*>|\[[^\]]*\]", " ", text)
    text = re.sub(r"[^a-z0-9' ]+", " ", text)
    return [w.strip("'") for w in text.split() if w.strip("'")]


def distance(ref, hyp):
    """Word-level edit distance between two lists of words."""
    row = list(range(len(hyp) + 1))
    for i in range(1, len(ref) + 1):
        diagonal, row[0] = row[0], i
        for j in range(1, len(hyp) + 1):
            substitution = diagonal + (ref[i - 1] != hyp[j - 1])
            diagonal = row[j]
            row[j] = min(row[j] + 1, row[j - 1] + 1, substitution)
    return row[len(hyp)]


def errors(reference, hypothesis):
    """(edit distance, reference length) between two texts, in words."""
    ref, hyp = normalize(reference), normalize(hypothesis)
    return distance(ref, hyp), len(ref)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as r, open(sys.argv[2], encoding="utf-8") as h:
        refs, hyps = r.read().splitlines(), h.read().splitlines()
    if len(hyps) > len(refs):
        sys.exit("more hypotheses than references")
    hyps += [""] * (len(refs) - len(hyps))
    wrong = words = 0
    for ref, hyp in zip(refs, hyps):
        e, n = errors(ref, hyp)
        wrong, words = wrong + e, words + n
    print(f"{wrong} errors in {words} words: {100 * wrong / max(words, 1):.1f} %")


if __name__ == "__main__":
    main()
