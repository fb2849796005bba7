#!/usr/bin/env python3
"""A loopback FTP server for the transfer's tests (pyftpdlib).

    ftp_server.py PORT ROOT [--user NAME:PASSWORD] [--no-rest]
                  [--rate BYTES_PER_SECOND] [--log FILE]

Serves ROOT read-only to an anonymous user, or only to the given user with
--user. --no-rest answers REST as an unknown command, like a server that
cannot resume; --rate throttles every data connection. --log records the
commands received, one per line (passwords left out). Prints "ready" once
it listens.
"""
import argparse
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import ThreadedFTPServer

p = argparse.ArgumentParser()
p.add_argument("port", type=int)
p.add_argument("root")
p.add_argument("--user")
p.add_argument("--no-rest", action="store_true")
p.add_argument("--rate", type=int, default=0)
p.add_argument("--log")
a = p.parse_args()

auth = DummyAuthorizer()
if a.user:
    name, password = a.user.split(":", 1)
    auth.add_user(name, password, a.root, perm="elr")
else:
    auth.add_anonymous(a.root, perm="elr")

class Handler(FTPHandler):
    pass


Handler.authorizer = auth
Handler.passive_ports = None
Handler.masquerade_address = None
if a.no_rest:
    Handler.proto_cmds = {k: v for k, v in FTPHandler.proto_cmds.items() if k != "REST"}
if a.rate:
    class Throttled(ThrottledDTPHandler):
        read_limit = a.rate
        write_limit = a.rate

    Handler.dtp_handler = Throttled
log = open(a.log, "a", buffering=1) if a.log else None
if log:
    orig = Handler.pre_process_command

    def pre(self, line, cmd, arg):
        log.write(cmd + ("" if cmd == "PASS" else " " + arg) + "\n")
        return orig(self, line, cmd, arg)

    Handler.pre_process_command = pre

import logging

logging.basicConfig(level=logging.CRITICAL)
server = ThreadedFTPServer(("127.0.0.1", a.port), Handler)
print("ready", flush=True)
server.serve_forever()
