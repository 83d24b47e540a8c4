#!/usr/bin/python3
"""Hands messages to 127.0.0.1:25 for --seconds, reconnecting whenever the
server goes away. Each message has one to three recipients with unique
names; the recipients of every message whose data got a 250 reply are
appended to --accepted, one a line, at once."""
import argparse
import random
import smtplib
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, required=True)
    parser.add_argument("--accepted", required=True)
    parser.add_argument("--domain", required=True)
    args = parser.parse_args()
    rng = random.Random(7)
    end = time.monotonic() + args.seconds
    serial = 0
    with open(args.accepted, "a") as out:
        while time.monotonic() < end:
            try:
                client = smtplib.SMTP("127.0.0.1", 25, timeout=5)
                client.ehlo("injector.test")
            except (OSError, smtplib.SMTPException):
                time.sleep(0.05)
                continue
            try:
                while time.monotonic() < end:
                    rcpts = []
                    for _ in range(rng.randint(1, 3)):
                        serial += 1
                        rcpts.append(f"r{serial}@{args.domain}")
                    client.mail("sender@sender.example")
                    taken = [r for r in rcpts if client.rcpt(r)[0] == 250]
                    if not taken:
                        client.rset()
                        continue
                    code, _ = client.data(f"Subject: loss {serial}\r\n\r\nbody {serial}\r\n".encode())
                    if code == 250:
                        out.write("".join(r + "\n" for r in taken))
                        out.flush()
            except (OSError, smtplib.SMTPException):
                pass
            finally:
                try:
                    client.close()
                except OSError:
                    pass


main()
