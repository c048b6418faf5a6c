#!/usr/bin/env python3
"""Controller simulator for tests: serves the host channel's packets on Unix
SOCK_SEQPACKET sockets at the device paths. See README.md."""

import argparse
import json
import os
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from arosim import codec  # noqa: E402
from arosim.server import Simulator  # noqa: E402


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--devices", type=int, default=4, help="number of device sockets (default 4)")
    parser.add_argument("--template", default=codec.DEFAULT_PATH_TEMPLATE,
                        help="device path template with one %%d (default %(default)s)")
    parser.add_argument("--control", help="path of the control socket (JSON lines)")
    parser.add_argument("--journal", help="path of the JSON-lines journal (none: no journal)")
    parser.add_argument("--status", default="{}", help="initial status fields as a JSON object")
    parser.add_argument("--pki", help="test PKI directory (controller and HTTPS server certificates, the CA)")
    parser.add_argument("--https", type=int, metavar="PORT",
                        help="serve HTTPS on 127.0.0.1:PORT (0: a free port, reported by the https action)")
    args = parser.parse_args(argv)
    if not 1 <= args.devices <= 24:
        parser.error("--devices takes 1 to 24")
    try:
        sim = Simulator(args.devices, args.template, args.control, args.journal, json.loads(args.status),
                        pki=args.pki, https_port=args.https)
    except ValueError as e:
        parser.error(str(e))

    class Stop(Exception):
        pass

    # Raising leaves a select() that would otherwise be resumed after the signal.
    def stop(signum, frame):
        raise Stop()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        sim.serve()
    except (Stop, KeyboardInterrupt):
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
