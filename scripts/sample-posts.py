#!/usr/bin/env python3
"""Makes news articles for the local test server, with real encoders:
sharutils' uuencode, Python's email package and mpack.

    sample-posts.py OUTDIR binaries GROUP      a uuencoded file, a MIME article
                                               with two base64 attachments, an
                                               mpack article, a text with links
    sample-posts.py OUTDIR series GROUP COUNT [FIRST]
                                               COUNT plain articles, numbered
                                               from FIRST (default 1)
    sample-posts.py OUTDIR dates GROUP         articles of today, of 40 days
                                               ago and of 2005

Articles go to OUTDIR/GROUP/*.art (one article a file, LF line ends, as rnews
takes them); the files they carry go to OUTDIR/GROUP/originals/. The paths
of the articles written are printed, one a line, in posting order.
"""
import email.policy
import email.utils
import os
import random
import subprocess
import sys
import tempfile
import time
from email.message import EmailMessage

SENDER = "Kestrova Tester <tester@example.com>"
_serial = 0


def message_id(group):
    global _serial
    _serial += 1
    return "<%s.%d.%d.%d@kestrova.test>" % (group, _serial, os.getpid(), int(time.time() * 1000))


def date_header(when):
    return email.utils.formatdate(when, usegmt=True)


def news_headers(group, subject, when):
    return [
        "Path: kestrova-test!not-for-mail",
        "From: " + SENDER,
        "Newsgroups: " + group,
        "Subject: " + subject,
        "Date: " + date_header(when),
        "Message-ID: " + message_id(group),
    ]


def some_bytes(seed, size):
    rng = random.Random(seed)
    return bytes(rng.getrandbits(8) for _ in range(size))


class Writer:
    def __init__(self, outdir, group):
        self.folder = os.path.join(outdir, group)
        self.originals = os.path.join(self.folder, "originals")
        os.makedirs(self.originals, exist_ok=True)
        self.group = group
        self.count = len([n for n in os.listdir(self.folder) if n.endswith(".art")])

    def original(self, name, data):
        path = os.path.join(self.originals, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def article(self, text):
        self.count += 1
        path = os.path.join(self.folder, "%04d.art" % self.count)
        with open(path, "w", newline="\n") as f:
            f.write(text if text.endswith("\n") else text + "\n")
        print(path)


def uuencoded(w, name, data, when):
    path = w.original(name, data)
    with open(path, "rb") as f:
        body = subprocess.run(["uuencode", name], stdin=f, check=True,
                              capture_output=True).stdout.decode("ascii")
    headers = news_headers(w.group, "Picture of the week - " + name + " (uuencoded)", when)
    w.article("\n".join(headers) + "\n\nHere is this week's picture.\n\n" + body)


def mime_two_attachments(w, names, when):
    msg = EmailMessage(policy=email.policy.SMTP.clone(linesep="\n"))
    for line in news_headers(w.group, "Two attachments: " + " and ".join(names), when):
        key, value = line.split(": ", 1)
        msg[key] = value
    msg.set_content("Both files are attached.\nSee you at http://www.example.com/reports/ .\n")
    for i, name in enumerate(names):
        data = some_bytes(100 + i, 7000 + 1234 * i)
        w.original(name, data)
        msg.add_attachment(data, maintype="application", subtype="octet-stream", filename=name)
    w.article(msg.as_string())


def mpacked(w, name, data, when):
    path = w.original(name, data)
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "mpack.msg")
        subprocess.run(["mpack", "-s", "Packed with mpack: " + name, "-o", out, path],
                       check=True, capture_output=True, env=dict(os.environ, TMPDIR=tmp))
        with open(out, newline="") as f:
            packed = f.read().replace("\r\n", "\n")
    head, _, body = packed.partition("\n\n")
    kept = [l for l in head.split("\n") if not l.lower().startswith(("message-id:", "subject:"))]
    headers = news_headers(w.group, "Packed with mpack: " + name, when)
    w.article("\n".join(headers + kept) + "\n\n" + body)


def links(w, when):
    headers = news_headers(w.group, "Useful links for the week", when)
    body = ("Some places worth a visit:\n\n"
            "The project page: http://www.example.com/kestrova/\n"
            "Archives at http://archive.example.org/news/2000/ are searchable.\n"
            "No link on this line.\n"
            "Mirror: ftp://ftp.example.net/pub/news/\n")
    w.article("\n".join(headers) + "\n\n" + body)


def main(argv):
    if len(argv) < 4:
        sys.exit(__doc__)
    outdir, kind, group = argv[1], argv[2], argv[3]
    w = Writer(outdir, group)
    now = time.time()
    if kind == "binaries":
        uuencoded(w, "picture.jpg", some_bytes(1, 20000), now - 3600)
        mime_two_attachments(w, ["report.pdf", "table.dat"], now - 3000)
        mpacked(w, "archive.tgz", some_bytes(3, 6000), now - 2400)
        links(w, now - 1800)
    elif kind == "series":
        count = int(argv[4])
        first = int(argv[5]) if len(argv) > 5 else 1
        for k in range(first, first + count):
            headers = news_headers(group, "Article number %d of %s" % (k, group), now - 600)
            w.article("\n".join(headers) + "\n\nThis is article number %d.\n" % k)
    elif kind == "dates":
        for subject, when in (("Fresh news of today", now - 60),
                              ("News of forty days ago", now - 40 * 86400),
                              ("Old news from 2005", 1104580800)):
            w.article("\n".join(news_headers(group, subject, when)) + "\n\n" + subject + ".\n")
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
