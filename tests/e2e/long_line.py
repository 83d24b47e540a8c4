#!/usr/bin/python3
"""Sends messages with one long line to 127.0.0.1:25 from 127.0.0.2, a
client without relaying rights, for b@ok.test: the line "X-Long: aaa..." of
SIZE bytes (line end included) stands in the header or in the body, and the
content goes over DATA or over BDAT in chunks of 1 MiB. One message per
connection for each command:place argument; prints "<command> <place>
<seconds>" for each, the time from the first byte of content to the final
reply. Exits with the reply when one refuses.
Usage: long_line.py SIZE DATA:header BDAT:body ..."""
import socket
import sys
import time


def reply(f):
    while True:
        line = f.readline()
        if line[3:4] != b"-":
            return line


def expect(f, code):
    line = reply(f)
    if not line.startswith(code):
        sys.exit(f"refused: {line!r}")


def send(line, command, place):
    s = socket.create_connection(("127.0.0.1", 25), 600, source_address=("127.0.0.2", 0))
    f = s.makefile("rb")
    expect(f, b"220")
    for c in (b"EHLO client.example", b"MAIL FROM:<a@client.example>", b"RCPT TO:<b@ok.test>"):
        s.sendall(c + b"\r\n")
        expect(f, b"250")
    head = b"Subject: s\r\n"
    content = line + head + b"\r\nbody\r\n" if place == "header" else head + b"\r\n" + line
    start = time.monotonic()
    if command == "DATA":
        s.sendall(b"DATA\r\n")
        expect(f, b"354")
        s.sendall(content + b".\r\n")
    else:
        chunks = [content[i:i + (1 << 20)] for i in range(0, len(content), 1 << 20)]
        for i, chunk in enumerate(chunks):
            last = i == len(chunks) - 1
            s.sendall(b"BDAT %d%s\r\n" % (len(chunk), b" LAST" if last else b"") + chunk)
            if not last:
                expect(f, b"250")
    expect(f, b"250 2.6.0 ")
    took = time.monotonic() - start
    s.close()
    return took


def main():
    size = int(sys.argv[1])
    line = b"X-Long: " + b"a" * (size - 10) + b"\r\n"
    for run in sys.argv[2:]:
        command, place = run.split(":")
        print(command, place, send(line, command, place), flush=True)


if __name__ == "__main__":
    main()
