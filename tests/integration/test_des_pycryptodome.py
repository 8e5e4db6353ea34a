"""The password encipherment of the start-service login against an
independent DES: Debian's python3-pycryptodome (Cryptodome). The key comes
from a Python version of the d3des string-to-key routine whose encrypt,
decrypt, encrypt steps are Cryptodome's two-key triple DES; our side is the
des_tool test program, built from the same source file as the server and
vestsd."""

import os
import random
import subprocess
import unittest

try:
    from Cryptodome.Cipher import DES, DES3
except ImportError:  # scripts/deps installs python3-pycryptodome
    DES = DES3 = None

TOOL = os.environ.get("VX_DES_TOOL", "")

# The d3des package's default key: the string-to-key block starts with the
# first 8 bytes; the first 16 are the two-key triple DES key.
DEFAULT_KEY = bytes.fromhex("0123456789abcdef" "fedcba9876543210" "89abcdef01234567")


def ede2(block):
    return DES3.new(DEFAULT_KEY[:16], DES3.MODE_ECB).encrypt(block)


def string_to_key(text):
    text = text.split(b"\0")[0]
    key = bytearray(DEFAULT_KEY[:8])
    i = 0
    while True:
        for j in range(8):
            if i == len(text):
                break
            key[j] ^= text[i] & 0x7F
            i += 1
        key = bytearray(ede2(bytes(key)))
        if i == len(text):
            return bytes(key)


def pad(password):
    carried = len(password) % 8
    return password + bytes(7 - carried) + bytes([8 - carried])


def encipher(challenge, password):
    return DES.new(string_to_key(challenge), DES.MODE_ECB).encrypt(pad(password)).hex()


def h(b):
    return b.hex() if b else "-"


class Tool:
    """The des_tool program: one request line in, one answer line out."""

    def __init__(self):
        self.proc = subprocess.Popen([TOOL], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, lines):
        out, _ = self.proc.communicate("".join(line + "\n" for line in lines), timeout=60)
        answers = out.splitlines()
        if len(answers) != len(lines):
            raise AssertionError("des_tool answered %d of %d lines" % (len(answers), len(lines)))
        return answers


def random_bytes(rng, n, lo=0):
    return bytes(rng.randrange(lo, 256) for _ in range(n))


@unittest.skipIf(DES is None, "Cryptodome (python3-pycryptodome) is not installed")
class DesAgainstCryptodome(unittest.TestCase):
    def setUp(self):
        if not TOOL or not os.access(TOOL, os.X_OK):
            self.skipTest("VX_DES_TOOL does not name the des_tool program")

    def test_reference_triple_des_is_encrypt_decrypt_encrypt(self):
        # The reference itself: Cryptodome's two-key triple DES is E(k1) D(k2) E(k1).
        k1, k2 = DEFAULT_KEY[:8], DEFAULT_KEY[8:16]
        block = b"8 bytes!"
        step = DES.new(k1, DES.MODE_ECB).encrypt(block)
        step = DES.new(k2, DES.MODE_ECB).decrypt(step)
        step = DES.new(k1, DES.MODE_ECB).encrypt(step)
        self.assertEqual(ede2(block), step)

    def test_single_des_blocks(self):
        rng = random.Random(4631)
        cases = [(random_bytes(rng, 8), random_bytes(rng, 8)) for _ in range(300)]
        cases += [(bytes(8), bytes(8)), (b"\xff" * 8, b"\xff" * 8), (bytes.fromhex("0101010101010101"), bytes(8))]
        answers = Tool().ask(["b %s %s" % (k.hex(), p.hex()) for k, p in cases])
        for (k, p), got in zip(cases, answers):
            self.assertEqual(got, DES.new(k, DES.MODE_ECB).encrypt(p).hex(), (k.hex(), p.hex()))

    def test_string_to_key(self):
        rng = random.Random(8812)
        texts = [b"", b"A", b"ABCDEFGH", b"ABCDEFGHI", b"\x80", b"\xc1\xc2", b"AB\0CD"]
        texts += [random_bytes(rng, n, lo=1) for n in range(0, 41)]
        answers = Tool().ask(["k " + h(t) for t in texts])
        for t, got in zip(texts, answers):
            self.assertEqual(got, string_to_key(t).hex(), t)

    def test_encipher(self):
        rng = random.Random(1207)
        letters = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
        cases = [(b"q7Rz0pLm3XvB9kTa", b"12345678"), (b"q7Rz0pLm3XvB9kTa", b""), (b"", b"demo")]
        for n in range(0, 33):
            challenge = bytes(rng.choice(letters) for _ in range(16))
            cases.append((challenge, random_bytes(rng, n)))
        for _ in range(60):
            cases.append((random_bytes(rng, rng.randrange(0, 30), lo=1), random_bytes(rng, rng.randrange(0, 70))))
        answers = Tool().ask(["e %s %s" % (h(c), h(p)) for c, p in cases])
        for (c, p), got in zip(cases, answers):
            self.assertEqual(got, encipher(c, p), (c, p))
            self.assertEqual(len(got), 16 * (len(p) // 8 + 1))

    def test_block_counts(self):
        # An 8-character password gives two blocks, an empty one a single block.
        answers = Tool().ask(["e %s %s" % (h(b"challenge"), h(b"12345678")), "e %s -" % h(b"challenge")])
        self.assertEqual([len(a) for a in answers], [32, 16])
        self.assertEqual(answers, [encipher(b"challenge", b"12345678"), encipher(b"challenge", b"")])

    def test_decipher_what_the_reference_enciphered(self):
        rng = random.Random(5150)
        cases = []
        for n in range(0, 40):
            cases.append((random_bytes(rng, 16, lo=33), random_bytes(rng, n)))
        answers = Tool().ask(["d %s %s" % (h(c), encipher(c, p)) for c, p in cases])
        for (c, p), got in zip(cases, answers):
            self.assertEqual(got, "ok " + h(p), (c, p))

    def test_decipher_refuses_bad_padding_made_by_the_reference(self):
        challenge = b"Zq3Rk9Lm0XvB7TaP"
        cipher = DES.new(string_to_key(challenge), DES.MODE_ECB)
        good = [bytes(7) + b"\x08", b"abcdefg\x01", b"ab" + bytes(5) + b"\x06"]
        bad = [bytes(8), bytes(7) + b"\x09", bytes(7) + b"\xff", b"a" + bytes(5) + b"\x01\x08",
               b"abcdefg\x02", b"abc" + bytes(4) + b"\x06"]
        lines = []
        for block in good + bad:
            lines.append("d %s %s" % (h(challenge), cipher.encrypt(block).hex()))
            lines.append("d %s %s" % (h(challenge), cipher.encrypt(b"12345678" + block).hex()))
        answers = Tool().ask(lines)
        for i, block in enumerate(good + bad):
            carried = 8 - block[7]
            for got, prefix in ((answers[2 * i], b""), (answers[2 * i + 1], b"12345678")):
                if block in good:
                    self.assertEqual(got, "ok " + h(prefix + block[:carried]), block)
                else:
                    self.assertEqual(got, "malformed", block)


if __name__ == "__main__":
    unittest.main()
