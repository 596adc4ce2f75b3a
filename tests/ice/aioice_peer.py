"""An ICE peer on aioice for the interoperability tests, spoken to in JSON lines.

The test writes one "config" message first (role, loopback address, STUN and TURN servers,
whether to gather relay candidates only, whether to take a wrong password for the test's side).
The peer gathers and reports its "credentials", one "candidate" per local candidate and "end";
each candidate message carries the text and the fields it was made from. It takes the
test's "credentials", "candidate" messages (answering each with what it "parsed")
and "end", then connects and reports "connected" with the kinds of its selected pair, or
"failed". From then on it echoes every datagram it receives until its input ends.
"""

import asyncio
import json
import sys

import aioice
import aioice.stun
from aioice import Candidate, Connection, TransportPolicy


def say(**message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


def host_port(text):
    host, _, port = text.rpartition(":")
    return host.strip("[]"), int(port)


async def open_input():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    return reader


async def hear(reader):
    line = await reader.readline()
    return json.loads(line) if line else None


def connection_for(config):
    ip = config["ip"]
    # aioice leaves the loopback addresses out of its host addresses; the tests run on them.
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: [ip]
    options = {
        "ice_controlling": config["role"] == "controlling",
        "use_ipv4": ":" not in ip,
        "use_ipv6": ":" in ip,
    }
    if config.get("stun"):
        options["stun_server"] = host_port(config["stun"])
    if config.get("turn"):
        options["turn_server"] = host_port(config["turn"])
        options["turn_username"] = config["turn_username"]
        options["turn_password"] = config["turn_password"]
        options["turn_transport"] = config.get("turn_transport", "udp")
    if config.get("relay_only"):
        options["transport_policy"] = TransportPolicy.RELAY
    return Connection(**options)


def fields(candidate):
    return {
        "foundation": candidate.foundation,
        "component": candidate.component,
        "transport": candidate.transport.lower(),
        "priority": candidate.priority,
        "host": candidate.host,
        "port": candidate.port,
        "kind": candidate.type,
        "related_address": candidate.related_address or "",
        "related_port": candidate.related_port or 0,
    }


async def take_remote(reader, connection, wrong_password):
    while True:
        message = await hear(reader)
        if message is None:
            return False
        if message["type"] == "credentials":
            connection.remote_username = message["ufrag"]
            connection.remote_password = message["pwd"] + ("-wrong" if wrong_password else "")
        elif message["type"] == "candidate":
            candidate = Candidate.from_sdp(message["text"])
            await connection.add_remote_candidate(candidate)
            say(type="parsed", **fields(candidate))
        elif message["type"] == "end":
            await connection.add_remote_candidate(None)
            return True


async def echo(connection):
    while True:
        try:
            data = await connection.recv()
        except ConnectionError:
            return
        await connection.send(data)


async def main():
    reader = await open_input()
    config = await hear(reader)
    if config.get("retry_max"):
        # Fewer retransmissions of each check, so that a negotiation that cannot succeed fails
        # within seconds.
        aioice.stun.RETRY_MAX = config["retry_max"]
    connection = connection_for(config)
    await connection.gather_candidates()
    if config.get("relay_only"):
        # Under the relay policy aioice announces relay candidates alone but still checks from
        # its host sockets, which would make the path direct; only the relayed sockets stay.
        kept = [p for p in connection._protocols if p.local_candidate.type == "relay"]
        print("relay only: checks from", [p.local_candidate.type for p in kept],
              "of", [p.local_candidate.type for p in connection._protocols], file=sys.stderr)
        connection._protocols = kept
    say(type="credentials", ufrag=connection.local_username, pwd=connection.local_password)
    for candidate in connection.local_candidates:
        say(type="candidate", text=candidate.to_sdp(), **fields(candidate))
    say(type="end")
    # aioice fails a connect with an empty check list at once, so it waits for every candidate.
    if not await take_remote(reader, connection, config.get("wrong_password", False)):
        return
    try:
        await connection.connect()
    except ConnectionError as error:
        say(type="failed", error=str(error))
        await connection.close()
        return
    pair = connection._nominated.get(1)
    say(
        type="connected",
        local=pair.local_candidate.type if pair else "",
        remote=pair.remote_candidate.type if pair else "",
    )
    echoing = asyncio.ensure_future(echo(connection))
    while await hear(reader) is not None:
        pass
    echoing.cancel()
    await connection.close()


if __name__ == "__main__":
    asyncio.run(main())
