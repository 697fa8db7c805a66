"""Reads a node's store from disk on its own and checks that it holds together.

The store's format (docs/store.md): `.index` is a plain JSON list of {"rid"}; each rid names a
directory with an encrypted `.sindex` (AES-128-ECB, PKCS #7, key MD5(rid)) holding the record
(url, name, segments) and one encrypted file per recorded segment (key MD5(url + file name)); a
recorded segment whose file is gone (a crash inside a partial delete) is not stored.
Decryption goes through the openssl command line, so this checker shares no code with the node.
"""
import hashlib
import json
import os
import re
import subprocess

RID = re.compile(r"^[0-9a-f]{40}$")


class StoreError(AssertionError):
    pass


def decrypt(path, key):
    r = subprocess.run(["openssl", "enc", "-d", "-aes-128-ecb", "-K", key.hex(), "-in", path],
                       capture_output=True)
    if r.returncode != 0:
        raise StoreError("%s does not decrypt: %s" % (path, r.stderr.decode(errors="replace").strip()))
    return r.stdout


def check_store(root, verify_content=True):
    """Checks every file the index names; returns ({url: {segment id: sha1 of the plain bytes}},
    [directories no index entry names]). Raises StoreError on the first inconsistency."""
    index_path = os.path.join(root, ".index")
    if not os.path.exists(index_path):
        entries = []
    else:
        with open(index_path, "rb") as f:
            raw = f.read()
        try:
            entries = json.loads(raw)
        except ValueError as e:
            raise StoreError(".index is not JSON (%s): %r" % (e, raw[:200]))
    if entries is None:
        entries = []
    if not isinstance(entries, list):
        raise StoreError(".index is not a list: %r" % raw[:200])
    rids = [e.get("rid") if isinstance(e, dict) else None for e in entries]
    for rid in rids:
        if not isinstance(rid, str) or not RID.match(rid):
            raise StoreError(".index names %r, not a resource id" % (rid,))
    if len(set(rids)) != len(rids):
        raise StoreError(".index names a resource twice: %r" % rids)

    stored = {}
    for rid in rids:
        rdir = os.path.join(root, rid)
        sindex = os.path.join(rdir, ".sindex")
        if not os.path.isfile(sindex):
            raise StoreError("%s is in .index but has no description file" % rid)
        text = decrypt(sindex, hashlib.md5(rid.encode()).digest())
        try:
            record = json.loads(text)
        except ValueError as e:
            raise StoreError("%s/.sindex is not JSON (%s)" % (rid, e))
        url = record.get("url")
        if not isinstance(url, str) or hashlib.sha1(b"2" + url.encode()).hexdigest() != rid:
            raise StoreError("%s/.sindex names url %r, which is not this resource" % (rid, url))
        segs = {}
        for s in record.get("segments") or []:
            sid, fname = s.get("id"), s.get("filename")
            if sid in segs:
                raise StoreError("%s lists segment %s twice" % (url, sid))
            if fname != "%04d" % sid:
                raise StoreError("%s segment %s has file name %r" % (url, sid, fname))
            path = os.path.join(rdir, fname)
            if not os.path.lexists(path):
                # A partial delete removes the files before it rewrites the description; a
                # start drops what a crash in between left named.
                continue
            if os.path.islink(path) or not os.path.isfile(path):
                raise StoreError("%s segment %s: %s is not a regular file" % (url, sid, path))
            with open(path, "rb") as f:
                data = f.read()
            if len(data) != (s["size"] // 16 + 1) * 16:
                raise StoreError("%s segment %s: %d bytes stored for size %d" % (url, sid, len(data), s["size"]))
            if hashlib.sha1(data).hexdigest() != s.get("sha1cry"):
                raise StoreError("%s segment %s: stored bytes do not match sha1cry" % (url, sid))
            if verify_content:
                plain = decrypt(path, hashlib.md5((url + fname).encode()).digest())
                if len(plain) != s["size"] or hashlib.sha1(plain).hexdigest() != s.get("sha1"):
                    raise StoreError("%s segment %s: content does not match its record" % (url, sid))
            segs[sid] = s.get("sha1")
        if segs:  # a resource none of whose files is left does not load
            stored[url] = segs
    orphans = sorted(d for d in os.listdir(root)
                     if RID.match(d) and os.path.isdir(os.path.join(root, d)) and d not in rids)
    return stored, orphans
