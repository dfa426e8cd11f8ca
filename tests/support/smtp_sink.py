#!/usr/bin/python3
"""A mail relay for the tests: Debian's aiosmtpd on a loopback address,
writing every message it accepts as one JSON line, decoded by Python's own
e-mail parser so that the tests see what a mail program would.

    smtp_sink.py --host ADDRESS --port N --out FILE [--tls-cert F --tls-key F]
                 [--implicit-tls] [--auth USER:PASSWORD] [--refuse ADDRESS]...
                 [--defer ADDRESS]... [--delay-ms N] [--max-connections N] [--light]

It prints "listening" on standard output once it accepts connections.
"""

import argparse
import asyncio
import email
import email.policy
import itertools
import json
import ssl
import sys
import time

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def parse_arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--implicit-tls", action="store_true",
                        help="TLS from the first byte (smtps) instead of STARTTLS")
    parser.add_argument("--auth", help="USER:PASSWORD that clients must sign in with")
    parser.add_argument("--refuse", action="append", default=[],
                        help="a recipient refused with 550; repeatable")
    parser.add_argument("--defer", action="append", default=[],
                        help="a recipient refused for now with 450; repeatable")
    parser.add_argument("--delay-ms", type=int, default=0,
                        help="wait this long after a message's data before accepting it")
    parser.add_argument("--max-connections", type=int, default=0,
                        help="refuse connections beyond this many at once with 421")
    parser.add_argument("--light", action="store_true",
                        help="keep only each mail's recipients and time of arrival (benchmarks)")
    return parser.parse_args()


class Sink:
    def __init__(self, arguments):
        self.arguments = arguments
        self.numbers = itertools.count(1)
        self.out = open(arguments.out, "a", encoding="utf-8")

    async def handle_RCPT(self, server, session, envelope, address, options):
        if address in self.arguments.refuse:
            return "550 5.1.1 <%s>: Recipient address rejected: User unknown" % address
        if address in self.arguments.defer:
            return "450 4.2.0 <%s>: Recipient address rejected: Mailbox busy" % address
        envelope.rcpt_tos.append(address)
        return "250 2.1.5 Ok"

    async def handle_DATA(self, server, session, envelope):
        if self.arguments.delay_ms:
            await asyncio.sleep(self.arguments.delay_ms / 1000)
        queue_id = "Q%06d" % next(self.numbers)
        self.write(session, envelope, queue_id)
        return "250 2.0.0 Ok: queued as " + queue_id

    def write(self, session, envelope, queue_id):
        if self.arguments.light:
            self.out.write(json.dumps({"rcpt_tos": envelope.rcpt_tos, "at": time.monotonic()}) + "\n")
            self.out.flush()
            return
        raw = envelope.original_content
        message = email.message_from_bytes(raw, policy=email.policy.default)
        raw_headers = email.message_from_bytes(raw, policy=email.policy.compat32)
        text = message.get_body(preferencelist=("plain",))
        html = message.get_body(preferencelist=("html",))
        login = getattr(session, "auth_data", None)
        record = {
            "queue_id": queue_id,
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "tls": session.ssl is not None or server_is_tls(self.arguments),
            "login": login.login.decode() if isinstance(login, LoginPassword) else None,
            "raw_subject": raw_headers["Subject"],
            "subject": str(message["Subject"]),
            "from": str(message["From"]),
            "to": str(message["To"]),
            "date": str(message["Date"]),
            "message_id": str(message["Message-ID"]),
            "auto_submitted": str(message["Auto-Submitted"]),
            "content_type": message.get_content_type(),
            "text": text.get_content() if text is not None else None,
            "html": html.get_content() if html is not None else None,
            "defects": [type(d).__name__ for d in message.defects],
            "raw": raw.decode("ascii", errors="replace"),
        }
        self.out.write(json.dumps(record) + "\n")
        self.out.flush()


class CountedSMTP(SMTP):
    """An SMTP session that counts itself among the open ones while it lasts."""

    def __init__(self, live, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.live = live
        live.add(self)

    def connection_lost(self, error):
        super().connection_lost(error)
        self.live.discard(self)


class Refusal(asyncio.Protocol):
    """A connection over the limit: refused before the greeting, as relays do."""

    def connection_made(self, transport):
        transport.write(b"421 4.7.0 sink.test Too many connections, try again later\r\n")
        transport.close()


def server_is_tls(arguments):
    return arguments.implicit_tls


def tls_context(arguments):
    if not arguments.tls_cert:
        return None
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(arguments.tls_cert, arguments.tls_key)
    return context


def main():
    arguments = parse_arguments()
    sink = Sink(arguments)
    context = tls_context(arguments)
    user, password = (arguments.auth.split(":", 1) if arguments.auth else (None, None))

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login.decode() == user
              and auth_data.password.decode() == password)
        return AuthResult(success=ok, handled=False, auth_data=auth_data)

    live = set()

    def protocol():
        if arguments.max_connections and len(live) >= arguments.max_connections:
            return Refusal()
        return CountedSMTP(live, sink,
                           hostname="sink.test",
                           tls_context=None if arguments.implicit_tls else context,
                           require_starttls=context is not None and not arguments.implicit_tls,
                           auth_required=bool(arguments.auth),
                           # With TLS from the start aiosmtpd does not know the connection
                           # is encrypted, and would offer no AUTH.
                           auth_require_tls=not arguments.implicit_tls,
                           authenticator=authenticator if arguments.auth else None,
                           timeout=60)

    loop = asyncio.new_event_loop()
    server = loop.run_until_complete(
        loop.create_server(protocol, host=arguments.host, port=arguments.port,
                           ssl=context if arguments.implicit_tls else None, reuse_address=True))
    print("listening", flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()


if __name__ == "__main__":
    sys.exit(main())
