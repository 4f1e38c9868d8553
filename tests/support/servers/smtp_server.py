#!/usr/bin/python3
"""SMTP server for KIV Mail's integration tests, on aiosmtpd.

Started by SmtpServer (smtp_server.cpp) with one argument: a JSON config
file. Listens on a plain port that offers STARTTLS and on an implicit-TLS
port, checks AUTH PLAIN/LOGIN against the configured users, and records
every accepted message in the record directory as <n>.eml (the bytes as
received) plus <n>.json (the envelope), the JSON written last so that a
reader never sees half a message. Writes the ready file once both ports
listen.

Faults: the control file holds {"generation": n, "fault": null | {"step",
"action", "stallMs"}}. It is read again whenever it changes (looked at every
20 ms), and "<control>.applied" then holds the generation in force. Every
connection opened after that takes the fault, each step at most once per
connection. Steps: connect, greeting, ehlo, starttls, auth, mail, rcpt,
data, body (mid-body), dot (after the final dot), accepted (after the 250
to the dot). Actions: drop, stall (wait stallMs, then go on as usual),
temporary (a 4xx reply), permanent (a 5xx reply). At "connect", drop closes
the listeners (connections refused) until the fault changes, stall holds a
connection silent for stallMs and closes it, a reply comes as the greeting
and closes the connection. At "greeting" drop closes before the greeting
and a reply greeting keeps the connection, refusing all but QUIT. At "body"
drop closes after the first body line and a reply is written after it (the
rest of the body is read and dropped). At "dot" drop keeps the message and
closes before the reply (the client cannot know), stall keeps it and
answers late, a reply keeps nothing. At "accepted" the message is kept and
answered 250, then drop closes at once and the others apply to the next
command.

With "connect_probe" (an argv), each connection first runs it and keeps its
standard output as probe-<n>.txt in the record directory: what the world
looked like when the client connected.
"""

import asyncio
import json
import logging
import os
import ssl
import subprocess
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

EIGHT_BIT_KEYWORDS = ("8BITMIME", "SMTPUTF8")

STEPS = ("connect", "greeting", "ehlo", "starttls", "auth", "mail", "rcpt",
         "data", "body", "dot", "accepted")
ACTIONS = ("drop", "stall", "temporary", "permanent")

# The replies of the two reply actions, by step.
REPLIES = {
    "connect": ("421 4.3.2 Service not available", "554 5.3.2 No SMTP service here"),
    "greeting": ("421 4.3.2 Service not available", "554 5.3.2 No SMTP service here"),
    "ehlo": ("421 4.3.0 Try again later", "550 5.3.0 Not accepting mail"),
    "starttls": ("454 4.7.0 TLS not available now", "554 5.7.0 TLS refused"),
    "auth": ("454 4.7.0 Temporary authentication failure",
             "535 5.7.8 Authentication credentials invalid"),
    "mail": ("451 4.3.0 Sender deferred", "550 5.7.1 Sender refused"),
    "rcpt": ("450 4.2.1 Mailbox busy", "550 5.1.1 Mailbox unavailable"),
    "data": ("451 4.3.0 Not now", "554 5.3.0 No data accepted"),
    "body": ("451 4.3.0 Message deferred", "554 5.6.0 Message refused"),
    "dot": ("451 4.3.0 Message deferred", "554 5.6.0 Message refused"),
    "accepted": ("421 4.3.0 Closing", "554 5.3.0 Closing"),
}


def write_atomically(path, data):
    temporary = path + ".tmp"
    with open(temporary, "wb") as out:
        out.write(data)
    os.replace(temporary, path)


class FaultControl:
    """The fault in force, as the control file last said."""

    def __init__(self, path, initial):
        self.path = path
        self.fault = initial
        self.seen = None
        self.listeners_down = None  # set by serve(): closes/reopens the ports

    def poll(self):
        try:
            stat = os.stat(self.path)
        except FileNotFoundError:
            return None
        key = (stat.st_mtime_ns, stat.st_size, stat.st_ino)
        if key == self.seen:
            return None
        try:
            with open(self.path, "rb") as source:
                control = json.load(source)
        except (OSError, ValueError):
            return None  # half written: read again next time
        self.seen = key
        fault = control.get("fault")
        if fault is not None and (fault.get("step") not in STEPS or
                                  fault.get("action") not in ACTIONS):
            print("smtp_server: unknown fault %r" % fault, file=sys.stderr)
            fault = None
        self.fault = fault
        return control.get("generation", 0)

    def refusing(self):
        return self.fault is not None and self.fault["step"] == "connect" and \
            self.fault["action"] == "drop"


class Recorder:
    def __init__(self, config):
        self.eight_bit = config["eight_bit"]
        self.reject = {r.lower() for r in config["reject_recipients"]}
        self.record_dir = config["record_dir"]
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
        def keep():
            write_atomically(stem + ".json", json.dumps(record).encode())
            server.kept = True

        if await server.fault_at("dot", keep=keep):
            return server.fault_reply("dot")
        if not server.kept:
            keep()
        return "250 2.0.0 Message accepted"


class StallingReader:
    """The connection's reader, holding still once after the first line."""

    def __init__(self, reader, seconds):
        self.reader = reader
        self.seconds = seconds
        self.lines = 0

    async def readuntil(self, separator=b"\n"):
        line = await self.reader.readuntil(separator)
        self.lines += 1
        if self.lines == 1:
            await asyncio.sleep(self.seconds)
        return line

    def __getattr__(self, name):
        return getattr(self.reader, name)


class FaultySMTP(SMTP):
    """aiosmtpd's server with the fault of the connection at each step."""

    def __init__(self, handler, control, probe, record_dir, **kwargs):
        super().__init__(handler, **kwargs)
        self.control = control
        self.probe = probe
        self.record_dir = record_dir
        self.fault = None
        self.fired = set()
        self.kept = False

    def _matches(self, step):
        fault = self.fault
        if fault is None or fault["step"] != step or step in self.fired:
            return None
        self.fired.add(step)
        return fault["action"]

    def fault_reply(self, step):
        return REPLIES[step][0 if self.fault["action"] == "temporary" else 1]

    async def _drop(self):
        self.transport.abort()
        await asyncio.sleep(3600)  # connection_lost cancels this task

    async def fault_at(self, step, keep=None):
        """Acts out the fault at `step`: True when the caller must answer
        fault_reply(step) instead of going on. `keep` runs first for the
        actions that keep what arrived."""
        action = self._matches(step)
        if action is None:
            return False
        if action == "stall":
            if keep is not None:
                keep()
            await asyncio.sleep(self.fault.get("stallMs", 1500) / 1000.0)
            return False
        if action == "drop":
            if keep is not None:
                keep()
            await self._drop()
        return True

    def _run_probe(self):
        if not self.probe:
            return
        name = "probe-%s.txt" % os.urandom(6).hex()
        try:
            out = subprocess.run(self.probe, capture_output=True, timeout=30).stdout
        except (OSError, subprocess.SubprocessError) as error:
            out = ("probe failed: %s" % error).encode()
        write_atomically(os.path.join(self.record_dir, name), out)

    async def _handle_client(self):
        self.fault = self.control.fault
        self._run_probe()
        action = self._matches("connect")
        if action == "stall":
            await asyncio.sleep(self.fault.get("stallMs", 1500) / 1000.0)
            self.transport.close()
            return
        if action in ("temporary", "permanent"):
            await self.push(self.fault_reply("connect"))
            self.transport.close()
            return
        if action == "drop":  # the listeners went since the connection came
            await self._drop()
        action = self._matches("greeting")
        if action == "drop":
            await self._drop()
        if action == "stall":
            await asyncio.sleep(self.fault.get("stallMs", 1500) / 1000.0)
        if action in ("temporary", "permanent"):
            await self._no_service(self.fault_reply("greeting"))
            return
        await super()._handle_client()

    async def _no_service(self, greeting):
        await self.push(greeting)
        try:
            while self.transport is not None:
                line = await self._reader.readuntil()
                if line.rstrip(b"\r\n").upper() == b"QUIT":
                    await self.push("221 Bye")
                    break
                await self.push("503 5.5.1 No SMTP service here")
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        if self.transport is not None:
            self.transport.close()

    async def _command(self, step, command, arg):
        if await self.fault_at(step):
            await self.push(self.fault_reply(step))
            return
        await command(arg)

    async def smtp_EHLO(self, hostname):
        await self._command("ehlo", super().smtp_EHLO, hostname)

    async def smtp_STARTTLS(self, arg):
        await self._command("starttls", super().smtp_STARTTLS, arg)

    async def smtp_AUTH(self, arg):
        await self._command("auth", super().smtp_AUTH, arg)

    async def smtp_MAIL(self, arg):
        await self._command("mail", super().smtp_MAIL, arg)

    async def smtp_RCPT(self, arg):
        await self._command("rcpt", super().smtp_RCPT, arg)

    async def smtp_DATA(self, arg):
        if await self.fault_at("data"):
            await self.push(self.fault_reply("data"))
            return
        self.kept = False
        action = self._matches("body") if self.envelope.rcpt_tos and not arg else None
        if action in ("drop", "temporary", "permanent"):
            await self._body_fault(action)
            return
        reader = self._reader
        if action == "stall":
            self._reader = StallingReader(reader, self.fault.get("stallMs", 1500) / 1000.0)
        try:
            await super().smtp_DATA(arg)
        finally:
            self._reader = reader
        fault = self.fault
        if self.kept and fault is not None and fault["step"] == "accepted" and \
                fault["action"] == "drop":
            await self._drop()

    async def _body_fault(self, action):
        await self.push("354 End data with <CR><LF>.<CR><LF>")
        await self._reader.readuntil(b"\r\n")  # the first line of the body
        if action == "drop":
            await self._drop()
        await self.push(self.fault_reply("body"))
        # The rest of the body, up to the final dot, is read and dropped.
        while await self._reader.readuntil(b"\r\n") != b".\r\n":
            pass
        self._set_post_data_state()

    async def smtp_QUIT(self, arg):
        if self.kept and self.fault is not None and self.fault["step"] == "accepted":
            if await self.fault_at("accepted"):
                await self.push(self.fault_reply("accepted"))
                self.transport.close()
                return
        await super().smtp_QUIT(arg)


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
    control = FaultControl(config["control_file"], config.get("fault"))
    probe = config.get("connect_probe") or None

    def smtp(tls_context, require_tls):
        return FaultySMTP(
            handler, control, probe, config["record_dir"],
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

    async def listen():
        plain = await loop.create_server(
            lambda: smtp(context, require_tls), config["host"], config["port"])
        # On the implicit-TLS port the whole connection is already protected.
        implicit = await loop.create_server(
            lambda: smtp(None, False), config["host"], config["tls_port"], ssl=context)
        return [plain, implicit]

    listeners = [] if control.refusing() else await listen()
    applied = config["control_file"] + ".applied"
    write_atomically(config["ready_file"], b"ready\n")
    while True:
        generation = control.poll()
        if generation is not None:
            if control.refusing() and listeners:
                for listener in listeners:
                    listener.close()
                listeners = []
            elif not control.refusing() and not listeners:
                listeners = await listen()
            write_atomically(applied, str(generation).encode())
        await asyncio.sleep(0.02)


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
