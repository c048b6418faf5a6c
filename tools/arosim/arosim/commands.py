"""Controller commands: one handler per (service id, command).

A handler takes the simulator, the connection and the request (bytes and its
parsed header) and answers the reply's bytes, or None for no reply. Anything
without a handler gets the unknown-command error reply. New commands register
with the @command decorator in a module that arosim.server imports.
"""

from . import codec

HANDLERS = {}


def command(number, service=0):
    def register(handler):
        HANDLERS[(service & 0xFF, number)] = handler
        return handler
    return register


def dispatch(sim, conn, request, header):
    handler = HANDLERS.get((header.service & 0xFF, header.command & 0x7FFF))
    if handler is None:
        handler = HANDLERS.get((header.service & 0xFF, header.command))
    if handler is None:
        return codec.error_reply(header, codec.ERROR_UNKNOWN_COMMAND)
    return handler(sim, conn, request, header)


@command(codec.CMD_PING)
def ping(sim, conn, request, header):
    # The request's own bytes come back.
    return bytes(request)


@command(codec.CMD_STATUS)
def status(sim, conn, request, header):
    return codec.status_reply(header, sim.status)


@command(codec.CMD_ECHO)
def echo(sim, conn, request, header):
    return codec.echo_reply(request, header)
