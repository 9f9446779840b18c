"""The rows each member of a random forest drew, recomputed in Python.

A member's bootstrap is a ChaCha12 stream keyed from the member's seed (the 64-bit
seed expanded to the key by PCG32, stream 0, counter from 0; a 64-bit output is two
consecutive 32-bit words, low first), and each draw is the high half of a 128-bit
product, rejected while its low half is above the zone. The tests that use these
draws check them against the sample counts the trained members record.
"""
import numpy as np

MASK32 = 0xFFFFFFFF
MASK64 = 0xFFFFFFFFFFFFFFFF


def _rotl32(v, k):
    return ((v << k) | (v >> (32 - k))) & MASK32


def _key_from_seed(seed):
    state = seed & MASK64
    key = []
    for _ in range(8):
        state = (state * 6364136223846793005 + 11634580027462260723) & MASK64
        xorshifted = (((state >> 18) ^ state) >> 27) & MASK32
        rot = state >> 59
        key.append(((xorshifted >> rot) | (xorshifted << ((32 - rot) & 31))) & MASK32)
    return key


def _block(key, counter):
    constants = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574]
    start = constants + key + [counter & MASK32, counter >> 32, 0, 0]
    x = list(start)

    def quarter(a, b, c, d):
        x[a] = (x[a] + x[b]) & MASK32
        x[d] = _rotl32(x[d] ^ x[a], 16)
        x[c] = (x[c] + x[d]) & MASK32
        x[b] = _rotl32(x[b] ^ x[c], 12)
        x[a] = (x[a] + x[b]) & MASK32
        x[d] = _rotl32(x[d] ^ x[a], 8)
        x[c] = (x[c] + x[d]) & MASK32
        x[b] = _rotl32(x[b] ^ x[c], 7)

    for _ in range(6):
        quarter(0, 4, 8, 12)
        quarter(1, 5, 9, 13)
        quarter(2, 6, 10, 14)
        quarter(3, 7, 11, 15)
        quarter(0, 5, 10, 15)
        quarter(1, 6, 11, 12)
        quarter(2, 7, 8, 13)
        quarter(3, 4, 9, 14)
    return [(a + b) & MASK32 for a, b in zip(x, start)]


def _u64_stream(seed):
    key = _key_from_seed(seed)
    counter = 0
    words = []
    while True:
        while len(words) < 2:
            words += _block(key, counter)
            counter += 1
        yield words[0] | (words[1] << 32)
        del words[:2]


def member_seed(seed, t):
    product = (t * 0x9E3779B97F4A7C15) & MASK64
    return seed ^ (((product << 17) | (product >> 47)) & MASK64)


def draws(n, seed):
    """The n rows, in draw order, that a bootstrap with this seed draws from n rows."""
    zone = ((n << (64 - n.bit_length())) & MASK64) - 1
    stream = _u64_stream(seed)
    out = np.empty(n, dtype=np.int64)
    for i in range(n):
        while True:
            product = next(stream) * n
            if product & MASK64 <= zone:
                out[i] = product >> 64
                break
    return out


def out_of_bag(n, drawn):
    """The rows, ascending, that a sample left out."""
    in_bag = np.zeros(n, dtype=bool)
    in_bag[drawn] = True
    return np.flatnonzero(~in_bag)
