#!/usr/bin/python3
"""SMTP server for KIV Mail's integration tests, on aiosmtpd.

Started by SmtpServer (smtp_server.cpp) with one argument: a JSON config
file. Listens on a plain port that offers STARTTLS and on an implicit-TLS
port, checks AUTH PLAIN/LOGIN against the configured users, and records
every accepted message in the record directory as <n>.eml (the bytes as
received) plus <n>.json (the envelope), the JSON written last so that a
reader never sees half a message. Writes the ready file once both ports
listen.
"""

import asyncio
import json
import logging
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

EIGHT_BIT_KEYWORDS = ("8BITMIME", "SMTPUTF8")


def write_atomically(path, data):
    temporary = path + ".tmp"
    with open(temporary, "wb") as out:
        out.write(data)
    os.replace(temporary, path)


class Recorder:
    def __init__(self, config):
        self.eight_bit = config["eight_bit"]
        self.reject = {r.lower() for r in config["reject_recipients"]}
        self.record_dir = config["record_dir"]
        self.close_after_data = config.get("close_after_data", False)
        self.count = 0

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if self.eight_bit:
            return responses
        return [r for r in responses if r[4:] not in EIGHT_BIT_KEYWORDS]

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if not self.eight_bit and "BODY=8BITMIME" in mail_options:
            return "555 5.5.4 BODY=8BITMIME is not offered"
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower() in self.reject:
            return "550 5.1.1 Mailbox unavailable"
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.append(rcpt_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        stem = os.path.join(self.record_dir, "%06d" % self.count)
        content = envelope.original_content or b""
        write_atomically(stem + ".eml", content)
        record = {
            "helo": session.host_name or "",
            "mail_from": envelope.mail_from or "",
            "mail_options": envelope.mail_options,
            "rcpt_to": envelope.rcpt_tos,
            "rcpt_options": envelope.rcpt_options,
            "auth_user": session.auth_data if session.authenticated else "",
            "tls": server.transport.get_extra_info("ssl_object") is not None,
            "data_file": os.path.basename(stem + ".eml"),
        }
        write_atomically(stem + ".json", json.dumps(record).encode())
        if self.close_after_data:
            # The message is kept, but the client never learns it: the
            # connection goes before the final reply.
            server.transport.abort()
            await asyncio.sleep(3600)
        return "250 2.0.0 Message accepted"


def make_authenticator(users):
    def authenticate(server, session, envelope, mechanism, auth_data):
        if not isinstance(auth_data, LoginPassword):
            return AuthResult(success=False, handled=False)
        login = auth_data.login.decode("utf-8", "replace")
        password = auth_data.password.decode("utf-8", "replace")
        if users.get(login) == password:
            return AuthResult(success=True, auth_data=login)
        return AuthResult(success=False, handled=False)

    return authenticate


async def serve(config):
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(config["cert"], config["key"])
    handler = Recorder(config)
    authenticate = make_authenticator(config["users"])
    loop = asyncio.get_running_loop()

    def smtp(tls_context, require_tls):
        return SMTP(
            handler,
            hostname=config["hostname"],
            tls_context=tls_context,
            enable_SMTPUTF8=config["eight_bit"],
            authenticator=authenticate,
            auth_require_tls=require_tls,
            timeout=60,
            # Room for the largest message the client sends (100 MiB).
            data_size_limit=110 * 1024 * 1024,
            loop=loop,
        )

    require_tls = config["auth_require_tls"]
    plain = await loop.create_server(
        lambda: smtp(context, require_tls), config["host"], config["port"])
    # On the implicit-TLS port the whole connection is already protected.
    implicit = await loop.create_server(
        lambda: smtp(None, False), config["host"], config["tls_port"], ssl=context)
    write_atomically(config["ready_file"], b"ready\n")
    async with plain, implicit:
        await asyncio.gather(plain.serve_forever(), implicit.serve_forever())


def main():
    with open(sys.argv[1], "rb") as source:
        config = json.load(source)
    logging.basicConfig(level=logging.INFO, stream=sys.stderr,
                        format="%(asctime)s %(levelname)s %(message)s")
    try:
        asyncio.run(serve(config))
    except OSError as error:
        print("smtp_server: %s" % error, file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
