#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets (fuzz/corpus/NAME/) from the
test inputs of the tree: fixture LDIF files, test configurations, and the
DNs, filters, patterns and words the unit tests use. Run it again after the
tests change; the files are small and kept in the repository. The inputs of
crashes found so far (crash-*) stay beside them and are never rewritten."""
import glob
import hashlib
import os
import struct

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "fuzz", "corpus")
LIMIT = 4096


def put(target, data):
    if isinstance(data, str):
        data = data.encode("latin-1")
    data = data[:LIMIT]
    d = os.path.join(OUT, target)
    os.makedirs(d, exist_ok=True)
    name = hashlib.sha1(data).hexdigest()[:16]
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def records(text):
    return [r + "\n" for r in text.split("\n\n") if r.strip()]


ldif_files = sorted(glob.glob(os.path.join(ROOT, "tests/fixtures/*/input.ldif")))
ldif_files += sorted(glob.glob(os.path.join(ROOT, "tests/public/*.ldif")))
ldif_files.append(os.path.join(ROOT, "examples/directory.ldif"))
for path in ldif_files:
    text = open(path, "rb").read().decode("latin-1")
    # The debug byte first (0: traces off, 7: on).
    put("ldif", "\0" + text)
    for i, rec in enumerate(records(text)[:6]):
        put("entry", "\0" + "%d\n" % (i + 1) + rec)
put("ldif", "\7dn: o=x\r\ncn:: QUJD\r\n cont\n\n\n\ndn: cn=a,o=x\ncn: " + "v" * 600 + "\n")
put("ldif", "\0dn: o=x\ncn: a\0b\n\ndn:: AA==\n")
put("entry", "\0" + "7\ndn: o=x\ncn: a\ncn: b\nsn: s\nCN: c\njpegPhoto:: /9j/4AAQ\n")
put("entry", "\7" + "dn: o=x\ndescription: " + "w " * 80 + "\nmail: x@y \n")

dns = ["cn = a b , o = x ;  c = y", "cn=\"a, b\" , o=x", "cn=\"a;b\"; o=x",
       "cn=\"a\" junk, o=x", "cn=\"a\\\"b\",o=x", "cn=a\\,b,o=x", "cn=a\\\\b",
       "cn=a\\+b+sn=c", "\n cn\n=\nx,\no=y", "cn=\\", "cn=\"unterminated",
       "cn=caf\xc3\xa9", "user@example.com", "host.example.com",
       "cn=a, o=x", "ou=People,o=Ardent Logistics"]
for dn in dns:
    put("dn", "\0\0" + dn)
    put("dn", "\0o=x\0" + dn)
put("dn", "\0o=Ardent Logistics\0cn=J,ou=People, o=Ardent Logistics")

for conf in sorted(glob.glob(os.path.join(ROOT, "tests/config_fixture/*.conf")) +
                   glob.glob(os.path.join(ROOT, "tests/fixtures/*/rosterd.conf")) +
                   [os.path.join(ROOT, "examples/rosterd.conf")]):
    data = open(conf, "rb").read()
    put("config", data)
    put("config_file", data)
put("config", "a \"b c\" d\\ e\\\\ \"\"\r\n\tcont\ninclude x\n y\n" + "#" * 600 + "\n")
put("config_file", "database ldbm\ndirectory db\nindex cn,sn pres,eq,approx,sub\n"
    "index default eq\naccess to dn=\".*,o=x\" filter=(objectclass=person) attrs=cn\n"
    "\tby self write\n\tby dn=\"cn=admin\" read\n\tby * none\n")

filters = ["(cn=Babs)", "(cn=*)", "(cn=*a)", "(cn=a*b*c)", "(cn=a**)", "(cn=**b)",
           "(age>=21)", "(age<=21)", "(sn~=smith)", "(&)", "(&(a=1)(b=2))",
           "(| (a=1)\t(b=*) )", "(!(a=1)(b=2))", "(&(|(a=1)(b=2))(!(c=x*)))",
           "(cn=a\\)b)", "(a=1)junk", "(a=b=c)", "(=x)", "(&(a=1)b=2)", "(cn", "()",
           "objectclass=person", "(" * 40 + "a=1" + ")" * 40]
for f in filters:
    put("filter", "\0" + f)

patterns = [(".*", "abc"), ("\\(ab\\)\\1", "abab"), ("\\<cn\\>", "o=a, cn"),
            ("a\\.b", "a.b"), ("[a-c]*d", "abcabcd"), ("[^]x-]+y", "abcy"),
            (".*O=ACME", "CN=X,O=ACME"), ("^a*$", "aaa"), ("\\(a\\(b\\1\\)\\)", "ab"),
            ("a\\", "a\\"), ("caf\xe9", "un caf\xe9"), ("x*y*z*$", "")]
for p, s in patterns:
    put("regex", p + "\0" + s + "\0" + s + s)

words = ["Jean-Paul Sartre", "SMITH SMYTHE", "Knight Wright", "WH", "Xavier Gnome",
         "phone 555-1234", "cn=a, o=x", "Ph\xe9nix \x01ctl", "THOMAS SCHMIDT",
         "a", "ab", "Tchaikovsky Dvorak"]
for w in words:
    for byte in (0x0f, 0x1f, 0x3f, 0x4f, 0x2f):
        put("phonetic", bytes([byte]) + w.encode("latin-1"))


def ids(head, seq):
    out = bytes([head])
    for key, i in seq:
        out += struct.pack(">I", (key << 23) | (i & 0x7fffff))[1:]
    return out


put("idl", ids(0x00, [(0, i) for i in range(1, 12)]))
put("idl", ids(0x0b, [(i % 2, 40 - i) for i in range(40)]))
put("idl", ids(0x1a, [(0, (i * 7) % 31) for i in range(60)]))
put("idl", ids(0x07, [(0, i) for i in range(1, 300)]))
