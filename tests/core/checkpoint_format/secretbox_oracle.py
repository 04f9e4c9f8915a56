"""Checks encrypted stream files against PyNaCl's SecretBox.

  decrypt KEY_FILE ENCRYPTED_FILE PLAIN_OUT   opens a file we wrote; writes its plaintext
  encrypt KEY_FILE PLAIN_FILE ENCRYPTED_OUT   writes nonce + SecretBox output for us to read

A file that does not authenticate exits with status 3. A missing module fails (status 1).
"""

import sys

import nacl.exceptions
import nacl.secret
import nacl.utils


def main(argv):
    if len(argv) != 5 or argv[1] not in ("decrypt", "encrypt"):
        print(__doc__)
        return 2
    mode, key_file, source, target = argv[1:]
    with open(key_file, "rb") as f:
        key = f.read()
    box = nacl.secret.SecretBox(key)
    with open(source, "rb") as f:
        data = f.read()
    if mode == "decrypt":
        try:
            # Our file is the nonce followed by tag and ciphertext, as SecretBox lays it out.
            plain = box.decrypt(data)
        except nacl.exceptions.CryptoError as error:
            print("authentication failed:", error)
            return 3
        with open(target, "wb") as f:
            f.write(plain)
    else:
        nonce = nacl.utils.random(nacl.secret.SecretBox.NONCE_SIZE)
        with open(target, "wb") as f:
            f.write(bytes(box.encrypt(data, nonce)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
