"""Writes the seed corpus of fuzz_roots (corpus/roots/) from readable systems.

fuzz_roots reads its input with libFuzzer's FuzzedDataProvider, which takes
integers from the end of the data, most significant byte first, one byte per
8 bits of the range.  Seed encodes a sequence of such draws; the seeds are
ordinary systems (a classic scalar equation, a two-dimensional one, one
without delay, the many-term path, a malformed one), so the fuzzer starts
from inputs that reach the refinement instead of stopping at the validation.

    python tests/fuzz/make_seeds.py
"""

import pathlib

SPECIAL_NAN = 13  # index of NaN in fuzz_roots' table of special values
HERE = pathlib.Path(__file__).resolve().parent


class Seed:
    def __init__(self):
        self.draws = []

    def integral(self, value, low, high):
        span, offset, width = high - low, value - low, 0
        while width < 64 and (span >> width) > 0:
            width += 8
        self.draws.append(offset.to_bytes(width // 8, "big"))

    def moderate(self, x):
        self.integral(7, 0, 7)
        self.integral(round(x * 64), -512, 512)

    def special(self, index):
        self.integral(0, 0, 7)
        self.integral(index, 0, 19)

    def system(self, matrices, delays, r, malformation=0):
        n = len(matrices[0]) if matrices else 0
        self.integral(n, 0, 4)
        self.integral(len(matrices), 0, 6)
        self.integral(malformation, 0, 15)
        for a in matrices:
            for j in range(n):
                for i in range(len(a)):
                    self.moderate(a[i][j]) if a[i][j] == a[i][j] else self.special(SPECIAL_NAN)
        for h in delays:
            self.moderate(h)
            self.integral(0, 0, 255)  # keep the delay's sign
        self.moderate(r)
        return self

    def data(self):
        return b"".join(self.draws)[::-1]


SEEDS = {
    "scalar_delay": Seed().system([[[-1.0]]], [1.0], -2.0),
    "oscillator": Seed().system([[[0.0, 1.0], [-1.0, -0.125]], [[0.0, 0.0], [-0.5, 0.0]]], [0.0, 1.5], -2.0),
    "no_delay": Seed().system([[[0.5, 1.0], [-2.0, 0.0]], [[-1.0, 0.0], [0.0, -1.0]]], [0.0, 0.0], -3.0),
    "many_terms": Seed().system([[[-0.5]], [[0.25]], [[-0.25]], [[0.125]], [[-0.125]], [[0.5]]],
                                [0.0, 0.25, 0.5, 1.0, 1.5, 2.0], -1.0),
    "missing_delay": Seed().system([[[-1.0]], [[0.5]]], [1.0], -1.0, malformation=1),
    "nan_entry": Seed().system([[[float("nan")]]], [1.0], -1.0),
}

if __name__ == "__main__":
    out = HERE / "corpus" / "roots"
    out.mkdir(parents=True, exist_ok=True)
    for name, seed in SEEDS.items():
        (out / name).write_bytes(seed.data())
